#pragma once
// The MAS archive layout: a 20-byte header, a directory of 256-byte records,
// then the data area. Only the header and the directory are read here; the
// payloads are read and written by the image and transfer code.
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/Memory.h"

namespace kd {

constexpr uint64_t kMasHeaderSize = 20;
constexpr uint64_t kMasRecordSize = 256;
constexpr uint64_t kMasNameField = 240;
constexpr uint64_t kMasMaxName = 236;
// Positions and sizes in the format are 32-bit; a payload that starts beyond
// that cannot be addressed by the format.
constexpr uint64_t kMasPositionLimit = 0x100000000ull;

struct TMasEntry {
    std::string Name; // the archive's bytes (Windows-1252), no zero byte, at most 236
    uint32_t Offset = 0;
    uint32_t UnpackedSize = 0;
    uint32_t StoredSize = 0;
    uint32_t Extra = 0;
};

struct MasHeader {
    uint32_t DirectorySize = 0;
};

inline uint32_t EntryCountFor(uint32_t directorySize)
{
    return directorySize >> 8;
}

// One directory record as it stands in the directory's bytes: the name
// (as TMasEntry::Name, without a copy) and the four numbers. Valid while
// those bytes are.
struct MasRecord {
    std::string_view Name;
    uint32_t Offset = 0;
    uint32_t UnpackedSize = 0;
    uint32_t StoredSize = 0;
    uint32_t Extra = 0;
};

// 20 + DirectorySize + Offset, formed in 64 bits so it never wraps.
inline uint64_t DataPosition(uint32_t directorySize, uint32_t offset)
{
    return kMasHeaderSize + directorySize + uint64_t(offset);
}
inline uint64_t DataPosition(uint32_t directorySize, const TMasEntry& e)
{
    return DataPosition(directorySize, e.Offset);
}

inline bool PositionFitsFormat(uint64_t dataPosition)
{
    return dataPosition < kMasPositionLimit;
}

// The message every payload command refuses such an entry with.
constexpr const char* kBeyondFormatLimit = "Entry lies beyond the 4 GB limit of the archive format.";

// Throws kd::Exception(kBeyondFormatLimit) when the entry's payload cannot be addressed.
uint64_t CheckedDataPosition(uint32_t directorySize, const TMasEntry& e);

// The extension (last of '.', '\', ':' when it is a '.'), upper-cased, is ".BMP".
bool IsImageEntry(std::string_view name);
bool IsCompressedEntry(const TMasEntry& e);
inline bool IsCompressedEntry(const MasRecord& r)
{
    return r.UnpackedSize != r.StoredSize;
}

// A name's hash and its entry number in one 64-bit key: an entry number
// fits 24 bits (a 32-bit directory size over 256-byte records), so one sort
// of plain numbers puts names of equal hash side by side, in entry order.
constexpr uint64_t kNameKeyEntryMask = (uint64_t(1) << 24) - 1;
static_assert(UINT32_MAX / kMasRecordSize <= kNameKeyEntryMask);
uint64_t NameKey(std::string_view name, uint32_t entry);
inline uint32_t NameKeyEntry(uint64_t key)
{
    return static_cast<uint32_t>(key & kNameKeyEntryMask);
}
inline uint64_t NameKeyHash(uint64_t key)
{
    return key & ~kNameKeyEntryMask;
}

// Reads one 256-byte directory record in place. The one place that knows
// where a record keeps its fields.
MasRecord ViewRecord(const unsigned char* record);
// The same with the name copied out.
TMasEntry DecodeRecord(const unsigned char* record);
// Builds the 256-byte record of an entry (names longer than 240 bytes are cut).
std::string EncodeRecord(const TMasEntry& e);

// Reads the header of an archive opened at position 0: the leading 11 bytes,
// DirectorySize at 11, the value at 16 (dropped). Throws EInOutError.
MasHeader ReadHeader(TFile& archive);

// The entry table: each entry's four numbers and its name's own bytes, the
// zero padding of the records left behind, so a directory of empty names
// costs 20 bytes an entry instead of 256. Entries are made up when asked
// for; the list shows only the rows in view.
class TMasEntryTable {
public:
    TMasEntryTable() = default;
    // A table of the given entries, as the directory would hold them.
    explicit TMasEntryTable(const std::vector<TMasEntry>& entries);

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    TMasEntry operator[](size_t i) const;
    // Entry i's name as DecodeRecord gives it, without a copy.
    std::string_view NameAt(size_t i) const;
    // Throws std::out_of_range past the end.
    TMasEntry at(size_t i) const;
    TMasEntry front() const { return at(0); }
    void clear();
    std::vector<TMasEntry> ToVector() const;

    class const_iterator {
    public:
        using value_type = TMasEntry;
        using difference_type = std::ptrdiff_t;
        const_iterator(const TMasEntryTable* t, size_t i) : t_(t), i_(i) {}
        TMasEntry operator*() const { return (*t_)[i_]; }
        const_iterator& operator++()
        {
            ++i_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }
        bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

    private:
        const TMasEntryTable* t_;
        size_t i_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count_}; }

    // Reads `count` records from the archive's current position, a block at
    // a time. Fails with "Read beyond end of file" before anything is
    // reserved when the file cannot hold them, and with EOutOfMemory when
    // the names cannot be held. Returns the number of compressed entries.
    uint32_t Load(TFile& archive, uint32_t count);

    // What the table needs of memory for each entry besides its name's bytes.
    static constexpr uint64_t kBytesPerEntry = 20;

private:
    void reserve(uint64_t count);
    // Appends one 256-byte record.
    void add(const unsigned char* record);

    TBuffer numbers_;              // Offset, UnpackedSize, StoredSize, Extra of each entry
    std::vector<uint32_t> nameEnds_; // where each name ends in names_ (at most 236 x 2^24 bytes in all)
    std::string names_;
    size_t count_ = 0;
};

// Fails with "Read beyond end of file" when a file of `fileSize` bytes cannot
// hold the directory, and with EOutOfMemory when the machine cannot hold its
// entry table's numbers; nothing is reserved either way.
void CheckDirectoryFits(uint64_t fileSize, uint32_t directorySize);

// Everything the commands need of an opened archive.
struct MasDirectory {
    std::string FileName;
    uint32_t DirectorySize = 0;
    TMasEntryTable Entries;
    uint32_t CompressedCount = 0;

    uint32_t EntryCount() const { return static_cast<uint32_t>(Entries.size()); }
};

// Reads the directory from the archive's current position (just after its
// header) a block of records at a time and hands each block to `visit` (its
// records, their number), so a directory of any length costs one block of
// memory. Fails with "Read beyond end of file", before any block is handed
// on, when the file cannot hold the directory.
void VisitDirectoryRecords(TFile& archive, uint32_t directorySize,
                           const std::function<void(const unsigned char*, size_t)>& visit);

// The name in a record as DecodeRecord gives it, without a copy.
std::string_view RecordName(const unsigned char* record);

// Opens the archive shared for reading and writing, reads header and
// directory, closes it. Throws EInOutError.
MasDirectory ReadMasDirectory(const std::string& fileName);
// The same from an archive the caller has opened (at position 0) and keeps.
MasDirectory ReadMasDirectory(TFile& archive, const std::string& fileName);

// The sub-directory name Export All uses: the archive's file name up to its first full stop.
std::string ExportFolderName(std::string_view archiveFileName);

} // namespace kd
