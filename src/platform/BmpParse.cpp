// Reading a bitmap file's headers and palette from untrusted bytes, each
// field checked against what the file holds before it is used.
#include <climits>

#include "platform/BmpFormat.h"

namespace kd::bmp {

// `b` holds the file's first bytes, at least the headers and palette (all of
// them within the first kHeadBytes), `fileLength` the whole file's length.
BmpLayout parseLayout(const Bytes& b, uint64_t fileLength)
{
    BmpLayout l;
    const unsigned char* sig = b.at(0, 2);
    if (sig[0] != 'B' || sig[1] != 'M')
        throw EInvalidGraphic();
    const uint32_t offBits = b.u32(10);
    l.headerSize = b.u32(14);

    uint16_t planes = 0;
    uint32_t clrUsed = 0;
    uint32_t sizeImage = 0;
    switch (l.headerSize) {
    case 12: // BITMAPCOREHEADER: unsigned 16-bit dimensions, bottom-up, 3-byte palette entries
        l.width = b.u16(18);
        l.height = b.u16(20);
        planes = b.u16(22);
        l.bits = b.u16(24);
        l.paletteEntry = 3;
        break;
    case 40:  // BITMAPINFOHEADER
    case 52:  // BITMAPV2INFOHEADER: + red, green, blue masks
    case 56:  // BITMAPV3INFOHEADER: + alpha mask
    case 64:  // OS/2 2.x
    case 108: // BITMAPV4HEADER
    case 124: { // BITMAPV5HEADER
        const int32_t w = b.i32(18);
        const int32_t h = b.i32(22);
        if (w < 0 || h == INT32_MIN)
            throw EInvalidGraphic();
        l.width = static_cast<uint32_t>(w);
        l.topDown = h < 0;
        l.height = static_cast<uint32_t>(h < 0 ? -h : h);
        planes = b.u16(26);
        l.bits = b.u16(28);
        l.compression = b.u32(30);
        sizeImage = b.u32(34);
        clrUsed = b.u32(46);
        break;
    }
    default:
        throw EInvalidGraphic();
    }
    b.at(kFileHeaderSize, l.headerSize);

    if (planes != 1)
        throw EInvalidGraphic();
    switch (l.bits) {
    case 1: case 4: case 8: case 16: case 24: case 32:
        break;
    default:
        throw EInvalidGraphic();
    }
    const bool compressionFits =
        l.compression == kBiRgb || (l.compression == kBiRle8 && l.bits == 8) ||
        (l.compression == kBiRle4 && l.bits == 4) ||
        // OS/2's 64-byte header gives 3 another meaning (Huffman).
        (l.compression == kBiBitfields && (l.bits == 16 || l.bits == 32) && l.headerSize != 64);
    if (!compressionFits)
        throw EInvalidGraphic();
    // A compressed bitmap is always stored bottom-up.
    if (l.topDown && l.rle())
        throw EInvalidGraphic();

    uint64_t pos = kFileHeaderSize + l.headerSize;
    if (l.compression == kBiBitfields) {
        // After a 40-byte header the three masks follow it; the longer
        // headers hold them at the same place.
        l.masks = {b.u32(54), b.u32(58), b.u32(62)};
        if (l.headerSize == kInfoHeaderSize)
            pos += kMasksSize;
    }
    if (l.bits <= 8) {
        l.paletteCount = clrUsed != 0 ? clrUsed : 1u << l.bits;
        if (l.paletteCount > 256)
            throw EInvalidGraphic();
        l.paletteOffset = pos;
        pos += uint64_t(l.paletteCount) * l.paletteEntry;
        if (pos > fileLength)
            throw EInvalidGraphic();
    }
    // A pixel offset that points back into the headers means nothing: the
    // pixels then follow the palette.
    l.dataOffset = offBits > pos && offBits <= uint32_t(INT32_MAX) ? offBits : pos;
    if (l.dataOffset > fileLength)
        throw EInvalidGraphic();
    const uint64_t available = fileLength - l.dataOffset;
    if (l.rle()) {
        if (sizeImage > available)
            throw EInvalidGraphic();
        l.dataEnd = l.dataOffset + (sizeImage != 0 ? sizeImage : available);
    } else {
        const uint64_t stride = rowStride(l.width, l.bits);
        if (l.height != 0 && stride > available / l.height)
            throw EInvalidGraphic(); // fewer pixel bytes than the headers promise
        l.dataEnd = l.dataOffset + stride * l.height;
    }
    return l;
}

// The file's colours as 0x00RRGGBB, black beyond them.
std::array<uint32_t, 256> readPalette(const Bytes& b, const BmpLayout& l)
{
    std::array<uint32_t, 256> colours{};
    for (uint32_t i = 0; i < l.paletteCount; ++i) {
        const unsigned char* e = b.at(l.paletteOffset + uint64_t(i) * l.paletteEntry, 3);
        colours[i] = (uint32_t(e[2]) << 16) | (uint32_t(e[1]) << 8) | e[0];
    }
    return colours;
}


// Throws EOutOfMemory unless a picture of this size and depth can be held
// and the machine can give its bytes. Widths, heights and the bits of a row
// stay within int, so that the window can hand any picture to its toolkit.
void checkImageSize(uint64_t width, uint64_t height, uint64_t depth)
{
    if (width > uint64_t(INT_MAX - 31) / depth || height > uint64_t(INT_MAX))
        throw EOutOfMemory();
    CheckAllocation(rowStride(width, depth) * height);
}

} // namespace kd::bmp
