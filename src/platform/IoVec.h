#pragma once
// One segment of a vectored read or write: the system's own struct on
// POSIX, the same layout of our own on Windows.
#ifdef _WIN32
#include <cstddef>
struct iovec {
    void* iov_base;
    size_t iov_len;
};
#else
#include <sys/uio.h>
#endif
