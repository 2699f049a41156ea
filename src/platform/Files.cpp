#include "platform/Files.h"
#include "platform/FilesInternal.h"

#include <functional>
#include <new>
#include <utility>

#include "platform/Paths.h"
#include "platform/SysCalls.h"

// What the POSIX and the Win32 file layers share: handles are the C
// library's descriptors on both (on Windows each wraps a HANDLE).
namespace kd {

// The copy that replaces a file, named for it and for this program, so that
// one left by a run that was killed is known and removed by the next write
// of the same target. Within the file system's 255-byte limit: a long name
// keeps its start and a hash of the whole.
std::string TemporaryNameFor(const std::string& real)
{
    std::string base = ExtractFileName(real);
    if (base.size() > 200) {
        static constexpr char kHex[] = "0123456789abcdef";
        uint64_t h = std::hash<std::string>{}(base);
        base.resize(190);
        base += '~';
        for (int i = 0; i < 8; ++i, h >>= 4)
            base += kHex[h & 15];
    }
    return ExtractFilePath(real) + "." + base + ".kelvaro-tmp";
}

void FileHandle::reset(int fd)
{
    if (fd_ >= 0)
        sys::close(fd_);
    fd_ = fd;
}

TFile::~TFile()
{
    if (fd_ >= 0)
        sys::close(fd_);
}

TFile::TFile(TFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), written_(std::exchange(other.written_, false))
{
}

TFile& TFile::operator=(TFile&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            sys::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        written_ = std::exchange(other.written_, false);
    }
    return *this;
}

SafeTarget::~SafeTarget()
{
    discard();
}

SafeTarget::SafeTarget(SafeTarget&& other) noexcept
    : path_(std::move(other.path_)), writePath_(std::move(other.writePath_)),
      realTarget_(std::move(other.realTarget_)), fd_(std::exchange(other.fd_, -1)),
      heldFd_(std::exchange(other.heldFd_, -1)), inPlace_(std::exchange(other.inPlace_, false)),
      stopBeforeCommit_(other.stopBeforeCommit_), newTarget_(other.newTarget_), dirFd_(other.dirFd_),
      ownDirFd_(std::exchange(other.ownDirFd_, -1)), pending_(std::move(other.pending_))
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
        inPlace_ = std::exchange(other.inPlace_, false);
        stopBeforeCommit_ = other.stopBeforeCommit_;
        newTarget_ = other.newTarget_;
        dirFd_ = other.dirFd_;
        ownDirFd_ = std::exchange(other.ownDirFd_, -1);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

// The same on both systems: an in-place replacement keeps the bytes until
// its commit, any other target takes them inside the kernel where it can.
void SafeTarget::CopyFrom(int from, uint64_t position, uint64_t n)
{
    if (inPlace_) {
        const size_t at = pending_.size();
        try {
            pending_.resize(at + size_t(n));
        } catch (const std::bad_alloc&) {
            throw EOutOfMemory();
        }
        if (ReadUpToAt(from, pending_.data() + at, n, position) != n)
            throw EInOutError(100);
        return;
    }
    CopyBetween(from, position, fd_, 0, n);
}

} // namespace kd
