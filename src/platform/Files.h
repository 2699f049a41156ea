#pragma once
// File access as the commands expect it: checked routines that raise
// EInOutError, handle routines that return results, sharing emulated with
// advisory locks, and 64-bit positions throughout.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/Exceptions.h"

struct iovec;

namespace kd {

// "Shared with other readers and writers" takes a shared lock, "without
// sharing" an exclusive one; both are taken without waiting, and a conflict
// is the system's sharing violation, error 32. Unlocked takes no lock at all,
// for a program that only glances at a file (shell completion), so that it
// can never make a user's command fail.
enum class ShareMode { DenyNone, Exclusive, Unlocked };

constexpr int kSharingViolation = 32;

// A folder handle that stands for the current folder (AT_FDCWD).
constexpr int kCurrentFolder = -100;

// A folder opened once and held: files made through its handle land in it
// wherever it is moved meanwhile, and never through a link at its path.
class TFolder {
public:
    // Throws EInOutError; a link at `path` itself is refused ("File access denied").
    explicit TFolder(const std::string& path);
    ~TFolder();
    TFolder(const TFolder&) = delete;
    TFolder& operator=(const TFolder&) = delete;

    int Handle() const { return fd_; }
    const std::string& Path() const { return path_; }
    // Whether the path it was opened by still names this folder.
    bool StillAtItsPath() const;
    // Where the folder is now, as the system tells it; empty when unknown.
    std::string WhereNow() const;

private:
    std::string path_;
    int fd_ = -1;
};

// Checked routines: every failure raises EInOutError; the destructor closes.
class TFile {
public:
    TFile() = default;
    ~TFile();
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;
    TFile(TFile&& other) noexcept;
    TFile& operator=(TFile&& other) noexcept;

    // Opens an existing file for reading and writing.
    void Reset(const std::string& path, ShareMode share = ShareMode::DenyNone);
    // Opens an existing file for reading only, for commands that never
    // write: a read-only archive can still be examined.
    void ResetReadOnly(const std::string& path, ShareMode share = ShareMode::DenyNone);
    void Seek(uint64_t position);
    // Reads exactly n bytes; fewer is "Read beyond end of file".
    void BlockRead(void* buffer, uint64_t n);
    // Reads up to n bytes and returns how many there were.
    uint64_t ReadUpTo(void* buffer, uint64_t n);
    // Writes exactly n bytes; fewer is "Disk full".
    void BlockWrite(const void* buffer, uint64_t n);
    uint64_t FileSize() const;
    void Close();

    // Writes the blocks one after the other at `position`, so that a failure
    // leaves the file unchanged as far as the file system allows: the range
    // is reserved first where the file system can (a full disk then fails
    // before any byte changes), then written with one call (more only where
    // a single call cannot take it all, beyond about 2 GiB). Does not move
    // the file position. Throws EInOutError ("Disk full" for no space).
    struct Block {
        const void* data;
        uint64_t size;
    };
    void WriteAllOrNothing(uint64_t position, std::initializer_list<Block> blocks);

    bool IsOpen() const { return fd_ >= 0; }
    int Handle() const { return fd_; }

private:
    void open(const std::string& path, int openFlags, ShareMode share);

    int fd_ = -1;
    bool written_ = false; // a failed close loses data only after a write
};

void ChDir(const std::string& path);
void MkDir(const std::string& path);
std::string GetCurrentDir();

// Vectored reads and writes at a position, carried on until every segment
// is done: the system may move fewer bytes than asked and takes at most
// IOV_MAX segments a call. `segments` and `count` advance past what was
// moved, so after a failure they name what is left. False when a call failed
// (errno set; a write that moves nothing is ENOSPC) or a read met the end of
// the file (errno 0).
bool ReadSegmentsAt(int fd, iovec*& segments, size_t& count, uint64_t position);
bool WriteSegmentsAt(int fd, iovec*& segments, size_t& count, uint64_t position);

// The input/output code of the failure that made ReadSegmentsAt or
// WriteSegmentsAt return false (0 for a read that met the end of the file).
int TransferFailureCode();

// Reads up to n bytes at `position`: fewer only at the end of the file.
// Throws EInOutError.
uint64_t ReadUpToAt(int fd, void* buffer, uint64_t n, uint64_t position);

// Copies n bytes between two files at the given positions, inside the kernel
// where it can, else through one block of memory. Throws EInOutError: "Read
// beyond end of file" where the source ends early, "Disk full" where the
// target's file system is, else the failure's own code.
void CopyBetween(int from, uint64_t fromPosition, int to, uint64_t toPosition, uint64_t n);

// A raw file descriptor closed on every way out.
class FileHandle {
public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    ~FileHandle() { reset(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }
    // Closes the one held and holds `fd` instead.
    void reset(int fd = -1);
    // Hands the descriptor over without closing it.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Opens an existing regular file without waiting (a pipe or device is
// refused with ENotRegularFile) and takes the lock of the share mode; throws
// EInOutError. Used by TFile and by code that holds a raw descriptor.
int OpenChecked(const std::string& path, int openFlags, ShareMode share);

// A file read whole by a reader that others may read beside but not write
// (a bitmap): OpenForReading opens it without waiting (-1 on failure),
// HoldForReading checks that an open file is a regular one and takes the
// shared hold; it returns false on failure and then closes `fd`.
int OpenForReading(const std::string& path);
bool HoldForReading(int fd, uint64_t& length);

// Handle routines: failures come back as -1 (or an invalid handle) and the
// input/output code of the failure is kept for LastIoCode().
constexpr int fmOpenRead = 0x0000;
constexpr int fmOpenWrite = 0x0001;
constexpr int fmOpenReadWrite = 0x0002;
constexpr int fmShareExclusive = 0x0010;
constexpr int fmShareDenyWrite = 0x0020;
constexpr int fmShareDenyNone = 0x0040;
constexpr int fsFromBeginning = 0;
constexpr int fsFromCurrent = 1;
constexpr int fsFromEnd = 2;

int FileOpen(const std::string& path, int mode);
// Creates or empties a file, held without sharing. A file that another
// opener holds is left untouched: the lock is taken before anything is cut.
int FileCreate(const std::string& path);
int64_t FileSeek(int handle, int64_t offset, int origin);
int64_t FileRead(int handle, void* buffer, uint64_t count);
int64_t FileWrite(int handle, const void* buffer, uint64_t count);
void FileClose(int handle);
int LastIoCode();

// ---- Reading the files of a held folder (Import All) ---------------------

// Which file a name leads to: device and inode, or on Windows the volume's
// serial number and the file's index. Every name of one file (a second link,
// or where the file system ignores letter case a name that differs only in
// it) gives one identity.
struct FileIdentity {
    uint64_t Device = 0;
    uint64_t Index = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
    size_t operator()(const FileIdentity& i) const { return size_t(i.Index * 31 + i.Device); }
};

// Why a name in a folder could not be opened.
struct FolderOpenError {
    enum Kind { None, Missing, NameTooLong, NameRefused, NoHandles, Link, NotAFolder, Other };
    Kind What = None;
    int Code = 0; // the input/output code, for Other
};

// Opens the folder at `path` to read the files in it, a link at its last
// name followed only with `followLink`; -1 on failure, told in `error`.
int OpenFolderForReading(const std::string& path, bool followLink, FolderOpenError& error);
// Opens the folder `name` in the held folder `folder`, never through a link.
int OpenSubFolder(int folder, const std::string& name, FolderOpenError& error);
// Opens the file `name` in the held folder for reading, without waiting and
// never through a link; others may read it meanwhile but not write it once
// HoldShared has it.
int OpenInFolder(int folder, const std::string& name, FolderOpenError& error);
// Which file `name` in the held folder is, a link itself rather than where
// it leads; false when it cannot be looked at.
bool IdentityInFolder(int folder, const std::string& name, FileIdentity& identity);

struct FileFacts {
    FileIdentity Identity;
    bool Regular = false; // a plain file on a disk: no folder, device, pipe or link
    uint64_t Size = 0;
};
// Throws EInOutError.
FileFacts FactsOf(int fd);
// The shared hold of an open file, without waiting: a writer's hold is a
// sharing conflict ("I/O error 32"). Throws EInOutError.
void HoldShared(int fd);

struct FolderEntry {
    std::string Name;
    uint64_t ListedIndex = 0; // the index the listing gives, before the file is asked
    bool HasIdentity = false; // the file itself could be asked
    FileIdentity Identity;
};
// Every name in the held folder but "." and "..". Throws EInOutError.
std::vector<FolderEntry> ListFolder(int folder);

// A file written in full or not at all. Its bytes go to a copy named for
// it (".NAME.kelvaro-tmp", held without sharing, so a second writer of the
// same name meets a sharing conflict; one a killed run left is removed),
// which Commit() gives the file's name: a new file only where nothing has
// taken that name meanwhile, an existing one by renaming over it wherever
// the folder takes a new name, so a second hard link keeps the old content.
// Only in a folder the user may not write to are the bytes gathered in
// memory written over the file in place, with the catchable stops held off.
// A replaced file keeps its permission bits, never set-id or sticky bits.
// Anything not committed is removed again, also on a caught stop.
class SafeTarget {
public:
    struct Options {
        bool noFollow = false;   // never follow a symbolic link at the target
        std::string protect;     // a file that must not be replaced (the open archive)
        // A caught stop drops the file at its commit; a run of many files
        // that stops between them finishes the one it is writing instead.
        bool stopBeforeCommit = true;
        // A held folder (a TFolder's handle) the target is made in, by its
        // last name, never through a link: moving or swapping the folder's
        // path meanwhile cannot send the file elsewhere.
        int folder = kCurrentFolder;
    };

    // Throws EFCreateError when the target cannot be created or replaced,
    // EInOutError "Too many open files" when no file handle is left, and
    // "I/O error 32" when another writer holds the target.
    static SafeTarget Create(const std::string& path, const Options& options);
    static SafeTarget Create(const std::string& path) { return Create(path, Options{}); }

    SafeTarget() = default;
    ~SafeTarget();
    SafeTarget(SafeTarget&& other) noexcept;
    SafeTarget& operator=(SafeTarget&& other) noexcept;
    SafeTarget(const SafeTarget&) = delete;
    SafeTarget& operator=(const SafeTarget&) = delete;

    // Sets aside room for n bytes where the file system allows it: a large
    // file is then written faster. Best effort; Write reports what fails.
    void Reserve(uint64_t n);
    // A short write raises "Disk full"; other failures their own code.
    void Write(const void* buffer, uint64_t n);
    // The whole content of the target: the n bytes at `position` of the open
    // file `from`, copied inside the kernel where it can. The same failures
    // as Write, and "Read beyond end of file" where `from` ends early.
    void CopyFrom(int from, uint64_t position, uint64_t n);
    void Commit();

    const std::string& Path() const { return path_; }

private:
    void discard() noexcept;
    void commitInPlace();

    std::string path_;      // the name the user sees
    std::string writePath_; // where the bytes go until Commit
    std::string realTarget_; // the existing file a Commit replaces
    int fd_ = -1;
    int heldFd_ = -1;       // the existing file, locked while it is replaced
    bool inPlace_ = false;  // replaced by writing over it, not by a rename
    bool stopBeforeCommit_ = true;
    bool newTarget_ = false;   // takes a name nothing has: never renamed over a file
    int dirFd_ = kCurrentFolder; // the folder the names below are in (not owned)
    int ownDirFd_ = -1;     // Windows: the target's folder, held by this object
    std::vector<unsigned char> pending_; // the bytes of an in-place replacement
};

} // namespace kd
