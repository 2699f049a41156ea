#pragma once
// The system calls of the file layer, each behind one seam: a test can make
// the Nth of them fail with a chosen error (see FaultInjection). Disarmed,
// a call costs one test of a flag that is never set. The calls themselves
// are the system's own: SysCallsPosix.h or SysCallsWin32.h.
#include <cstdint>

namespace kd {

namespace faults {

// Counting starts with Count() or FailAt(); Off() stops it.
void Count();
// The nth call from now on (1 for the next) fails with `error`; all others pass.
void FailAt(uint64_t n, int error);
void Off();
// Calls seen since Count() or FailAt().
uint64_t Calls();
// Whether the planned failure has happened.
bool Fired();

// The process ends at the nth call from now on, as a kill would end it, with
// exit status kStoppedStatus: before the call, or for a write with `midWrite`
// after part of it went out, as the kernel stops a write between pages.
constexpr int kStoppedStatus = 86;
void StopAt(uint64_t n, bool midWrite);

namespace detail {
extern bool armed;
// Counts one call; true when it is the one to fail (errno is then set). A
// planned stop ends the process here, but for a write stopped midway, which
// `cutWrite` asks of the caller.
bool hit(bool write);
// Per thread: the write to cut is the one whose call was counted there.
extern thread_local bool cutWrite;
[[noreturn]] void stopNow();
} // namespace detail

inline bool inject(bool write = false)
{
    return __builtin_expect(detail::armed, false) && detail::hit(write);
}

} // namespace faults

} // namespace kd

#ifdef _WIN32
#include "platform/SysCallsWin32.h"
#else
#include "platform/SysCallsPosix.h"
#endif
