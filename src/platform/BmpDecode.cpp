// The decoders of every bitmap kind Load BMP accepts: run-length encoded,
// indexed rows of 1, 4 or 8 bits, and 16-, 24- and 32-bit rows with their
// masks, each to palette indices or blue, green, red bytes.
#include <bit>
#include <cstring>

#include "platform/BmpFormat.h"

namespace kd::bmp {

namespace {

// Run-length encoded pixels (RLE8, RLE4). Pixels skipped by the stream's own
// codes (end of line, delta, end of bitmap) take palette index 0; a stream
// that runs out of bytes before its end-of-bitmap code and before the last
// pixel is refused.
void decodeRle(const Bytes& b, const BmpLayout& l, unsigned char* image)
{
    const bool four = l.compression == kBiRle4;
    const int64_t w = l.width;
    const int64_t h = l.height;
    const unsigned char* d = b.data();
    uint64_t pos = l.dataOffset;
    const uint64_t end = l.dataEnd;
    int64_t x = 0;
    int64_t y = 0; // rows of the stream, bottom row first
    unsigned char* row = image + uint64_t(h - 1) * uint64_t(w);

    auto moveTo = [&](int64_t newY) {
        y = newY;
        row = y < h ? image + uint64_t(h - 1 - y) * uint64_t(w) : nullptr;
    };
    auto put = [&](unsigned index) {
        if (row && x < w)
            row[x] = static_cast<unsigned char>(index);
        ++x;
    };
    auto complete = [&] { return y >= h || (y == h - 1 && x >= w); };

    for (;;) {
        if (end - pos < 2) {
            if (complete())
                break;
            throw EInvalidGraphic();
        }
        const unsigned count = d[pos];
        const unsigned value = d[pos + 1];
        pos += 2;
        if (count != 0) { // a run of one value (RLE4: two alternating pixels)
            if (!four && row && x < w) {
                const int64_t n = std::min<int64_t>(count, w - x);
                std::memset(row + x, int(value), size_t(n));
                x += count;
            } else {
                for (unsigned i = 0; i < count; ++i)
                    put(four ? (i & 1 ? value & 0x0F : value >> 4) : value);
            }
            continue;
        }
        if (value == 0) { // end of line
            x = 0;
            moveTo(y + 1);
            continue;
        }
        if (value == 1) // end of bitmap
            break;
        if (value == 2) { // delta
            if (end - pos < 2)
                throw EInvalidGraphic();
            x += d[pos];
            const int64_t dy = d[pos + 1];
            pos += 2;
            if (dy != 0)
                moveTo(y + dy);
            continue;
        }
        // Absolute run of `value` pixels, padded to a 16-bit boundary.
        const uint64_t bytes = four ? (value + 1) / 2 : value;
        if (end - pos < bytes)
            throw EInvalidGraphic();
        for (unsigned i = 0; i < value; ++i) {
            const unsigned char v = d[pos + (four ? i / 2 : i)];
            put(four ? (i & 1 ? v & 0x0F : v >> 4) : v);
        }
        pos += bytes;
        if ((bytes & 1) && pos < end)
            ++pos;
    }
}

// Uncompressed rows of 1, 4 or 8 bits a pixel to one index a byte.
void decodeIndexed(const Bytes& b, const BmpLayout& l, unsigned char* image)
{
    const uint64_t stride = rowStride(l.width, l.bits);
    const uint64_t w = l.width;
    for (uint32_t r = 0; r < l.height; ++r) {
        const unsigned char* src = b.at(l.dataOffset + uint64_t(r) * stride, stride);
        unsigned char* dst = image + (l.topDown ? r : l.height - 1 - r) * w;
        switch (l.bits) {
        case 8:
            std::memcpy(dst, src, size_t(w));
            break;
        case 4:
            for (uint64_t x = 0; x < w; ++x)
                dst[x] = x & 1 ? src[x / 2] & 0x0F : src[x / 2] >> 4;
            break;
        default: // 1: the highest bit is the leftmost pixel
            for (uint64_t x = 0; x < w; ++x)
                dst[x] = (src[x / 8] >> (7 - (x & 7))) & 1;
            break;
        }
    }
}

// How one colour channel of a 16- or 32-bit pixel becomes a byte.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t scale = 0; // narrow channel: value * scale
    int width = 0;      // in a picture with a wide channel: its bits
    bool wide = false;

    uint32_t at(uint32_t c) const
    {
        const uint32_t v = (c & mask) >> shift;
        if (!wide)
            return v * scale;
        if (mask == 0)
            return 0;
        return width > 8 ? v >> (width - 8) : v * (256u >> width);
    }
};

// The masks a 16-, 24- or 32-bit file's pixels are read with: its bit
// fields, or the fixed layouts of the uncompressed kinds (5-5-5 for 16 bits).
std::array<uint32_t, 3> masksOf(const BmpLayout& l)
{
    if (l.compression == kBiBitfields)
        return l.masks;
    if (l.bits == 16)
        return {0x7C00u, 0x03E0u, 0x001Fu};
    return {0x00FF0000u, 0x0000FF00u, 0x000000FFu};
}

// A channel of more than 8 bits keeps its top 8 bits; in a picture with such
// a channel the narrow ones are scaled by their bit width.
bool hasWideMask(const std::array<uint32_t, 3>& masks)
{
    for (uint32_t m : masks) {
        if (m != 0 && std::bit_width(m >> std::countr_zero(m)) > 8)
            return true;
    }
    return false;
}

// A channel of n values is spread over 0..255 by 256 / n, so that 5 bits
// give 0, 8, ..., 248 and 8 bits give themselves.
std::array<Channel, 3> channelsOf(const BmpLayout& l)
{
    const std::array<uint32_t, 3> masks = masksOf(l);
    const bool wide = hasWideMask(masks);
    std::array<Channel, 3> ch{};
    for (size_t i = 0; i < 3; ++i) {
        const uint32_t m = masks[i];
        Channel& c = ch[i];
        c.mask = m;
        c.shift = m ? std::countr_zero(m) : 0;
        c.wide = wide;
        c.width = m ? int(std::bit_width(m >> c.shift)) : 0;
        if (!wide)
            c.scale = 256u / ((m >> c.shift) + 1);
    }
    return ch;
}

} // namespace

// 16-, 24- and 32-bit rows to blue, green, red bytes.
void decodeDirect(const Bytes& b, const BmpLayout& l, unsigned char* image)
{
    const uint64_t stride = rowStride(l.width, l.bits);
    const uint64_t rowBytes = uint64_t(l.width) * 3;
    const std::array<Channel, 3> ch = channelsOf(l);
    const unsigned step = l.bits / 8;
    const bool plain = l.bits == 24 || (l.bits == 32 && ch[0].mask == 0x00FF0000u && ch[1].mask == 0x0000FF00u &&
                                        ch[2].mask == 0x000000FFu);
    for (uint32_t r = 0; r < l.height; ++r) {
        const unsigned char* src = b.at(l.dataOffset + uint64_t(r) * stride, stride);
        unsigned char* dst = image + (l.topDown ? r : l.height - 1 - r) * rowBytes;
        if (plain && step == 3) {
            std::memcpy(dst, src, size_t(rowBytes));
            continue;
        }
        for (uint32_t x = 0; x < l.width; ++x, src += step, dst += 3) {
            if (plain) {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
                continue;
            }
            uint32_t c = uint32_t(src[0]) | (uint32_t(src[1]) << 8);
            if (step == 4)
                c |= (uint32_t(src[2]) << 16) | (uint32_t(src[3]) << 24);
            dst[0] = static_cast<unsigned char>(ch[2].at(c));
            dst[1] = static_cast<unsigned char>(ch[1].at(c));
            dst[2] = static_cast<unsigned char>(ch[0].at(c));
        }
    }
}

// Decodes a whole picture of a file held in `b`.
Decoded decodePicture(const Bytes& b, const BmpLayout& l)
{
    Decoded out;
    out.indexed = l.bits <= 8;
    checkImageSize(l.width, l.height, out.indexed ? 8 : 24);
    const uint64_t n = uint64_t(l.width) * l.height * (out.indexed ? 1 : 3);
    if (out.indexed) {
        out.palette = readPalette(b, l);
        if (l.rle()) {
            out.pixels = TBuffer::Allocate(n); // skipped pixels are index 0
            decodeRle(b, l, out.pixels.data());
        } else {
            out.pixels = TBuffer::AllocateForRead(n);
            decodeIndexed(b, l, out.pixels.data());
        }
    } else {
        out.pixels = TBuffer::AllocateForRead(n);
        decodeDirect(b, l, out.pixels.data());
    }
    return out;
}

} // namespace kd::bmp
