#include "platform/Bitmap.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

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
#include <mutex>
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
    uint64_t dataOffset = 0;   // first pixel byte, found as Qt's reader finds it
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
    // A pixel offset that points back into the headers is ignored, as Qt's
    // reader ignores it.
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

std::vector<QRgb> readPalette(const Bytes& b, const BmpLayout& l)
{
    std::vector<QRgb> colours;
    colours.reserve(l.paletteCount);
    for (uint32_t i = 0; i < l.paletteCount; ++i) {
        const unsigned char* e = b.at(l.paletteOffset + uint64_t(i) * l.paletteEntry, 3);
        colours.push_back(qRgb(e[2], e[1], e[0]));
    }
    return colours;
}

// ---- memory ------------------------------------------------------------------

// Throws EOutOfMemory unless a QImage of this size and depth can be made and
// the machine can give its bytes. QImage keeps widths, heights and the bits
// of a row in int.
void checkImageSize(uint64_t width, uint64_t height, uint64_t depth)
{
    if (width > uint64_t(INT_MAX - 31) / depth || height > uint64_t(INT_MAX))
        throw EOutOfMemory();
    CheckAllocation(rowStride(width, depth) * height);
}

int qtDepthFor(uint16_t bits)
{
    return bits == 1 ? 1 : bits <= 8 ? 8 : 32;
}

// ---- decoding ----------------------------------------------------------------

// Run-length encoded pixels (RLE8, RLE4), decoded here: Qt's reader leaves the
// pixels a stream skips undefined and accepts a stream that stops short.
// Pixels skipped by the stream's own codes (end of line, delta, end of
// bitmap) take palette index 0; a stream that runs out of bytes before its
// end-of-bitmap code and before the last pixel is refused.
QImage decodeRle(const Bytes& b, const BmpLayout& l)
{
    QImage image(int(l.width), int(l.height), QImage::Format_Indexed8);
    if (image.isNull())
        throw EOutOfMemory();
    const std::vector<QRgb> palette = readPalette(b, l);
    image.setColorTable(QList<QRgb>(palette.begin(), palette.end()));
    image.fill(0);

    const bool four = l.compression == kBiRle4;
    const int64_t w = l.width;
    const int64_t h = l.height;
    const unsigned char* d = b.data();
    uint64_t pos = l.dataOffset;
    const uint64_t end = l.dataEnd;
    int64_t x = 0;
    int64_t y = 0; // rows of the stream, bottom row first
    uchar* row = image.scanLine(int(h - 1));

    auto moveTo = [&](int64_t newY) {
        y = newY;
        row = y < h ? image.scanLine(int(h - 1 - y)) : nullptr;
    };
    auto put = [&](unsigned index) {
        if (row && x < w)
            row[x] = static_cast<uchar>(index);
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
    return image;
}

// Qt's reader scales a channel by 256 / (its largest value + 1), which is
// 0 for a mask wider than 8 bits: such a picture would come out black.
bool hasWideMask(const BmpLayout& l)
{
    if (l.compression != kBiBitfields)
        return false;
    for (uint32_t m : l.masks) {
        if (m != 0 && std::bit_width(m >> std::countr_zero(m)) > 8)
            return true;
    }
    return false;
}

// Bit-field pixels with a channel wider than 8 bits: each channel keeps its
// top 8 bits; narrower channels are scaled as Qt's reader scales them.
QImage decodeWideBitfields(const Bytes& b, const BmpLayout& l)
{
    struct Channel {
        uint32_t mask;
        int shift;
        int width;
        uint32_t at(uint32_t c) const
        {
            if (mask == 0)
                return 0;
            const uint32_t v = (c & mask) >> shift;
            return width > 8 ? v >> (width - 8) : v * (256u >> width);
        }
    };
    std::array<Channel, 3> ch{};
    for (size_t i = 0; i < 3; ++i) {
        const uint32_t m = l.masks[i];
        const int shift = m ? std::countr_zero(m) : 0;
        ch[i] = {m, shift, m ? int(std::bit_width(m >> shift)) : 0};
    }
    QImage image(int(l.width), int(l.height), QImage::Format_RGB32);
    if (image.isNull())
        throw EOutOfMemory();
    const uint64_t stride = rowStride(l.width, l.bits);
    const unsigned step = l.bits / 8;
    for (uint32_t r = 0; r < l.height; ++r) {
        const unsigned char* src = b.at(l.dataOffset + uint64_t(r) * stride, stride);
        const int y = l.topDown ? int(r) : int(l.height - 1 - r);
        auto* dst = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (uint32_t x = 0; x < l.width; ++x, src += step) {
            uint32_t c = uint32_t(src[0]) | (uint32_t(src[1]) << 8);
            if (step == 4)
                c |= (uint32_t(src[2]) << 16) | (uint32_t(src[3]) << 24);
            dst[x] = qRgb(int(ch[0].at(c)), int(ch[1].at(c)), int(ch[2].at(c)));
        }
    }
    return image;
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

// The file rewritten with a 40-byte info header. Qt's reader takes the
// 52- and 56-byte headers for the old 12-byte one, and reads the 12-byte
// one's dimensions as signed; this form it reads as the file means it.
QByteArray canonicalFile(const Bytes& b, const BmpLayout& l)
{
    const uint64_t masks = l.compression == kBiBitfields ? kMasksSize : 0;
    const uint64_t offBits = kFileHeaderSize + kInfoHeaderSize + masks + uint64_t(l.paletteCount) * 4;
    const uint64_t pixels = l.dataEnd - l.dataOffset;
    const uint64_t total = offBits + pixels;
    CheckAllocation(total);
    QByteArray out(qsizetype(total), Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    std::memset(o, 0, size_t(offBits));
    o[0] = 'B';
    o[1] = 'M';
    putLe32(o + 2, uint32_t(std::min<uint64_t>(total, UINT32_MAX)));
    putLe32(o + 10, uint32_t(offBits));
    unsigned char* info = o + kFileHeaderSize;
    putLe32(info, uint32_t(kInfoHeaderSize));
    putLe32(info + 4, l.width);
    putLe32(info + 8, l.topDown ? uint32_t(-int64_t(l.height)) : l.height);
    putLe16(info + 12, 1);
    putLe16(info + 14, l.bits);
    putLe32(info + 16, l.compression);
    putLe32(info + 20, uint32_t(std::min<uint64_t>(pixels, UINT32_MAX)));
    putLe32(info + 32, l.paletteCount);
    unsigned char* p = info + kInfoHeaderSize;
    if (masks) {
        for (uint32_t m : l.masks) {
            putLe32(p, m);
            p += 4;
        }
    }
    for (QRgb c : readPalette(b, l)) {
        p[0] = static_cast<unsigned char>(qBlue(c));
        p[1] = static_cast<unsigned char>(qGreen(c));
        p[2] = static_cast<unsigned char>(qRed(c));
        p[3] = 0;
        p += 4;
    }
    std::memcpy(p, b.at(l.dataOffset, pixels), size_t(pixels));
    return out;
}

QImage decodeWithQt(const char* data, uint64_t size)
{
    // Our own memory check guards the size; Qt's default limit would refuse
    // a picture of a few thousand pixels square.
    static std::once_flag liftLimit;
    std::call_once(liftLimit, [] { QImageReader::setAllocationLimit(0); });

    QByteArray bytes = QByteArray::fromRawData(data, qsizetype(size));
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, "bmp");
    reader.setAutoTransform(false);
    QImage image;
    if (!reader.read(&image))
        throw EInvalidGraphic();
    return image;
}

// Every pixel keeps its RGB colour: an alpha channel is not part of it, and
// a palette index beyond the file's palette is black.
void normalise(QImage& image)
{
    switch (image.format()) {
    case QImage::Format_ARGB32:
        for (int y = 0; y < image.height(); ++y) {
            auto* p = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                p[x] |= 0xFF000000u;
        }
        image.reinterpretAsFormat(QImage::Format_RGB32);
        break;
    case QImage::Format_Indexed8:
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB: {
        const int full = image.depth() == 1 ? 2 : 256;
        if (image.colorCount() < full) {
            QList<QRgb> table = image.colorTable();
            table.resize(full, qRgb(0, 0, 0));
            image.setColorTable(table);
        }
        break;
    }
    default:
        break;
    }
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

// ---- pixel rows --------------------------------------------------------------

// Gives any row of a picture as blue, green, red bytes.
class BgrRows {
public:
    explicit BgrRows(const QImage& image) : image_(image), width_(image.width())
    {
        if (image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Mono ||
            image.format() == QImage::Format_MonoLSB) {
            const QList<QRgb> table = image.colorTable();
            for (int i = 0; i < 256; ++i) {
                const QRgb c = i < table.size() ? table[i] : qRgb(0, 0, 0);
                lut_[size_t(i)] = {uchar(qBlue(c)), uchar(qGreen(c)), uchar(qRed(c))};
            }
        }
    }

    // Pixels first .. first + count - 1 of row y; count -1: to the row's end.
    void row(int y, unsigned char* out, int first = 0, int count = -1) const
    {
        const int end = count < 0 ? width_ : first + count;
        const uchar* s = image_.constScanLine(y);
        switch (image_.format()) {
        case QImage::Format_BGR888:
            std::memcpy(out, s + size_t(first) * 3, size_t(end - first) * 3);
            break;
        case QImage::Format_RGB888:
            for (int x = first; x < end; ++x, out += 3) {
                out[0] = s[3 * size_t(x) + 2];
                out[1] = s[3 * size_t(x) + 1];
                out[2] = s[3 * size_t(x)];
            }
            break;
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32: {
            const auto* p = reinterpret_cast<const QRgb*>(s);
            for (int x = first; x < end; ++x, out += 3) {
                const QRgb c = p[x];
                out[0] = uchar(c);
                out[1] = uchar(c >> 8);
                out[2] = uchar(c >> 16);
            }
            break;
        }
        case QImage::Format_Indexed8:
            for (int x = first; x < end; ++x, out += 3)
                std::memcpy(out, lut_[s[x]].data(), 3);
            break;
        case QImage::Format_Mono:
            for (int x = first; x < end; ++x, out += 3)
                std::memcpy(out, lut_[(s[x >> 3] >> (7 - (x & 7))) & 1].data(), 3);
            break;
        case QImage::Format_MonoLSB:
            for (int x = first; x < end; ++x, out += 3)
                std::memcpy(out, lut_[(s[x >> 3] >> (x & 7)) & 1].data(), 3);
            break;
        default: {
            // Formats we never make ourselves: converted a strip at a time.
            constexpr int kStrip = 64;
            if (stripFirst_ < 0 || y < stripFirst_ || y >= stripFirst_ + strip_.height()) {
                stripFirst_ = y - y % kStrip;
                const int n = std::min(kStrip, image_.height() - stripFirst_);
                strip_ = image_.copy(0, stripFirst_, width_, n).convertToFormat(QImage::Format_RGB32);
                if (strip_.isNull())
                    throw EOutOfMemory();
            }
            const auto* p = reinterpret_cast<const QRgb*>(strip_.constScanLine(y - stripFirst_));
            for (int x = first; x < end; ++x, out += 3) {
                out[0] = uchar(qBlue(p[x]));
                out[1] = uchar(qGreen(p[x]));
                out[2] = uchar(qRed(p[x]));
            }
            break;
        }
        }
    }

private:
    const QImage& image_;
    int width_;
    std::array<std::array<uchar, 3>, 256> lut_{};
    mutable QImage strip_;
    mutable int stripFirst_ = -1;
};

} // namespace

// ---- TBitmapFile --------------------------------------------------------------

struct TBitmapFile::Layout : BmpLayout {
    std::vector<unsigned char> head; // the file's first bytes: headers and palette
};

namespace {

// The headers, the bit-field masks and a full palette all lie within the
// first 14 + 124 + 12 + 256 * 4 bytes.
constexpr uint64_t kHeadBytes = 2048;

// Decodes the whole picture the general way, for the kinds of bitmap that
// are not read row by row.
QImage decodePicture(TBuffer& file, uint64_t length, const BmpLayout& layout)
{
    checkImageSize(layout.width, layout.height, uint64_t(qtDepthFor(layout.bits)));
    const Bytes bytes(file.data(), length);
    QImage image;
    if (layout.rle()) {
        image = decodeRle(bytes, layout);
    } else if (hasWideMask(layout)) {
        image = decodeWideBitfields(bytes, layout);
    } else if (layout.headerSize == 12 || layout.headerSize == 52 || layout.headerSize == 56) {
        QByteArray canonical = canonicalFile(bytes, layout);
        file = TBuffer();
        image = decodeWithQt(canonical.constData(), uint64_t(canonical.size()));
    } else {
        image = decodeWithQt(reinterpret_cast<const char*>(file.data()), length);
    }
    file = TBuffer();
    if (image.isNull() || image.width() != int(layout.width) || image.height() != int(layout.height))
        throw EInvalidGraphic();
    normalise(image);
    return image;
}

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
        const QImage image = decodePicture(file, length_, l);
        const BgrRows rows(image);
        for (uint32_t y = 0; y < l.height; ++y)
            rows.row(int(y), out + y * rowBytes);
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
    if (layout.width == 0 || layout.height == 0) {
        *this = TBitmap(layout.width, layout.height, QImage());
        return;
    }
    QImage image = decodePicture(file, length, layout);
    *this = TBitmap(layout.width, layout.height, std::move(image));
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

void TBitmap::SaveToFile(const std::string& path, const SafeTarget::Options& options) const
{
    if (!HasPixels() || image_.isNull()) {
        SafeTarget target = SafeTarget::Create(path, options);
        target.Commit();
        return;
    }
    const BgrRows rows(image_);
    WriteBmp24(path, options, uint32_t(image_.width()), uint32_t(image_.height()),
               [&](uint32_t top, uint32_t count, uint64_t from, uint64_t n, unsigned char* block, uint64_t stride) {
                   for (uint32_t i = 0; i < count; ++i)
                       rows.row(int(top + count - 1 - i), block + i * stride, int(from / 3), int(n / 3));
               });
}

TBitmap TBitmap::FromBgrRows(uint32_t width, uint32_t height, const unsigned char* pixels)
{
    if (width == 0 || height == 0)
        return TBitmap(width, height, QImage());
    checkImageSize(width, height, 24);
    QImage image(int(width), int(height), QImage::Format_BGR888);
    if (image.isNull())
        throw EOutOfMemory();
    const size_t rowBytes = size_t(width) * 3;
    PreferHugePages(image.constBits(), uint64_t(image.sizeInBytes()));
    if (size_t(image.bytesPerLine()) == rowBytes) {
        std::memcpy(image.bits(), pixels, rowBytes * height);
    } else {
        for (uint32_t y = 0; y < height; ++y)
            std::memcpy(image.scanLine(int(y)), pixels + y * rowBytes, rowBytes);
    }
    return TBitmap(width, height, std::move(image));
}

TBitmap TBitmap::FromBgrBuffer(uint32_t width, uint32_t height, TBuffer&& pixels, bool monochrome)
{
    if (width == 0 || height == 0)
        return TBitmap(width, height, QImage());
    if (width > uint32_t(INT_MAX - 31) / 24 || height > uint32_t(INT_MAX))
        throw EOutOfMemory();
    const uint64_t rowBytes = uint64_t(width) * 3;
    if (pixels.size() / rowBytes < height)
        throw std::invalid_argument("TBitmap::FromBgrBuffer: buffer shorter than the picture");
    // The picture owns the buffer from here; QImage frees it with its last copy.
    auto owner = std::make_unique<TBuffer>(std::move(pixels));
    QImage image(owner->data(), int(width), int(height), qsizetype(rowBytes), QImage::Format_BGR888,
                 [](void* info) { delete static_cast<TBuffer*>(info); }, owner.get());
    if (image.isNull())
        throw EOutOfMemory();
    owner.release();
    TBitmap bitmap(width, height, std::move(image));
    bitmap.monochrome_ = monochrome;
    return bitmap;
}

void TBitmap::CopyBgrRows(unsigned char* out) const
{
    if (!HasPixels() || image_.isNull())
        return;
    const size_t rowBytes = size_t(image_.width()) * 3;
    if (image_.format() == QImage::Format_BGR888 && size_t(image_.bytesPerLine()) == rowBytes) {
        std::memcpy(out, image_.constBits(), rowBytes * size_t(image_.height()));
        return;
    }
    const BgrRows rows(image_);
    for (int y = 0; y < image_.height(); ++y)
        rows.row(y, out + size_t(y) * rowBytes);
}

QImage TBitmap::TransparentImage() const
{
    if (!HasPixels() || image_.isNull())
        return QImage();
    const int w = image_.width();
    const int h = image_.height();
    checkImageSize(uint64_t(w), uint64_t(h), 32);
    QImage out(w, h, QImage::Format_ARGB32);
    if (out.isNull())
        throw EOutOfMemory();
    const BgrRows rows(image_);
    std::vector<unsigned char> bgr(size_t(w) * 3);
    auto rgbAt = [&](int x) {
        const unsigned char* p = bgr.data() + size_t(x) * 3;
        return qRgb(p[2], p[1], p[0]) & 0x00FFFFFFu;
    };
    QRgb key = 0x00FFFFFFu; // white for a monochrome picture
    if (!IsMonochrome()) {
        rows.row(h - 1, bgr.data());
        key = rgbAt(0);
    }
    for (int y = 0; y < h; ++y) {
        rows.row(y, bgr.data());
        auto* d = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const QRgb c = rgbAt(x);
            d[x] = c == key ? c : c | 0xFF000000u;
        }
    }
    return out;
}

} // namespace kd
