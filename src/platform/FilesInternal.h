#pragma once
// Shared by the file layer's POSIX and Win32 parts; not for other callers.
#include <cstdint>
#include <string>

#include "platform/Files.h"

namespace kd {

// The name of the copy that replaces `real` (".NAME.kelvaro-tmp" beside it),
// within the 255-byte limit file systems put on a name.
std::string TemporaryNameFor(const std::string& real);

#ifndef _WIN32
} // namespace kd
struct stat;
namespace kd {

// The POSIX file layer's helpers, defined in FilesPosix.cpp and used by
// FolderFilesPosix.cpp too.
namespace posix_files {
// The code of a failed open: a missing file is 2, a missing folder on the way 3.
int codeForOpenFailure(const std::string& path, int err);
// No write permission at all: read-only for everybody, root included.
bool markedReadOnly(const struct stat& st);
// The code of a failed write: a full disk or quota is "Disk full" (101).
int codeForWriteFailure(int err);
// A flock of the kind `share` asks for, without waiting (errno on failure).
bool lockNoWait(int fd, ShareMode share);
// The bytes written; stops at the first failure with errno set.
int64_t writeLoop(int fd, const void* buffer, uint64_t n);
} // namespace posix_files
#endif

#ifdef _WIN32
} // namespace kd
#include <windows.h>
namespace kd {

// The Win32 file layer's helpers, defined in FilesWin32.cpp and used by
// FolderFilesWin32.cpp too.
namespace win32_files {
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The HANDLE a descriptor wraps.
HANDLE handleOf(int fd);
// Throws the EInOutError for a Windows error code.
[[noreturn]] void fail(DWORD err);
int writeFailureCode(DWORD err);
// A descriptor for the handle; the handle is closed when none can be had.
int adopt(HANDLE h);
// The UTF-16 form of a path for the API (long ones as \\?\ paths).
std::wstring widen(const std::string& path);
// The bytes written at `position` (the file pointer when negative); stops at
// the first failure with `err` set.
uint64_t writeLoop(HANDLE h, const void* buffer, uint64_t n, int64_t position, DWORD& err);
// A file's volume and index: equal for two handles of one file.
struct Identity {
    DWORD Volume = 0;
    uint64_t Index = 0;
    bool operator==(const Identity&) const = default;
};
bool identityOf(HANDLE h, Identity& id);
// The file or folder at `path` itself, a link not followed, for its attributes only.
HANDLE openForLooking(const std::wstring& path);
} // namespace win32_files

// The byte whose lock stands for a whole-file lock: far past any data, so
// that it never keeps a read or a write out.
constexpr uint64_t kLockByte = uint64_t(1) << 62;
// A shared or exclusive hold of an open file, without waiting.
bool LockNoWait(int fd, ShareMode share);
void Unlock(int fd);
// The code of a failed LockNoWait: a conflict is the sharing violation.
int LockFailureCode();
#endif

} // namespace kd
