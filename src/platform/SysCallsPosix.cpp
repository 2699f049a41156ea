/*
 * Each POSIX call of the file layer sits behind the fault seam. faults::inject counts the call,
 * and on the planned one the wrapper returns the call's failure value with errno already set by
 * hit, without calling the system. Calls that write pass true, so a planned stop can send half of
 * the bytes and then end the process.
 */
#include "platform/SysCalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <algorithm>

namespace kd {

namespace sys {

int open(const char* path, int flags, mode_t mode)
{
    // `mode` matters only when the flags create a file.
    return faults::inject() ? -1 : ::open(path, flags, mode);
}

int close(int fd)
{
    // The descriptor is gone whatever close reports, as with the real call.
    if (faults::inject()) {
        // errno is saved because the real close may overwrite the chosen error.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return ::close(fd);
}

ssize_t read(int fd, void* buffer, size_t n)
{
    return faults::inject() ? -1 : ::read(fd, buffer, n);
}

ssize_t write(int fd, const void* buffer, size_t n)
{
    if (faults::inject(true))
        return -1;
    if (faults::detail::cutWrite) {
        // Half the bytes go out, 7 of 15 when n is odd, and the process ends without returning.
        [[maybe_unused]] const ssize_t part = ::write(fd, buffer, n / 2);
        faults::detail::stopNow();
    }
    return ::write(fd, buffer, n);
}

ssize_t preadv(int fd, const iovec* segments, int count, off_t offset)
{
    return faults::inject() ? -1 : ::preadv(fd, segments, count, offset);
}

ssize_t pwritev(int fd, const iovec* segments, int count, off_t offset)
{
    if (faults::inject(true))
        return -1;
    if (faults::detail::cutWrite) {
        // Half of the bytes asked for, and the process ends.
        size_t left = 0;
        for (int i = 0; i < count; ++i)
            left += segments[i].iov_len;
        // For example, segments of 10 and 6 bytes give left = 8. The first segment's first 8 bytes
        // go out at `offset` and the loop ends.
        left /= 2;
        for (int i = 0; i < count && left > 0; ++i) {
            const size_t part = std::min(segments[i].iov_len, left);
            // A short or failed pwrite ends the loop; the process stops all the same.
            if (::pwrite(fd, segments[i].iov_base, part, offset) != ssize_t(part))
                break;
            offset += off_t(part);
            left -= part;
        }
        faults::detail::stopNow();
    }
    return ::pwritev(fd, segments, count, offset);
}

off_t lseek(int fd, off_t offset, int whence)
{
    return faults::inject() ? -1 : ::lseek(fd, offset, whence);
}

int fstat(int fd, struct stat* st)
{
    return faults::inject() ? -1 : ::fstat(fd, st);
}

int stat(const char* path, struct stat* st)
{
    return faults::inject() ? -1 : ::stat(path, st);
}

int lstat(const char* path, struct stat* st)
{
    return faults::inject() ? -1 : ::lstat(path, st);
}

int flock(int fd, int operation)
{
    return faults::inject() ? -1 : ::flock(fd, operation);
}

int ftruncate(int fd, off_t length)
{
    return faults::inject() ? -1 : ::ftruncate(fd, length);
}

int fallocate(int fd, off_t offset, off_t length)
{
    // posix_fallocate reports its error as the return value, so the injected failure returns the
    // errno that hit set rather than -1.
    return faults::inject() ? errno : ::posix_fallocate(fd, offset, length);
}

int reserveKeepingSize(int fd, off_t offset, off_t length)
{
    return faults::inject() ? -1 : ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
}

int fchmod(int fd, mode_t mode)
{
    return faults::inject() ? -1 : ::fchmod(fd, mode);
}

int rename(const char* from, const char* to)
{
    return faults::inject() ? -1 : ::rename(from, to);
}

int unlink(const char* path)
{
    return faults::inject() ? -1 : ::unlink(path);
}

int mkdir(const char* path, mode_t mode)
{
    return faults::inject() ? -1 : ::mkdir(path, mode);
}

int chdir(const char* path)
{
    return faults::inject() ? -1 : ::chdir(path);
}

int access(const char* path, int mode)
{
    return faults::inject() ? -1 : ::access(path, mode);
}

int mkostemp(char* pathTemplate, int flags)
{
    // The template's trailing characters are replaced in place with the name made, so the buffer
    // must be writable.
    return faults::inject() ? -1 : ::mkostemp(pathTemplate, flags);
}

ssize_t copy_file_range(int from, off_t* fromOffset, int to, off_t* toOffset, size_t n)
{
    if (faults::inject(true))
        return -1;
    if (faults::detail::cutWrite) {
        // Half of n is copied. The kernel advances the offsets given, or the descriptors'
        // positions when they are null.
        [[maybe_unused]] const ssize_t part = ::copy_file_range(from, fromOffset, to, toOffset, n / 2, 0);
        faults::detail::stopNow();
    }
    return ::copy_file_range(from, fromOffset, to, toOffset, n, 0);
}

int openat(int dir, const char* path, int flags, mode_t mode)
{
    return faults::inject() ? -1 : ::openat(dir, path, flags, mode);
}

int fstatat(int dir, const char* path, struct stat* st, int flags)
{
    return faults::inject() ? -1 : ::fstatat(dir, path, st, flags);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    return faults::inject() ? -1 : ::renameat(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    return faults::inject() ? -1 : ::renameat2(fromDir, from, toDir, to, flags);
}

// Flags 0: a symbolic link at `from` is linked itself, not followed.
int linkat(int fromDir, const char* from, int toDir, const char* to)
{
    return faults::inject() ? -1 : ::linkat(fromDir, from, toDir, to, 0);
}

int unlinkat(int dir, const char* path, int flags)
{
    return faults::inject() ? -1 : ::unlinkat(dir, path, flags);
}

// Flags 0 checks with the real user and group, as access does.
int faccessat(int dir, const char* path, int mode)
{
    return faults::inject() ? -1 : ::faccessat(dir, path, mode, 0);
}

int fsync(int fd)
{
    return faults::inject() ? -1 : ::fsync(fd);
}

int fdatasync(int fd)
{
    return faults::inject() ? -1 : ::fdatasync(fd);
}

} // namespace sys

} // namespace kd
