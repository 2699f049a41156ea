#include "image/RawImage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/Files.h"
#include "platform/IoVec.h"
#include "platform/Journal.h"

namespace kd {

namespace {

void putLe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reads bytes from .. from + n - 1 of rows top .. top + count - 1 of a
// payload's pixels into a block upside down (bottom-most first, `stride`
// bytes apart), straight from the archive; bytes the archive does not hold
// are 0.
void readRowsBottomUp(int fd, uint64_t pixelStart, uint64_t rowBytes, uint32_t top, uint32_t count, uint64_t from,
                      uint64_t n, unsigned char* block, uint64_t stride)
{
    constexpr uint32_t kMaxSegments = 1024; // IOV_MAX
    auto rowAt = [&](uint32_t i) { return block + uint64_t(count - 1 - i) * stride; };
    // Only whole rows lie back to back in the archive.
    const uint32_t batch = n == rowBytes ? kMaxSegments : 1;
    for (uint32_t row = 0; row < count;) {
        const uint32_t rows = std::min(batch, count - row);
        iovec segments[kMaxSegments];
        for (uint32_t i = 0; i < rows; ++i)
            segments[i] = {rowAt(row + i), size_t(n)};
        iovec* rest = segments;
        size_t left = rows;
        if (!ReadSegmentsAt(fd, rest, left, pixelStart + uint64_t(top + row) * rowBytes + from)) {
            if (const int code = TransferFailureCode(); code != 0)
                throw EInOutError(code);
            // The end of the archive: the rest is 0.
            for (; left > 0; ++rest, --left)
                std::memset(rest->iov_base, 0, rest->iov_len);
            for (uint32_t i = row + rows; i < count; ++i)
                std::memset(rowAt(i), 0, size_t(n));
            return;
        }
        row += rows;
    }
}

} // namespace

namespace {

void requireImageHeader(uint64_t storedSize)
{
    if (storedSize < kRawImageHeaderSize)
        throw Exception(kTooSmallToBeAnImage);
}

} // namespace

RawImageReader::RawImageReader(const std::string& archivePath, uint64_t dataPosition, uint64_t storedSize)
{
    requireImageHeader(storedSize);
    file_.ResetReadOnly(archivePath, ShareMode::Exclusive);
    file_.Seek(dataPosition);
    unsigned char header[kRawImageHeaderSize];
    file_.BlockRead(header, sizeof header); // short: "Read beyond end of file"
    const RawImageDimensions d = DecodeRawImageHeader(header);
    width_ = d.Width;
    height_ = d.Height;
}

TBuffer RawImageReader::ReadPixels()
{
    TBuffer pixels;
    try {
        pixels = TBuffer::Allocate(RawPixelBytes(width_, height_));
    } catch (...) {
        TFile closed(std::move(file_)); // the archive is closed before the caller reports
        throw;
    }
    // A header may promise more than the archive holds: what is missing stays 0.
    if (pixels.size() != 0)
        file_.ReadUpTo(pixels.data(), pixels.size());
    file_.Close();
    return pixels;
}

void WriteRawImage(const std::string& archivePath, uint64_t dataPosition, uint32_t width, uint32_t height,
                   const unsigned char* pixels, std::string_view entryName)
{
    TFile archive;
    archive.Reset(archivePath, ShareMode::Exclusive);
    unsigned char header[kRawImageHeaderSize] = {};
    putLe32(header, width);
    putLe32(header + 4, height);
    const uint64_t n = RawPixelBytes(width, height);
    WriteJournaled(archive, archivePath, entryName, dataPosition, {{header, sizeof header}, {pixels, n}});
    archive.Close();
}

TBitmap RawImageToBitmap(uint32_t width, uint32_t height, const unsigned char* pixels)
{
    return TBitmap::FromBgrRows(width, height, pixels);
}

TBitmap RawImageToBitmap(uint32_t width, uint32_t height, TBuffer&& pixels)
{
    return TBitmap::FromBgrBuffer(width, height, std::move(pixels));
}

RawImage BitmapToRawImage(const TBitmap& bitmap)
{
    RawImage raw;
    raw.Width = bitmap.Width();
    raw.Height = bitmap.Height();
    if (bitmap.HasPixels()) {
        raw.Pixels = TBuffer::Allocate(RawPixelBytes(raw.Width, raw.Height));
        bitmap.CopyBgrRows(raw.Pixels.data());
    }
    return raw;
}

RawImage BitmapToRawImage(TBitmapFile& file)
{
    RawImage raw;
    raw.Width = file.Width();
    raw.Height = file.Height();
    if (raw.Width != 0 && raw.Height != 0) {
        // Every byte is filled by the read.
        raw.Pixels = TBuffer::AllocateForRead(RawPixelBytes(raw.Width, raw.Height));
        file.ReadBgrRows(raw.Pixels.data());
    }
    return raw;
}

void CheckRawImageDimensions(uint32_t width, uint32_t height)
{
    // The preview holds the payload as it is, a row of Width x 3 bytes.
    if (width != 0 && height != 0 && (width > uint32_t(INT_MAX - 31) / 24 || height > uint32_t(INT_MAX)))
        throw EOutOfMemory();
}

void SaveRawImageAsBitmap(const std::string& archivePath, uint64_t dataPosition, uint64_t storedSize,
                          const std::string& target, const SafeTarget::Options& options)
{
    requireImageHeader(storedSize);
    SafeTarget::Options guarded = options;
    if (guarded.protect.empty())
        guarded.protect = archivePath;

    TFile archive;
    archive.ResetReadOnly(archivePath, ShareMode::Exclusive);
    SaveRawImageAsBitmap(archive, dataPosition, storedSize, target, guarded);
    archive.Close();
}

void SaveRawImageAsBitmap(TFile& archive, uint64_t dataPosition, uint64_t storedSize, const std::string& target,
                          const SafeTarget::Options& options)
{
    requireImageHeader(storedSize);
    const SafeTarget::Options& guarded = options;
    archive.Seek(dataPosition);
    unsigned char header[kRawImageHeaderSize];
    archive.BlockRead(header, sizeof header);
    const RawImageDimensions dimensions = DecodeRawImageHeader(header);
    const uint32_t width = dimensions.Width;
    const uint32_t height = dimensions.Height;
    // The rows go from the archive to the file a block at a time, so the
    // save needs no copy of the payload; a picture whose payload the machine
    // could not hold is refused all the same, as its preview is.
    CheckAllocation(RawPixelBytes(width, height));
    if (width == 0 || height == 0) {
        RawImageToBitmap(width, height, nullptr).SaveToFile(target, guarded);
        return;
    }
    const uint64_t pixelStart = dataPosition + kRawImageHeaderSize;
    const uint64_t rowBytes = uint64_t(width) * 3;
    WriteBmp24(target, guarded, width, height,
               [&](uint32_t top, uint32_t count, uint64_t from, uint64_t n, unsigned char* block, uint64_t stride) {
                   readRowsBottomUp(archive.Handle(), pixelStart, rowBytes, top, count, from, n, block, stride);
               });
}

std::string SizeDifferentMessage(uint32_t storedSize, uint64_t newSize)
{
    return "Size is different: (original/new) " + std::to_string(storedSize) + "/" + std::to_string(newSize) +
           "\n\r\n\r" + "Bitmap is not loaded";
}

} // namespace kd
