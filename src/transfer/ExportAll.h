#pragma once
// Writing every entry of an archive into one folder: image entries as 24-bit
// BMP files, all others as their raw payload. Shared by the window's Export
// All and the command-line tool.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/MasArchive.h"
#include "platform/Exceptions.h"

namespace kd {

// A name that is one plain file name: not empty, not "." or "..", without '/' or '\'.
bool IsPlainFileName(std::string_view name);

// Why an entry with such a name was not written.
constexpr const char* kNotPlainFileName = "The name is not a plain file name";
constexpr const char* kNameTooLong = "The name is too long for this file system";
constexpr const char* kNameRefused = "The file system does not accept this name";

// The longest file name, in bytes, that `folder`'s file system holds (255
// where the system does not say).
uint64_t MaxFileNameBytes(const std::string& folder);

// Whose rules a file name must keep: POSIX's, or also Windows's (no ':',
// none of <>"|?* or control characters, no device name such as CON or
// COM1.TXT, no trailing dot or space); the host's by default.
enum class NameRules { Posix, Windows, Host };
// Posix or Windows: the host's for Host. Under Windows's rules two names
// that differ only in letter case are one file.
NameRules ResolvedNameRules(NameRules rules);

// Why Export All writes no file for an entry of this name (UTF-8), or an
// empty view when it writes one: not a plain file name, one the system's
// rules refuse, or longer than the `maxNameBytes` that the target folder's
// file system holds. The one rule behind Export All's refusals and the
// warnings of kelvaro-cli check.
std::string_view ExportNameRefusal(std::string_view name, uint64_t maxNameBytes = 255,
                                   NameRules rules = NameRules::Host);

// The same reason when creating the file showed that the file system refuses
// its name (too long, or not valid there), or an empty view when the file
// could not be made for another cause.
std::string_view RefusedNameReason(const EFCreateError& e);

struct ExportAllFailure {
    std::string Name;   // the entry name, UTF-8
    std::string Reason; // the failure's message, full-stop rule applied
};

struct ExportAllResult {
    uint32_t Written = 0;
    std::vector<ExportAllFailure> Failures;
    // The run was asked to stop (stopRequested) and ended between two files.
    bool Stopped = false;
    // The folder's path named another folder (or none) at the end: the files
    // went into the folder that was opened, now at FolderNow (empty: gone).
    bool FolderMoved = false;
    std::string FolderNow;
};

// "The folder F was moved or replaced while the files were written: they
// are in NOW." for a run whose folder moved.
std::string FolderMovedMessage(const std::string& folder, const ExportAllResult& result);

struct ExportAllHooks {
    // Before entry `index` is written.
    std::function<void(uint32_t index, const TMasEntry& entry)> progress;
    // An entry's buffer could not be allocated (the loop goes on either way).
    std::function<void(const TMasEntry& entry)> outOfMemory;
    // Asked after progress, before the entry is written: true ends the run
    // there, every file written so far whole.
    std::function<bool()> stopRequested;
};

// Writes the entries into `folder`, which exists. The folder is opened once
// (never through a link) and every file is made through that handle, so a
// folder moved or swapped for a link meanwhile cannot send a file elsewhere;
// the result says where the files went if the path no longer names it.
// Targets are opened without following links, unsafe names (also those the file system refuses) are
// skipped; both count as failures, as do raw files that cannot be written
// and entries the archive cannot give. A bitmap file that cannot be created
// for another reason ends the run (EFCreateError), as do running out of
// file handles and an archive that cannot be opened at all (EInOutError).
ExportAllResult ExportAllEntries(const std::string& archivePath, uint32_t directorySize,
                                 const TMasEntryTable& entries, const std::string& folder,
                                 const ExportAllHooks& hooks);

// One line per failure, "NAME: reason", at most 20, then "... and M more".
std::string FormatExportFailures(const std::vector<ExportAllFailure>& failures);

} // namespace kd
