#pragma once
// Examining an archive without changing it: what a command would refuse,
// read wrongly or write in a way the user may not expect, as one finding
// each. The archive is only read, and opened read-only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/MasArchive.h"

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

// The names of the entries that findings name, as the directory holds them
// (Windows-1252): a check keeps no other name, so a directory of any length
// costs memory only for what it reports.
class CheckNames {
public:
    void Reset(uint32_t entryCount);
    bool Has(uint32_t entry) const { return !at_.empty() && at_[entry] != kNone; }
    void Keep(uint32_t entry, std::string_view name);
    // Empty for an entry whose name was not kept.
    std::string_view Of(uint32_t entry) const;

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    uint32_t count_ = 0;
    std::vector<uint32_t> at_; // per entry: where its name starts in text_; made at the first name kept
    std::string text_;         // each name after one byte of its length (at most 236)
};

struct CheckReport {
    uint32_t DirectorySize = 0;
    uint32_t EntryCount = 0; // as the directory size gives it, also when the file cannot hold them
    // The archive's findings first, then each entry's in directory order,
    // errors before warnings.
    std::vector<CheckFinding> Findings;
    // The name of every entry a finding names, as Entry or as Other.
    CheckNames Names;
    uint32_t Errors = 0;
    uint32_t Warnings = 0;
};

// Reads the directory a block at a time, keeping of each entry only what the
// passes over the sorted entries need. Throws EInOutError when the archive
// cannot be opened or read, and std::bad_alloc when the machine cannot hold
// what a directory of its length needs.
CheckReport CheckArchive(const std::string& archivePath);

} // namespace kd
