#include "image/Thumbnail.h"

#include <algorithm>

#include "archive/MasArchive.h"
#include "image/RawImage.h"
#include "platform/Memory.h"

namespace kd {

namespace {

// Where the picture of an image entry's record lies, if it can be shown.
std::optional<ThumbnailPicture> pictureOf(TFile& archive, uint64_t fileSize, uint32_t directorySize,
                                          const MasRecord& r, uint32_t index)
{
    if (!IsImageEntry(r.Name) || IsCompressedEntry(r) || r.StoredSize < kRawImageHeaderSize)
        return std::nullopt;
    const uint64_t position = DataPosition(directorySize, r.Offset);
    if (!PositionFitsFormat(position) || position > fileSize || fileSize - position < kRawImageHeaderSize)
        return std::nullopt;
    unsigned char header[kRawImageHeaderSize];
    archive.Seek(position);
    archive.BlockRead(header, sizeof header);
    const RawImageDimensions d = DecodeRawImageHeader(header);
    if (d.Width == 0 || d.Height == 0 || uint64_t(d.Width) * d.Height > kThumbnailMaxPixels)
        return std::nullopt;
    // Every pixel byte is the entry's and the file's: no picture is shown
    // with made-up rows, nor with the bytes of the entries after it.
    const uint64_t pixelBytes = RawPixelBytes(d.Width, d.Height);
    if (pixelBytes > r.StoredSize - kRawImageHeaderSize ||
        pixelBytes > fileSize - position - kRawImageHeaderSize)
        return std::nullopt;
    ThumbnailPicture p;
    p.Index = index;
    p.Name = std::string(r.Name);
    p.PixelPosition = position + kRawImageHeaderSize;
    p.Width = d.Width;
    p.Height = d.Height;
    return p;
}

// First[k] is the first source line that goes to thumbnail line k
// (ceil(k * from / to)); First[to] is `from`.
std::vector<uint32_t> bandStarts(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> first(size_t(to) + 1);
    for (uint32_t k = 0; k <= to; ++k)
        first[k] = uint32_t((uint64_t(k) * from + to - 1) / to);
    return first;
}

} // namespace

std::optional<ThumbnailPicture> FindThumbnailPicture(TFile& archive)
{
    const uint64_t fileSize = archive.FileSize();
    if (fileSize < kMasHeaderSize)
        return std::nullopt;
    archive.Seek(0);
    const uint32_t directorySize = ReadHeader(archive).DirectorySize;
    // The payloads lie after the directory: a file that cannot hold its
    // directory (a download in progress, or a directory that lies) holds
    // no picture.
    const uint64_t held = EntryCountFor(directorySize);
    if (held * kMasRecordSize > fileSize - kMasHeaderSize)
        return std::nullopt;

    // Pictures tend to come early: the first block is small, and each one
    // after it twice as large, up to 1 MiB.
    constexpr uint64_t kFirstBlock = 16;
    constexpr uint64_t kLargestBlock = 4096;
    TBuffer block = TBuffer::AllocateForRead(std::min(held, kLargestBlock) * kMasRecordSize);
    uint64_t blockRecords = kFirstBlock;
    for (uint64_t done = 0; done < held;) {
        const uint64_t n = std::min(held - done, blockRecords);
        archive.Seek(kMasHeaderSize + done * kMasRecordSize);
        archive.BlockRead(block.data(), n * kMasRecordSize);
        for (uint64_t i = 0; i < n; ++i) {
            const MasRecord r = ViewRecord(block.data() + i * kMasRecordSize);
            if (auto p = pictureOf(archive, fileSize, directorySize, r, uint32_t(done + i)))
                return p;
        }
        done += n;
        blockRecords = std::min(blockRecords * 2, kLargestBlock);
    }
    return std::nullopt;
}

ThumbnailDimensions ThumbnailSize(uint32_t width, uint32_t height, uint32_t size)
{
    size = std::max<uint32_t>(size, 1);
    if (width <= size && height <= size)
        return {width, height};
    // The longer side becomes `size`, the other the nearest whole number of pixels.
    auto scaled = [size](uint32_t side, uint32_t longer) {
        return uint32_t(std::max<uint64_t>(1, (uint64_t(side) * size + longer / 2) / longer));
    };
    if (width >= height)
        return {size, scaled(height, width)};
    return {scaled(width, height), size};
}

ScaledPicture ReadThumbnail(TFile& archive, const ThumbnailPicture& picture, uint32_t size)
{
    const ThumbnailDimensions to = ThumbnailSize(picture.Width, picture.Height, size);
    const std::vector<uint32_t> firstColumn = bandStarts(picture.Width, to.Width);
    const std::vector<uint32_t> firstRow = bandStarts(picture.Height, to.Height);

    ScaledPicture out;
    out.Width = to.Width;
    out.Height = to.Height;
    out.Bgr.resize(size_t(to.Width) * to.Height * 3);
    // One line of thumbnail pixels, summed until its last source row.
    std::vector<uint64_t> sums(size_t(to.Width) * 3);

    // Pixels are read in blocks of whole pixels, whatever the rows' length.
    constexpr uint64_t kBlockBytes = (1u << 20) / 3 * 3;
    const uint64_t total = RawPixelBytes(picture.Width, picture.Height);
    TBuffer block = TBuffer::AllocateForRead(std::min(total, kBlockBytes));
    archive.Seek(picture.PixelPosition);

    uint32_t x = 0;
    uint32_t column = 0; // the thumbnail column of x
    uint32_t y = 0;
    uint32_t row = 0;    // the thumbnail row of y
    for (uint64_t done = 0; done < total;) {
        const uint64_t n = std::min(total - done, kBlockBytes);
        archive.BlockRead(block.data(), n);
        for (const unsigned char* p = block.data(); p != block.data() + n; p += 3) {
            if (x == firstColumn[column + 1])
                ++column; // every band holds at least one column: the picture is never scaled up
            uint64_t* s = &sums[size_t(column) * 3];
            s[0] += p[0];
            s[1] += p[1];
            s[2] += p[2];
            if (++x < picture.Width)
                continue;
            x = 0;
            column = 0;
            if (++y < firstRow[row + 1])
                continue;
            // The last source row of this thumbnail row: its means are final.
            const uint64_t rows = firstRow[row + 1] - firstRow[row];
            unsigned char* line = out.Bgr.data() + size_t(row) * to.Width * 3;
            for (uint32_t c = 0; c < to.Width; ++c) {
                const uint64_t count = rows * (firstColumn[c + 1] - firstColumn[c]);
                for (int k = 0; k < 3; ++k) {
                    uint64_t& sum = sums[size_t(c) * 3 + k];
                    line[size_t(c) * 3 + k] = static_cast<unsigned char>((sum + count / 2) / count);
                    sum = 0;
                }
            }
            ++row;
        }
        done += n;
    }
    return out;
}

} // namespace kd
