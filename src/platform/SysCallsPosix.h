#pragma once
// The POSIX calls of the file layer behind the fault seam (see SysCalls.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

#include "platform/SysCalls.h"

namespace kd {

namespace sys {

int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void* buffer, size_t n);
ssize_t write(int fd, const void* buffer, size_t n);
ssize_t preadv(int fd, const iovec* segments, int count, off_t offset);
ssize_t pwritev(int fd, const iovec* segments, int count, off_t offset);
off_t lseek(int fd, off_t offset, int whence);
int fstat(int fd, struct stat* st);
int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
int flock(int fd, int operation);
int ftruncate(int fd, off_t length);
// Returns the error number, as posix_fallocate does.
int fallocate(int fd, off_t offset, off_t length);
// Reserves the range without changing the file's length; -1 and errno on
// failure (EOPNOTSUPP where the file system cannot).
int reserveKeepingSize(int fd, off_t offset, off_t length);
int fchmod(int fd, mode_t mode);
int rename(const char* from, const char* to);
int unlink(const char* path);
int mkdir(const char* path, mode_t mode);
int chdir(const char* path);
int access(const char* path, int mode);
int mkostemp(char* pathTemplate, int flags);
int fsync(int fd);
// The same relative to a folder handle (AT_FDCWD: the current folder).
int openat(int dir, const char* path, int flags, mode_t mode = 0);
int fstatat(int dir, const char* path, struct stat* st, int flags);
int renameat(int fromDir, const char* from, int toDir, const char* to);
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
int linkat(int fromDir, const char* from, int toDir, const char* to);
int unlinkat(int dir, const char* path, int flags);
int faccessat(int dir, const char* path, int mode);
// Copies within the kernel; counts as a write for a stop in its middle.
ssize_t copy_file_range(int from, off_t* fromOffset, int to, off_t* toOffset, size_t n);
int fdatasync(int fd);

} // namespace sys

} // namespace kd
