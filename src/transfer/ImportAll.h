#pragma once
// Putting a whole folder of files back into an archive: the counterpart of
// Export All. Every file is read and checked first; then each entry whose
// file gives other bytes than it holds is written whole under the rollback
// journal. Shared by the window's Import All and the command-line tool.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/MasArchive.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Memory.h"

namespace kd {

// One entry that is told about: refused, missing, skipped, or named after a
// failed write.
struct ImportAllNote {
    uint32_t Entry = 0;
    std::string Name;   // the entry's name, UTF-8
    std::string File;   // the file's path, empty where there is none
    std::string Reason; // the full-stop rule not yet applied
};

struct ImportAllCheck {
    std::vector<uint32_t> Changed; // entries to write, in directory order
    uint64_t Unchanged = 0;
    std::vector<ImportAllNote> Refused;  // a file that cannot go in
    std::vector<ImportAllNote> Missing;  // no file: the entry is left alone
    std::vector<ImportAllNote> Skipped;  // names Export All writes no file for
    std::vector<std::string> NotInArchive; // paths of files that belong to no entry
};

struct ImportAllWrite {
    std::vector<uint32_t> Written;    // in the order written
    std::vector<uint32_t> NotWritten; // changed entries left as they were after a stop
    // What ended the run early: a failure, or a caught stop (StopSignal).
    std::optional<ImportAllNote> Failure;
    int StopSignal = 0;
};

struct ImportAllHooks {
    // Before entry `index` is checked.
    std::function<void(uint32_t index, const TMasEntry& entry)> checking;
    // Before the `n`-th (from 0) of `total` changed entries is written.
    std::function<void(size_t n, size_t total, const TMasEntry& entry)> writing;
};

// Why a folder or file is not followed.
constexpr const char* kNotFollowingLink = "Not following a symbolic link";

// The folder to import from cannot be used: `Path` is the one concerned.
class ImportFolderError : public Exception {
public:
    ImportFolderError(const std::string& path, const std::string& text)
        : Exception(path + ": " + text), Path(path), Text(text) {}
    std::string Path;
    std::string Text;
};

class ImportAll {
public:
    // Opens the folder Export All made for the archive: `picked` itself when
    // its name is the archive's sub-folder name (CARS for CARS.MAS), else
    // its sub-folder of that name, held by one handle that follows no link;
    // throws kd::Exception when neither is there. Opens the archive (shared)
    // for writing, or `readOnly` for a dry run. Throws EInOutError.
    ImportAll(const std::string& archivePath, uint32_t directorySize, const TMasEntryTable& entries,
              const std::string& picked, bool readOnly = false);
    ~ImportAll();
    ImportAll(const ImportAll&) = delete;
    ImportAll& operator=(const ImportAll&) = delete;

    // The folder read, as a path.
    const std::string& Folder() const { return folder_; }

    // Reads every entry's file and compares it with the entry, writing
    // nothing. A file that cannot be used is refused with its reason. Throws
    // EStopped on a caught stop, EInOutError when no file handle is left or
    // the archive cannot be read.
    const ImportAllCheck& Check(const ImportAllHooks& hooks = {});

    // Writes the changed entries of the check, each all or nothing under the
    // journal. The first failure or a caught stop ends the run, told in the
    // result with what was written and what was not.
    ImportAllWrite Write(const ImportAllHooks& hooks = {});

private:
    struct EntryState;
    // Whether the archive's n bytes at `position` are `data`; bytes past its
    // end read as 0 with `zeroPastEnd`, else make it differ.
    bool archiveEquals(uint64_t position, const unsigned char* data, uint64_t n, bool zeroPastEnd);
    bool compareRaw(int fd, uint64_t position, uint64_t count);
    void checkEntry(const TMasEntry& entry, const std::string& name, EntryState& state, std::string& reason);
    void checkImage(int fd, const std::string& path, uint64_t position, const TMasEntry& entry, EntryState& state,
                    std::string& reason);
    void refuseOverlaps(std::vector<std::string>& reasons);
    void listStrangers();
    // `concerned` names the file a failure concerns.
    void writeEntry(uint32_t index, std::string& concerned);
    // After a failed write: whether the entry holds the new bytes for good.
    bool wentIn(uint64_t position, const unsigned char* data, uint64_t n);

    std::string archivePath_;
    uint32_t directorySize_;
    const TMasEntryTable& entries_;
    std::string folder_;
    int folderFd_ = -1;
    TFile archive_;
    FileIdentity archiveIdentity_;
    std::vector<EntryState> states_;
    ImportAllCheck check_;
    TBuffer scratch_;      // one payload: a picture's pixels, a file to write
    TBuffer fileBlock_;    // blocks compared
    TBuffer archiveBlock_;
    bool committed_ = false; // the entry that failed was written all the same
};

// "Import All: 12 changed, 3,401 unchanged, 2 refused, 5 missing", then
// skipped names and strangers when there are any; a dry run tells what
// would change, a run ended early how many were not written.
std::string ImportAllSummary(const ImportAllCheck& check, const ImportAllWrite* write, bool dryRun);

// One line per name for the window's details, grouped under headings.
std::string ImportAllDetails(const ImportAllCheck& check, const ImportAllWrite* write,
                             const TMasEntryTable& entries);

// 3401 as "3,401".
std::string GroupedNumber(uint64_t n);

} // namespace kd
