#pragma once
// The Win32 calls of the file layer behind the fault seam (see SysCalls.h).
// A failure is reported as the system reports it: FALSE or
// INVALID_HANDLE_VALUE, with GetLastError() telling why.
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/SysCalls.h"

namespace kd::sys {

HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
// A file or folder opened by its name in the held folder `folder`, never
// through a link or junction there (NtCreateFile with a root directory).
HANDLE OpenRelative(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                    ULONG disposition, ULONG options);
BOOL CloseHandle(HANDLE h);
// A C library descriptor and its HANDLE.
int close(int fd);
// At most 2^32 - 1 bytes a call; `position` < 0: at the file pointer.
BOOL ReadFile(HANDLE h, void* buffer, DWORD n, DWORD* got, int64_t position);
BOOL WriteFile(HANDLE h, const void* buffer, DWORD n, DWORD* put, int64_t position);
BOOL SetFilePointerEx(HANDLE h, int64_t distance, int64_t* newPosition, DWORD method);
BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info);
BOOL GetFileSizeEx(HANDLE h, int64_t* size);
BOOL SetFileSize(HANDLE h, uint64_t size);
// Without waiting: a range held by another handle fails at once.
BOOL LockFileEx(HANDLE h, bool exclusive, uint64_t offset, uint64_t length);
BOOL UnlockFileEx(HANDLE h, uint64_t offset, uint64_t length);
BOOL FlushFileBuffers(HANDLE h);
BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags);
BOOL DeleteFileW(const wchar_t* path);
BOOL CreateDirectoryW(const wchar_t* path);
BOOL SetCurrentDirectoryW(const wchar_t* path);
DWORD GetFileAttributesW(const wchar_t* path);
// Gives the open file `h` the name `name` in the held folder `folder`.
BOOL RenameRelative(HANDLE h, HANDLE folder, const std::wstring& name, bool replace);
// Removes the open file `h` (opened with DELETE access) when its last handle closes.
BOOL DeleteOnClose(HANDLE h);

} // namespace kd::sys
