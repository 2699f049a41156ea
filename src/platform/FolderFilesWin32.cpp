// The Win32 file layer's side for files in a held folder: TFolder, the
// all-or-nothing target (SafeTarget), made and renamed relative to the
// folder's handle, and reading the files of a folder through that handle.
// The checked and handle routines, and what the layer keeps to, are in
// FilesWin32.cpp.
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

namespace kd {

using namespace win32_files;

// ---- TFolder ---------------------------------------------------------------

TFolder::TFolder(const std::string& path) : path_(path)
{
    const std::wstring wide = widen(path);
    // The folder itself, never a link or junction at its path; shared with
    // everything, so that the user may still rename or remove it.
    HANDLE h = sys::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE)
        fail(::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        throw EInOutError(5);
    }
    fd_ = adopt(h);
}

TFolder::~TFolder()
{
    if (fd_ >= 0)
        sys::close(fd_);
}

bool TFolder::StillAtItsPath() const
{
    // Not a file operation of the command: looked at outside the fault seam.
    std::wstring wide;
    if (!WidenPath(path_, wide))
        return false;
    HANDLE named = openForLooking(wide);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    Identity a;
    Identity b;
    const bool same = identityOf(handleOf(fd_), a) && identityOf(named, b) && a == b;
    ::CloseHandle(named);
    return same;
}

std::string TFolder::WhereNow() const
{
    std::wstring buf(1024, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(handleOf(fd_), buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(handleOf(fd_), buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
    }
    if (n == 0 || n >= buf.size())
        return {};
    std::wstring_view where(buf.data(), n);
    // The system's long form, \\?\C:\..., as the user writes it.
    if (where.starts_with(L"\\\\?\\UNC\\"))
        return "\\\\" + NarrowPath(where.substr(8));
    if (where.starts_with(L"\\\\?\\"))
        where.remove_prefix(4);
    return NarrowPath(where);
}

// ---- SafeTarget ------------------------------------------------------------

namespace {

// A target that cannot be had: no file handles left is said as such, a
// conflict with another opener as the sharing violation it is, every other
// cause is "Cannot create file", which keeps the system's reason.
[[noreturn]] void cannotCreate(const std::string& path, DWORD err)
{
    if (err == ERROR_TOO_MANY_OPEN_FILES)
        throw EInOutError(4);
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION)
        throw EInOutError(kSharingViolation);
    throw EFCreateError(path, int(err));
}

// Opens `name` in the held folder: no link or junction there is followed.
HANDLE openIn(HANDLE folder, const std::string& name, ACCESS_MASK access, ULONG share, ULONG disposition)
{
    std::wstring wide;
    if (!WidenPath(name, wide)) {
        ::SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return sys::OpenRelative(folder, wide, access, share, disposition, FILE_NON_DIRECTORY_FILE);
}

// Creates the temporary copy, held without sharing while it is written. One
// that is there already and held by nobody was left by a stopped run: it
// goes. One held by a live writer of the same target is a sharing conflict.
HANDLE createTemporary(HANDLE folder, const std::string& tmp, const std::string& path, DWORD& failure)
{
    failure = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        HANDLE h = openIn(folder, tmp, GENERIC_READ | GENERIC_WRITE | DELETE, 0, FILE_CREATE);
        if (h != INVALID_HANDLE_VALUE)
            return h;
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
            failure = err;
            return INVALID_HANDLE_VALUE;
        }
        HANDLE left = openIn(folder, tmp, DELETE, 0, FILE_OPEN);
        if (left == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_SHARING_VIOLATION)
                throw EInOutError(kSharingViolation);
            cannotCreate(path, ::GetLastError());
        }
        const BOOL removed = sys::DeleteOnClose(left);
        const DWORD why = ::GetLastError();
        ::CloseHandle(left);
        if (!removed)
            cannotCreate(path, why);
    }
    throw EInOutError(kSharingViolation);
}

// The folder a target named by a path is in, opened so that its files are
// made relative to it.
HANDLE openParentOf(const std::string& real, const std::string& path)
{
    std::string dir = ExtractFilePath(real);
    if (dir.empty())
        dir = ".";
    std::wstring wide;
    if (!WidenPath(dir, wide))
        throw EFCreateError(path, ERROR_INVALID_NAME);
    HANDLE h = sys::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | SYNCHRONIZE,
                                kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder the user may not write to is still opened to find the
        // file in it; the file is then written over in place.
        h = sys::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, kShareAll,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        if (h == INVALID_HANDLE_VALUE)
            cannotCreate(path, ::GetLastError());
    }
    return h;
}

// Where a link the user picked leads, as a path; empty when it leads nowhere.
std::string finalPathOf(const std::wstring& path)
{
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::wstring buf(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
    ::CloseHandle(h);
    if (n == 0 || n >= buf.size())
        return {};
    std::wstring_view where(buf.data(), n);
    if (where.starts_with(L"\\\\?\\") && !where.starts_with(L"\\\\?\\UNC\\"))
        where.remove_prefix(4);
    return NarrowPath(where);
}

bool sameFile(HANDLE h, const std::string& other)
{
    std::wstring wide;
    if (other.empty() || !WidenPath(other, wide))
        return false;
    HANDLE o = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (o == INVALID_HANDLE_VALUE)
        return false;
    Identity a;
    Identity b;
    const bool same = identityOf(h, a) && identityOf(o, b) && a == b;
    ::CloseHandle(o);
    return same;
}

} // namespace

SafeTarget SafeTarget::Create(const std::string& path, const Options& options)
{
    SafeTarget t;
    t.path_ = path;
    t.stopBeforeCommit_ = options.stopBeforeCommit;
    const bool inFolder = options.folder != kCurrentFolder;
    const bool noFollow = options.noFollow || inFolder;
    std::string real = inFolder ? ExtractFileName(path) : path;

    if (!inFolder) {
        std::wstring wide;
        if (!WidenPath(path, wide))
            throw EFCreateError(path, ERROR_INVALID_NAME);
        HANDLE look = openForLooking(wide);
        if (look != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION info{};
            const bool link = ::GetFileInformationByHandle(look, &info) &&
                              (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
            ::CloseHandle(look);
            if (link) {
                if (noFollow)
                    throw EFCreateError(path);
                // A link the user picked stands for its target: replace that file.
                real = finalPathOf(wide);
                if (real.empty())
                    throw EFCreateError(path);
            }
        }
        t.ownDirFd_ = adopt(openParentOf(real, path));
        t.dirFd_ = t.ownDirFd_;
        real = ExtractFileName(real);
    } else {
        t.dirFd_ = options.folder;
    }
    const HANDLE folder = handleOf(t.dirFd_);
    t.realTarget_ = real;
    const std::string tmp = TemporaryNameFor(real);

    // The existing file must be writable and held by nobody, as a create
    // over it would require; it stays held without sharing until it is
    // replaced. A link or junction in its place is refused.
    HANDLE held = openIn(folder, real, GENERIC_READ | GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, FILE_OPEN);
    if (held == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // The archive being read is held without sharing, so it cannot be
        // opened: it is still refused as the protected file it is.
        if ((err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) && !options.protect.empty()) {
            std::wstring wide;
            HANDLE look = WidenPath(real, wide) ? sys::OpenRelative(folder, wide, FILE_READ_ATTRIBUTES, kShareAll,
                                                                    FILE_OPEN, 0)
                                                : INVALID_HANDLE_VALUE;
            if (look != INVALID_HANDLE_VALUE) {
                const bool isProtected = sameFile(look, options.protect);
                ::CloseHandle(look);
                if (isProtected)
                    throw EFCreateError(path);
            }
        }
        // A folder, a link or a file held by another opener by that name.
        if (err != ERROR_FILE_NOT_FOUND)
            cannotCreate(path, err);
        // A new file is written under the temporary name and takes its own
        // name only when it is whole, and only where nothing has taken that
        // name meanwhile.
        DWORD failure = 0;
        HANDLE h = createTemporary(folder, tmp, path, failure);
        if (h == INVALID_HANDLE_VALUE)
            cannotCreate(path, failure);
        t.fd_ = adopt(h);
        t.writePath_ = tmp;
        t.newTarget_ = true;
        return t;
    }
    t.heldFd_ = adopt(held); // released by t's destructor on every way out
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(held, &info) || ::GetFileType(held) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY)) ||
        sameFile(held, options.protect))
        throw EFCreateError(path);
    if (!LockNoWait(t.heldFd_, ShareMode::Exclusive))
        throw EInOutError(LockFailureCode());

    DWORD failure = 0;
    HANDLE h = createTemporary(folder, tmp, path, failure);
    if (h == INVALID_HANDLE_VALUE) {
        if (failure != ERROR_ACCESS_DENIED)
            cannotCreate(path, failure);
        // A folder that takes no new name: written over in place by
        // Commit, once every byte is in hand.
        t.inPlace_ = true;
        t.writePath_ = real;
        return t;
    }
    t.fd_ = adopt(h);
    t.writePath_ = tmp;
    return t;
}

void SafeTarget::discard() noexcept
{
    if (fd_ >= 0) {
        // Removed through its own handle: never another file by that name.
        sys::DeleteOnClose(handleOf(fd_));
        sys::close(fd_);
        fd_ = -1;
    }
    if (heldFd_ >= 0) {
        sys::close(heldFd_);
        heldFd_ = -1;
    }
    if (ownDirFd_ >= 0) {
        sys::close(ownDirFd_);
        ownDirFd_ = -1;
    }
    pending_.clear();
}

void SafeTarget::Reserve(uint64_t n)
{
    if (inPlace_) {
        CheckAllocation(n);
        try {
            pending_.reserve(size_t(n));
        } catch (const std::bad_alloc&) {
            throw EOutOfMemory();
        }
        return;
    }
    // Setting the length ahead lets the file system lay the file out in one
    // piece; the writes then fill it. Best effort.
    if (n >= (1u << 20) && n <= uint64_t(INT64_MAX) && sys::SetFileSize(handleOf(fd_), n))
        sys::SetFileSize(handleOf(fd_), 0);
}

void SafeTarget::Write(const void* buffer, uint64_t n)
{
    if (inPlace_) {
        const auto* p = static_cast<const unsigned char*>(buffer);
        try {
            pending_.insert(pending_.end(), p, p + n);
        } catch (const std::bad_alloc&) {
            throw EOutOfMemory();
        }
        return;
    }
    DWORD err = 0;
    if (writeLoop(handleOf(fd_), buffer, n, -1, err) != n)
        throw EInOutError(writeFailureCode(err));
}

void SafeTarget::Commit()
{
    // Stopped before the commit: nothing of the new file stays.
    if (stopBeforeCommit_ && StopSignal() != 0) {
        discard();
        ThrowIfStopped("Stopped: " + path_ + " was not written");
    }
    if (inPlace_) {
        commitInPlace();
        return;
    }
    // The file being replaced is let go just before its name is taken: a
    // rename cannot replace a file that is open.
    if (heldFd_ >= 0) {
        sys::close(heldFd_);
        heldFd_ = -1;
    }
    std::wstring wide;
    WidenPath(realTarget_, wide);
    // Renamed through the handle, relative to the held folder: ReplaceFileW
    // and MoveFileExW take paths, which a folder swapped meanwhile would
    // redirect. A new file never replaces one that appeared meanwhile.
    if (!sys::RenameRelative(handleOf(fd_), handleOf(dirFd_), wide, !newTarget_)) {
        const DWORD err = ::GetLastError();
        discard();
        throw EFCreateError(path_, int(err));
    }
    const int fd = std::exchange(fd_, -1);
    const bool closed = sys::close(fd) == 0;
    const DWORD err = ::GetLastError();
    if (ownDirFd_ >= 0) {
        sys::close(ownDirFd_);
        ownDirFd_ = -1;
    }
    if (!closed)
        throw EInOutError(writeFailureCode(err));
}

void SafeTarget::commitInPlace()
{
    // Begun, this write cannot be undone: a catchable stop waits for its end.
    StopsHeldOff heldOff;
    const HANDLE h = handleOf(heldFd_);
    const uint64_t n = pending_.size();
    // Room first: a full disk fails before the first byte of the old content changes.
    int64_t size = 0;
    if (!sys::GetFileSizeEx(h, &size))
        fail(::GetLastError());
    if (n > uint64_t(size) && !sys::SetFileSize(h, n))
        throw EInOutError(writeFailureCode(::GetLastError()));
    DWORD err = 0;
    if (writeLoop(h, pending_.data(), n, 0, err) != n)
        throw EInOutError(writeFailureCode(err));
    if (!sys::SetFileSize(h, n))
        throw EInOutError(writeFailureCode(::GetLastError()));
    pending_.clear();
    const int fd = std::exchange(heldFd_, -1);
    if (sys::close(fd) != 0)
        throw EInOutError(writeFailureCode(::GetLastError()));
}

} // namespace kd

// ---- reading the files of a held folder ------------------------------------

namespace kd {

namespace {

constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Opens `name`, file or folder, in the held folder, a link there itself.
HANDLE openAnyIn(HANDLE folder, const std::string& name, ACCESS_MASK access, ULONG share)
{
    std::wstring wide;
    if (!WidenPath(name, wide)) {
        ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return INVALID_HANDLE_VALUE;
    }
    return sys::OpenRelative(folder, wide, access, share, FILE_OPEN, 0);
}

FolderOpenError openFailure(DWORD err)
{
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return {FolderOpenError::Missing, 2};
    case ERROR_FILENAME_EXCED_RANGE: return {FolderOpenError::NameTooLong, IoCodeFromWinError(err)};
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_NO_UNICODE_TRANSLATION: return {FolderOpenError::NameRefused, IoCodeFromWinError(err)};
    case ERROR_TOO_MANY_OPEN_FILES: return {FolderOpenError::NoHandles, 4};
    case ERROR_DIRECTORY: return {FolderOpenError::NotAFolder, IoCodeFromWinError(err)};
    case ERROR_CANT_ACCESS_FILE: return {FolderOpenError::Link, IoCodeFromWinError(err)}; // a link of an unknown kind
    default: return {FolderOpenError::Other, IoCodeFromWinError(err)};
    }
}

// The folder just opened (a link or junction itself where none was
// followed) as a descriptor; -1 with `error` set when it is none.
int adoptFolder(HANDLE h, FolderOpenError& error)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!sys::GetFileInformationByHandle(h, &info)) {
        error = openFailure(::GetLastError());
        ::CloseHandle(h);
        return -1;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        error = {FolderOpenError::Link, 5};
        ::CloseHandle(h);
        return -1;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = {FolderOpenError::NotAFolder, 123};
        ::CloseHandle(h);
        return -1;
    }
    try {
        return adopt(h);
    } catch (const EInOutError&) {
        error = {FolderOpenError::NoHandles, 4};
        return -1;
    }
}

FileIdentity identityOfInfo(const BY_HANDLE_FILE_INFORMATION& info)
{
    return {info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

} // namespace

int OpenFolderForReading(const std::string& path, bool followLink, FolderOpenError& error)
{
    std::wstring wide;
    if (!WidenPath(path, wide)) {
        error = openFailure(ERROR_INVALID_NAME);
        return -1;
    }
    // Shared with everything, so that the user may still rename or remove it.
    HANDLE h = sys::CreateFileW(wide.c_str(), kFolderAccess, kShareAll, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT));
    if (h == INVALID_HANDLE_VALUE) {
        error = openFailure(::GetLastError());
        return -1;
    }
    return adoptFolder(h, error);
}

int OpenSubFolder(int folder, const std::string& name, FolderOpenError& error)
{
    HANDLE h = openAnyIn(handleOf(folder), name, kFolderAccess, kShareAll);
    if (h == INVALID_HANDLE_VALUE) {
        error = openFailure(::GetLastError());
        return -1;
    }
    return adoptFolder(h, error);
}

int OpenInFolder(int folder, const std::string& name, FolderOpenError& error)
{
    // Others may read it meanwhile, but not write it; a folder of that name
    // is opened too, and then is not a regular file.
    HANDLE h = openAnyIn(handleOf(folder), name, GENERIC_READ, FILE_SHARE_READ);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        error = openFailure(err == ERROR_LOCK_VIOLATION ? ERROR_SHARING_VIOLATION : err);
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (sys::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        error = {FolderOpenError::Link, 5};
        return -1;
    }
    try {
        return adopt(h);
    } catch (const EInOutError&) {
        error = {FolderOpenError::NoHandles, 4};
        return -1;
    }
}

bool IdentityInFolder(int folder, const std::string& name, FileIdentity& identity)
{
    // Only its attributes are read, which no sharing keeps out.
    HANDLE h = openAnyIn(handleOf(folder), name, FILE_READ_ATTRIBUTES, kShareAll);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (known)
        identity = identityOfInfo(info);
    return known;
}

FileFacts FactsOf(int fd)
{
    const HANDLE h = handleOf(fd);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!sys::GetFileInformationByHandle(h, &info))
        fail(::GetLastError());
    FileFacts facts;
    facts.Identity = identityOfInfo(info);
    facts.Regular = ::GetFileType(h) == FILE_TYPE_DISK &&
                    !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    facts.Size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    return facts;
}

void HoldShared(int fd)
{
    if (!LockNoWait(fd, ShareMode::DenyNone))
        throw EInOutError(LockFailureCode());
}

std::vector<FolderEntry> ListFolder(int folder)
{
    const HANDLE h = handleOf(folder);
    BY_HANDLE_FILE_INFORMATION own{};
    if (!::GetFileInformationByHandle(h, &own))
        fail(::GetLastError());
    // The listing is read from the held handle itself: a folder swapped at
    // its path meanwhile is not the one listed.
    std::vector<FolderEntry> entries;
    std::vector<unsigned char> buffer(64 * 1024);
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (true) {
        if (!::GetFileInformationByHandleEx(h, kind, buffer.data(), DWORD(buffer.size()))) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_NO_MORE_FILES)
                break;
            fail(err);
        }
        kind = FileIdBothDirectoryInfo;
        for (size_t at = 0;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
            const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                FolderEntry entry;
                entry.Name = NarrowPath(name);
                entry.ListedIndex = uint64_t(info->FileId.QuadPart);
                entry.HasIdentity = true;
                entry.Identity = {own.dwVolumeSerialNumber, entry.ListedIndex};
                entries.push_back(std::move(entry));
            }
            if (info->NextEntryOffset == 0)
                break;
            at += info->NextEntryOffset;
        }
    }
    return entries;
}

} // namespace kd
