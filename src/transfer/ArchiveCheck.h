#pragma once
// Examining an archive without changing it: what a command would refuse,
// read wrongly or write in a way the user may not expect, as one finding
// each. The archive is only read, and opened read-only.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/MasArchive.h"
#include "transfer/ExportAll.h"

namespace kd {

enum class CheckKind {
    // Errors: a command fails on the entry, or on the archive.
    NoHeader,         // the file is shorter than the header (Available: its length)
    DirectoryTooLong, // Needed: header and directory, Available: the file's length
    PastEnd,          // Needed: where the payload ends, Available: the file's length
    BeyondLimit,      // the payload starts beyond what the format can address
    // Warnings: it works, but not as the entry promises or the user may expect.
    ImageShorterThanHeader, // Available: the stored size (below 16)
    ImageHeaderTooLarge,    // Width x Height; Needed: 16 + pixel bytes, Available: the stored size
    Overlap,          // the payload shares bytes with entry Other's
    SameName,         // entry Other, earlier, has the same name
    UnsafeName,       // Export All writes no file for it, for Reason
    Compressed,       // Count entries are compressed (one finding for all)
    DirectoryRemainder, // Count bytes of the directory form no whole record
};

bool IsCheckError(CheckKind kind);

constexpr uint32_t kNoEntry = UINT32_MAX;

struct CheckFinding {
    CheckKind Kind = CheckKind::NoHeader;
    uint32_t Entry = kNoEntry; // counted from 0; kNoEntry for the archive as a whole
    uint32_t Other = kNoEntry;
    uint64_t Needed = 0;
    uint64_t Available = 0;
    uint64_t Count = 0;
    uint32_t Width = 0;
    uint32_t Height = 0;
    std::string_view Reason = {}; // a constant text
};

// Names of entries as the directory holds them (Windows-1252), kept for the
// few entries that need them: a check keeps no other name.
class CheckNames {
public:
    bool Has(uint32_t entry) const { return entry < at_.size() && at_[entry] != kNone; }
    // Keeps the first name given for an entry.
    void Keep(uint32_t entry, std::string_view name);
    // Empty for an entry whose name was not kept.
    std::string_view Of(uint32_t entry) const;

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> at_; // per entry: where its name starts in text_
    std::string text_;         // each name after one byte of its length (at most 236)
};

// One finding as it is reported, with the names it shows as the directory
// holds them: the entry's, and for Overlap and SameName the other entry's.
struct CheckLine {
    const CheckFinding& Finding;
    std::string_view Name;
    std::string_view OtherName;
    uint32_t DirectorySize;
    uint32_t EntryCount;
};

struct CheckTotals {
    uint32_t DirectorySize = 0;
    uint32_t EntryCount = 0; // as the directory size gives it, also when the file cannot hold them
    uint32_t Errors = 0;
    uint32_t Warnings = 0;
};

// Hands each finding to `report` in order: the archive's first, then each
// entry's in directory order, errors before warnings. The directory is read
// a block at a time, keeping of each entry only what the passes over the
// sorted entries need; when entries have findings of their own it is read a
// second time to report them, so that no finding waits in memory. Throws
// EInOutError when the archive cannot be opened or read (possibly after
// some findings were reported), and std::bad_alloc when the machine cannot
// hold what a directory of its length needs.
// Names are judged by `rules` (the host's by default): under Windows's, two
// names that differ only in letter case are the same name.
CheckTotals CheckArchive(const std::string& archivePath, const std::function<void(const CheckLine&)>& report,
                         NameRules rules = NameRules::Host);

// The same gathered.
struct CheckReport {
    uint32_t DirectorySize = 0;
    uint32_t EntryCount = 0;
    std::vector<CheckFinding> Findings;
    // The name of every entry a finding names, as Entry or as Other.
    CheckNames Names;
    uint32_t Errors = 0;
    uint32_t Warnings = 0;
};

CheckReport CheckArchive(const std::string& archivePath, NameRules rules = NameRules::Host);

} // namespace kd
