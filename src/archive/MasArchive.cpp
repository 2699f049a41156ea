/*
 * Reads the header and directory of a MAS archive and keeps the directory in a compact entry
 * table. ReadMasDirectory reads the header with ReadHeader, which leaves the file just past the
 * header, and then TMasEntryTable::Load reads the records from there a block at a time.
 * ViewRecord, DecodeRecord and EncodeRecord share one record layout: a 240-byte name field
 * followed by four little-endian 32-bit numbers. Load and VisitDirectoryRecords check the
 * directory size against the file size before any large allocation.
 */
#include "archive/MasArchive.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "platform/Memory.h"
#include "platform/Paths.h"

namespace kd {

namespace {

uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putLe32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The bytes of `count` records, which a file of `fileSize` bytes must hold
// after its header; "Read beyond end of file" when it does not.
uint64_t recordBytesIn(uint64_t fileSize, uint32_t count)
{
    uint64_t need = uint64_t(count) * kMasRecordSize;
    if (fileSize < kMasHeaderSize || need > fileSize - kMasHeaderSize)
        throw EInOutError(100);
    return need;
}

} // namespace

// The bytes before the first zero, at most 236 of them.
std::string_view RecordName(const unsigned char* record)
{
    const void* zero = std::memchr(record, 0, kMasMaxName);
    // With no zero byte among the first 236 bytes, the name is cut at 236, even though the field
    // is 240 bytes.
    size_t len = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - record) : kMasMaxName;
    return {reinterpret_cast<const char*>(record), len};
}

uint64_t CheckedDataPosition(uint32_t directorySize, const TMasEntry& e)
{
    uint64_t pos = DataPosition(directorySize, e);
    if (!PositionFitsFormat(pos))
        throw Exception(kBeyondFormatLimit);
    return pos;
}

uint64_t NameKey(std::string_view name, uint32_t entry)
{
    // Clearing the low 24 bits of the hash makes room for the entry number; the header's
    // static_assert guarantees that every entry number fits there.
    return (std::hash<std::string_view>{}(name) & ~kNameKeyEntryMask) | entry;
}

// The extension is ".BMP" exactly when the name ends in those four bytes,
// any case: none of 'B', 'M', 'P' is a delimiter. Called for every entry of
// a listing, so it makes no copies.
bool IsImageEntry(std::string_view name)
{
    size_t n = name.size();
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return n >= 4 && name[n - 4] == '.' && upper(name[n - 3]) == 'B' && upper(name[n - 2]) == 'M' &&
           upper(name[n - 1]) == 'P';
}

bool IsCompressedEntry(const TMasEntry& e)
{
    return e.UnpackedSize != e.StoredSize;
}

MasRecord ViewRecord(const unsigned char* record)
{
    MasRecord r;
    r.Name = RecordName(record);
    // The numbers follow the 240-byte name field, at offsets 240, 244, 248 and 252, so a record is
    // 256 bytes.
    r.Offset = le32(record + 240);
    r.UnpackedSize = le32(record + 244);
    r.StoredSize = le32(record + 248);
    r.Extra = le32(record + 252);
    return r;
}

TMasEntry DecodeRecord(const unsigned char* record)
{
    const MasRecord r = ViewRecord(record);
    TMasEntry e;
    e.Name = r.Name;
    e.Offset = r.Offset;
    e.UnpackedSize = r.UnpackedSize;
    e.StoredSize = r.StoredSize;
    e.Extra = r.Extra;
    return e;
}

std::string EncodeRecord(const TMasEntry& e)
{
    // Cutting to 240 and padding with zeros gives the name field exactly; the four numbers add 16
    // bytes, for 256 in all.
    std::string r = e.Name.substr(0, kMasNameField);
    r.resize(kMasNameField, '\0');
    putLe32(r, e.Offset);
    putLe32(r, e.UnpackedSize);
    putLe32(r, e.StoredSize);
    putLe32(r, e.Extra);
    return r;
}

MasHeader ReadHeader(TFile& archive)
{
    unsigned char lead[11];
    unsigned char size[4];
    unsigned char value16[4];
    // Reading 11 and then 4 bytes leaves the file at 15. The seek skips byte 15, and the last read
    // ends at 20, where the directory begins.
    archive.BlockRead(lead, sizeof lead);
    archive.BlockRead(size, sizeof size);
    // Byte 15 is not part of any field.
    archive.Seek(16);
    archive.BlockRead(value16, sizeof value16);
    MasHeader h;
    h.DirectorySize = le32(size);
    return h;
}

TMasEntryTable::TMasEntryTable(const std::vector<TMasEntry>& entries)
{
    reserve(entries.size());
    for (const TMasEntry& e : entries)
        add(reinterpret_cast<const unsigned char*>(EncodeRecord(e).data()));
}

void TMasEntryTable::reserve(uint64_t count)
{
    // Sixteen bytes of numbers per entry plus a four-byte name end in nameEnds_ make up the 20
    // bytes of kBytesPerEntry.
    numbers_ = TBuffer::AllocateForRead(count * 16);
    try {
        nameEnds_.reserve(size_t(count));
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory();
    }
}

void TMasEntryTable::add(const unsigned char* record)
{
    const std::string_view name = RecordName(record);
    try {
        names_.append(name);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory();
    }
    // nameEnds_ holds running totals. For names "A" and "BC" it holds 1 and 3, so NameAt(1) reads
    // from 1 to 3.
    nameEnds_.push_back(uint32_t(names_.size()));
    std::memcpy(numbers_.data() + count_ * 16, record + 240, 16);
    ++count_;
}

TMasEntry TMasEntryTable::operator[](size_t i) const
{
    const unsigned char* n = numbers_.data() + i * 16;
    TMasEntry e;
    e.Name = NameAt(i);
    e.Offset = le32(n);
    e.UnpackedSize = le32(n + 4);
    e.StoredSize = le32(n + 8);
    e.Extra = le32(n + 12);
    return e;
}

std::string_view TMasEntryTable::NameAt(size_t i) const
{
    // Entry 0 has no earlier end, so its name starts at 0.
    const uint32_t start = i == 0 ? 0 : nameEnds_[i - 1];
    return std::string_view(names_).substr(start, nameEnds_[i] - start);
}

TMasEntry TMasEntryTable::at(size_t i) const
{
    if (i >= count_)
        throw std::out_of_range("entry index");
    return (*this)[i];
}

void TMasEntryTable::clear()
{
    numbers_ = TBuffer();
    nameEnds_ = {};
    names_ = {};
    count_ = 0;
}

std::vector<TMasEntry> TMasEntryTable::ToVector() const
{
    std::vector<TMasEntry> v;
    v.reserve(count_);
    for (size_t i = 0; i < count_; ++i)
        v.push_back((*this)[i]);
    return v;
}

void CheckDirectoryFits(uint64_t fileSize, uint32_t directorySize)
{
    const uint32_t count = EntryCountFor(directorySize);
    recordBytesIn(fileSize, count);
    CheckAllocation(uint64_t(count) * TMasEntryTable::kBytesPerEntry);
}

uint32_t TMasEntryTable::Load(TFile& archive, uint32_t count)
{
    clear();
    // A directory that claims more than the file holds is refused before
    // anything is reserved for it.
    recordBytesIn(archive.FileSize(), count);
    // The size and memory checks both come before reserve, so a directory that is too large fails
    // before any allocation.
    CheckAllocation(uint64_t(count) * kBytesPerEntry);
    reserve(count);

    uint32_t compressed = 0;
    constexpr uint32_t kBlock = 4096; // 1 MiB of records
    TBuffer block = TBuffer::AllocateForRead(uint64_t(std::min(count, kBlock)) * kMasRecordSize);
    // With 10000 records, the blocks hold 4096, 4096 and then 1808 records, and the same 1 MiB
    // buffer is reused for each.
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, kBlock);
        archive.BlockRead(block.data(), uint64_t(n) * kMasRecordSize);
        const unsigned char* p = block.data();
        for (uint32_t i = 0; i < n; ++i, p += kMasRecordSize) {
            // This compares UnpackedSize with StoredSize directly from the record bytes, as
            // IsCompressedEntry does.
            compressed += le32(p + 244) != le32(p + 248);
            add(p);
        }
        done += n;
    }
    return compressed;
}

void VisitDirectoryRecords(TFile& archive, uint32_t directorySize,
                           const std::function<void(const unsigned char*, size_t)>& visit)
{
    uint32_t count = EntryCountFor(directorySize);
    recordBytesIn(archive.FileSize(), count);
    // An empty directory returns before the block is allocated, so visit is never called.
    if (count == 0)
        return;
    constexpr uint32_t kBlock = 4096; // 1 MiB of records
    TBuffer block = TBuffer::AllocateForRead(uint64_t(std::min(count, kBlock)) * kMasRecordSize);
    for (uint32_t done = 0; done < count;) {
        uint32_t n = std::min(count - done, kBlock);
        archive.BlockRead(block.data(), uint64_t(n) * kMasRecordSize);
        visit(block.data(), n);
        done += n;
    }
}

MasDirectory ReadMasDirectory(const std::string& fileName)
{
    TFile f;
    f.ResetReadOnly(fileName, ShareMode::DenyNone);
    MasDirectory d = ReadMasDirectory(f, fileName);
    f.Close();
    return d;
}

MasDirectory ReadMasDirectory(TFile& archive, const std::string& fileName)
{
    MasDirectory d;
    d.FileName = fileName;
    d.DirectorySize = ReadHeader(archive).DirectorySize;
    // The header ends where the directory begins.
    d.CompressedCount = d.Entries.Load(archive, EntryCountFor(d.DirectorySize));
    return d;
}

std::string ExportFolderName(std::string_view archiveFileName)
{
    std::string name = ExtractFileName(archiveFileName);
    auto dot = name.find('.');
    // A name without a full stop yields an empty folder name. "data.v2.mas" yields "data".
    if (dot == std::string::npos)
        return {};
    return name.substr(0, dot);
}

} // namespace kd
