#pragma once
// What a call fails with, for tests that check failure texts and codes, and a
// scope that keeps large allocations out of reach.
#ifdef _WIN32
#include <windows.h>

#include "platform/WideNames.h"
#else
#include <grp.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Exceptions.h"
#include "support/ArchiveBuilder.h"

namespace kdtest {

// The message of the kd::Exception that `fn` throws, or "" when it throws none.
template <typename Fn>
std::string messageOf(Fn&& fn)
{
    try {
        fn();
    } catch (const kd::Exception& e) {
        return e.what();
    }
    return {};
}

// The code of the EInOutError that `fn` throws, or 0.
template <typename Fn>
int ioCodeOf(Fn&& fn)
{
    try {
        fn();
    } catch (const kd::EInOutError& e) {
        return e.ErrorCode();
    }
    return 0;
}

#ifndef _WIN32
// Blocks of a megabyte and more come from the system and go back to it when
// freed, from the start of every test program, so an address-space cap
// counts what is in use and not what the allocator kept from fixtures.
inline const bool kLargeBlocksFromTheSystem = ::mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;

// AddressSanitizer reserves terabytes of address space for its shadow memory,
// so a cap on the address space cannot make one buffer fail there.
#if defined(__SANITIZE_ADDRESS__)
#define KDTEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KDTEST_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef KDTEST_ADDRESS_SANITIZER
#define KDTEST_SKIP_UNDER_ADDRESS_SANITIZER() \
    GTEST_SKIP() << "AddressSanitizer needs terabytes of address space, so capping it cannot single out one buffer"
#else
#define KDTEST_SKIP_UNDER_ADDRESS_SANITIZER() static_cast<void>(0)
#endif
#endif

#ifdef _WIN32
// Windows has no limit of a process's own address space.
#define KDTEST_SKIP_WITHOUT_ADDRESS_SPACE_CAP() \
    GTEST_SKIP() << "Windows cannot cap a process's address space, so no cap can single out one buffer"
#define KDTEST_SKIP_UNDER_ADDRESS_SANITIZER() KDTEST_SKIP_WITHOUT_ADDRESS_SPACE_CAP()

// Never in force there; the tests that would use it have skipped already.
class AddressSpaceCap {
public:
    explicit AddressSpaceCap(uint64_t) {}
    bool ok() const { return false; }
};
#else
#define KDTEST_SKIP_WITHOUT_ADDRESS_SPACE_CAP() static_cast<void>(0)

// Lowers the address-space limit for one scope, so that the memory check
// refuses buffers of a few gigabytes on any machine. A test that uses it
// begins with KDTEST_SKIP_UNDER_ADDRESS_SANITIZER().
class AddressSpaceCap {
public:
    explicit AddressSpaceCap(uint64_t extraBytes)
    {
        ::getrlimit(RLIMIT_AS, &saved_);
        uint64_t inUse = 0;
        std::string status = readFile("/proc/self/status");
        auto at = status.find("VmSize:");
        if (at != std::string::npos)
            inUse = std::stoull(status.substr(at + 7)) * 1024;
        struct rlimit cap = saved_;
        cap.rlim_cur = inUse + extraBytes;
        ok_ = inUse > 0 && ::setrlimit(RLIMIT_AS, &cap) == 0;
    }
    ~AddressSpaceCap() { ::setrlimit(RLIMIT_AS, &saved_); }
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;
    bool ok() const { return ok_; }

private:
    struct rlimit saved_ {};
    bool ok_ = false;
};

#endif

#ifdef _WIN32
// Whether writers are kept out of the read-only file at `path`: Windows
// keeps out everybody, Wine run as root lets root's right through. On
// POSIX the program refuses a file without write bits itself.
inline bool readOnlyKeepsWritersOut(const std::string& path)
{
    std::wstring wide;
    if (!kd::WidenPath(path, wide))
        return false;
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return true;
    ::CloseHandle(h);
    return false;
}

// No user ignores file permissions the way root does: `body` runs as it is.
inline int runUnprivileged(const std::function<int()>& body)
{
    return body();
}
#else
inline bool readOnlyKeepsWritersOut(const std::string&)
{
    return true;
}

// Runs `body` in a child process without root's right to ignore file
// permissions; returns the child's exit code (or -1 when it did not exit).
inline int runUnprivileged(const std::function<int()>& body)
{
    if (::geteuid() != 0)
        return body();
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 99;
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0)
            code = body();
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

} // namespace kdtest
