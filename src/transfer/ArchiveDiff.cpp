#include "transfer/ArchiveDiff.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "image/RawImage.h"
#include "platform/Files.h"
#include "platform/Memory.h"

namespace kd {

namespace {

// A whole number of pixels, so a block never splits one.
constexpr uint64_t kBlock = uint64_t(3) << 19;

// One archive: held open, read-only, for the whole comparison.
class Side {
public:
    explicit Side(const std::string& path) : path_(path)
    {
        guarded([&] {
            file_.ResetReadOnly(path, ShareMode::DenyNone);
            size_ = file_.FileSize();
            directory = ReadMasDirectory(file_, path);
            window_ = TBuffer::AllocateForRead(kBlock);
        });
        data_ = window_.data();
    }

    MasDirectory directory;

    // Where an entry's bytes start; a payload the format cannot address
    // starts at the end of the file, so none of its bytes are there.
    uint64_t PositionOf(const TMasEntry& e) const
    {
        uint64_t position = DataPosition(directory.DirectorySize, e);
        return PositionFitsFormat(position) ? position : size_;
    }

    // Makes up to n (at most kBlock) bytes at `position` readable at Block()
    // and returns how many the file holds there. Small payloads that follow
    // one another come from one read of the window.
    uint64_t Read(uint64_t position, uint64_t n)
    {
        data_ = window_.data();
        if (position >= size_ || n == 0)
            return 0;
        n = std::min({n, kBlock, size_ - position});
        if (position < start_ || position - start_ + n > got_) {
            guarded([&] {
                file_.Seek(position);
                start_ = position;
                got_ = 0; // nothing valid should the read fail
                got_ = file_.ReadUpTo(window_.data(), std::min({std::max(n, kSmallRead), kBlock, size_ - position}));
            });
            n = std::min(n, got_); // less only if the file was cut meanwhile
        }
        data_ = window_.data() + (position - start_);
        return n;
    }

    const unsigned char* Block() const { return data_; }

private:
    template <typename F>
    void guarded(F&& work)
    {
        try {
            work();
        } catch (const ArchiveUnreadable&) {
            throw;
        } catch (const Exception& e) {
            throw ArchiveUnreadable(path_, e.what());
        }
    }

    // Enough for many small payloads, little enough that reading them out
    // of order does not copy much more than they hold.
    static constexpr uint64_t kSmallRead = 4096;

    std::string path_;
    TFile file_;
    uint64_t size_ = 0;
    TBuffer window_;
    uint64_t start_ = 0; // the file position of window_[0]
    uint64_t got_ = 0;   // bytes of the window read from there
    const unsigned char* data_ = nullptr;
};

// Whether `n` bytes at `a` and at `b` differ. A byte one file lacks (past its
// end) differs from a byte the other holds; bytes both lack are equal.
bool bytesDiffer(Side& oldSide, uint64_t a, Side& newSide, uint64_t b, uint64_t n)
{
    for (uint64_t done = 0; done < n; done += kBlock) {
        const uint64_t want = std::min(kBlock, n - done);
        const uint64_t gotOld = oldSide.Read(a + done, want);
        const uint64_t gotNew = newSide.Read(b + done, want);
        if (gotOld != gotNew || std::memcmp(oldSide.Block(), newSide.Block(), gotOld) != 0)
            return true;
        if (gotOld < want)
            return false;
    }
    return false;
}

// Pixels (3-byte groups) that differ between two pixel areas of `oldBytes`
// and `newBytes` bytes of the same picture. A pixel one payload holds and the
// other lacks, wholly or in part, differs.
uint64_t pixelsDiffer(Side& oldSide, uint64_t a, uint64_t oldBytes, Side& newSide, uint64_t b, uint64_t newBytes)
{
    uint64_t count = 0;
    // Where a file ends early, its area ends there too.
    for (uint64_t done = 0; done < std::max(oldBytes, newBytes); done += kBlock) {
        const uint64_t wantOld = oldBytes > done ? std::min(kBlock, oldBytes - done) : 0;
        const uint64_t wantNew = newBytes > done ? std::min(kBlock, newBytes - done) : 0;
        const uint64_t gotOld = oldSide.Read(a + done, wantOld);
        const uint64_t gotNew = newSide.Read(b + done, wantNew);
        const uint64_t both = std::min(gotOld, gotNew);
        const uint64_t either = std::max(gotOld, gotNew);
        const unsigned char* p = oldSide.Block();
        const unsigned char* q = newSide.Block();
        if (std::memcmp(p, q, both) != 0) {
            for (uint64_t i = 0; i + 3 <= both; i += 3)
                count += p[i] != q[i] || p[i + 1] != q[i + 1] || p[i + 2] != q[i + 2];
        }
        const uint64_t whole = both / 3 * 3;
        if (either > both)
            count += (either + 2) / 3 - both / 3; // every pixel from the first one byte is missing
        else if (both > whole)
            count += std::memcmp(p + whole, q + whole, both - whole) != 0;
        if (gotOld < wantOld)
            oldBytes = done + gotOld;
        if (gotNew < wantNew)
            newBytes = done + gotNew;
    }
    return count;
}

struct ImageHeader {
    bool read = false;
    uint32_t width = 0;
    uint32_t height = 0;
    unsigned char bytes[16] = {};
};

ImageHeader headerOf(Side& side, const TMasEntry& e)
{
    ImageHeader h;
    if (e.StoredSize < kRawImageHeaderSize)
        return h;
    if (side.Read(side.PositionOf(e), kRawImageHeaderSize) != kRawImageHeaderSize)
        return h;
    std::memcpy(h.bytes, side.Block(), sizeof h.bytes);
    h.read = true;
    const RawImageDimensions d = DecodeRawImageHeader(h.bytes);
    h.width = d.Width;
    h.height = d.Height;
    return h;
}

// What differs between two entries of the same name; nothing when
// `changed` stays false.
EntryDifference compareEntries(Side& oldSide, uint32_t oldIndex, Side& newSide, uint32_t newIndex, bool& changed)
{
    const TMasEntry o = oldSide.directory.Entries[oldIndex];
    const TMasEntry n = newSide.directory.Entries[newIndex];
    EntryDifference d;
    d.OldEntry = oldIndex;
    d.NewEntry = newIndex;
    d.StoredChanged = o.StoredSize != n.StoredSize;
    // An uncompressed entry's second size follows the first and tells nothing new.
    d.UnpackedChanged = o.UnpackedSize != n.UnpackedSize && (IsCompressedEntry(o) || IsCompressedEntry(n));
    const uint64_t a = oldSide.PositionOf(o);
    const uint64_t b = newSide.PositionOf(n);

    ImageHeader ho;
    ImageHeader hn;
    if (IsImageEntry(o.Name)) {
        ho = headerOf(oldSide, o);
        hn = headerOf(newSide, n);
    }
    if (ho.read && hn.read) {
        d.Images = true;
        d.OldWidth = ho.width;
        d.OldHeight = ho.height;
        d.NewWidth = hn.width;
        d.NewHeight = hn.height;
        if (ho.width == hn.width && ho.height == hn.height) {
            const uint64_t pixelBytes = RawPixelBytes(ho.width, ho.height);
            const uint64_t oldBytes = std::min<uint64_t>(pixelBytes, o.StoredSize - kRawImageHeaderSize);
            const uint64_t newBytes = std::min<uint64_t>(pixelBytes, n.StoredSize - kRawImageHeaderSize);
            d.PixelCount = uint64_t(ho.width) * ho.height;
            d.PixelsDiffering = pixelsDiffer(oldSide, a + kRawImageHeaderSize, oldBytes, newSide,
                                             b + kRawImageHeaderSize, newBytes);
            // The same picture in a payload of the same size: the header's
            // other words or bytes after the pixels may still differ.
            if (d.PixelsDiffering == 0 && !d.StoredChanged) {
                const uint64_t after = kRawImageHeaderSize + oldBytes;
                d.ContentChanged = std::memcmp(ho.bytes, hn.bytes, sizeof ho.bytes) != 0 ||
                                   bytesDiffer(oldSide, a + after, newSide, b + after, o.StoredSize - after);
            }
        }
    } else if (!d.StoredChanged) {
        d.ContentChanged = bytesDiffer(oldSide, a, newSide, b, o.StoredSize);
    }
    const bool dimensionsChanged = d.Images && (d.OldWidth != d.NewWidth || d.OldHeight != d.NewHeight);
    changed = d.StoredChanged || d.UnpackedChanged || dimensionsChanged || d.PixelsDiffering != 0 ||
              d.ContentChanged;
    return d;
}

// Orders names by hash first and by their bytes only where hashes meet, so
// that both archives sort alike while few names are compared.
int compareNames(uint64_t keyA, std::string_view a, uint64_t keyB, std::string_view b)
{
    if (NameKeyHash(keyA) != NameKeyHash(keyB))
        return NameKeyHash(keyA) < NameKeyHash(keyB) ? -1 : 1;
    return a.compare(b);
}

// The name keys of the given entries in that order, equal names in
// directory order.
std::vector<uint64_t> byName(const TMasEntryTable& entries, const std::vector<uint32_t>& which)
{
    std::vector<uint64_t> keys(which.size());
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = NameKey(entries.NameAt(which[i]), which[i]);
    std::sort(keys.begin(), keys.end(), [&](uint64_t a, uint64_t b) {
        int c = compareNames(a, entries.NameAt(NameKeyEntry(a)), b, entries.NameAt(NameKeyEntry(b)));
        return c != 0 ? c < 0 : a < b;
    });
    return keys;
}

// The hashes of the names that stand at a place where the two directories
// hold different names, or where only one holds a record, sorted.
std::vector<uint64_t> namesOutOfPlace(const TMasEntryTable& oldEntries, const TMasEntryTable& newEntries)
{
    std::vector<uint64_t> hashes;
    const size_t common = std::min(oldEntries.size(), newEntries.size());
    for (size_t i = 0; i < common; ++i) {
        const std::string_view o = oldEntries.NameAt(i);
        const std::string_view n = newEntries.NameAt(i);
        if (o != n) {
            hashes.push_back(NameKeyHash(NameKey(o, 0)));
            hashes.push_back(NameKeyHash(NameKey(n, 0)));
        }
    }
    for (size_t i = common; i < oldEntries.size(); ++i)
        hashes.push_back(NameKeyHash(NameKey(oldEntries.NameAt(i), 0)));
    for (size_t i = common; i < newEntries.size(); ++i)
        hashes.push_back(NameKeyHash(NameKey(newEntries.NameAt(i), 0)));
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    return hashes;
}

// The entries whose names' hashes are among `hashes`, in directory order.
std::vector<uint32_t> entriesNamed(const TMasEntryTable& entries, const std::vector<uint64_t>& hashes)
{
    std::vector<uint32_t> which;
    if (hashes.empty())
        return which;
    for (uint32_t i = 0; i < entries.size(); ++i) {
        if (std::binary_search(hashes.begin(), hashes.end(), NameKeyHash(NameKey(entries.NameAt(i), 0))))
            which.push_back(i);
    }
    return which;
}

} // namespace

ArchiveDiff DiffArchives(const std::string& oldPath, const std::string& newPath)
{
    Side oldSide(oldPath);
    Side newSide(newPath);
    const TMasEntryTable& oldEntries = oldSide.directory.Entries;
    const TMasEntryTable& newEntries = newSide.directory.Entries;

    // Pair the k-th entry of a name in one with the k-th of that name in the
    // other. A name that stands only where both directories hold it, at the
    // same places, pairs place by place: its k-th entries are there. Only
    // the names found elsewhere (few, when one archive is a changed copy of
    // the other) are sorted and matched, all of their entries.
    const std::vector<uint64_t> moved = namesOutOfPlace(oldEntries, newEntries);
    const std::vector<uint32_t> oldMoved = entriesNamed(oldEntries, moved);
    const std::vector<uint32_t> newMoved = entriesNamed(newEntries, moved);
    std::vector<uint32_t> partner(oldEntries.size(), UINT32_MAX);
    std::vector<bool> newPaired(newEntries.size(), false);
    {
        auto o = oldMoved.begin();
        for (uint32_t i = 0; i < partner.size() && i < newEntries.size(); ++i) {
            if (o != oldMoved.end() && *o == i) {
                ++o;
                continue;
            }
            partner[i] = i;
            newPaired[i] = true;
        }
    }
    const std::vector<uint64_t> oldOrder = byName(oldEntries, oldMoved);
    const std::vector<uint64_t> newOrder = byName(newEntries, newMoved);
    for (size_t i = 0, j = 0; i < oldOrder.size() && j < newOrder.size();) {
        const uint32_t o = NameKeyEntry(oldOrder[i]);
        const uint32_t n = NameKeyEntry(newOrder[j]);
        int c = compareNames(oldOrder[i], oldEntries.NameAt(o), newOrder[j], newEntries.NameAt(n));
        if (c < 0) {
            ++i;
        } else if (c > 0) {
            ++j;
        } else {
            partner[o] = n;
            newPaired[n] = true;
            ++i;
            ++j;
        }
    }

    ArchiveDiff diff;
    uint32_t lastNew = 0;
    bool anyPaired = false;
    for (uint32_t i = 0; i < oldEntries.size(); ++i) {
        if (partner[i] == UINT32_MAX) {
            EntryDifference d;
            d.What = EntryDifference::Kind::Removed;
            d.OldEntry = i;
            diff.Differences.push_back(d);
            continue;
        }
        if (anyPaired && partner[i] < lastNew)
            diff.OrderChanged = true;
        lastNew = partner[i];
        anyPaired = true;
        bool changed = false;
        EntryDifference d = compareEntries(oldSide, i, newSide, partner[i], changed);
        if (changed)
            diff.Differences.push_back(d);
    }
    for (uint32_t j = 0; j < newEntries.size(); ++j) {
        if (!newPaired[j]) {
            EntryDifference d;
            d.What = EntryDifference::Kind::Added;
            d.NewEntry = j;
            diff.Differences.push_back(d);
        }
    }
    diff.Old = std::move(oldSide.directory);
    diff.New = std::move(newSide.directory);
    return diff;
}

} // namespace kd
