#include "transfer/ArchiveCheck.h"

#include <algorithm>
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

// A finding of the sorted passes as it waits to be told: a directory of
// millions of entries can hold as many findings, so each keeps only the
// entries it names. An image's finding, which has numbers of its own,
// keeps its place in a list beside.
struct Found {
    uint32_t entry;
    uint32_t other; // Overlap, SameName: the other entry; ImageHeaderTooLarge: its place in the list
    CheckKind kind;
};

struct Findings {
    std::vector<Found> found;
    std::vector<CheckFinding> images;

    CheckFinding Of(const Found& f) const
    {
        if (f.kind == CheckKind::ImageHeaderTooLarge)
            return images[f.other];
        return {.Kind = f.kind, .Entry = f.entry, .Other = f.other};
    }
};

// Every entry that shares bytes with a payload placed before it (or at the
// same place, earlier in the directory) names the one reaching furthest:
// one sort, one pass.
void findOverlaps(std::vector<Span>& spans, Findings& out)
{
    sortByPosition(spans, &Span::start);
    uint64_t reach = 0;
    uint32_t reacher = kNoEntry;
    for (const Span& s : spans) {
        if (reacher != kNoEntry && s.start < reach)
            out.found.push_back({s.entry, reacher, CheckKind::Overlap});
        if (s.end() > reach) {
            reach = s.end();
            reacher = s.entry;
        }
    }
}

// The entries whose names share their hash bits, run after run: only their
// names need comparing.
struct HashRuns {
    std::vector<uint32_t> entries;
    std::vector<size_t> ends; // where each run ends in `entries`
};

// Every entry's NameKey, gathered in directory order, then sorted to find
// the keys of equal hash: a stable radix sort on their top bits in two
// linear passes (counted as the keys come), then a sort of the few keys
// that share those bits. A comparison sort of a million keys costs several
// times as much.
// Windows-1252 letters as a file system that ignores letter case sees them:
// a to z, the accented letters of Latin-1, and the four of Windows-1252's
// own (š, œ, ž, ÿ), each as its capital.
unsigned char foldedByte(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return static_cast<unsigned char>(c - 0x20);
    switch (c) {
    case 0x9A:
    case 0x9C:
    case 0x9E: return static_cast<unsigned char>(c - 0x10);
    case 0xFF: return 0x9F;
    default: return c;
    }
}

// Names compared as `fold` has them: byte for byte, or ignoring letter case.
int compareNames(std::string_view a, std::string_view b, bool fold)
{
    if (!fold)
        return a.compare(b);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const unsigned char x = foldedByte(static_cast<unsigned char>(a[i]));
        const unsigned char y = foldedByte(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

class NameKeys {
public:
    // With `fold`, names that differ only in letter case get one hash.
    NameKeys(size_t count, bool fold) : low_(kBuckets), high_(kBuckets), fold_(fold) { keys_.reserve(count); }

    void Add(std::string_view name, uint32_t entry)
    {
        if (fold_) {
            folded_.assign(name);
            for (char& c : folded_)
                c = static_cast<char>(foldedByte(static_cast<unsigned char>(c)));
            name = folded_;
        }
        const uint64_t key = NameKey(name, entry);
        keys_.push_back(key);
        ++low_[(key >> kTop) & (kBuckets - 1)];
        ++high_[key >> (kTop + kDigit)];
    }

    HashRuns Runs()
    {
        const size_t n = keys_.size();
        HashRuns runs;
        if (n < 2)
            return runs;
        std::unique_ptr<uint64_t[]> spare(new uint64_t[n]);
        pass(keys_.data(), spare.get(), low_, kTop);
        pass(spare.get(), keys_.data(), high_, kTop + kDigit);
        spare.reset();
        for (size_t i = 0; i < n;) {
            size_t j = i + 1;
            while (j < n && keys_[j] >> kTop == keys_[i] >> kTop)
                ++j;
            if (j - i > 1)
                addRuns(i, j, runs);
            i = j;
        }
        return runs;
    }

private:
    static constexpr int kDigit = 12;
    static constexpr int kTop = 64 - 2 * kDigit;
    static constexpr size_t kBuckets = size_t(1) << kDigit;
    static_assert(kTop >= 24 && kNameKeyEntryMask < (uint64_t(1) << kTop)); // the digits are hash bits

    void pass(const uint64_t* from, uint64_t* to, std::vector<uint32_t>& at, int shift) const
    {
        uint32_t sum = 0;
        for (uint32_t& c : at)
            sum += std::exchange(c, sum);
        for (size_t i = 0; i < keys_.size(); ++i)
            to[at[(from[i] >> shift) & (kBuckets - 1)]++] = from[i];
    }

    // The keys [i, j) share their top bits: sorted whole, those of equal
    // hash stand together in entry order.
    void addRuns(size_t i, size_t j, HashRuns& runs)
    {
        const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(i);
        std::sort(first, keys_.begin() + static_cast<std::ptrdiff_t>(j));
        for (size_t k = i; k < j;) {
            size_t m = k + 1;
            while (m < j && NameKeyHash(keys_[m]) == NameKeyHash(keys_[k]))
                ++m;
            if (m - k > 1) {
                for (size_t e = k; e < m; ++e)
                    runs.entries.push_back(NameKeyEntry(keys_[e]));
                runs.ends.push_back(runs.entries.size());
            }
            k = m;
        }
    }

    std::vector<uint64_t> keys_;
    std::vector<uint32_t> low_;  // per digit below the top one: how many keys have it
    std::vector<uint32_t> high_; // per top digit
    bool fold_ = false;
    std::string folded_;
};

// Each later entry of a name names the first one, which is the one a name
// finds.
void findSameNames(HashRuns& runs, const CheckNames& names, bool fold, Findings& out)
{
    size_t begin = 0;
    for (size_t end : runs.ends) {
        const auto first = runs.entries.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = runs.entries.begin() + static_cast<std::ptrdiff_t>(end);
        auto before = [&](uint32_t a, uint32_t b) {
            int c = compareNames(names.Of(a), names.Of(b), fold);
            return c != 0 ? c < 0 : a < b;
        };
        // Entries of equal hash mostly share one name, and then stand in order.
        if (!std::is_sorted(first, last, before))
            std::sort(first, last, before);
        auto same = first;
        for (auto it = first + 1; it != last; ++it) {
            if (compareNames(names.Of(*it), names.Of(*same), fold) != 0)
                same = it;
            else
                out.found.push_back({*it, *same, CheckKind::SameName});
        }
        begin = end;
    }
}

// Images whose header promises more pixels than the payload holds.
void findImageHeaders(WindowReader& reader, std::vector<Image>& images, Findings& out)
{
    sortByPosition(images, &Image::position);
    for (const Image& image : images) {
        const unsigned char* h = reader.At(image.position, kRawImageHeaderSize);
        const RawImageDimensions d = DecodeRawImageHeader(h);
        const uint32_t width = d.Width;
        const uint32_t height = d.Height;
        uint64_t pixels = RawPixelBytes(width, height);
        uint64_t needed = pixels > UINT64_MAX - kRawImageHeaderSize ? UINT64_MAX : pixels + kRawImageHeaderSize;
        if (needed > image.stored) {
            out.found.push_back({image.entry, static_cast<uint32_t>(out.images.size()), CheckKind::ImageHeaderTooLarge});
            out.images.push_back({.Kind = CheckKind::ImageHeaderTooLarge, .Entry = image.entry, .Needed = needed,
                                  .Available = image.stored, .Width = width, .Height = height});
        }
    }
}

// Why Export All would write no file for a name. A plain name, or one too
// long, is so in Windows-1252 as in UTF-8 (which spells ASCII alike, and
// every other character in more bytes); only a name of other characters
// that fits as it stands needs decoding to tell its length.
std::string_view nameRefusal(std::string_view name, uint64_t maxName, NameRules rules)
{
    std::string_view refusal = ExportNameRefusal(name, maxName, rules);
    if (!refusal.empty() || name.size() * 3 <= maxName)
        return refusal;
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return ExportNameRefusal(Cp1252ToUtf8(name), maxName, rules);
    }
    return {};
}

// What an entry's record tells by itself, and what the passes over the
// sorted entries need of it.
struct RecordLook {
    bool fits = false;        // the payload starts where the format can address it
    uint32_t position = 0;    // where, when it fits
    uint64_t end = 0;
    uint32_t stored = 0;
    bool pastEnd = false;
    bool takesBytes = false;  // a payload that fits and is not empty
    bool shortImage = false;  // an image payload without room for its header
    bool readHeader = false;  // an image whose header is to be read
    std::string_view refusal; // why Export All writes no file for it

    bool tells() const { return !fits || pastEnd || shortImage || !refusal.empty(); }
};

struct RecordRules {
    uint32_t directorySize;
    uint64_t fileSize;
    uint64_t maxName;
    NameRules names;

    RecordLook Look(const MasRecord& r) const
    {
        RecordLook look;
        const uint64_t position = DataPosition(directorySize, r.Offset);
        look.fits = PositionFitsFormat(position);
        if (look.fits) {
            look.position = static_cast<uint32_t>(position);
            look.end = position + r.StoredSize;
            look.stored = r.StoredSize;
            look.pastEnd = look.end > fileSize;
            look.takesBytes = r.StoredSize != 0;
            // A compressed payload is no picture as stored; the count covers it.
            if (!look.pastEnd && !IsCompressedEntry(r) && IsImageEntry(r.Name)) {
                look.shortImage = r.StoredSize < kRawImageHeaderSize;
                look.readHeader = !look.shortImage;
            }
        }
        look.refusal = nameRefusal(r.Name, maxName, names);
        return look;
    }
};

} // namespace

void CheckNames::Keep(uint32_t entry, std::string_view name)
{
    if (Has(entry))
        return;
    if (entry >= at_.size())
        at_.resize(size_t(entry) + 1, kNone);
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

CheckTotals CheckArchive(const std::string& archivePath, const std::function<void(const CheckLine&)>& report,
                         NameRules nameRules)
{
    nameRules = ResolvedNameRules(nameRules);
    const bool fold = nameRules == NameRules::Windows;
    CheckTotals totals;
    auto tell = [&](const CheckFinding& f, std::string_view name, std::string_view otherName) {
        ++(IsCheckError(f.Kind) ? totals.Errors : totals.Warnings);
        report({f, name, otherName, totals.DirectorySize, totals.EntryCount});
    };

    TFile archive;
    archive.ResetReadOnly(archivePath, ShareMode::DenyNone);
    const uint64_t fileSize = archive.FileSize();
    if (fileSize < kMasHeaderSize) {
        tell({.Kind = CheckKind::NoHeader, .Needed = kMasHeaderSize, .Available = fileSize}, {}, {});
        return totals;
    }
    const uint32_t directorySize = ReadHeader(archive).DirectorySize;
    totals.DirectorySize = directorySize;
    totals.EntryCount = EntryCountFor(directorySize);
    const uint32_t count = totals.EntryCount;
    const uint64_t needed = kMasHeaderSize + uint64_t(count) * kMasRecordSize;
    if (needed > fileSize) {
        tell({.Kind = CheckKind::DirectoryTooLong, .Needed = needed, .Available = fileSize}, {}, {});
        return totals;
    }

    // Names as long as the file system beside the archive holds.
    const std::string folder = ExtractFilePath(archivePath);
    const RecordRules rules{directorySize, fileSize, MaxFileNameBytes(folder.empty() ? "." : folder), nameRules};

    // The first reading keeps what the passes over the sorted entries need.
    std::vector<Span> spans;
    spans.reserve(count);
    NameKeys nameKeys(count, fold);
    std::vector<Image> images;
    uint64_t compressed = 0;
    // Entries whose records tell something by themselves: while they are
    // few (one in 16 at most), their records are kept, names and all; past
    // that, keeping them costs more than reading the directory a second
    // time to tell them.
    struct Teller {
        uint32_t entry;
        MasRecord record; // without its name, which `names` keeps
    };
    std::vector<Teller> tellers;
    bool readAgain = false;
    CheckNames names;
    uint32_t index = 0;
    // The directory follows the header just read.
    VisitDirectoryRecords(archive, directorySize, [&](const unsigned char* records, size_t n) {
        for (const unsigned char* r = records; r != records + n * kMasRecordSize; r += kMasRecordSize, ++index) {
            const MasRecord record = ViewRecord(r);
            const RecordLook look = rules.Look(record);
            compressed += IsCompressedEntry(record);
            nameKeys.Add(record.Name, index);
            if (look.takesBytes)
                spans.push_back({look.position, record.StoredSize, index});
            if (look.readHeader)
                images.push_back({look.position, record.StoredSize, index});
            if (look.tells() && !readAgain) {
                if (tellers.size() < count / 16) {
                    tellers.push_back({index, {{}, record.Offset, record.UnpackedSize, record.StoredSize, record.Extra}});
                    names.Keep(index, record.Name);
                } else {
                    readAgain = true;
                    std::vector<Teller>().swap(tellers);
                    names = CheckNames();
                }
            }
        }
    });

    Findings findings;
    std::vector<Found>& sorted = findings.found;
    WindowReader reader(archive);
    findImageHeaders(reader, images, findings);
    findOverlaps(spans, findings);
    HashRuns runs = nameKeys.Runs();
    // Free before the second reading.
    std::vector<Span>().swap(spans);
    nameKeys = NameKeys(0, fold);

    // The names these findings and the equal hashes need, read again from
    // their records, in directory order.
    std::vector<uint32_t> wanted = runs.entries;
    for (const Found& f : sorted) {
        wanted.push_back(f.entry);
        if (f.kind != CheckKind::ImageHeaderTooLarge)
            wanted.push_back(f.other);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (uint32_t entry : wanted) {
        if (!names.Has(entry))
            names.Keep(entry,
                       ViewRecord(reader.At(kMasHeaderSize + uint64_t(entry) * kMasRecordSize, kMasRecordSize)).Name);
    }
    std::vector<uint32_t>().swap(wanted);
    findSameNames(runs, names, fold, findings);
    runs = HashRuns();
    // An entry has at most one finding of each kind. Findings of one kind
    // alone, the many equal names of a large directory, are in order already.
    auto byEntry = [](const Found& a, const Found& b) {
        return a.entry != b.entry ? a.entry < b.entry : a.kind < b.kind;
    };
    if (!std::is_sorted(sorted.begin(), sorted.end(), byEntry))
        std::sort(sorted.begin(), sorted.end(), byEntry);

    if (directorySize % kMasRecordSize != 0)
        tell({.Kind = CheckKind::DirectoryRemainder, .Count = directorySize % kMasRecordSize}, {}, {});
    if (compressed != 0)
        tell({.Kind = CheckKind::Compressed, .Count = compressed}, {}, {});

    // Each entry's own findings (from `own`, null for none) are told with
    // those of the sorted passes in the order of their kinds.
    static_assert(CheckKind::ImageShorterThanHeader < CheckKind::ImageHeaderTooLarge &&
                  CheckKind::SameName < CheckKind::UnsafeName);
    auto next = sorted.cbegin();
    auto tellEntry = [&](uint32_t entry, std::string_view name, const RecordLook* own) {
        if (own != nullptr && !own->fits)
            tell({.Kind = CheckKind::BeyondLimit, .Entry = entry}, name, {});
        if (own != nullptr && own->pastEnd)
            tell({.Kind = CheckKind::PastEnd, .Entry = entry, .Needed = own->end, .Available = fileSize}, name, {});
        if (own != nullptr && own->shortImage)
            tell({.Kind = CheckKind::ImageShorterThanHeader, .Entry = entry, .Needed = kRawImageHeaderSize,
                  .Available = own->stored},
                 name, {});
        for (; next != sorted.cend() && next->entry == entry; ++next) {
            const CheckFinding f = findings.Of(*next);
            tell(f, name, f.Other != kNoEntry ? names.Of(f.Other) : std::string_view());
        }
        if (own != nullptr && !own->refusal.empty())
            tell({.Kind = CheckKind::UnsafeName, .Entry = entry, .Reason = own->refusal}, name, {});
    };

    if (!readAgain) {
        auto teller = tellers.begin();
        while (teller != tellers.end() || next != sorted.cend()) {
            const uint32_t entry = std::min(teller != tellers.end() ? teller->entry : kNoEntry,
                                            next != sorted.cend() ? next->entry : kNoEntry);
            if (teller != tellers.end() && teller->entry == entry) {
                MasRecord record = teller->record;
                record.Name = names.Of(entry);
                const RecordLook look = rules.Look(record);
                tellEntry(entry, record.Name, &look);
                ++teller;
            } else {
                tellEntry(entry, names.Of(entry), nullptr);
            }
        }
        return totals;
    }

    archive.Seek(kMasHeaderSize);
    index = 0;
    VisitDirectoryRecords(archive, directorySize, [&](const unsigned char* records, size_t n) {
        for (const unsigned char* r = records; r != records + n * kMasRecordSize; r += kMasRecordSize, ++index) {
            const MasRecord record = ViewRecord(r);
            const RecordLook look = rules.Look(record);
            if (look.tells() || (next != sorted.cend() && next->entry == index))
                tellEntry(index, record.Name, &look);
        }
    });
    return totals;
}

CheckReport CheckArchive(const std::string& archivePath, NameRules rules)
{
    CheckReport report;
    const CheckTotals totals = CheckArchive(archivePath, [&report](const CheckLine& line) {
        const CheckFinding& f = line.Finding;
        report.Findings.push_back(f);
        if (f.Entry != kNoEntry)
            report.Names.Keep(f.Entry, line.Name);
        if (f.Other != kNoEntry)
            report.Names.Keep(f.Other, line.OtherName);
    }, rules);
    report.DirectorySize = totals.DirectorySize;
    report.EntryCount = totals.EntryCount;
    report.Errors = totals.Errors;
    report.Warnings = totals.Warnings;
    return report;
}

} // namespace kd
