#pragma once
// The raw image payload of an image entry: Width, Height, two words that are
// not interpreted, then Width x Height x 3 bytes of blue, green, red, rows top
// to bottom without padding.
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/MasArchive.h"

#include "platform/Bitmap.h"
#include "platform/Files.h"
#include "platform/Memory.h"

namespace kd {

constexpr uint64_t kRawImageHeaderSize = 16;

// Width x Height x 3. The product of two 32-bit values fits 64 bits, three
// times it may not: a count that does not fit is UINT64_MAX, which no
// allocation can give.
inline uint64_t RawPixelBytes(uint32_t width, uint32_t height)
{
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    return pixels > UINT64_MAX / 3u ? UINT64_MAX : pixels * 3u;
}

struct RawImageDimensions {
    uint32_t Width = 0;
    uint32_t Height = 0;
};

// Width and Height as a payload's 16-byte header gives them (its first two
// little-endian words; the other two are not interpreted).
inline RawImageDimensions DecodeRawImageHeader(const unsigned char* header)
{
    auto le32 = [header](int at) {
        return uint32_t(header[at]) | uint32_t(header[at + 1]) << 8 | uint32_t(header[at + 2]) << 16 |
               uint32_t(header[at + 3]) << 24;
    };
    return {le32(0), le32(4)};
}

// An image entry whose stored size is below the 16-byte header holds no
// picture: its header would be read from the bytes of the next entry.
constexpr const char* kTooSmallToBeAnImage = "This entry is too small to be an image";

// Reads one payload in the order the commands need: the constructor refuses
// a payload too small to be an image (kd::Exception, kTooSmallToBeAnImage),
// opens the archive without sharing, seeks and reads the 16-byte header
// (throws EInOutError); ReadPixels allocates (throws EOutOfMemory), reads the
// pixel bytes in one read and closes the archive. Pixel bytes the archive
// does not hold read as 0.
class RawImageReader {
public:
    RawImageReader(const std::string& archivePath, uint64_t dataPosition, uint64_t storedSize);
    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    TBuffer ReadPixels();

private:
    TFile file_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

// Writes Width, Height, 0, 0 and the pixel bytes at dataPosition, the archive
// opened without sharing, under the rollback journal (WriteJournaled) that
// names the entry. Throws EInOutError ("Disk full" for no space).
void WriteRawImage(const std::string& archivePath, uint64_t dataPosition, uint32_t width, uint32_t height,
                   const unsigned char* pixels, std::string_view entryName = {});

TBitmap RawImageToBitmap(uint32_t width, uint32_t height, const unsigned char* pixels);
// The same, the bitmap taking over the pixel buffer without a copy, so a
// payload is held in memory once (use it with RawImageReader::ReadPixels).
TBitmap RawImageToBitmap(uint32_t width, uint32_t height, TBuffer&& pixels);

struct RawImage {
    uint32_t Width = 0;
    uint32_t Height = 0;
    TBuffer Pixels;
};
// Throws EOutOfMemory.
RawImage BitmapToRawImage(const TBitmap& bitmap);
// Load BMP's conversion: the file's pixels in the raw layout, read into one
// payload buffer. Throws EOutOfMemory, EInvalidGraphic, EInOutError.
RawImage BitmapToRawImage(TBitmapFile& file);

// Throws EOutOfMemory for a picture that the preview could not hold as a
// payload whatever the machine: rows of more than about 89 million pixels,
// or more than 2^31 - 1 rows. Load BMP asks this before comparing sizes.
void CheckRawImageDimensions(uint32_t width, uint32_t height);

// Reads an image entry's payload of `storedSize` bytes (refused as too small
// to be an image below 16) and writes it as a 24-bit BMP file. The
// rows go from the archive (opened without sharing) to the file a block at a
// time, bottom row first, so no copy of the payload is held; a payload the
// machine could not hold is refused with EOutOfMemory all the same. Pixel
// bytes the archive does not hold are saved as 0. The target never replaces
// the archive itself (options.protect, which defaults to archivePath).
// Throws EInOutError, EOutOfMemory, EFCreateError.
void SaveRawImageAsBitmap(const std::string& archivePath, uint64_t dataPosition, uint64_t storedSize,
                          const std::string& target, const SafeTarget::Options& options);
// The same with the archive already open (and held without sharing) by the caller.
void SaveRawImageAsBitmap(TFile& archive, uint64_t dataPosition, uint64_t storedSize, const std::string& target,
                          const SafeTarget::Options& options);

// Load BMP's refusals, shown as plain messages.
constexpr const char* kNotAnImageNotLoaded = "This entry is not an image. Bitmap is not loaded";
// "Size is different: (original/new) " + stored + "/" + newSize + "\n\r\n\r" + "Bitmap is not loaded"
std::string SizeDifferentMessage(uint32_t storedSize, uint64_t newSize);

// The payload length a picture needs: Width x Height x 3 + 16.
inline uint64_t PayloadSizeFor(uint32_t width, uint32_t height)
{
    const uint64_t pixels = RawPixelBytes(width, height);
    return pixels > UINT64_MAX - kRawImageHeaderSize ? UINT64_MAX : pixels + kRawImageHeaderSize;
}
inline uint64_t PayloadSizeFor(const TBitmap& bitmap)
{
    return PayloadSizeFor(bitmap.Width(), bitmap.Height());
}

} // namespace kd
