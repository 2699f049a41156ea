#include "transfer/ArchiveCheck.h"

#include <algorithm>
#include <cstddef>
#include <functional>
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

struct Span {
    uint64_t start;
    uint64_t end;
    uint32_t entry;
};

// Reads the 16-byte image headers in position order through one window, so
// many small entries cost a few large reads instead of one read each.
class HeaderReader {
public:
    explicit HeaderReader(TFile& archive) : archive_(archive), window_(TBuffer::AllocateForRead(kWindow)) {}

    const unsigned char* At(uint64_t position)
    {
        if (position < start_ || position - start_ + kRawImageHeaderSize > got_) {
            archive_.Seek(position);
            start_ = position;
            got_ = archive_.ReadUpTo(window_.data(), kWindow);
            // The payload was found inside the file; it can only be missing
            // now if the file was cut meanwhile.
            if (got_ < kRawImageHeaderSize)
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
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.start != b.start ? a.start < b.start : a.entry < b.entry;
    });
    uint64_t reach = 0;
    uint32_t reacher = kNoEntry;
    for (const Span& s : spans) {
        if (reacher != kNoEntry && s.start < reach)
            out.push_back({.Kind = CheckKind::Overlap, .Entry = s.entry, .Other = reacher});
        if (s.end > reach) {
            reach = s.end;
            reacher = s.entry;
        }
    }
}

// Each later entry of a name names the first one, which is the one a name
// finds. `keys` holds each entry's NameKey: only names whose keys share
// their hash bits are compared.
void findSameNames(const TMasEntryTable& entries, std::vector<uint64_t>& keys, std::vector<CheckFinding>& out)
{
    std::sort(keys.begin(), keys.end());

    std::vector<uint32_t> run;
    for (size_t i = 0; i < keys.size();) {
        size_t j = i + 1;
        while (j < keys.size() && NameKeyHash(keys[j]) == NameKeyHash(keys[i]))
            ++j;
        if (j - i > 1) {
            run.clear();
            for (size_t k = i; k < j; ++k)
                run.push_back(NameKeyEntry(keys[k]));
            std::sort(run.begin(), run.end(), [&](uint32_t a, uint32_t b) {
                int c = entries.NameAt(a).compare(entries.NameAt(b));
                return c != 0 ? c < 0 : a < b;
            });
            size_t first = 0;
            for (size_t k = 1; k < run.size(); ++k) {
                if (entries.NameAt(run[k]) != entries.NameAt(run[first]))
                    first = k;
                else
                    out.push_back({.Kind = CheckKind::SameName, .Entry = run[k], .Other = run[first]});
            }
        }
        i = j;
    }
}

// Images whose header promises more pixels than the payload holds.
void findImageHeaders(TFile& archive, const TMasEntryTable& entries, std::vector<std::pair<uint64_t, uint32_t>>& images,
                      std::vector<CheckFinding>& out)
{
    if (images.empty())
        return;
    std::sort(images.begin(), images.end());
    HeaderReader reader(archive);
    for (const auto& [position, index] : images) {
        const unsigned char* h = reader.At(position);
        uint32_t width = le32(h);
        uint32_t height = le32(h + 4);
        uint64_t pixels = RawPixelBytes(width, height);
        uint64_t needed = pixels > UINT64_MAX - kRawImageHeaderSize ? UINT64_MAX : pixels + kRawImageHeaderSize;
        uint32_t stored = entries[index].StoredSize;
        if (needed > stored)
            out.push_back({.Kind = CheckKind::ImageHeaderTooLarge, .Entry = index, .Needed = needed,
                           .Available = stored, .Width = width, .Height = height});
    }
}

} // namespace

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
    report.EntryCount = EntryCountFor(directorySize);
    const uint64_t needed = kMasHeaderSize + uint64_t(report.EntryCount) * kMasRecordSize;
    if (needed > fileSize) {
        add({.Kind = CheckKind::DirectoryTooLong, .Needed = needed, .Available = fileSize});
        return report;
    }
    // The directory follows the header just read.
    report.Directory.FileName = archivePath;
    report.Directory.DirectorySize = directorySize;
    report.Directory.CompressedCount = report.Directory.Entries.Load(archive, report.EntryCount);
    const TMasEntryTable& entries = report.Directory.Entries;

    if (directorySize % kMasRecordSize != 0)
        add({.Kind = CheckKind::DirectoryRemainder, .Count = directorySize % kMasRecordSize});
    if (report.Directory.CompressedCount != 0)
        add({.Kind = CheckKind::Compressed, .Count = report.Directory.CompressedCount});

    // Findings in directory order as the pass over the entries makes them,
    // then those that need the entries sorted, merged in after.
    const size_t archiveFindings = report.Findings.size();
    std::vector<CheckFinding>& found = report.Findings;
    // Untouched room costs nothing, and growing would copy every finding.
    found.reserve(archiveFindings + entries.size());
    std::vector<CheckFinding> sorted;
    std::vector<Span> spans;
    spans.reserve(entries.size());
    std::vector<uint64_t> nameKeys;
    nameKeys.reserve(entries.size());
    std::vector<std::pair<uint64_t, uint32_t>> images;
    // Names as long as the file system beside the archive holds.
    const std::string folder = ExtractFilePath(archivePath);
    const uint64_t maxName = MaxFileNameBytes(folder.empty() ? "." : folder);
    for (size_t i = 0; i < entries.size(); ++i) {
        const TMasEntry e = entries[i];
        const auto index = static_cast<uint32_t>(i);
        nameKeys.push_back(NameKey(e.Name, index));
        const uint64_t position = DataPosition(directorySize, e);
        if (!PositionFitsFormat(position)) {
            found.push_back({.Kind = CheckKind::BeyondLimit, .Entry = index});
        } else {
            const uint64_t end = position + e.StoredSize;
            const bool pastEnd = end > fileSize;
            if (pastEnd)
                found.push_back({.Kind = CheckKind::PastEnd, .Entry = index, .Needed = end, .Available = fileSize});
            if (e.StoredSize != 0)
                spans.push_back({position, end, index});
            // A compressed payload is no picture as stored; the count covers it.
            if (!pastEnd && !IsCompressedEntry(e) && IsImageEntry(e.Name)) {
                if (e.StoredSize < kRawImageHeaderSize)
                    found.push_back({.Kind = CheckKind::ImageShorterThanHeader, .Entry = index,
                                     .Needed = kRawImageHeaderSize, .Available = e.StoredSize});
                else
                    images.emplace_back(position, index);
            }
        }
        std::string_view refusal = ExportNameRefusal(Cp1252ToUtf8(e.Name), maxName);
        if (!refusal.empty())
            found.push_back({.Kind = CheckKind::UnsafeName, .Entry = index, .Reason = refusal});
    }
    findImageHeaders(archive, entries, images, sorted);
    findOverlaps(spans, sorted);
    findSameNames(entries, nameKeys, sorted);

    // An entry has at most one finding of each kind, and its errors come first.
    auto before = [](const CheckFinding& a, const CheckFinding& b) {
        return a.Entry != b.Entry ? a.Entry < b.Entry : a.Kind < b.Kind;
    };
    std::sort(sorted.begin(), sorted.end(), before);
    const auto middle = static_cast<std::ptrdiff_t>(found.size());
    found.insert(found.end(), sorted.begin(), sorted.end());
    std::inplace_merge(found.begin() + static_cast<std::ptrdiff_t>(archiveFindings), found.begin() + middle,
                       found.end(), before);
    for (size_t i = archiveFindings; i < found.size(); ++i)
        ++(IsCheckError(found[i].Kind) ? report.Errors : report.Warnings);
    return report;
}

} // namespace kd
