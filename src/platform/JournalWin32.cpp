/*
 * Writes an entry of an archive in place under a rollback journal on Windows, and plays back a
 * journal left by a writer that was stopped. WriteJournaled takes the archive exclusively, first
 * plays back any complete leftover journal through recoverHeld, then writes the header and name,
 * copies the old bytes and flushes, and writes the checksum last before touching the archive;
 * marking the journal for deletion through its own handle commits. RecoverInterruptedChange opens
 * the archive for writing or, refused that, for reading, takes an exclusive hold, sorts the
 * journal with readJournal, and removes, reports or plays it back. playBack and removeJournal
 * close the journal handle they are given.
 */
#include "platform/Journal.h"
#include "platform/JournalFormat.h"

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/FilesInternal.h"
#include "platform/IoVec.h"
#include "platform/Paths.h"
#include "platform/Stop.h"
#include "platform/SysCalls.h"
#include "platform/WideNames.h"

// The journal on Windows: the same layout and steps as on POSIX, with the
// file's identity as its volume serial number and file index, flushes by
// FlushFileBuffers, and the journal removed through its own handle.
namespace kd {

namespace {

using namespace journal;

// Maps a CRT descriptor back to its Win32 HANDLE, so that flushing, sizing and locking act on the
// same descriptors that ReadUpToAt, CopyBetween and FileHandle use.
HANDLE handleOf(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

[[noreturn]] void ioFailure(DWORD err)
{
    throw EInOutError(IoCodeFromWinError(err));
}

std::wstring widen(const std::string& path)
{
    std::wstring wide;
    if (!WidenPath(path, wide))
        ioFailure(ERROR_INVALID_NAME);
    return wide;
}

// The descriptor owns the handle from here on; if wrapping fails, the handle is closed here
// instead and I/O error 4 is thrown.
int adopt(HANDLE h)
{
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
        ::CloseHandle(h);
        throw EInOutError(4);
    }
    return fd;
}

// -1 when it cannot be opened (GetLastError tells why).
int openJournal(const std::string& path, DWORD access, DWORD disposition)
{
    // Others may read or delete the journal but not write it. FILE_FLAG_OPEN_REPARSE_POINT opens a
    // link itself rather than its target, so factsOf reports it as not regular.
    HANDLE h = sys::CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    return h == INVALID_HANDLE_VALUE ? -1 : adopt(h);
}

void readAt(int fd, void* buffer, size_t n, uint64_t position)
{
    // A short read, such as a journal that ends early, throws I/O error 100.
    if (ReadUpToAt(fd, buffer, n, position) != n)
        throw EInOutError(100);
}

void writeAt(int fd, const void* buffer, size_t n, uint64_t position)
{
    iovec segment{const_cast<void*>(buffer), n};
    iovec* rest = &segment;
    size_t left = 1;
    if (!WriteSegmentsAt(fd, rest, left, position))
        throw EInOutError(TransferFailureCode());
}

void flush(int fd)
{
    // Returns only once the file's data has reached the disk; this stands where fdatasync stands
    // on POSIX.
    if (!sys::FlushFileBuffers(handleOf(fd)))
        ioFailure(::GetLastError());
}

// Makes a name added to or removed from the folder durable where the file
// system lets a folder be flushed; NTFS logs the change of names itself.
void flushFolderOf(const std::string& path)
{
    const std::string dir = ExtractFilePath(path);
    // An empty path means the current folder. A folder opens only with FILE_FLAG_BACKUP_SEMANTICS;
    // failing to open or to flush it is not treated as an error.
    HANDLE h = sys::CreateFileW(widen(dir.empty() ? "." : dir).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE)
        return;
    sys::FlushFileBuffers(h);
    ::CloseHandle(h);
}

// What readJournal and WriteJournaled need to know of a held file: its identity, its size, and
// whether it is a plain disk file.
struct HeldFacts {
    uint64_t Volume = 0;
    uint64_t Index = 0;
    uint64_t Size = 0;
    bool Regular = false;
};

HeldFacts factsOf(int fd)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!sys::GetFileInformationByHandle(handleOf(fd), &info))
        ioFailure(::GetLastError());
    HeldFacts f;
    f.Volume = info.dwVolumeSerialNumber;
    // Each value is joined from two 32-bit halves: high 1 and low 5 give 4294967301.
    f.Index = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    f.Size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    // Pipes, character devices, folders and reparse points all count as not regular.
    f.Regular = ::GetFileType(handleOf(fd)) == FILE_TYPE_DISK &&
                !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    return f;
}

enum class Found { Valid, Unfinished, Foreign };

// Identity is compared before any bound, so a journal of another file is never removed as
// unfinished. Once it names this archive, a bad bound or a wrong length counts as unfinished,
// since the checksum that would vouch for it is written last.
Found readJournal(int journalFd, int archiveFd, Header& h)
{
    const HeldFacts js = factsOf(journalFd);
    const HeldFacts as = factsOf(archiveFd);
    if (!js.Regular)
        return Found::Foreign;
    if (js.Size == 0)
        return Found::Unfinished;
    if (js.Size < kHeaderSize)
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
    if (h.Device != as.Volume || h.Inode != as.Index)
        return Found::Foreign;
    // With Saved 8192 the journal must be exactly 4096 + 8192 = 12288 bytes; a copy cut short
    // fails this. The INT64_MAX bounds keep Position + Written from overflowing in the size check
    // below.
    if (nameSize > kMaxName || h.Saved > h.Written || h.Position > uint64_t(INT64_MAX) ||
        h.Written > uint64_t(INT64_MAX) - h.Position || js.Size != kDataAt + h.Saved)
        return Found::Unfinished;
    // The archive may have grown by the interrupted write: with ArchiveSize 1000, Position 900 and
    // Written 300, sizes from 1000 to 1200 pass, while 999 or 1201 mean another file.
    if (as.Size != h.ArchiveSize && (as.Size < h.ArchiveSize || as.Size > h.Position + h.Written))
        return Found::Foreign;
    h.Name.resize(size_t(nameSize));
    readAt(journalFd, h.Name.data(), h.Name.size(), kHeaderSize);
    // The stored checksum at bytes 64..71 is itself left out of the sum.
    const uint64_t sum = checksumOf({reinterpret_cast<const char*>(header), kChecksumAt}, h.Name);
    return sum == getLe(header + kChecksumAt, 8) ? Found::Valid : Found::Unfinished;
}

// Removed through its own handle (opened with DELETE access), which closes.
void removeJournal(FileHandle& journal, const std::string& journalPath)
{
    // The handle needs DELETE access for this. The reset closes it, and with it the name goes.
    if (!sys::DeleteOnClose(handleOf(journal.get())))
        ioFailure(::GetLastError());
    journal.reset();
    flushFolderOf(journalPath);
}

void playBack(FileHandle& journal, int archiveFd, const Header& h, const std::string& journalPath)
{
    // The old bytes come back first, then anything beyond the old size is cut, and the archive is
    // flushed before the journal goes. A stop at any of these steps leaves a journal that plays
    // back the same way again.
    CopyBetween(journal.get(), kDataAt, archiveFd, h.Position, h.Saved);
    if (factsOf(archiveFd).Size > h.ArchiveSize && !sys::SetFileSize(handleOf(archiveFd), h.ArchiveSize))
        ioFailure(::GetLastError());
    flush(archiveFd);
    removeJournal(journal, journalPath);
}

// Holds the archive exclusively: its shared hold, if any, gives way first
// (Windows does not turn one into the other).
bool lockExclusive(int fd, bool hadShared)
{
    if (hadShared)
        Unlock(fd);
    if (LockNoWait(fd, ShareMode::Exclusive))
        return true;
    // When the exclusive hold fails, the shared one is taken again and the first error restored,
    // so the caller finds its state and GetLastError as before the attempt.
    const DWORD err = ::GetLastError();
    if (hadShared)
        LockNoWait(fd, ShareMode::DenyNone);
    ::SetLastError(err);
    return false;
}

void recoverHeld(int archiveFd, const std::string& journalPath)
{
    // DELETE access lets a played-back journal be removed through this handle. A journal that
    // cannot be opened here is later replaced by CREATE_ALWAYS.
    FileHandle journal(openJournal(journalPath, GENERIC_READ | DELETE, OPEN_EXISTING));
    if (journal.get() < 0)
        return;
    Header h;
    if (readJournal(journal.get(), archiveFd, h) == Found::Valid)
        playBack(journal, archiveFd, h, journalPath);
}

} // namespace

bool HasJournal(const std::string& archivePath)
{
    std::wstring wide;
    // Anything at that name counts, a folder or link included.
    return WidenPath(JournalPath(archivePath), wide) && ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Recovery RecoverInterruptedChange(const std::string& archivePath)
{
    Recovery result;
    const std::string journalPath = JournalPath(archivePath);
    // Without a journal nothing is opened, so the common case costs one attribute query.
    if (!HasJournal(archivePath))
        return result;

    std::wstring wide;
    if (!WidenPath(archivePath, wide))
        return result;
    bool canWrite = true;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE a = sys::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share, OPEN_EXISTING, 0);
    if (a == INVALID_HANDLE_VALUE) {
        // Only a refusal of access or write protection falls back to reading, which still lets a
        // waiting journal be reported.
        if (::GetLastError() != ERROR_ACCESS_DENIED && ::GetLastError() != ERROR_WRITE_PROTECT)
            return result; // the opener's own open tells what is wrong
        canWrite = false;
        a = sys::CreateFileW(wide.c_str(), GENERIC_READ, share, OPEN_EXISTING, 0);
        if (a == INVALID_HANDLE_VALUE)
            return result;
    }
    FileHandle archive(adopt(a));
    if (!factsOf(archive.get()).Regular)
        return result;
    // Held by someone: a live writer, whose journal this is.
    if (!lockExclusive(archive.get(), false))
        return result;

    // DELETE access is asked for only when this user may write the archive.
    FileHandle journal(openJournal(journalPath, GENERIC_READ | (canWrite ? DELETE : 0), OPEN_EXISTING));
    if (journal.get() < 0 && canWrite) {
        // Not ours to remove: it can still be read and told about.
        canWrite = false;
        journal.reset(openJournal(journalPath, GENERIC_READ, OPEN_EXISTING));
    }
    if (journal.get() < 0)
        return result;
    Header h;
    const Found found = readJournal(journal.get(), archive.get(), h);
    if (found == Found::Foreign)
        return result;
    if (found == Found::Unfinished) {
        // Without DELETE access an unfinished journal stays, and nothing is reported.
        if (canWrite)
            removeJournal(journal, journalPath);
        return result;
    }
    result.EntryName = h.Name;
    if (!canWrite) {
        result.What = Recovery::State::Waiting;
        return result;
    }
    playBack(journal, archive.get(), h, journalPath);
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
    // Position plus total must fit in a signed 64-bit offset: position INT64_MAX - 10 with a total
    // of 20 is refused.
    if (position > uint64_t(INT64_MAX) || total > uint64_t(INT64_MAX) - position)
        ioFailure(ERROR_INVALID_PARAMETER);

    const int fd = archive.Handle();
    // From here until the journal is gone nobody else has the archive.
    if (!lockExclusive(fd, true))
        throw EInOutError(LockFailureCode());
    const std::string journalPath = JournalPath(archivePath);
    // A complete journal from an earlier stopped writer is played back before CREATE_ALWAYS
    // overwrites it, so its old bytes are not lost.
    recoverHeld(fd, journalPath);

    const HeldFacts as = factsOf(fd);
    Header h;
    h.Device = as.Volume;
    h.Inode = as.Index;
    h.ArchiveSize = as.Size;
    h.Position = position;
    h.Written = total;
    // Only bytes that exist are saved: ArchiveSize 1000, Position 900 and a total of 300 give
    // Saved 100. A write wholly past the end saves none, and playback then only cuts the file
    // back.
    h.Saved = position < h.ArchiveSize ? std::min(total, h.ArchiveSize - position) : 0;
    // Longer names are cut to kMaxName bytes, so header and name always end before the old bytes.
    h.Name = std::string(entryName.substr(0, kMaxName));

    const int journalFd = openJournal(journalPath, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_ALWAYS);
    if (journalFd < 0) {
        const DWORD err = ::GetLastError();
        // Running out of handles gives I/O error 4, as in adopt; any other failure throws a plain
        // Exception, and the archive is untouched.
        if (err == ERROR_TOO_MANY_OPEN_FILES)
            throw EInOutError(4);
        throw Exception("Cannot create the journal " + journalPath + ", so the entry was not changed: " +
                        EInOutError::MessageFor(IoCodeFromWinError(err)));
    }
    FileHandle journal(journalFd);
    // Deletion takes effect when the reset closes the handle; once the handle is closed, nothing
    // is done.
    auto dropJournal = [&] {
        if (journal.get() >= 0) {
            sys::DeleteOnClose(handleOf(journal.get()));
            journal.reset();
        }
    };

    try {
        if (!factsOf(journalFd).Regular)
            throw Exception("The journal " + journalPath + " is not a regular file, so the entry was not changed");
        std::string start(kHeaderSize, '\0');
        encode(h, reinterpret_cast<unsigned char*>(start.data()));
        start += h.Name;
        const uint64_t sum = checksumOf(std::string_view(start).substr(0, kChecksumAt), h.Name);
        // The checksum slot is still zero here, so until the checksum is written readJournal finds
        // the archive's identity but reports the journal unfinished.
        writeAt(journalFd, start.data(), start.size(), 0);
        CopyBetween(fd, position, journalFd, kDataAt, h.Saved);
        // The old bytes reach the disk before the checksum does, so a journal with a valid
        // checksum holds all of them.
        flush(journalFd);
        unsigned char checksum[8];
        putLe(checksum, sum, 8);
        writeAt(journalFd, checksum, sizeof checksum, kChecksumAt);
        flush(journalFd);
        flushFolderOf(journalPath);
        // A stop noticed here only drops the journal, because the archive has not changed yet.
        ThrowIfStopped(stopped);
    } catch (...) {
        dropJournal();
        throw;
    }

    auto undo = [&] {
        try {
            playBack(journal, fd, h, journalPath);
        } catch (const Exception&) {
            // The journal stays; the next opener plays it back.
            journal.reset();
        }
    };
    try {
        // The new bytes are flushed before the commit, so a committed change survives a power cut.
        archive.WriteAllOrNothing(position, blocks);
        flush(fd);
        ThrowIfStopped(stopped);
    } catch (...) {
        undo();
        throw;
    }

    // The commit.
    if (!sys::DeleteOnClose(handleOf(journal.get()))) {
        // The change is undone first, and the error from marking the journal is then thrown.
        const DWORD err = ::GetLastError();
        undo();
        ioFailure(err);
    }
    // Closing the marked handle removes the journal: this is the commit, made durable by the
    // folder flush.
    journal.reset();
    flushFolderOf(journalPath);
}

} // namespace kd
