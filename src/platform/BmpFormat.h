#pragma once
// The bitmap file format inside the file layer: the headers as read from
// untrusted bytes (Bytes, BmpLayout, parseLayout) and the decoders of every
// kind Load BMP accepts. Only platform/Bitmap*.cpp include it.
#include <array>
#include <cstdint>

#include "platform/Bitmap.h"
#include "platform/Memory.h"

namespace kd::bmp {

constexpr uint64_t kFileHeaderSize = 14;
constexpr uint64_t kInfoHeaderSize = 40;
constexpr uint64_t kMasksSize = 12;

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiRle8 = 1;
constexpr uint32_t kBiRle4 = 2;
constexpr uint32_t kBiBitfields = 3;

// Little-endian reads that fail as "not a bitmap" when the bytes are not there.
class Bytes {
public:
    Bytes(const unsigned char* data, uint64_t size) : data_(data), size_(size) {}

    uint64_t size() const { return size_; }
    const unsigned char* data() const { return data_; }

    const unsigned char* at(uint64_t pos, uint64_t n) const
    {
        if (pos > size_ || n > size_ - pos)
            throw EInvalidGraphic();
        return data_ + pos;
    }
    uint16_t u16(uint64_t pos) const
    {
        const unsigned char* p = at(pos, 2);
        return static_cast<uint16_t>(p[0] | (p[1] << 8));
    }
    uint32_t u32(uint64_t pos) const
    {
        const unsigned char* p = at(pos, 4);
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    }
    int32_t i32(uint64_t pos) const { return static_cast<int32_t>(u32(pos)); }

private:
    const unsigned char* data_;
    uint64_t size_;
};

// What the headers of a bitmap file say, checked against the file's length.
struct BmpLayout {
    uint32_t headerSize = 0;
    uint32_t width = 0;
    uint32_t height = 0; // rows, whatever the direction
    bool topDown = false;
    uint16_t bits = 0;
    uint32_t compression = kBiRgb;
    std::array<uint32_t, 3> masks{}; // red, green, blue, for bit fields
    uint64_t paletteOffset = 0;
    uint32_t paletteCount = 0;
    uint32_t paletteEntry = 4; // 3 bytes in the old OS/2 header
    uint64_t dataOffset = 0;   // first pixel byte
    uint64_t dataEnd = 0;      // end of the pixel rows, or of the RLE stream

    bool rle() const { return compression == kBiRle8 || compression == kBiRle4; }
};

inline uint64_t rowStride(uint64_t width, uint64_t bits)
{
    return (width * bits + 31) / 32 * 4;
}

// `b` holds the file's first bytes, at least the headers and palette, and
// `fileLength` is the whole file's length. Throws EInvalidGraphic.
BmpLayout parseLayout(const Bytes& b, uint64_t fileLength);

// The file's colours as 0x00RRGGBB, black beyond them.
std::array<uint32_t, 256> readPalette(const Bytes& b, const BmpLayout& l);

// Throws EOutOfMemory unless a picture of this size and depth can be held
// and the machine can give its bytes.
void checkImageSize(uint64_t width, uint64_t height, uint64_t depth);

// A whole picture decoded: palette indices for files of up to 8 bits, blue,
// green, red bytes for the others; rows top first, unpadded.
struct Decoded {
    bool indexed = false;
    TBuffer pixels;
    std::array<uint32_t, 256> palette{};
};

// 16-, 24- and 32-bit rows to blue, green, red bytes.
void decodeDirect(const Bytes& b, const BmpLayout& l, unsigned char* image);

// Decodes a whole picture of a file held in `b`.
Decoded decodePicture(const Bytes& b, const BmpLayout& l);

} // namespace kd::bmp
