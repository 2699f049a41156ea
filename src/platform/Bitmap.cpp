#include "platform/Bitmap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/BmpFormat.h"
#include "platform/Files.h"
#include "platform/IoVec.h"
#include "platform/SysCalls.h"

namespace kd {

using namespace bmp;

namespace {

// Saved rows go out in blocks of about this size: few system calls, and the
// block stays in the cache between filling and writing.
constexpr uint64_t kWriteBlock = 1u << 20;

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
    if (fd < 0 || !HoldForReading(fd, length))
        throw EFOpenError(path);
    return fd;
}

int openBitmapFile(const std::string& path, uint64_t& length)
{
    return adoptBitmapFile(OpenForReading(path), path, length);
}


// Fills the segments from `offset` on: a file that shrank after its headers
// were checked is not a valid bitmap any more.
void readExactly(int fd, iovec* segments, size_t count, uint64_t offset)
{
    if (ReadSegmentsAt(fd, segments, count, offset))
        return;
    if (const int code = TransferFailureCode(); code != 0)
        throw EInOutError(code);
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
