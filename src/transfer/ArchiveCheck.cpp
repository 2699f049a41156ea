#include "transfer/ArchiveCheck.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "image/RawImage.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "transfer/ExportAll.h"

namespace kd {

namespace {

uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A payload that the format can address starts below 4 GB.
struct Span {
    uint32_t start;
    uint32_t size;
    uint32_t entry;

    uint64_t end() const { return uint64_t(start) + size; }
};

struct Image {
    uint32_t position;
    uint32_t stored;
    uint32_t entry;
};

// Spans and images are gathered in directory order, and archives mostly
// place their payloads in that order: then one look replaces the sort.
template <typename T>
void sortByPosition(std::vector<T>& items, uint32_t T::*position)
{
    auto before = [position](const T& a, const T& b) {
        return a.*position != b.*position ? a.*position < b.*position : a.entry < b.entry;
    };
    if (!std::is_sorted(items.begin(), items.end(), before))
        std::sort(items.begin(), items.end(), before);
}

// Reads small pieces in position order through one window, so many of them
// cost a few large reads instead of one read each.
class WindowReader {
public:
    explicit WindowReader(TFile& archive) : archive_(archive) {}

    const unsigned char* At(uint64_t position, uint64_t length)
    {
        if (window_.size() == 0)
            window_ = TBuffer::AllocateForRead(kWindow);
        if (position < start_ || position - start_ + length > got_) {
            archive_.Seek(position);
            start_ = position;
            got_ = 0; // nothing valid should the read fail
            got_ = archive_.ReadUpTo(window_.data(), kWindow);
            // The piece was found inside the file; it can only be missing
            // now if the file was cut meanwhile.
            if (got_ < length)
                throw EInOutError(100);
        }
        return window_.data() + (position - start_);
    }

private:
    static constexpr uint64_t kWindow = 64 * 1024;
    TFile& archive_;
    TBuffer window_;
    uint64_t start_ = 0;
    uint64_t got_ = 0;
};

// Every entry that shares bytes with a payload placed before it (or at the
// same place, earlier in the directory) names the one reaching furthest:
// one sort, one pass.
void findOverlaps(std::vector<Span>& spans, std::vector<CheckFinding>& out)
{
    sortByPosition(spans, &Span::start);
    uint64_t reach = 0;
    uint32_t reacher = kNoEntry;
    for (const Span& s : spans) {
        if (reacher != kNoEntry && s.start < reach)
            out.push_back({.Kind = CheckKind::Overlap, .Entry = s.entry, .Other = reacher});
        if (s.end() > reach) {
            reach = s.end();
            reacher = s.entry;
        }
    }
}

// Sorts the keys, which puts those of equal hash side by side, each run in
// entry order: a stable radix sort on their top bits in two linear passes,
// then a sort of the few keys that share those bits. A comparison sort of a
// million keys costs several times as much.
void sortKeys(std::vector<uint64_t>& keys)
{
    constexpr int kDigit = 12;
    constexpr int kTop = 64 - 2 * kDigit;
    constexpr size_t kBuckets = size_t(1) << kDigit;
    const size_t n = keys.size();
    if (n < 2)
        return;
    std::vector<size_t> low(kBuckets), high(kBuckets);
    for (uint64_t k : keys) {
        ++low[(k >> kTop) & (kBuckets - 1)];
        ++high[k >> (kTop + kDigit)];
    }
    std::unique_ptr<uint64_t[]> spare(new uint64_t[n]);
    auto pass = [n](const uint64_t* from, uint64_t* to, std::vector<size_t>& at, int shift) {
        size_t sum = 0;
        for (size_t& c : at)
            sum += std::exchange(c, sum);
        for (size_t i = 0; i < n; ++i)
            to[at[(from[i] >> shift) & (kBuckets - 1)]++] = from[i];
    };
    pass(keys.data(), spare.get(), low, kTop);
    pass(spare.get(), keys.data(), high, kTop + kDigit);
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && keys[j] >> kTop == keys[i] >> kTop)
            ++j;
        if (j - i > 1)
            std::sort(keys.begin() + static_cast<std::ptrdiff_t>(i), keys.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
    }
}

// The entries whose names share their hash bits, run after run: only their
// names need comparing.
struct HashRuns {
    std::vector<uint32_t> entries;
    std::vector<size_t> ends; // where each run ends in `entries`
};

HashRuns findHashRuns(std::vector<uint64_t>& keys)
{
    sortKeys(keys);
    HashRuns runs;
    for (size_t i = 0; i < keys.size();) {
        size_t j = i + 1;
        while (j < keys.size() && NameKeyHash(keys[j]) == NameKeyHash(keys[i]))
            ++j;
        if (j - i > 1) {
            for (size_t k = i; k < j; ++k)
                runs.entries.push_back(NameKeyEntry(keys[k]));
            runs.ends.push_back(runs.entries.size());
        }
        i = j;
    }
    return runs;
}

// Each later entry of a name names the first one, which is the one a name
// finds.
void findSameNames(HashRuns& runs, const CheckNames& names, std::vector<CheckFinding>& out)
{
    size_t begin = 0;
    for (size_t end : runs.ends) {
        const auto first = runs.entries.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = runs.entries.begin() + static_cast<std::ptrdiff_t>(end);
        std::sort(first, last, [&](uint32_t a, uint32_t b) {
            int c = names.Of(a).compare(names.Of(b));
            return c != 0 ? c < 0 : a < b;
        });
        auto same = first;
        for (auto it = first + 1; it != last; ++it) {
            if (names.Of(*it) != names.Of(*same))
                same = it;
            else
                out.push_back({.Kind = CheckKind::SameName, .Entry = *it, .Other = *same});
        }
        begin = end;
    }
}

// Images whose header promises more pixels than the payload holds.
void findImageHeaders(WindowReader& reader, std::vector<Image>& images, std::vector<CheckFinding>& out)
{
    sortByPosition(images, &Image::position);
    for (const Image& image : images) {
        const unsigned char* h = reader.At(image.position, kRawImageHeaderSize);
        uint32_t width = le32(h);
        uint32_t height = le32(h + 4);
        uint64_t pixels = RawPixelBytes(width, height);
        uint64_t needed = pixels > UINT64_MAX - kRawImageHeaderSize ? UINT64_MAX : pixels + kRawImageHeaderSize;
        if (needed > image.stored)
            out.push_back({.Kind = CheckKind::ImageHeaderTooLarge, .Entry = image.entry, .Needed = needed,
                           .Available = image.stored, .Width = width, .Height = height});
    }
}

// Why Export All would write no file for a name. A plain name, or one too
// long, is so in Windows-1252 as in UTF-8 (which spells ASCII alike, and
// every other character in more bytes); only a name of other characters
// that fits as it stands needs decoding to tell its length.
std::string_view nameRefusal(std::string_view name, uint64_t maxName)
{
    std::string_view refusal = ExportNameRefusal(name, maxName);
    if (!refusal.empty() || name.size() * 3 <= maxName)
        return refusal;
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return ExportNameRefusal(Cp1252ToUtf8(name), maxName);
    }
    return {};
}

} // namespace

void CheckNames::Reset(uint32_t entryCount)
{
    count_ = entryCount;
    at_.clear();
    text_.clear();
}

void CheckNames::Keep(uint32_t entry, std::string_view name)
{
    if (at_.empty())
        at_.assign(count_, kNone);
    at_[entry] = static_cast<uint32_t>(text_.size());
    text_ += static_cast<char>(name.size());
    text_ += name;
}

std::string_view CheckNames::Of(uint32_t entry) const
{
    if (!Has(entry))
        return {};
    const size_t at = at_[entry];
    return std::string_view(text_).substr(at + 1, static_cast<unsigned char>(text_[at]));
}

bool IsCheckError(CheckKind kind)
{
    switch (kind) {
    case CheckKind::NoHeader:
    case CheckKind::DirectoryTooLong:
    case CheckKind::PastEnd:
    case CheckKind::BeyondLimit:
        return true;
    default:
        return false;
    }
}

CheckReport CheckArchive(const std::string& archivePath)
{
    CheckReport report;
    auto add = [&report](const CheckFinding& f) {
        ++(IsCheckError(f.Kind) ? report.Errors : report.Warnings);
        report.Findings.push_back(f);
    };

    TFile archive;
    archive.ResetReadOnly(archivePath, ShareMode::DenyNone);
    const uint64_t fileSize = archive.FileSize();
    if (fileSize < kMasHeaderSize) {
        add({.Kind = CheckKind::NoHeader, .Needed = kMasHeaderSize, .Available = fileSize});
        return report;
    }
    const uint32_t directorySize = ReadHeader(archive).DirectorySize;
    report.DirectorySize = directorySize;
    report.EntryCount = EntryCountFor(directorySize);
    const uint64_t needed = kMasHeaderSize + uint64_t(report.EntryCount) * kMasRecordSize;
    if (needed > fileSize) {
        add({.Kind = CheckKind::DirectoryTooLong, .Needed = needed, .Available = fileSize});
        return report;
    }
    const uint32_t count = report.EntryCount;
    report.Names.Reset(count);

    std::vector<CheckFinding>& found = report.Findings;
    // Untouched room costs nothing, and growing would copy every finding.
    found.reserve(size_t(count) + 2);
    if (directorySize % kMasRecordSize != 0)
        found.push_back({.Kind = CheckKind::DirectoryRemainder, .Count = directorySize % kMasRecordSize});
    // The count of compressed entries is known only once every record has
    // been read; its place comes before the entries' findings.
    const size_t compressedAt = found.size();
    found.push_back({.Kind = CheckKind::Compressed});
    const size_t archiveFindings = found.size();

    // Findings in directory order as the pass over the entries makes them,
    // then those that need the entries sorted, merged in after.
    std::vector<CheckFinding> sorted;
    std::vector<Span> spans;
    spans.reserve(count);
    std::vector<uint64_t> nameKeys;
    nameKeys.reserve(count);
    std::vector<Image> images;
    uint64_t compressed = 0;
    // Names as long as the file system beside the archive holds.
    const std::string folder = ExtractFilePath(archivePath);
    const uint64_t maxName = MaxFileNameBytes(folder.empty() ? "." : folder);
    uint32_t index = 0;
    // The directory follows the header just read.
    VisitDirectoryRecords(archive, directorySize, [&](const unsigned char* records, size_t n) {
        for (const unsigned char* r = records; r != records + n * kMasRecordSize; r += kMasRecordSize, ++index) {
            const MasRecord record = ViewRecord(r);
            const std::string_view name = record.Name;
            const uint32_t stored = record.StoredSize;
            const bool isCompressed = IsCompressedEntry(record);
            compressed += isCompressed;
            nameKeys.push_back(NameKey(name, index));
            const size_t before = found.size();
            const uint64_t position = DataPosition(directorySize, record.Offset);
            if (!PositionFitsFormat(position)) {
                found.push_back({.Kind = CheckKind::BeyondLimit, .Entry = index});
            } else {
                const uint64_t end = position + stored;
                const bool pastEnd = end > fileSize;
                if (pastEnd)
                    found.push_back({.Kind = CheckKind::PastEnd, .Entry = index, .Needed = end, .Available = fileSize});
                if (stored != 0)
                    spans.push_back({static_cast<uint32_t>(position), stored, index});
                // A compressed payload is no picture as stored; the count covers it.
                if (!pastEnd && !isCompressed && IsImageEntry(name)) {
                    if (stored < kRawImageHeaderSize)
                        found.push_back({.Kind = CheckKind::ImageShorterThanHeader, .Entry = index,
                                         .Needed = kRawImageHeaderSize, .Available = stored});
                    else
                        images.push_back({static_cast<uint32_t>(position), stored, index});
                }
            }
            std::string_view refusal = nameRefusal(name, maxName);
            if (!refusal.empty())
                found.push_back({.Kind = CheckKind::UnsafeName, .Entry = index, .Reason = refusal});
            if (found.size() != before)
                report.Names.Keep(index, name);
        }
    });

    WindowReader reader(archive);
    findImageHeaders(reader, images, sorted);
    findOverlaps(spans, sorted);
    HashRuns runs = findHashRuns(nameKeys);

    // The names the findings so far and the equal hashes need, read again
    // from their records, in directory order.
    std::vector<uint32_t> wanted = runs.entries;
    for (const CheckFinding& f : sorted) {
        wanted.push_back(f.Entry);
        if (f.Other != kNoEntry)
            wanted.push_back(f.Other);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (uint32_t entry : wanted) {
        if (!report.Names.Has(entry))
            report.Names.Keep(entry, ViewRecord(reader.At(kMasHeaderSize + uint64_t(entry) * kMasRecordSize,
                                                          kMasRecordSize)).Name);
    }
    findSameNames(runs, report.Names, sorted);

    if (compressed != 0)
        found[compressedAt].Count = compressed;
    else
        found.erase(found.begin() + static_cast<std::ptrdiff_t>(compressedAt));
    const size_t entryFindings = compressed != 0 ? archiveFindings : archiveFindings - 1;

    // An entry has at most one finding of each kind, and its errors come first.
    auto before = [](const CheckFinding& a, const CheckFinding& b) {
        return a.Entry != b.Entry ? a.Entry < b.Entry : a.Kind < b.Kind;
    };
    std::sort(sorted.begin(), sorted.end(), before);
    const auto middle = static_cast<std::ptrdiff_t>(found.size());
    found.insert(found.end(), sorted.begin(), sorted.end());
    std::inplace_merge(found.begin() + static_cast<std::ptrdiff_t>(entryFindings), found.begin() + middle,
                       found.end(), before);
    for (const CheckFinding& f : found)
        ++(IsCheckError(f.Kind) ? report.Errors : report.Warnings);
    return report;
}

} // namespace kd
