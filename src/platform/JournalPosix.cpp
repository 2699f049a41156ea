#include "platform/Journal.h"
#include "platform/JournalFormat.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Paths.h"
#include "platform/Stop.h"
#include "platform/SysCalls.h"

namespace kd {

namespace {

using namespace journal;

[[noreturn]] void ioFailure(int err)
{
    throw EInOutError(err == ENOSPC || err == EDQUOT || err == EFBIG ? 101 : IoCodeFromErrno(err));
}

void readAt(int fd, void* buffer, size_t n, uint64_t position)
{
    if (ReadUpToAt(fd, buffer, n, position) != n)
        throw EInOutError(100);
}

void writeAt(int fd, const void* buffer, size_t n, uint64_t position)
{
    iovec segment{const_cast<void*>(buffer), n};
    iovec* rest = &segment;
    size_t left = 1;
    if (!WriteSegmentsAt(fd, rest, left, position))
        ioFailure(errno);
}

void flush(int fd)
{
    while (sys::fdatasync(fd) != 0) {
        if (errno != EINTR)
            ioFailure(errno);
    }
}

// Makes a name added to or removed from the folder durable.
void flushFolderOf(const std::string& path)
{
    const std::string dir = ExtractFilePath(path);
    FileHandle folder(sys::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        ioFailure(errno);
    while (sys::fsync(folder.get()) != 0) {
        // EINVAL: a file system with no folder to flush.
        if (errno == EINVAL)
            return;
        if (errno != EINTR)
            ioFailure(errno);
    }
}

enum class Found {
    Valid,      // complete and this archive's: to be played back
    Unfinished, // this archive's, stopped before it was complete: the archive was not touched
    Foreign,    // not known to be this archive's: left alone
};

// Reads and checks a journal against the archive open on `archiveFd`.
Found readJournal(int journalFd, int archiveFd, Header& h)
{
    struct stat js {};
    struct stat as {};
    if (sys::fstat(journalFd, &js) != 0 || sys::fstat(archiveFd, &as) != 0)
        ioFailure(errno);
    const uint64_t journalSize = uint64_t(js.st_size);
    if (!S_ISREG(js.st_mode))
        return Found::Foreign;
    // Made, but stopped before its first byte.
    if (journalSize == 0)
        return Found::Unfinished;
    if (journalSize < kHeaderSize)
        return Found::Foreign;
    unsigned char header[kHeaderSize];
    readAt(journalFd, header, kHeaderSize, 0);
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return Found::Foreign;
    h.Device = getLe(header + 8, 8);
    h.Inode = getLe(header + 16, 8);
    h.ArchiveSize = getLe(header + 24, 8);
    h.Position = getLe(header + 32, 8);
    h.Saved = getLe(header + 40, 8);
    h.Written = getLe(header + 48, 8);
    const uint64_t nameSize = getLe(header + 56, 4);
    if (h.Device != uint64_t(as.st_dev) || h.Inode != uint64_t(as.st_ino))
        return Found::Foreign;
    // From here on the journal names this archive. The header goes first
    // and its checksum last: until that is written the journal is unfinished.
    if (nameSize > kMaxName || h.Saved > h.Written || h.Position > uint64_t(INT64_MAX) ||
        h.Written > uint64_t(INT64_MAX) - h.Position || journalSize != kDataAt + h.Saved)
        return Found::Unfinished;
    // The same file, at most grown by the interrupted write itself.
    const uint64_t size = uint64_t(as.st_size);
    if (size != h.ArchiveSize && (size < h.ArchiveSize || size > h.Position + h.Written))
        return Found::Foreign;

    h.Name.resize(size_t(nameSize));
    readAt(journalFd, h.Name.data(), h.Name.size(), kHeaderSize);
    const uint64_t sum = checksumOf({reinterpret_cast<const char*>(header), kChecksumAt}, h.Name);
    return sum == getLe(header + kChecksumAt, 8) ? Found::Valid : Found::Unfinished;
}

void removeJournal(const std::string& journalPath)
{
    if (sys::unlink(journalPath.c_str()) != 0 && errno != ENOENT)
        ioFailure(errno);
    flushFolderOf(journalPath);
}

// Puts the old bytes back, cuts what the write added, flushes; then the
// journal goes. The archive is held exclusively by the caller.
void playBack(int journalFd, int archiveFd, const Header& h, const std::string& journalPath)
{
    CopyBetween(journalFd, kDataAt, archiveFd, h.Position, h.Saved);
    struct stat as {};
    if (sys::fstat(archiveFd, &as) != 0)
        ioFailure(errno);
    if (uint64_t(as.st_size) > h.ArchiveSize && sys::ftruncate(archiveFd, off_t(h.ArchiveSize)) != 0)
        ioFailure(errno);
    flush(archiveFd);
    removeJournal(journalPath);
}

bool lockExclusive(int fd)
{
    while (sys::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Recovery by a writer that holds the archive already.
void recoverHeld(int archiveFd, const std::string& journalPath)
{
    FileHandle journal(sys::open(journalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (journal.get() < 0)
        return; // none, or nothing we could play back: it is replaced below
    Header h;
    if (readJournal(journal.get(), archiveFd, h) == Found::Valid)
        playBack(journal.get(), archiveFd, h, journalPath);
}

} // namespace

bool HasJournal(const std::string& archivePath)
{
    struct stat st {};
    return ::lstat(JournalPath(archivePath).c_str(), &st) == 0;
}

Recovery RecoverInterruptedChange(const std::string& archivePath)
{
    Recovery result;
    const std::string journalPath = JournalPath(archivePath);
    struct stat st {};
    if (sys::lstat(journalPath.c_str(), &st) != 0)
        return result;

    bool canWrite = true;
    FileHandle archive(sys::open(archivePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (archive.get() < 0) {
        if (errno != EACCES && errno != EROFS && errno != EPERM)
            return result; // the opener's own open tells what is wrong
        canWrite = false;
        archive.reset(sys::open(archivePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (archive.get() < 0)
            return result;
    }
    struct stat as {};
    if (sys::fstat(archive.get(), &as) != 0 || !S_ISREG(as.st_mode))
        return result;
    // A file without any write permission is read-only for everybody here.
    if ((as.st_mode & 0222) == 0)
        canWrite = false;
    // Held by someone: a live writer, whose journal this is.
    if (!lockExclusive(archive.get()))
        return result;

    FileHandle journal(sys::open(journalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (journal.get() < 0)
        return result; // committed meanwhile, or not ours to read
    Header h;
    const Found found = readJournal(journal.get(), archive.get(), h);
    if (found == Found::Foreign)
        return result;
    if (found == Found::Unfinished) {
        // Its writer was stopped before the archive changed: only the
        // journal goes, where this user may remove it.
        if (canWrite)
            removeJournal(journalPath);
        return result;
    }
    result.EntryName = h.Name;
    if (!canWrite) {
        result.What = Recovery::State::Waiting;
        return result;
    }
    playBack(journal.get(), archive.get(), h, journalPath);
    result.What = Recovery::State::Undone;
    return result;
}

void WriteJournaled(TFile& archive, const std::string& archivePath, std::string_view entryName, uint64_t position,
                    std::initializer_list<TFile::Block> blocks)
{
    const std::string stopped = "Stopped: the entry was left as it was";
    ThrowIfStopped(stopped);
    uint64_t total = 0;
    for (const TFile::Block& b : blocks)
        total += b.size;
    if (total == 0)
        return;
    if (position > uint64_t(INT64_MAX) || total > uint64_t(INT64_MAX) - position)
        throw EInOutError(IoCodeFromErrno(EINVAL));

    const int fd = archive.Handle();
    // From here until the journal is gone nobody else has the archive.
    if (!lockExclusive(fd))
        throw EInOutError(errno == EWOULDBLOCK ? kSharingViolation : IoCodeFromErrno(errno));
    const std::string journalPath = JournalPath(archivePath);
    recoverHeld(fd, journalPath);

    struct stat as {};
    if (sys::fstat(fd, &as) != 0)
        ioFailure(errno);
    Header h;
    h.Device = uint64_t(as.st_dev);
    h.Inode = uint64_t(as.st_ino);
    h.ArchiveSize = uint64_t(as.st_size);
    h.Position = position;
    h.Written = total;
    h.Saved = position < h.ArchiveSize ? std::min(total, h.ArchiveSize - position) : 0;
    h.Name = std::string(entryName.substr(0, kMaxName));

    // Readable by whoever may read the archive: any of them who may write
    // it can then play the journal back.
    const int journalFd =
        sys::open(journalPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  as.st_mode & 0666);
    if (journalFd < 0) {
        const int err = errno;
        if (err == EMFILE || err == ENFILE)
            throw EInOutError(4);
        throw Exception("Cannot create the journal " + journalPath + ", so the entry was not changed: " +
                        std::strerror(err));
    }
    FileHandle journal(journalFd);
    bool journalMade = true;
    auto dropJournal = [&] {
        if (std::exchange(journalMade, false))
            sys::unlink(journalPath.c_str());
    };

    try {
        struct stat js {};
        if (sys::fstat(journalFd, &js) != 0)
            ioFailure(errno);
        if (!S_ISREG(js.st_mode))
            throw Exception("The journal " + journalPath + " is not a regular file, so the entry was not changed");
        // The header first, so that even an unfinished journal tells whose
        // it is; its checksum last, so that only a finished one is played back.
        std::string start(kHeaderSize, '\0');
        encode(h, reinterpret_cast<unsigned char*>(start.data()));
        start += h.Name;
        const uint64_t sum = checksumOf(std::string_view(start).substr(0, kChecksumAt), h.Name);
        writeAt(journalFd, start.data(), start.size(), 0);
        CopyBetween(fd, position, journalFd, kDataAt, h.Saved);
        // The old bytes are on disk before the checksum says they are.
        flush(journalFd);
        unsigned char checksum[8];
        putLe(checksum, sum, 8);
        writeAt(journalFd, checksum, sizeof checksum, kChecksumAt);
        flush(journalFd);
        flushFolderOf(journalPath);
        ThrowIfStopped(stopped);
    } catch (...) {
        dropJournal();
        throw;
    }

    // The journal is durable: the archive may change now. Any failure or
    // stop before the commit plays it back at once.
    auto undo = [&] {
        try {
            playBack(journalFd, fd, h, journalPath);
            journalMade = false;
        } catch (const Exception&) {
            // The journal stays; the next opener plays it back.
        }
    };
    try {
        archive.WriteAllOrNothing(position, blocks);
        flush(fd);
        ThrowIfStopped(stopped);
    } catch (...) {
        undo();
        throw;
    }

    // The commit.
    if (sys::unlink(journalPath.c_str()) != 0) {
        const int err = errno;
        undo();
        ioFailure(err);
    }
    journalMade = false;
    flushFolderOf(journalPath);
}

} // namespace kd
