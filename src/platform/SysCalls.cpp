#include "platform/SysCalls.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kd {

namespace faults {

namespace {

uint64_t calls = 0;
uint64_t failAt = 0; // 0: only count
int failWith = 0;
bool fired = false;
uint64_t stopAt = 0; // 0: no stop
bool stopMidWrite = false;

} // namespace

namespace detail {

bool armed = false;
thread_local bool cutWrite = false;

void stopNow()
{
    std::_Exit(kStoppedStatus);
}

bool hit(bool write)
{
    // Export All copies on a second thread: each call is counted once.
    static std::mutex counting;
    std::lock_guard lock(counting);
    ++calls;
    if (stopAt != 0 && calls == stopAt) {
        if (!(write && stopMidWrite))
            stopNow();
        cutWrite = true; // the write itself sends part and stops
        return false;
    }
    if (failAt == 0 || calls != failAt)
        return false;
    fired = true;
    errno = failWith;
#ifdef _WIN32
    // The Win32 seam reports its failures as the system does.
    ::SetLastError(DWORD(failWith));
#endif
    return true;
}

} // namespace detail

void Count()
{
    FailAt(0, 0);
}

void FailAt(uint64_t n, int error)
{
    calls = 0;
    failAt = n;
    failWith = error;
    fired = false;
    stopAt = 0;
    detail::cutWrite = false;
    detail::armed = true;
}

void StopAt(uint64_t n, bool midWrite)
{
    FailAt(0, 0);
    stopAt = n;
    stopMidWrite = midWrite;
}

void Off()
{
    detail::armed = false;
}

uint64_t Calls()
{
    return calls;
}

bool Fired()
{
    return fired;
}

} // namespace faults

} // namespace kd
