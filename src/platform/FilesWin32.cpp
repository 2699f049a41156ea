#include "platform/Files.h"
#include "platform/FilesInternal.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "platform/IoVec.h"
#include "platform/Memory.h"
#include "platform/Paths.h"
#include "platform/Stop.h"
#include "platform/SysCalls.h"
#include "platform/WideNames.h"

// The file layer on Windows. Handles are C library descriptors, each
// wrapping a HANDLE, so that the rest of the program holds files the same
// way on both systems. Sharing is Windows's own (the share mode a file is
// opened with); a shared or exclusive lock on one byte far past any data
// stands for the POSIX side's whole-file lock, so that a writer can hold a
// file it opened shared exclusively for the time of its write, exactly as
// there. Files made in a folder are made relative to a handle of that folder
// (NtCreateFile with a root directory) and renamed relative to it, so a
// folder swapped meanwhile cannot redirect them.
namespace kd {

using namespace win32_files;

namespace {

thread_local int lastIoCode = 0;
thread_local int transferCode = 0;

} // namespace

// Shared with FolderFilesWin32.cpp (FilesInternal.h).
namespace win32_files {

HANDLE handleOf(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

[[noreturn]] void fail(DWORD err)
{
    throw EInOutError(IoCodeFromWinError(err));
}

int writeFailureCode(DWORD err)
{
    return IoCodeFromWinError(err);
}

// A descriptor for the handle; the handle is closed when none can be had.
int adopt(HANDLE h)
{
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        throw EInOutError(4);
    }
    return fd;
}

std::wstring widen(const std::string& path)
{
    std::wstring wide;
    if (!WidenPath(path, wide))
        throw EInOutError(IoCodeFromWinError(ERROR_INVALID_NAME));
    return wide;
}

} // namespace win32_files

namespace {

// A regular file on a disk: not a folder, a device or a pipe.
bool isDiskFile(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
           !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

DWORD shareOf(ShareMode share)
{
    switch (share) {
    case ShareMode::Exclusive: return 0;
    case ShareMode::DenyNone: return FILE_SHARE_READ | FILE_SHARE_WRITE;
    case ShareMode::Unlocked: return kShareAll;
    }
    return 0;
}

// Large transfers go in pieces one call accepts.
constexpr DWORD kMaxChunk = 1u << 30;

// Reads at the file pointer (position < 0) or at `position`.
int64_t readLoop(HANDLE h, void* buffer, uint64_t n, int64_t position, DWORD& err)
{
    auto* p = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    while (done < n) {
        DWORD got = 0;
        const DWORD part = DWORD(std::min<uint64_t>(n - done, kMaxChunk));
        if (!sys::ReadFile(h, p + done, part, &got, position < 0 ? -1 : position + int64_t(done))) {
            err = ::GetLastError();
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return int64_t(done);
}

} // namespace

namespace win32_files {

// The bytes written; stops at the first failure with `err` set.
uint64_t writeLoop(HANDLE h, const void* buffer, uint64_t n, int64_t position, DWORD& err)
{
    auto* p = static_cast<const unsigned char*>(buffer);
    uint64_t done = 0;
    while (done < n) {
        DWORD put = 0;
        const DWORD part = DWORD(std::min<uint64_t>(n - done, kMaxChunk));
        if (!sys::WriteFile(h, p + done, part, &put, position < 0 ? -1 : position + int64_t(done))) {
            err = ::GetLastError();
            break;
        }
        if (put == 0) {
            err = ERROR_DISK_FULL;
            break;
        }
        done += put;
    }
    return done;
}

bool identityOf(HANDLE h, Identity& id)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info))
        return false;
    id.Volume = info.dwVolumeSerialNumber;
    id.Index = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return true;
}

// The file or folder at `path` itself, a link not followed; only its
// attributes are read, which no sharing keeps out.
HANDLE openForLooking(const std::wstring& path)
{
    return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

} // namespace win32_files

bool LockNoWait(int fd, ShareMode share)
{
    if (share == ShareMode::Unlocked)
        return true;
    return sys::LockFileEx(handleOf(fd), share == ShareMode::Exclusive, kLockByte, 1);
}

void Unlock(int fd)
{
    sys::UnlockFileEx(handleOf(fd), kLockByte, 1);
}

int LockFailureCode()
{
    const DWORD err = ::GetLastError();
    return err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION ? kSharingViolation
                                                                          : IoCodeFromWinError(err);
}

namespace {

template <bool Write>
bool transferSegments(int fd, iovec*& segments, size_t& count, uint64_t position)
{
    const HANDLE h = handleOf(fd);
    while (true) {
        while (count > 0 && segments->iov_len == 0) {
            ++segments;
            --count;
        }
        if (count == 0)
            return true;
        DWORD moved = 0;
        const DWORD part = DWORD(std::min<size_t>(segments->iov_len, kMaxChunk));
        const BOOL ok = Write ? sys::WriteFile(h, segments->iov_base, part, &moved, int64_t(position))
                              : sys::ReadFile(h, segments->iov_base, part, &moved, int64_t(position));
        if (!ok) {
            transferCode = Write ? writeFailureCode(::GetLastError()) : IoCodeFromWinError(::GetLastError());
            errno = EIO;
            return false;
        }
        if (moved == 0) {
            // A read at the end of the file; a write that takes nothing is a full disk.
            transferCode = Write ? 101 : 0;
            errno = Write ? ENOSPC : 0;
            return false;
        }
        position += moved;
        if (moved >= segments->iov_len) {
            ++segments;
            --count;
        } else {
            segments->iov_base = static_cast<unsigned char*>(segments->iov_base) + moved;
            segments->iov_len -= moved;
        }
    }
}

} // namespace

bool ReadSegmentsAt(int fd, iovec*& segments, size_t& count, uint64_t position)
{
    return transferSegments<false>(fd, segments, count, position);
}

bool WriteSegmentsAt(int fd, iovec*& segments, size_t& count, uint64_t position)
{
    return transferSegments<true>(fd, segments, count, position);
}

int TransferFailureCode()
{
    return transferCode;
}

uint64_t ReadUpToAt(int fd, void* buffer, uint64_t n, uint64_t position)
{
    iovec segment{buffer, size_t(n)};
    iovec* rest = &segment;
    size_t left = 1;
    if (!ReadSegmentsAt(fd, rest, left, position) && transferCode != 0)
        throw EInOutError(transferCode);
    return left == 0 ? n : n - rest->iov_len;
}

void CopyBetween(int from, uint64_t fromPosition, int to, uint64_t toPosition, uint64_t n)
{
    // Windows has no copy between two open files inside the system: one
    // block of memory carries it.
    constexpr uint64_t kBlock = uint64_t(1) << 20;
    std::vector<unsigned char> block(size_t(std::min<uint64_t>(n, kBlock)));
    for (uint64_t done = 0; done < n;) {
        const size_t part = size_t(std::min<uint64_t>(n - done, kBlock));
        if (ReadUpToAt(from, block.data(), part, fromPosition + done) != part)
            throw EInOutError(100);
        iovec segment{block.data(), part};
        iovec* rest = &segment;
        size_t count = 1;
        if (!WriteSegmentsAt(to, rest, count, toPosition + done))
            throw EInOutError(transferCode);
        done += part;
    }
}

int OpenChecked(const std::string& path, int openFlags, ShareMode share)
{
    const std::wstring wide = widen(path);
    const DWORD access = (openFlags & 3) == _O_RDONLY ? GENERIC_READ
                         : (openFlags & 3) == _O_WRONLY ? GENERIC_WRITE
                                                        : GENERIC_READ | GENERIC_WRITE;
    HANDLE h = sys::CreateFileW(wide.c_str(), access, shareOf(share), OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // A folder cannot be opened as a file: say so as for any non-file.
        const DWORD attributes = ::GetFileAttributesW(wide.c_str());
        if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw ENotRegularFile(path);
        fail(err);
    }
    if (!isDiskFile(h)) {
        ::CloseHandle(h);
        throw ENotRegularFile(path);
    }
    const int fd = adopt(h);
    if (!LockNoWait(fd, share)) {
        const int code = LockFailureCode();
        sys::close(fd);
        throw EInOutError(code);
    }
    return fd;
}

int OpenForReading(const std::string& path)
{
    std::wstring wide;
    if (!WidenPath(path, wide))
        return -1;
    // Others may read it meanwhile, but not write it.
    HANDLE h = sys::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0)
        ::CloseHandle(h);
    return fd;
}

bool HoldForReading(int fd, uint64_t& length)
{
    int64_t size = 0;
    if (!isDiskFile(handleOf(fd)) || !sys::GetFileSizeEx(handleOf(fd), &size) || !LockNoWait(fd, ShareMode::DenyNone)) {
        sys::close(fd);
        return false;
    }
    length = uint64_t(size);
    return true;
}

// ---- checked routines ------------------------------------------------------

void TFile::Reset(const std::string& path, ShareMode share)
{
    open(path, _O_RDWR, share);
}

void TFile::ResetReadOnly(const std::string& path, ShareMode share)
{
    open(path, _O_RDONLY, share);
}

void TFile::open(const std::string& path, int openFlags, ShareMode share)
{
    if (fd_ >= 0) {
        sys::close(fd_);
        fd_ = -1;
    }
    written_ = false;
    fd_ = OpenChecked(path, openFlags, share);
}

void TFile::Seek(uint64_t position)
{
    if (position > uint64_t(INT64_MAX))
        fail(ERROR_INVALID_PARAMETER);
    if (!sys::SetFilePointerEx(handleOf(fd_), int64_t(position), nullptr, FILE_BEGIN))
        fail(::GetLastError());
}

uint64_t TFile::ReadUpTo(void* buffer, uint64_t n)
{
    DWORD err = 0;
    const int64_t got = readLoop(handleOf(fd_), buffer, n, -1, err);
    if (got < 0)
        fail(err);
    return uint64_t(got);
}

void TFile::BlockRead(void* buffer, uint64_t n)
{
    if (ReadUpTo(buffer, n) != n)
        throw EInOutError(100);
}

void TFile::BlockWrite(const void* buffer, uint64_t n)
{
    written_ = true;
    DWORD err = 0;
    if (writeLoop(handleOf(fd_), buffer, n, -1, err) != n)
        throw EInOutError(writeFailureCode(err));
}

uint64_t TFile::FileSize() const
{
    int64_t size = 0;
    if (!sys::GetFileSizeEx(handleOf(fd_), &size))
        fail(::GetLastError());
    return uint64_t(size);
}

void TFile::WriteAllOrNothing(uint64_t position, std::initializer_list<Block> blocks)
{
    std::vector<iovec> segments;
    uint64_t total = 0;
    for (const Block& b : blocks) {
        if (b.size == 0)
            continue;
        segments.push_back({const_cast<void*>(b.data), size_t(b.size)});
        total += b.size;
    }
    if (total == 0)
        return;
    if (position > uint64_t(INT64_MAX) || total > uint64_t(INT64_MAX) - position)
        fail(ERROR_INVALID_PARAMETER);
    written_ = true;
    // Windows sets no room aside without changing the length: a write past
    // the end grows the file first, so a full disk fails before any byte
    // changes, and the length goes back when the write fails after all.
    const uint64_t size = FileSize();
    const bool grows = position + total > size;
    if (grows && !sys::SetFileSize(handleOf(fd_), position + total))
        throw EInOutError(writeFailureCode(::GetLastError()));
    iovec* next = segments.data();
    size_t left = segments.size();
    if (!WriteSegmentsAt(fd_, next, left, position)) {
        const int code = transferCode;
        if (grows)
            sys::SetFileSize(handleOf(fd_), size);
        throw EInOutError(code);
    }
}

void TFile::Close()
{
    if (fd_ < 0)
        return;
    const int fd = std::exchange(fd_, -1);
    // A file that was only read loses nothing when its close fails.
    if (sys::close(fd) != 0 && std::exchange(written_, false))
        fail(::GetLastError());
    written_ = false;
}

void ChDir(const std::string& path)
{
    if (!sys::SetCurrentDirectoryW(widen(path).c_str()))
        fail(::GetLastError());
}

void MkDir(const std::string& path)
{
    if (!sys::CreateDirectoryW(widen(path).c_str())) {
        const DWORD err = ::GetLastError();
        throw EInOutError(err == ERROR_ALREADY_EXISTS ? 5 : IoCodeFromWinError(err));
    }
}

std::string GetCurrentDir()
{
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = ::GetCurrentDirectoryW(DWORD(buf.size()), buf.data());
        if (n == 0)
            return {};
        if (n < buf.size())
            return NarrowPath(std::wstring_view(buf.data(), n));
        buf.resize(n);
    }
}

// ---- handle routines -------------------------------------------------------

int FileOpen(const std::string& path, int mode)
{
    const int access = mode & 3;
    const int flags = access == fmOpenRead ? _O_RDONLY : access == fmOpenWrite ? _O_WRONLY : _O_RDWR;
    // Only "deny none" shares; the compatibility mode and the deny modes keep others out.
    const ShareMode share = (mode & 0xF0) == fmShareDenyNone ? ShareMode::DenyNone : ShareMode::Exclusive;
    try {
        lastIoCode = 0;
        return OpenChecked(path, flags, share);
    } catch (const EInOutError& e) {
        lastIoCode = e.ErrorCode();
    } catch (const ENotRegularFile&) {
        lastIoCode = 5;
    }
    return -1;
}

int FileCreate(const std::string& path)
{
    std::wstring wide;
    if (!WidenPath(path, wide)) {
        lastIoCode = IoCodeFromWinError(ERROR_INVALID_NAME);
        return -1;
    }
    // Held without sharing from the open on: a file another opener holds is
    // refused before anything of it is cut.
    HANDLE h = sys::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
        lastIoCode = IoCodeFromWinError(::GetLastError());
        return -1;
    }
    if (!isDiskFile(h)) {
        ::CloseHandle(h);
        lastIoCode = 5;
        return -1;
    }
    int fd = -1;
    try {
        fd = adopt(h);
    } catch (const EInOutError& e) {
        lastIoCode = e.ErrorCode();
        return -1;
    }
    if (!LockNoWait(fd, ShareMode::Exclusive) || !sys::SetFileSize(handleOf(fd), 0)) {
        lastIoCode = LockFailureCode();
        sys::close(fd);
        return -1;
    }
    lastIoCode = 0;
    return fd;
}

int64_t FileSeek(int handle, int64_t offset, int origin)
{
    const DWORD method = origin == fsFromCurrent ? FILE_CURRENT : origin == fsFromEnd ? FILE_END : FILE_BEGIN;
    int64_t to = 0;
    if (!sys::SetFilePointerEx(handleOf(handle), offset, &to, method)) {
        lastIoCode = IoCodeFromWinError(::GetLastError());
        return -1;
    }
    return to;
}

int64_t FileRead(int handle, void* buffer, uint64_t count)
{
    DWORD err = 0;
    const int64_t r = readLoop(handleOf(handle), buffer, count, -1, err);
    if (r < 0)
        lastIoCode = IoCodeFromWinError(err);
    return r;
}

int64_t FileWrite(int handle, const void* buffer, uint64_t count)
{
    DWORD err = 0;
    const uint64_t r = writeLoop(handleOf(handle), buffer, count, -1, err);
    if (r != count) {
        lastIoCode = writeFailureCode(err);
        if (r == 0)
            return -1;
    }
    return int64_t(r);
}

void FileClose(int handle)
{
    if (handle >= 0)
        sys::close(handle);
}

int LastIoCode()
{
    return lastIoCode;
}

} // namespace kd
