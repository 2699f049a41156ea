// The POSIX file layer: opening with each command's sharing (flock),
// positioned and vectored transfers, the checked routines (TFile) and the
// handle routines. Files in a held folder are in FolderFilesPosix.cpp.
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

namespace {

thread_local int lastIoCode = 0;

} // namespace

// Shared with FolderFilesPosix.cpp (FilesInternal.h).
namespace posix_files {

// A missing file is 2, a missing folder on the way to it 3.
int codeForOpenFailure(const std::string& path, int err)
{
    if (err == ENOENT) {
        std::string dir = ExtractFilePath(path);
        if (dir.empty())
            return 2;
        struct stat st {};
        if (sys::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return 3;
        return 2;
    }
    return IoCodeFromErrno(err);
}

// A file without any write permission is read-only for everybody, root
// included, as a file marked read-only is; users mark files that way.
bool markedReadOnly(const struct stat& st)
{
    return (st.st_mode & 0222) == 0;
}

// The code a failed write reports: a full disk or quota is "Disk full".
int codeForWriteFailure(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG ? 101 : IoCodeFromErrno(err);
}

bool lockNoWait(int fd, ShareMode share)
{
    if (share == ShareMode::Unlocked)
        return true;
    int op = (share == ShareMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (sys::flock(fd, op) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

} // namespace posix_files

namespace {

// Large transfers go in pieces the system accepts in one call.
constexpr uint64_t kMaxChunk = 1u << 30;

int64_t readLoop(int fd, void* buffer, uint64_t n)
{
    auto* p = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    while (done < n) {
        ssize_t got = sys::read(fd, p + done, std::min<uint64_t>(n - done, kMaxChunk));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(done);
}

} // namespace

namespace posix_files {

// Returns the bytes written; stops at the first failure with errno set
// (ENOSPC for a full disk, also when the system only wrote part).
int64_t writeLoop(int fd, const void* buffer, uint64_t n)
{
    auto* p = static_cast<const unsigned char*>(buffer);
    uint64_t done = 0;
    while (done < n) {
        ssize_t put = sys::write(fd, p + done, std::min<uint64_t>(n - done, kMaxChunk));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (put == 0) {
            errno = ENOSPC;
            break;
        }
        done += static_cast<uint64_t>(put);
    }
    return static_cast<int64_t>(done);
}

} // namespace posix_files

namespace {

// The loop of ReadSegmentsAt and WriteSegmentsAt around preadv or pwritev;
// a call that moves nothing ends it with errno `nothingMoved`.
template <typename Transfer>
bool transferSegments(Transfer transfer, int nothingMoved, int fd, iovec*& segments, size_t& count,
                      uint64_t position)
{
    while (true) {
        // Empty segments ask for nothing; a call with only those would look
        // like the end of the file.
        while (count > 0 && segments->iov_len == 0) {
            ++segments;
            --count;
        }
        if (count == 0)
            return true;
        const ssize_t moved = transfer(fd, segments, int(std::min<size_t>(count, IOV_MAX)), off_t(position));
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (moved == 0) {
            errno = nothingMoved;
            return false;
        }
        position += uint64_t(moved);
        for (uint64_t done = uint64_t(moved); done > 0;) {
            if (done >= segments->iov_len) {
                done -= segments->iov_len;
                ++segments;
                --count;
            } else {
                segments->iov_base = static_cast<unsigned char*>(segments->iov_base) + done;
                segments->iov_len -= size_t(done);
                done = 0;
            }
        }
    }
}

} // namespace

bool ReadSegmentsAt(int fd, iovec*& segments, size_t& count, uint64_t position)
{
    return transferSegments(sys::preadv, 0, fd, segments, count, position);
}

bool WriteSegmentsAt(int fd, iovec*& segments, size_t& count, uint64_t position)
{
    return transferSegments(sys::pwritev, ENOSPC, fd, segments, count, position);
}

int TransferFailureCode()
{
    return errno == 0 ? 0 : IoCodeFromErrno(errno);
}

uint64_t ReadUpToAt(int fd, void* buffer, uint64_t n, uint64_t position)
{
    iovec segment{buffer, size_t(n)};
    iovec* rest = &segment;
    size_t left = 1;
    if (!ReadSegmentsAt(fd, rest, left, position) && errno != 0)
        throw EInOutError(IoCodeFromErrno(errno));
    return left == 0 ? n : n - rest->iov_len;
}

int OpenChecked(const std::string& path, int openFlags, ShareMode share)
{
    // Without blocking: opening a named pipe or a device must never wait.
    int fd = sys::open(path.c_str(), openFlags | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw EInOutError(codeForOpenFailure(path, errno));
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) {
        int err = errno;
        sys::close(fd);
        throw EInOutError(IoCodeFromErrno(err));
    }
    if (!S_ISREG(st.st_mode)) {
        sys::close(fd);
        throw ENotRegularFile(path);
    }
    if ((openFlags & O_ACCMODE) != O_RDONLY && markedReadOnly(st)) {
        sys::close(fd);
        throw EInOutError(5);
    }
    if (!lockNoWait(fd, share)) {
        int err = errno;
        sys::close(fd);
        throw EInOutError(err == EWOULDBLOCK ? kSharingViolation : IoCodeFromErrno(err));
    }
    return fd;
}

int OpenForReading(const std::string& path)
{
    // Without blocking: a named pipe is refused, never waited on.
    return sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

bool HoldForReading(int fd, uint64_t& length)
{
    struct stat st {};
    if (sys::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !lockNoWait(fd, ShareMode::DenyNone)) {
        sys::close(fd);
        return false;
    }
    length = uint64_t(st.st_size);
    return true;
}

// ---- checked routines ------------------------------------------------------

void TFile::Reset(const std::string& path, ShareMode share)
{
    open(path, O_RDWR, share);
}

void TFile::ResetReadOnly(const std::string& path, ShareMode share)
{
    open(path, O_RDONLY, share);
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
    if (position > static_cast<uint64_t>(INT64_MAX))
        throw EInOutError(IoCodeFromErrno(EINVAL));
    if (sys::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0)
        throw EInOutError(IoCodeFromErrno(errno));
}

uint64_t TFile::ReadUpTo(void* buffer, uint64_t n)
{
    int64_t got = readLoop(fd_, buffer, n);
    if (got < 0)
        throw EInOutError(IoCodeFromErrno(errno));
    return static_cast<uint64_t>(got);
}

void TFile::BlockRead(void* buffer, uint64_t n)
{
    if (ReadUpTo(buffer, n) != n)
        throw EInOutError(100);
}

void TFile::BlockWrite(const void* buffer, uint64_t n)
{
    written_ = true;
    int64_t put = writeLoop(fd_, buffer, n);
    if (static_cast<uint64_t>(put) != n)
        throw EInOutError(codeForWriteFailure(errno));
}

uint64_t TFile::FileSize() const
{
    struct stat st {};
    if (sys::fstat(fd_, &st) != 0)
        throw EInOutError(IoCodeFromErrno(errno));
    return static_cast<uint64_t>(st.st_size);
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
        throw EInOutError(IoCodeFromErrno(EINVAL));
    written_ = true;
    // Without changing the file's length, so a write that fails after all
    // leaves it as it was. Where nothing can be reserved the write goes ahead.
    if (sys::reserveKeepingSize(fd_, off_t(position), off_t(total)) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS && errno != ENODEV && errno != ESPIPE && errno != EINTR)
        throw EInOutError(codeForWriteFailure(errno));

    iovec* next = segments.data();
    size_t left = segments.size();
    if (!WriteSegmentsAt(fd_, next, left, position))
        throw EInOutError(codeForWriteFailure(errno));
}

void TFile::Close()
{
    if (fd_ < 0)
        return;
    int fd = std::exchange(fd_, -1);
    // A file that was only read loses nothing when its close fails.
    if (sys::close(fd) != 0 && errno != EINTR && std::exchange(written_, false))
        throw EInOutError(IoCodeFromErrno(errno));
    written_ = false;
}

void ChDir(const std::string& path)
{
    if (sys::chdir(path.c_str()) != 0)
        throw EInOutError(codeForOpenFailure(path, errno));
}

void MkDir(const std::string& path)
{
    if (sys::mkdir(path.c_str(), 0777) != 0)
        throw EInOutError(errno == EEXIST ? 5 : codeForOpenFailure(path, errno));
}

std::string GetCurrentDir()
{
    std::vector<char> buf(PATH_MAX);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE)
            return {};
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// ---- handle routines -------------------------------------------------------

int FileOpen(const std::string& path, int mode)
{
    int access = mode & 3;
    int flags = access == fmOpenRead ? O_RDONLY : access == fmOpenWrite ? O_WRONLY : O_RDWR;
    // Only "deny none" shares; the compatibility mode and the deny modes keep others out.
    ShareMode share = (mode & 0xF0) == fmShareDenyNone ? ShareMode::DenyNone : ShareMode::Exclusive;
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
    int fd = sys::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        lastIoCode = codeForOpenFailure(path, errno);
        return -1;
    }
    auto refuse = [fd](int code) {
        lastIoCode = code;
        sys::close(fd);
        return -1;
    };
    struct stat st {};
    if (sys::fstat(fd, &st) != 0)
        return refuse(IoCodeFromErrno(errno));
    if (!S_ISREG(st.st_mode) || markedReadOnly(st))
        return refuse(5);
    if (!lockNoWait(fd, ShareMode::Exclusive))
        return refuse(errno == EWOULDBLOCK ? kSharingViolation : IoCodeFromErrno(errno));
    if (sys::ftruncate(fd, 0) != 0)
        return refuse(IoCodeFromErrno(errno));
    lastIoCode = 0;
    return fd;
}

int64_t FileSeek(int handle, int64_t offset, int origin)
{
    int whence = origin == fsFromCurrent ? SEEK_CUR : origin == fsFromEnd ? SEEK_END : SEEK_SET;
    off_t r = sys::lseek(handle, offset, whence);
    if (r < 0)
        lastIoCode = IoCodeFromErrno(errno);
    return r;
}

int64_t FileRead(int handle, void* buffer, uint64_t count)
{
    int64_t r = readLoop(handle, buffer, count);
    if (r < 0)
        lastIoCode = IoCodeFromErrno(errno);
    return r;
}

int64_t FileWrite(int handle, const void* buffer, uint64_t count)
{
    int64_t r = writeLoop(handle, buffer, count);
    if (static_cast<uint64_t>(r) != count) {
        lastIoCode = codeForWriteFailure(errno);
        if (r == 0)
            return -1;
    }
    return r;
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
