#include "platform/Bitmap.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/SysCalls.h"

namespace kd {

namespace {

constexpr uint64_t kFileHeaderSize = 14;
constexpr uint64_t kInfoHeaderSize = 40;
constexpr uint64_t kMasksSize = 12;

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiRle8 = 1;
constexpr uint32_t kBiRle4 = 2;
constexpr uint32_t kBiBitfields = 3;

// Saved rows go out in blocks of about this size: few system calls, and the
// block stays in the cache between filling and writing.
constexpr uint64_t kWriteBlock = 1u << 20;

// ---- reading untrusted bytes -------------------------------------------------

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

uint64_t rowStride(uint64_t width, uint64_t bits)
{
    return (width * bits + 31) / 32 * 4;
}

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

// ---- memory ------------------------------------------------------------------

// Throws EOutOfMemory unless a picture of this size and depth can be held
// and the machine can give its bytes. Widths, heights and the bits of a row
// stay within int, so that the window can hand any picture to its toolkit.
void checkImageSize(uint64_t width, uint64_t height, uint64_t depth)
{
    if (width > uint64_t(INT_MAX - 31) / depth || height > uint64_t(INT_MAX))
        throw EOutOfMemory();
    CheckAllocation(rowStride(width, depth) * height);
}

// ---- decoding ----------------------------------------------------------------

// A whole picture decoded: palette indices for files of up to 8 bits, blue,
// green, red bytes for the others; rows top first, unpadded.
struct Decoded {
    bool indexed = false;
    TBuffer pixels;
    std::array<uint32_t, 256> palette{};
};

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

void putLe16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void putLe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}


// Opens a bitmap file for reading, denying others the right to write (a
// shared lock, so a file held without sharing cannot be read). Only a
// regular file is read. Returns the descriptor and the file's length.
// Checks and locks a file opened for reading: a regular file, which others
// may read too but not write. Closes it on failure.
int adoptBitmapFile(int fd, const std::string& path, uint64_t& length)
{
    if (fd < 0)
        throw EFOpenError(path);
    struct stat st {};
    if (sys::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sys::close(fd);
        throw EFOpenError(path);
    }
    while (sys::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno != EINTR) {
            sys::close(fd);
            throw EFOpenError(path);
        }
    }
    length = uint64_t(st.st_size);
    return fd;
}

int openBitmapFile(const std::string& path, uint64_t& length)
{
    // Without blocking: a named pipe is refused, never waited on.
    return adoptBitmapFile(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), path, length);
}


// Fills the segments from `offset` on: a file that shrank after its headers
// were checked is not a valid bitmap any more.
void readExactly(int fd, iovec* segments, size_t count, uint64_t offset)
{
    if (ReadSegmentsAt(fd, segments, count, offset))
        return;
    if (errno != 0)
        throw EInOutError(IoCodeFromErrno(errno));
    throw EInvalidGraphic();
}

void readExactly(int fd, unsigned char* out, uint64_t n, uint64_t offset)
{
    iovec segment{out, size_t(n)};
    readExactly(fd, &segment, 1, offset);
}

} // namespace

// ---- TBitmapFile --------------------------------------------------------------

struct TBitmapFile::Layout : BmpLayout {
    std::vector<unsigned char> head; // the file's first bytes: headers and palette
};

namespace {

// The headers, the bit-field masks and a full palette all lie within the
// first 14 + 124 + 12 + 256 * 4 bytes.
constexpr uint64_t kHeadBytes = 2048;

// Kinds whose stored rows convert to blue, green, red bytes one by one.
bool readsByRows(const BmpLayout& l)
{
    if (l.compression == kBiRgb)
        return l.bits == 8 || l.bits == 24 || l.bits == 32;
    return l.compression == kBiBitfields && l.bits == 32 && l.masks[0] == 0x00FF0000u &&
           l.masks[1] == 0x0000FF00u && l.masks[2] == 0x000000FFu;
}

// Pixels of 4 bytes (blue, green, red, unused) to 3. Each pixel is moved as
// one 4-byte word, the last one as 3 bytes so nothing beyond `out` is touched.
void fourToThree(const unsigned char* in, uint64_t n, unsigned char* out)
{
    if (n == 0)
        return;
    for (uint64_t x = 0; x + 1 < n; ++x, in += 4, out += 3)
        std::memcpy(out, in, 4);
    std::memcpy(out, in, 3);
}

// Palette indices to the palette's blue, green, red, the same way.
void indexedToThree(const unsigned char* in, uint64_t n, unsigned char* out, const uint32_t* lut)
{
    if (n == 0)
        return;
    for (uint64_t x = 0; x + 1 < n; ++x, out += 3)
        std::memcpy(out, &lut[in[x]], 4);
    std::memcpy(out, &lut[in[n - 1]], 3);
}

} // namespace

TBitmapFile::TBitmapFile(const std::string& path) : layout_(std::make_unique<Layout>())
{
    fd_ = openBitmapFile(path, length_);
    readHeaders();
}

TBitmapFile::TBitmapFile(int fd, const std::string& path) : layout_(std::make_unique<Layout>())
{
    fd_ = adoptBitmapFile(fd, path, length_);
    readHeaders();
}

void TBitmapFile::readHeaders()
{
    try {
        if (length_ == 0)
            return; // a picture of 0 x 0
        layout_->head.resize(size_t(std::min(length_, kHeadBytes)));
        const uint64_t got = ReadUpToAt(fd_, layout_->head.data(), layout_->head.size(), 0);
        layout_->head.resize(size_t(got));
        static_cast<BmpLayout&>(*layout_) = parseLayout(Bytes(layout_->head.data(), got), length_);
    } catch (...) {
        sys::close(fd_);
        throw;
    }
}

TBitmapFile::~TBitmapFile()
{
    sys::close(fd_);
}

uint32_t TBitmapFile::Width() const
{
    return layout_->width;
}

uint32_t TBitmapFile::Height() const
{
    return layout_->height;
}

bool TBitmapFile::IsMonochrome() const
{
    return layout_->bits == 1;
}

void TBitmapFile::ReadBgrRows(unsigned char* out)
{
    const Layout& l = *layout_;
    if (l.width == 0 || l.height == 0)
        return;
    const uint64_t rowBytes = uint64_t(l.width) * 3;
    auto rowAt = [&](uint64_t r) { return out + (l.topDown ? r : l.height - 1 - r) * rowBytes; };

    if (!readsByRows(l)) {
        TBuffer file = TBuffer::AllocateForRead(length_);
        readExactly(fd_, file.data(), length_, 0);
        if (l.bits > 8) {
            decodeDirect(Bytes(file.data(), length_), l, out); // straight into place
            return;
        }
        Decoded picture = decodePicture(Bytes(file.data(), length_), l);
        file = TBuffer();
        const unsigned char* in = picture.pixels.data();
        for (uint64_t y = 0; y < l.height; ++y)
            indexedToThree(in + y * l.width, l.width, out + y * rowBytes, picture.palette.data());
        return;
    }

    const uint64_t stride = rowStride(l.width, l.bits);
    if (l.bits == 24) {
        // Straight from the file into place, the padding into a scrap.
        constexpr int kMaxSegments = 1024; // IOV_MAX
        unsigned char scrap[4];
        const uint64_t padding = stride - rowBytes;
        const uint32_t rowsPerCall = padding ? kMaxSegments / 2 : kMaxSegments;
        iovec segments[kMaxSegments];
        for (uint32_t first = 0; first < l.height;) {
            const uint32_t count = std::min(rowsPerCall, l.height - first);
            int n = 0;
            for (uint32_t r = first; r < first + count; ++r) {
                segments[n++] = {rowAt(r), size_t(rowBytes)};
                if (padding)
                    segments[n++] = {scrap, size_t(padding)};
            }
            readExactly(fd_, segments, size_t(n), l.dataOffset + uint64_t(first) * stride);
            first += count;
        }
        return;
    }

    uint32_t lut[256] = {};
    if (l.bits == 8) {
        // Indices beyond the file's palette are black.
        const Bytes head(l.head.data(), l.head.size());
        for (uint32_t i = 0; i < l.paletteCount; ++i) {
            const unsigned char* e = head.at(l.paletteOffset + uint64_t(i) * l.paletteEntry, 3);
            lut[i] = uint32_t(e[0]) | (uint32_t(e[1]) << 8) | (uint32_t(e[2]) << 16);
        }
    }
    const uint64_t pixelSize = l.bits / 8;
    auto convert = [&](const unsigned char* in, uint64_t n, unsigned char* to) {
        if (pixelSize == 4)
            fourToThree(in, n, to);
        else
            indexedToThree(in, n, to, lut);
    };
    // Rows in flight: about a megabyte of the file at a time, cut into
    // pieces when one row is longer than that.
    constexpr uint64_t kChunk = 1u << 20;
    const uint64_t piecePixels = std::max<uint64_t>(1, kChunk / pixelSize);
    std::vector<unsigned char> chunk(size_t(std::min(std::max(stride, uint64_t(4)), kChunk)));
    if (stride <= kChunk) {
        const uint64_t rowsPerRead = kChunk / stride;
        for (uint64_t first = 0; first < l.height;) {
            const uint64_t count = std::min<uint64_t>(rowsPerRead, l.height - first);
            chunk.resize(size_t(count * stride));
            readExactly(fd_, chunk.data(), count * stride, l.dataOffset + first * stride);
            for (uint64_t i = 0; i < count; ++i)
                convert(chunk.data() + i * stride, l.width, rowAt(first + i));
            first += count;
        }
        return;
    }
    for (uint64_t r = 0; r < l.height; ++r) {
        for (uint64_t x = 0; x < l.width; x += piecePixels) {
            const uint64_t n = std::min<uint64_t>(piecePixels, l.width - x);
            readExactly(fd_, chunk.data(), n * pixelSize, l.dataOffset + r * stride + x * pixelSize);
            convert(chunk.data(), n, rowAt(r) + x * 3);
        }
    }
}

// ---- TBitmap -----------------------------------------------------------------

namespace {

// A palette of 0x00RRGGBB words lies in memory as blue, green, red, 0.
static_assert(std::endian::native == std::endian::little);

const std::array<uint32_t, 256> kNoPalette{};

} // namespace

const std::array<uint32_t, 256>& TBitmap::Palette() const
{
    return palette_ ? *palette_ : kNoPalette;
}

void TBitmap::LoadFromFile(const std::string& path)
{
    uint64_t length = 0;
    const int fd = openBitmapFile(path, length);
    struct Closer {
        int fd;
        ~Closer() { sys::close(fd); }
    } closer{fd};
    TBuffer file = TBuffer::AllocateForRead(length);
    // A file that shrank is judged by what is there.
    length = ReadUpToAt(fd, file.data(), length, 0);
    if (length == 0) {
        *this = TBitmap();
        return;
    }
    const BmpLayout layout = parseLayout(Bytes(file.data(), length), length);
    TBitmap loaded;
    loaded.width_ = layout.width;
    loaded.height_ = layout.height;
    loaded.monochrome_ = layout.bits == 1;
    if (loaded.HasPixels()) {
        Decoded picture = decodePicture(Bytes(file.data(), length), layout);
        file = TBuffer();
        loaded.format_ = picture.indexed ? Format::Indexed8 : Format::Bgr24;
        loaded.pixels_ = std::make_shared<const TBuffer>(std::move(picture.pixels));
        if (picture.indexed)
            loaded.palette_ = std::make_shared<const std::array<uint32_t, 256>>(picture.palette);
    }
    *this = std::move(loaded);
}

void WriteBmp24(const std::string& path, const SafeTarget::Options& options, uint32_t width, uint32_t height,
                const BmpRowFiller& fill)
{
    const uint64_t stride = (uint64_t(width) * 3 + 3) & ~uint64_t(3);
    const uint64_t pixelBytes = stride * height;
    const uint64_t fileSize = kFileHeaderSize + kInfoHeaderSize + pixelBytes;
    // The format's sizes are 32-bit: a larger picture has no BMP file.
    if (width == 0 || height == 0 || width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX) ||
        fileSize > UINT32_MAX)
        throw EFCreateError(path);

    // A row longer than a block goes out in pieces of whole pixels, so the
    // memory used stays the same whatever the picture's shape.
    const uint64_t rowBytes = uint64_t(width) * 3;
    const bool pieces = stride > kWriteBlock;
    const uint64_t pieceBytes = kWriteBlock / 3 * 3;
    const uint32_t rowsPerBlock = pieces ? 1 : uint32_t(std::min<uint64_t>(kWriteBlock / stride, height));
    // Zero-filled once: the padding bytes of every row stay zero.
    std::vector<unsigned char> block(size_t(pieces ? pieceBytes + 3 : rowsPerBlock * stride), 0);

    unsigned char header[kFileHeaderSize + kInfoHeaderSize] = {};
    header[0] = 'B';
    header[1] = 'M';
    putLe32(header + 2, uint32_t(fileSize));
    putLe32(header + 10, uint32_t(kFileHeaderSize + kInfoHeaderSize));
    unsigned char* info = header + kFileHeaderSize;
    putLe32(info, uint32_t(kInfoHeaderSize));
    putLe32(info + 4, width);
    putLe32(info + 8, height); // positive: bottom-up
    putLe16(info + 12, 1);     // planes
    putLe16(info + 14, 24);    // bits per pixel
    putLe32(info + 16, kBiRgb);
    putLe32(info + 20, uint32_t(pixelBytes));

    SafeTarget target = SafeTarget::Create(path, options);
    target.Reserve(fileSize);
    target.Write(header, sizeof header);
    uint32_t end = height; // rows end .. height - 1 are written
    while (end > 0) {
        const uint32_t count = std::min(end, rowsPerBlock);
        if (!pieces) {
            fill(end - count, count, 0, rowBytes, block.data(), stride);
            target.Write(block.data(), uint64_t(count) * stride);
        } else {
            for (uint64_t from = 0; from < rowBytes; from += pieceBytes) {
                const uint64_t n = std::min(pieceBytes, rowBytes - from);
                fill(end - 1, 1, from, n, block.data(), n);
                // The row's padding follows its last piece.
                const uint64_t out = from + n == rowBytes ? n + (stride - rowBytes) : n;
                std::fill(block.begin() + ptrdiff_t(n), block.begin() + ptrdiff_t(out), 0);
                target.Write(block.data(), out);
            }
        }
        end -= count;
    }
    target.Commit();
}

namespace {

// Pixels first .. first + count - 1 of row y of a picture as blue, green, red bytes.
void bgrRow(const TBitmap& b, uint64_t y, unsigned char* out, uint64_t first, uint64_t count)
{
    const unsigned char* row = b.Bits() + y * b.RowBytes();
    if (b.PixelFormat() == TBitmap::Format::Bgr24)
        std::memcpy(out, row + first * 3, size_t(count * 3));
    else
        indexedToThree(row + first, count, out, b.Palette().data());
}

} // namespace

void TBitmap::SaveToFile(const std::string& path, const SafeTarget::Options& options) const
{
    if (!HasPixels() || !pixels_) {
        SafeTarget target = SafeTarget::Create(path, options);
        target.Commit();
        return;
    }
    WriteBmp24(path, options, width_, height_,
               [&](uint32_t top, uint32_t count, uint64_t from, uint64_t n, unsigned char* block, uint64_t stride) {
                   for (uint32_t i = 0; i < count; ++i)
                       bgrRow(*this, top + count - 1 - i, block + i * stride, from / 3, n / 3);
               });
}

TBitmap TBitmap::FromBgrRows(uint32_t width, uint32_t height, const unsigned char* pixels)
{
    TBitmap bitmap;
    bitmap.width_ = width;
    bitmap.height_ = height;
    if (width == 0 || height == 0)
        return bitmap;
    checkImageSize(width, height, 24);
    const uint64_t n = uint64_t(width) * height * 3;
    TBuffer copy = TBuffer::AllocateForRead(n);
    PreferHugePages(copy.data(), n);
    std::memcpy(copy.data(), pixels, size_t(n));
    bitmap.pixels_ = std::make_shared<const TBuffer>(std::move(copy));
    return bitmap;
}

TBitmap TBitmap::FromBgrBuffer(uint32_t width, uint32_t height, TBuffer&& pixels, bool monochrome)
{
    TBitmap bitmap;
    bitmap.width_ = width;
    bitmap.height_ = height;
    if (width == 0 || height == 0)
        return bitmap;
    if (width > uint32_t(INT_MAX - 31) / 24 || height > uint32_t(INT_MAX))
        throw EOutOfMemory();
    const uint64_t rowBytes = uint64_t(width) * 3;
    if (pixels.size() / rowBytes < height)
        throw std::invalid_argument("TBitmap::FromBgrBuffer: buffer shorter than the picture");
    // The picture owns the buffer from here, shared by its copies.
    bitmap.pixels_ = std::make_shared<const TBuffer>(std::move(pixels));
    bitmap.monochrome_ = monochrome;
    return bitmap;
}

void TBitmap::CopyBgrRows(unsigned char* out) const
{
    if (!HasPixels() || !pixels_)
        return;
    const uint64_t rowBytes = uint64_t(width_) * 3;
    if (format_ == Format::Bgr24) {
        std::memcpy(out, pixels_->data(), size_t(rowBytes * height_));
        return;
    }
    for (uint64_t y = 0; y < height_; ++y)
        bgrRow(*this, y, out + y * rowBytes, 0, width_);
}

TBuffer TBitmap::TransparentArgb() const
{
    if (!HasPixels() || !pixels_)
        return TBuffer();
    checkImageSize(width_, height_, 32);
    TBuffer out = TBuffer::AllocateForRead(uint64_t(width_) * height_ * 4);
    std::vector<unsigned char> bgr(size_t(width_) * 3);
    auto rgbAt = [&](uint64_t x) {
        const unsigned char* p = bgr.data() + x * 3;
        return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    };
    uint32_t key = 0x00FFFFFFu; // white for a monochrome picture
    if (!IsMonochrome()) {
        bgrRow(*this, height_ - 1, bgr.data(), 0, 1);
        key = rgbAt(0);
    }
    auto* d = reinterpret_cast<uint32_t*>(out.data());
    for (uint64_t y = 0; y < height_; ++y) {
        bgrRow(*this, y, bgr.data(), 0, width_);
        for (uint64_t x = 0; x < width_; ++x, ++d) {
            const uint32_t c = rgbAt(x);
            *d = c == key ? c : c | 0xFF000000u;
        }
    }
    return out;
}

} // namespace kd
