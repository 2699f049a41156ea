/*
 * POSIX stops. A handler stores the signal number in one sig_atomic_t that commands poll between
 * steps. StopsHeldOff blocks the three signals in the thread's mask for its scope, and restoring
 * the earlier mask delivers any that came meanwhile.
 */
#include "platform/Stop.h"

#include <signal.h>

namespace kd {

namespace {

// Only the last signal is kept; a second overwrites the first.
volatile sig_atomic_t noted = 0;

void note(int signal)
{
    noted = signal;
}

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void CatchStops()
{
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    // Calls in progress go on: each step ends whole and the note is looked
    // at between steps.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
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
    ::raise(SIGINT);
}

StopsHeldOff::StopsHeldOff()
{
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

StopsHeldOff::~StopsHeldOff()
{
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

} // namespace kd
