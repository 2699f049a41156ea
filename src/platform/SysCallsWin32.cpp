/*
 * The Win32 and native NT calls of the file layer, behind the same fault seam. A planned failure
 * returns the call's failure value with the last error already set by hit. Reads and writes take a
 * position sent through an OVERLAPPED, or -1 for the handle's own file pointer. NtCreateFile and
 * NtSetInformationFile open and rename relative to a folder handle, with their NTSTATUS turned
 * into a last error.
 */
#include "platform/SysCallsWin32.h"

#include <io.h>
#include <winternl.h>

#include <cstring>
#include <vector>

namespace kd::sys {

namespace {

// A failure the seam was asked for: FALSE with the chosen error already set.
bool injected(bool write = false)
{
    return faults::inject(write);
}

OVERLAPPED at(int64_t position)
{
    OVERLAPPED o{};
    // The 64-bit position splits into two halves. For example, 0x100000010 gives Offset 0x10 and
    // OffsetHigh 1.
    o.Offset = DWORD(uint64_t(position));
    o.OffsetHigh = DWORD(uint64_t(position) >> 32);
    return o;
}

} // namespace

HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    if (injected())
        return INVALID_HANDLE_VALUE;
    return ::CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}

HANDLE OpenRelative(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                    ULONG options)
{
    if (injected())
        return INVALID_HANDLE_VALUE;
    // UNICODE_STRING holds lengths as USHORT byte counts. Above 0xFFF0 bytes, 32760 characters,
    // the name would not fit, so it is reported as too long.
    if (name.size() * sizeof(wchar_t) > 0xFFF0) {
        ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING uname;
    uname.Buffer = const_cast<wchar_t*>(name.c_str());
    uname.Length = USHORT(name.size() * sizeof(wchar_t));
    uname.MaximumLength = uname.Length;
    OBJECT_ATTRIBUTES attributes;
    // Letter case as the file system's own rule has it: insensitive on Windows.
    InitializeObjectAttributes(&attributes, &uname, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = INVALID_HANDLE_VALUE;
    // SYNCHRONIZE together with FILE_SYNCHRONOUS_IO_NONALERT gives a handle whose I/O completes
    // before the call returns. FILE_OPEN_REPARSE_POINT opens a link itself rather than its target.
    const NTSTATUS status =
        ::NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                       options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    // Only negative NTSTATUS values are errors; informational and warning values count as success.
    if (status < 0) {
        ::SetLastError(::RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

BOOL CloseHandle(HANDLE h)
{
    if (injected()) {
        // The chosen error is saved because the real CloseHandle may overwrite it. The handle is
        // closed either way.
        const DWORD err = ::GetLastError();
        ::CloseHandle(h);
        ::SetLastError(err);
        return FALSE;
    }
    return ::CloseHandle(h);
}

int close(int fd)
{
    // The descriptor is gone whatever close reports, as with the real call.
    if (injected()) {
        const DWORD err = ::GetLastError();
        ::_close(fd);
        ::SetLastError(err);
        return -1;
    }
    return ::_close(fd);
}

BOOL ReadFile(HANDLE h, void* buffer, DWORD n, DWORD* got, int64_t position)
{
    *got = 0;
    if (injected())
        return FALSE;
    if (position < 0)
        return ::ReadFile(h, buffer, n, got, nullptr);
    OVERLAPPED o = at(position);
    if (::ReadFile(h, buffer, n, got, &o))
        return TRUE;
    // The end of the file is no failure, only nothing read.
    return ::GetLastError() == ERROR_HANDLE_EOF;
}

BOOL WriteFile(HANDLE h, const void* buffer, DWORD n, DWORD* put, int64_t position)
{
    *put = 0;
    if (injected(true))
        return FALSE;
    OVERLAPPED o = at(position);
    OVERLAPPED* where = position < 0 ? nullptr : &o;
    // The half goes to the same place the full write would: the position given, or the file
    // pointer.
    if (faults::detail::cutWrite) {
        // Half of the bytes asked for, and the process ends.
        DWORD part = 0;
        ::WriteFile(h, buffer, n / 2, &part, where);
        faults::detail::stopNow();
    }
    return ::WriteFile(h, buffer, n, put, where);
}

BOOL SetFilePointerEx(HANDLE h, int64_t distance, int64_t* newPosition, DWORD method)
{
    if (injected())
        return FALSE;
    LARGE_INTEGER d;
    d.QuadPart = distance;
    LARGE_INTEGER to{};
    const BOOL ok = ::SetFilePointerEx(h, d, &to, method);
    // newPosition is optional. When given, it is written even on failure, then from the zeroed
    // `to`.
    if (newPosition)
        *newPosition = to.QuadPart;
    return ok;
}

BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info)
{
    return injected() ? FALSE : ::GetFileInformationByHandle(h, info);
}

BOOL GetFileSizeEx(HANDLE h, int64_t* size)
{
    if (injected())
        return FALSE;
    LARGE_INTEGER s{};
    const BOOL ok = ::GetFileSizeEx(h, &s);
    *size = s.QuadPart;
    return ok;
}

BOOL SetFileSize(HANDLE h, uint64_t size)
{
    if (injected(true))
        return FALSE;
    FILE_END_OF_FILE_INFO info{};
    // The length is set directly, without moving the file pointer as SetEndOfFile would need.
    info.EndOfFile.QuadPart = LONGLONG(size);
    return ::SetFileInformationByHandle(h, FileEndOfFileInfo, &info, sizeof info);
}

BOOL LockFileEx(HANDLE h, bool exclusive, uint64_t offset, uint64_t length)
{
    if (injected())
        return FALSE;
    OVERLAPPED o = at(int64_t(offset));
    // LOCKFILE_FAIL_IMMEDIATELY makes a lock held elsewhere fail at once instead of waiting. The
    // 64-bit length goes as low and high halves.
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return ::LockFileEx(h, flags, 0, DWORD(length), DWORD(length >> 32), &o);
}

BOOL UnlockFileEx(HANDLE h, uint64_t offset, uint64_t length)
{
    if (injected())
        return FALSE;
    OVERLAPPED o = at(int64_t(offset));
    // The system unlocks only a range named with exactly the offset and length it was locked with.
    return ::UnlockFileEx(h, 0, DWORD(length), DWORD(length >> 32), &o);
}

BOOL FlushFileBuffers(HANDLE h)
{
    return injected() ? FALSE : ::FlushFileBuffers(h);
}

BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags)
{
    return injected() ? FALSE : ::MoveFileExW(from, to, flags);
}

BOOL DeleteFileW(const wchar_t* path)
{
    return injected() ? FALSE : ::DeleteFileW(path);
}

BOOL CreateDirectoryW(const wchar_t* path)
{
    return injected() ? FALSE : ::CreateDirectoryW(path, nullptr);
}

BOOL SetCurrentDirectoryW(const wchar_t* path)
{
    return injected() ? FALSE : ::SetCurrentDirectoryW(path);
}

DWORD GetFileAttributesW(const wchar_t* path)
{
    return injected() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(path);
}

BOOL RenameRelative(HANDLE h, HANDLE folder, const std::wstring& name, bool replace)
{
    if (injected())
        return FALSE;
    // The rename information ends in the name, which runs on past the
    // structure. The system's own call, which every version takes with a
    // root directory (the kernel32 wrapper does not everywhere).
    const size_t bytes = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
    // The block holds the structure and the name after it: for "a.tmp", sizeof(FILE_RENAME_INFO)
    // plus 10 bytes. Zero-filling clears the fields not set below.
    std::vector<unsigned char> block(bytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    // The name is taken relative to the `folder` handle.
    info->RootDirectory = folder;
    info->FileNameLength = DWORD(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtSetInformationFile(h, &io, info, ULONG(bytes), FileRenameInformation);
    if (status < 0) {
        ::SetLastError(::RtlNtStatusToDosError(status));
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteOnClose(HANDLE h)
{
    if (injected())
        return FALSE;
    // The file is removed once its last handle closes, and the handle needs delete access for this
    // call to succeed.
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
}

} // namespace kd::sys
