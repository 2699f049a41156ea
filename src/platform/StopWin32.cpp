#include "platform/Stop.h"

#include <windows.h>

#include <atomic>

// Stops on Windows: Ctrl-C and Ctrl-Break, and the console's close, are
// the console's control events, noted by a handler the system runs on a
// thread of its own. They count as the POSIX side's signals: Ctrl-C as
// SIGINT, Ctrl-Break as SIGBREAK, a closed console or a logoff as SIGTERM.
namespace kd {

namespace {

std::atomic<int> noted{0};
std::atomic<bool> catching{false};
std::atomic<int> heldOff{0};
std::atomic<int> pendingWhileHeld{0};

int signalOf(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT: return SIGINT;
    case CTRL_BREAK_EVENT: return SIGBREAK;
    default: return SIGTERM;
    }
}

BOOL WINAPI onControl(DWORD event)
{
    const int signal = signalOf(event);
    if (catching) {
        noted = signal;
        return TRUE;
    }
    if (heldOff > 0) {
        pendingWhileHeld = signal;
        return TRUE;
    }
    return FALSE; // the system's own handling: the process ends
}

} // namespace

void CatchStops()
{
    catching = true;
    ::SetConsoleCtrlHandler(onControl, TRUE);
}

int StopSignal()
{
    return noted;
}

void ThrowIfStopped(const std::string& what)
{
    if (const int signal = noted; signal != 0)
        throw EStopped(signal, what);
}

void ClearStop()
{
    noted = 0;
}

void SendCtrlCToSelf()
{
    // Consoles refuse to send the event where there is none to send it to
    // (and Wine always): the handler gets it as the system would give it.
    if (!onControl(CTRL_C_EVENT))
        ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

StopsHeldOff::StopsHeldOff()
{
    if (heldOff++ == 0 && !catching)
        ::SetConsoleCtrlHandler(onControl, TRUE);
}

StopsHeldOff::~StopsHeldOff()
{
    if (--heldOff == 0 && !catching) {
        ::SetConsoleCtrlHandler(onControl, FALSE);
        // A stop that came meanwhile ends the process now, as it would have.
        if (pendingWhileHeld.exchange(0) != 0)
            ::ExitProcess(STATUS_CONTROL_C_EXIT);
    }
}

} // namespace kd
