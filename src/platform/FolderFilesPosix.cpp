// The POSIX file layer's side for files in a held folder: TFolder, the
// all-or-nothing target (SafeTarget) and the kernel copy behind it, and
// reading the files of a folder through its handle. The checked and handle
// routines are in FilesPosix.cpp.
#include "platform/Files.h"
#include "platform/FilesInternal.h"

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "platform/Memory.h"
#include "platform/Paths.h"
#include "platform/Stop.h"
#include "platform/SysCalls.h"

namespace kd {

using namespace posix_files;

// ---- TFolder ---------------------------------------------------------------

TFolder::TFolder(const std::string& path) : path_(path)
{
    fd_ = sys::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0)
        throw EInOutError(errno == ELOOP || errno == ENOTDIR ? 5 : codeForOpenFailure(path, errno));
}

TFolder::~TFolder()
{
    if (fd_ >= 0)
        sys::close(fd_);
}

bool TFolder::StillAtItsPath() const
{
    // Not a file operation of the command: looked at outside the fault seam.
    struct stat held {};
    struct stat named {};
    return ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

std::string TFolder::WhereNow() const
{
    std::vector<char> buf(PATH_MAX + 1);
    const std::string link = "/proc/self/fd/" + std::to_string(fd_);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    std::string where(buf.data(), size_t(n));
    // A folder removed meanwhile has no name left.
    return where.ends_with(" (deleted)") ? std::string() : where;
}

// ---- SafeTarget ------------------------------------------------------------

namespace {

bool sameFile(const struct stat& a, const std::string& other)
{
    struct stat b {};
    return !other.empty() && sys::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A target that cannot be had: no file handles left is said as such, every
// other cause is "Cannot create file", which keeps the system's reason.
[[noreturn]] void cannotCreate(const std::string& path, int err)
{
    if (err == EMFILE || err == ENFILE)
        throw EInOutError(4);
    throw EFCreateError(path, err);
}

// A file is replaced by a renamed copy wherever the folder takes a new
// name: a second name linked to it keeps the old content, and no instant
// shows a half-written file under either name.
bool folderTakesNames(int dirFd, const std::string& real)
{
    const std::string dir = ExtractFilePath(real);
    return sys::faccessat(dirFd, dir.empty() ? "." : dir.c_str(), W_OK | X_OK) == 0;
}

// Creates the temporary copy, held without sharing while it is written. One
// that is there already and held by nobody was left by a stopped run: it
// goes. One held by a live writer of the same target is a sharing conflict.
int createTemporary(int dirFd, const std::string& tmp, const std::string& path, mode_t mode)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = sys::openat(dirFd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (lockNoWait(fd, ShareMode::Exclusive))
                return fd;
            const int err = errno;
            sys::close(fd);
            sys::unlinkat(dirFd, tmp.c_str(), 0);
            throw EInOutError(err == EWOULDBLOCK ? kSharingViolation : IoCodeFromErrno(err));
        }
        if (errno != EEXIST)
            cannotCreate(path, errno);
        int left = sys::openat(dirFd, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (left >= 0) {
            const bool held = !lockNoWait(left, ShareMode::Exclusive) && errno == EWOULDBLOCK;
            sys::close(left);
            if (held)
                throw EInOutError(kSharingViolation);
        }
        // A link or anything else in its place is not ours to keep either.
        if (sys::unlinkat(dirFd, tmp.c_str(), 0) != 0 && errno != ENOENT)
            cannotCreate(path, errno);
    }
    throw EInOutError(kSharingViolation);
}

// Gives a new file its name, never over one that appeared meanwhile. Where
// the file system cannot rename that way, a second link does the same.
int renameNoReplace(int dirFd, const std::string& from, const std::string& to)
{
    if (sys::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    if (sys::linkat(dirFd, from.c_str(), dirFd, to.c_str()) != 0)
        return -1;
    sys::unlinkat(dirFd, from.c_str(), 0);
    return 0;
}

} // namespace

void CopyBetween(int from, uint64_t fromPosition, int to, uint64_t toPosition, uint64_t n)
{
    off_t in = off_t(fromPosition);
    off_t out = off_t(toPosition);
    uint64_t left = n;
    while (left > 0) {
        const ssize_t moved = sys::copy_file_range(from, &in, to, &out, size_t(std::min<uint64_t>(left, 1u << 30)));
        if (moved > 0) {
            left -= uint64_t(moved);
            continue;
        }
        if (moved == 0)
            throw EInOutError(100); // the source ended early
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
            throw EInOutError(codeForWriteFailure(errno));
        break; // not between these two: by hand
    }
    if (left == 0)
        return;
    constexpr uint64_t kBlock = uint64_t(1) << 20;
    std::vector<unsigned char> block(size_t(std::min<uint64_t>(left, kBlock)));
    for (uint64_t done = n - left; done < n;) {
        const size_t part = size_t(std::min<uint64_t>(n - done, kBlock));
        if (ReadUpToAt(from, block.data(), part, fromPosition + done) != part)
            throw EInOutError(100);
        iovec segment{block.data(), part};
        iovec* rest = &segment;
        size_t count = 1;
        if (!WriteSegmentsAt(to, rest, count, toPosition + done))
            throw EInOutError(codeForWriteFailure(errno));
        done += part;
    }
}

SafeTarget SafeTarget::Create(const std::string& path, const Options& options)
{
    SafeTarget t;
    t.path_ = path;
    t.stopBeforeCommit_ = options.stopBeforeCommit;
    // In a held folder the target is its last name there, never reached
    // through a link; `path` only names it in messages.
    const bool inFolder = options.folder != AT_FDCWD;
    const int dirFd = options.folder;
    t.dirFd_ = dirFd;
    const std::string name = inFolder ? ExtractFileName(path) : path;
    const bool noFollow = options.noFollow || inFolder;
    std::string real = name;

    struct stat lst {};
    bool exists = sys::fstatat(dirFd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        cannotCreate(path, errno);
    if (exists && S_ISLNK(lst.st_mode)) {
        if (noFollow)
            throw EFCreateError(path);
        // A link the user picked stands for its target: replace that file.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved) {
            real = resolved;
            std::free(resolved);
            exists = sys::lstat(real.c_str(), &lst) == 0;
        } else {
            exists = false; // a dangling link: create where it points
        }
    }

    if (!exists) {
        // A new file is written under the temporary name, held without
        // sharing (a second writer of the same name meets a sharing
        // conflict), and takes its own name only when it is whole and only
        // where nothing has taken that name meanwhile: a run stopped at any
        // instant leaves nothing half-written under the name.
        const std::string tmp = TemporaryNameFor(real);
        t.fd_ = createTemporary(dirFd, tmp, path, 0666);
        t.writePath_ = tmp;
        t.realTarget_ = real;
        t.newTarget_ = true;
        return t;
    }

    if (!S_ISREG(lst.st_mode) || sameFile(lst, options.protect))
        throw EFCreateError(path);
    // The existing file must be writable by us and held by nobody, as a
    // create over it would require; it stays locked until it is replaced.
    // Not waiting: it may have become a pipe since it was looked at.
    int held = sys::openat(dirFd, real.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (held < 0)
        cannotCreate(path, errno);
    t.heldFd_ = held; // released by t's destructor on every way out
    struct stat st {};
    if (sys::fstat(held, &st) != 0)
        throw EInOutError(IoCodeFromErrno(errno));
    if (!S_ISREG(st.st_mode) || markedReadOnly(st))
        throw EFCreateError(path);
    if (!lockNoWait(held, ShareMode::Exclusive))
        throw EInOutError(errno == EWOULDBLOCK ? kSharingViolation : IoCodeFromErrno(errno));
    t.realTarget_ = real;

    if (!folderTakesNames(dirFd, real)) {
        // Written over in place by Commit, once every byte is in hand.
        t.inPlace_ = true;
        t.writePath_ = real;
        return t;
    }

    const std::string tmp = TemporaryNameFor(real);
    int fd = createTemporary(dirFd, tmp, path, 0600);
    t.fd_ = fd;
    t.writePath_ = tmp;
    // The permission bits carry over; set-id and sticky bits never do, as
    // the new file belongs to whoever runs the program.
    if (sys::fchmod(fd, st.st_mode & 0777) != 0)
        throw EInOutError(IoCodeFromErrno(errno));
    return t;
}

void SafeTarget::discard() noexcept
{
    if (fd_ >= 0) {
        sys::close(fd_);
        fd_ = -1;
        sys::unlinkat(dirFd_, writePath_.c_str(), 0);
    }
    if (heldFd_ >= 0) {
        sys::close(heldFd_);
        heldFd_ = -1;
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
    // Small files gain nothing from it and pay one more call.
    if (n >= (1u << 20) && n <= uint64_t(INT64_MAX))
        sys::fallocate(fd_, 0, static_cast<off_t>(n));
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
    int64_t put = writeLoop(fd_, buffer, n);
    if (static_cast<uint64_t>(put) != n)
        throw EInOutError(codeForWriteFailure(errno));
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
    int fd = std::exchange(fd_, -1);
    if (sys::close(fd) != 0 && errno != EINTR) {
        int code = codeForWriteFailure(errno);
        sys::unlinkat(dirFd_, writePath_.c_str(), 0);
        throw EInOutError(code);
    }
    if (!realTarget_.empty() && (newTarget_ ? renameNoReplace(dirFd_, writePath_, realTarget_)
                                            : sys::renameat(dirFd_, writePath_.c_str(), dirFd_, realTarget_.c_str())) != 0) {
        int err = errno;
        sys::unlinkat(dirFd_, writePath_.c_str(), 0);
        throw EFCreateError(path_, err);
    }
    if (heldFd_ >= 0) {
        sys::close(heldFd_);
        heldFd_ = -1;
    }
}

void SafeTarget::commitInPlace()
{
    // Begun, this write cannot be undone: a catchable stop waits for its end.
    StopsHeldOff heldOff;
    const uint64_t n = pending_.size();
    // Room first where the file system can set it aside, so that a full disk
    // fails before the first byte of the old content is changed.
    if (n > 0) {
        int err = sys::fallocate(heldFd_, 0, static_cast<off_t>(n));
        if (err == ENOSPC || err == EDQUOT || err == EFBIG)
            throw EInOutError(101);
    }
    if (sys::lseek(heldFd_, 0, SEEK_SET) < 0)
        throw EInOutError(IoCodeFromErrno(errno));
    if (static_cast<uint64_t>(writeLoop(heldFd_, pending_.data(), n)) != n)
        throw EInOutError(codeForWriteFailure(errno));
    if (sys::ftruncate(heldFd_, static_cast<off_t>(n)) != 0)
        throw EInOutError(codeForWriteFailure(errno));
    pending_.clear();
    int fd = std::exchange(heldFd_, -1);
    if (sys::close(fd) != 0 && errno != EINTR)
        throw EInOutError(codeForWriteFailure(errno));
}

} // namespace kd

// ---- reading the files of a held folder ------------------------------------

namespace kd {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

FileIdentity identityOfStat(const struct stat& st)
{
    return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// A link met where a folder is wanted shows as ELOOP, or as ENOTDIR where
// the link leads to no folder; `isLink` looks at the name itself.
FolderOpenError folderFailure(int err, const std::function<bool()>& isLink)
{
    if (err == ELOOP || (err == ENOTDIR && isLink()))
        return {FolderOpenError::Link, IoCodeFromErrno(err)};
    if (err == ENOTDIR)
        return {FolderOpenError::NotAFolder, IoCodeFromErrno(err)};
    if (err == ENOENT)
        return {FolderOpenError::Missing, 2};
    return {FolderOpenError::Other, IoCodeFromErrno(err)};
}

} // namespace

int OpenFolderForReading(const std::string& path, bool followLink, FolderOpenError& error)
{
    const int fd = sys::open(path.c_str(), kFolderFlags | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int err = errno;
        error = folderFailure(err, [&] {
            struct stat st {};
            return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        });
    }
    return fd;
}

int OpenSubFolder(int folder, const std::string& name, FolderOpenError& error)
{
    const int fd = sys::openat(folder, name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0) {
        const int err = errno;
        error = folderFailure(err, [&] {
            struct stat st {};
            return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        });
    }
    return fd;
}

int OpenInFolder(int folder, const std::string& name, FolderOpenError& error)
{
    const int fd = sys::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    const int err = errno;
    error.Code = IoCodeFromErrno(err);
    switch (err) {
    case ENOENT: error = {FolderOpenError::Missing, 2}; break;
    case ENAMETOOLONG: error.What = FolderOpenError::NameTooLong; break;
    case EILSEQ:
    case EINVAL: error.What = FolderOpenError::NameRefused; break;
    case EMFILE:
    case ENFILE: error = {FolderOpenError::NoHandles, 4}; break;
    case ELOOP: error.What = FolderOpenError::Link; break;
    default: error.What = FolderOpenError::Other; break;
    }
    return -1;
}

bool IdentityInFolder(int folder, const std::string& name, FileIdentity& identity)
{
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    identity = identityOfStat(st);
    return true;
}

FileFacts FactsOf(int fd)
{
    struct stat st {};
    if (sys::fstat(fd, &st) != 0)
        throw EInOutError(IoCodeFromErrno(errno));
    return {identityOfStat(st), S_ISREG(st.st_mode), uint64_t(st.st_size)};
}

void HoldShared(int fd)
{
    while (sys::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno != EINTR)
            throw EInOutError(errno == EWOULDBLOCK ? kSharingViolation : IoCodeFromErrno(errno));
    }
}

std::vector<FolderEntry> ListFolder(int folder)
{
    const int fd = ::dup(folder);
    if (fd < 0)
        throw EInOutError(IoCodeFromErrno(errno));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        throw EInOutError(IoCodeFromErrno(err));
    }
    // The duplicate shares its position with the held handle: from the start.
    ::rewinddir(dir);
    std::vector<FolderEntry> entries;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        FolderEntry entry;
        entry.Name = name;
        entry.ListedIndex = uint64_t(d->d_ino);
        struct stat st {};
        if (::fstatat(folder, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.HasIdentity = true;
            entry.Identity = identityOfStat(st);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries;
}

} // namespace kd
