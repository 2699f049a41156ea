#include "platform/Files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/Paths.h"

namespace kd {

namespace {

thread_local int lastIoCode = 0;

// A missing file is 2, a missing folder on the way to it 3.
int codeForOpenFailure(const std::string& path, int err)
{
    if (err == ENOENT) {
        std::string dir = ExtractFilePath(path);
        if (dir.empty())
            return 2;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return 3;
        return 2;
    }
    return IoCodeFromErrno(err);
}

// A file without any write permission is read-only for everybody, root
// included, as a file marked read-only is; users mark files that way.
bool markedReadOnly(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

bool lockNoWait(int fd, ShareMode share)
{
    int op = (share == ShareMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (::flock(fd, op) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Large transfers go in pieces the system accepts in one call.
constexpr uint64_t kMaxChunk = 1u << 30;

int64_t readLoop(int fd, void* buffer, uint64_t n)
{
    auto* p = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    while (done < n) {
        ssize_t got = ::read(fd, p + done, std::min<uint64_t>(n - done, kMaxChunk));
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

// Returns the bytes written; stops at the first failure with errno set
// (ENOSPC for a full disk, also when the system only wrote part).
int64_t writeLoop(int fd, const void* buffer, uint64_t n)
{
    auto* p = static_cast<const unsigned char*>(buffer);
    uint64_t done = 0;
    while (done < n) {
        ssize_t put = ::write(fd, p + done, std::min<uint64_t>(n - done, kMaxChunk));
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

} // namespace

int OpenChecked(const std::string& path, int openFlags, ShareMode share)
{
    int fd = ::open(path.c_str(), openFlags | O_CLOEXEC);
    if (fd < 0)
        throw EInOutError(codeForOpenFailure(path, errno));
    if ((openFlags & O_ACCMODE) != O_RDONLY && markedReadOnly(fd)) {
        ::close(fd);
        throw EInOutError(5);
    }
    if (!lockNoWait(fd, share)) {
        int err = errno;
        ::close(fd);
        throw EInOutError(err == EWOULDBLOCK ? kSharingViolation : IoCodeFromErrno(err));
    }
    return fd;
}

// ---- checked routines ------------------------------------------------------

TFile::~TFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

TFile::TFile(TFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TFile& TFile::operator=(TFile&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void TFile::Reset(const std::string& path, ShareMode share)
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    fd_ = OpenChecked(path, O_RDWR, share);
}

void TFile::Seek(uint64_t position)
{
    if (position > static_cast<uint64_t>(INT64_MAX))
        throw EInOutError(IoCodeFromErrno(EINVAL));
    if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0)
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
    int64_t put = writeLoop(fd_, buffer, n);
    if (static_cast<uint64_t>(put) != n) {
        int code = IoCodeFromErrno(errno);
        throw EInOutError(errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? 101 : code);
    }
}

uint64_t TFile::FileSize() const
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        throw EInOutError(IoCodeFromErrno(errno));
    return static_cast<uint64_t>(st.st_size);
}

void TFile::Close()
{
    if (fd_ < 0)
        return;
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR)
        throw EInOutError(IoCodeFromErrno(errno));
}

void ChDir(const std::string& path)
{
    if (::chdir(path.c_str()) != 0)
        throw EInOutError(codeForOpenFailure(path, errno));
}

void MkDir(const std::string& path)
{
    if (::mkdir(path.c_str(), 0777) != 0)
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
        return -1;
    }
}

int FileCreate(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        lastIoCode = codeForOpenFailure(path, errno);
        return -1;
    }
    if (markedReadOnly(fd)) {
        lastIoCode = 5;
        ::close(fd);
        return -1;
    }
    if (!lockNoWait(fd, ShareMode::Exclusive)) {
        lastIoCode = errno == EWOULDBLOCK ? kSharingViolation : IoCodeFromErrno(errno);
        ::close(fd);
        return -1;
    }
    if (::ftruncate(fd, 0) != 0) {
        lastIoCode = IoCodeFromErrno(errno);
        ::close(fd);
        return -1;
    }
    lastIoCode = 0;
    return fd;
}

int64_t FileSeek(int handle, int64_t offset, int origin)
{
    int whence = origin == fsFromCurrent ? SEEK_CUR : origin == fsFromEnd ? SEEK_END : SEEK_SET;
    off_t r = ::lseek(handle, offset, whence);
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
        lastIoCode = errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? 101 : IoCodeFromErrno(errno);
        if (r == 0)
            return -1;
    }
    return r;
}

void FileClose(int handle)
{
    if (handle >= 0)
        ::close(handle);
}

int LastIoCode()
{
    return lastIoCode;
}

// ---- SafeTarget ------------------------------------------------------------

namespace {

bool sameFile(const struct stat& a, const std::string& other)
{
    struct stat b {};
    return !other.empty() && ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

SafeTarget SafeTarget::Create(const std::string& path, const Options& options)
{
    SafeTarget t;
    t.path_ = path;
    std::string real = path;

    // Most targets are new: an exclusive create settles that in one call
    // (and never goes through a link, which counts as existing).
    const int createFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (options.noFollow ? O_NOFOLLOW : 0);
    int created = ::open(path.c_str(), createFlags, 0666);
    if (created >= 0) {
        t.fd_ = created;
        t.writePath_ = path;
        return t;
    }
    if (errno != EEXIST)
        throw EFCreateError(path);

    struct stat lst {};
    bool exists = ::lstat(path.c_str(), &lst) == 0;
    if (exists && S_ISLNK(lst.st_mode)) {
        if (options.noFollow)
            throw EFCreateError(path);
        // A link the user picked stands for its target: replace that file.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved) {
            real = resolved;
            std::free(resolved);
            exists = ::lstat(real.c_str(), &lst) == 0;
        } else {
            exists = false; // a dangling link: create where it points
        }
    }

    if (!exists) {
        int fd = ::open(real.c_str(), createFlags, 0666);
        if (fd < 0)
            throw EFCreateError(path);
        t.fd_ = fd;
        t.writePath_ = real;
        return t;
    }

    if (!S_ISREG(lst.st_mode) || sameFile(lst, options.protect))
        throw EFCreateError(path);
    // The existing file must be writable by us and held by nobody, as a
    // create over it would require; it stays locked until it is replaced.
    int held = ::open(real.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (held < 0)
        throw EFCreateError(path);
    if (markedReadOnly(held)) {
        ::close(held);
        throw EFCreateError(path);
    }
    if (!lockNoWait(held, ShareMode::Exclusive)) {
        ::close(held);
        throw EFCreateError(path);
    }
    t.heldFd_ = held;

    // The temporary name stays within the file system's 255-byte limit.
    std::string tmpl = ExtractFilePath(real) + "." + ExtractFileName(real).substr(0, 200) + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw EFCreateError(path); // t's destructor releases the held file
    ::fchmod(fd, lst.st_mode & 07777);
    t.fd_ = fd;
    t.writePath_ = name.data();
    t.realTarget_ = real;
    t.replacing_ = true;
    return t;
}

SafeTarget::~SafeTarget()
{
    discard();
}

SafeTarget::SafeTarget(SafeTarget&& other) noexcept
    : path_(std::move(other.path_)), writePath_(std::move(other.writePath_)),
      realTarget_(std::move(other.realTarget_)), fd_(std::exchange(other.fd_, -1)),
      heldFd_(std::exchange(other.heldFd_, -1)), replacing_(std::exchange(other.replacing_, false))
{
}

SafeTarget& SafeTarget::operator=(SafeTarget&& other) noexcept
{
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        writePath_ = std::move(other.writePath_);
        realTarget_ = std::move(other.realTarget_);
        fd_ = std::exchange(other.fd_, -1);
        heldFd_ = std::exchange(other.heldFd_, -1);
        replacing_ = std::exchange(other.replacing_, false);
    }
    return *this;
}

void SafeTarget::discard() noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(writePath_.c_str());
    }
    if (heldFd_ >= 0) {
        ::close(heldFd_);
        heldFd_ = -1;
    }
}

void SafeTarget::Reserve(uint64_t n)
{
    // Small files gain nothing from it and pay one more call.
    if (n >= (1u << 20) && n <= uint64_t(INT64_MAX))
        ::posix_fallocate(fd_, 0, static_cast<off_t>(n));
}

void SafeTarget::Write(const void* buffer, uint64_t n)
{
    int64_t put = writeLoop(fd_, buffer, n);
    if (static_cast<uint64_t>(put) != n)
        throw EInOutError(errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? 101 : IoCodeFromErrno(errno));
}

void SafeTarget::Commit()
{
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) {
        int code = errno == ENOSPC || errno == EDQUOT ? 101 : IoCodeFromErrno(errno);
        ::unlink(writePath_.c_str());
        throw EInOutError(code);
    }
    if (replacing_ && ::rename(writePath_.c_str(), realTarget_.c_str()) != 0) {
        ::unlink(writePath_.c_str());
        throw EFCreateError(path_);
    }
    if (heldFd_ >= 0) {
        ::close(heldFd_);
        heldFd_ = -1;
    }
}

} // namespace kd
