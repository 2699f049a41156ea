#pragma once
// A picture with a width, a height and its pixels in a buffer of our own
// (blue, green, red bytes, or palette indices), with Windows bitmap file
// reading and writing.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/Files.h"
#include "platform/Memory.h"

namespace kd {

class TBitmap {
public:
    // How the pixels are held: three bytes a pixel (blue, green, red), or a
    // byte a pixel that indexes the palette (pictures of up to 8 bits).
    enum class Format { Bgr24, Indexed8 };

    TBitmap() = default;

    // Dimensions as the picture states them; a picture without pixels may
    // still have one non-zero dimension (4294967295 x 0).
    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    bool HasPixels() const { return width_ != 0 && height_ != 0; }

    // The pixels as they were read or converted, top row first, rows of
    // RowBytes() without padding; null for a picture without pixels. A
    // palette picture keeps its indices, so its transparent colour and its
    // memory stay those of the file.
    Format PixelFormat() const { return format_; }
    const unsigned char* Bits() const { return pixels_ ? pixels_->data() : nullptr; }
    uint64_t RowBytes() const { return uint64_t(width_) * (format_ == Format::Bgr24 ? 3 : 1); }
    // 256 colours as 0x00RRGGBB, black beyond the file's own (Indexed8 only).
    const std::array<uint32_t, 256>& Palette() const;
    // A 1-bit picture, whose transparent colour is white.
    bool IsMonochrome() const { return monochrome_; }

    // Reads a Windows bitmap file of any colour depth. A zero-length file
    // gives 0 x 0. Throws EFOpenError ("Cannot open file %s"),
    // EInvalidGraphic ("Bitmap image is not valid") or EOutOfMemory.
    void LoadFromFile(const std::string& path);

    // Writes an uncompressed 24-bit BMP (rows bottom-up, padded to 4 bytes);
    // a picture without pixels gives a file of length 0. An existing file is
    // replaced only by the complete new one. Throws EFCreateError ("Cannot
    // create file %s") or EInOutError for a failed write.
    void SaveToFile(const std::string& path, const SafeTarget::Options& options = {}) const;

    // A picture over rows of blue, green, red bytes, top row first, no
    // padding (the raw image layout). Throws EOutOfMemory.
    static TBitmap FromBgrRows(uint32_t width, uint32_t height, const unsigned char* pixels);

    // The same over a buffer of at least width * height * 3 bytes, which the
    // picture takes over without copying (rows stay unpadded), so a large
    // payload is held once. `monochrome`: the pixels came from a 1-bit
    // picture, whose transparent colour is white. Throws EOutOfMemory.
    static TBitmap FromBgrBuffer(uint32_t width, uint32_t height, TBuffer&& pixels, bool monochrome = false);

    // The pixels as rows of blue, green, red bytes, top row first, no
    // padding: Width() * Height() * 3 bytes into `out`.
    void CopyBgrRows(unsigned char* out) const;

    // The picture as shown with "transparent" on, as 32-bit words
    // 0xAARRGGBB, top row first: every pixel of the bottom-left pixel's
    // colour (white for a monochrome picture) clear, every other opaque.
    // Empty for a picture without pixels. Throws EOutOfMemory.
    TBuffer TransparentArgb() const;

private:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    Format format_ = Format::Bgr24;
    // Shared by copies; never changed once made.
    std::shared_ptr<const TBuffer> pixels_;
    std::shared_ptr<const std::array<uint32_t, 256>> palette_;
    bool monochrome_ = false;
};

// A Windows bitmap file opened for reading (others may read it too, but not
// write it), its headers read and checked against the file's length; the
// pixels are read only when asked for, so a file's dimensions cost nothing
// whatever they claim.
class TBitmapFile {
public:
    // Throws EFOpenError ("Cannot open file %s"), EInvalidGraphic ("Bitmap
    // image is not valid", also when the file is shorter than its headers
    // say) or EInOutError. A zero-length file is a picture of 0 x 0.
    explicit TBitmapFile(const std::string& path);
    // The same over a file the caller opened for reading (read through a
    // folder handle), which it takes over, closed on every way out; `path`
    // names it in messages.
    TBitmapFile(int fd, const std::string& path);
    ~TBitmapFile();
    TBitmapFile(const TBitmapFile&) = delete;
    TBitmapFile& operator=(const TBitmapFile&) = delete;

    uint32_t Width() const;
    uint32_t Height() const;
    bool IsMonochrome() const;

    // The pixels as rows of blue, green, red bytes, top row first, no
    // padding: Width() * Height() * 3 bytes into `out`. Uncompressed 8-, 24-
    // and 32-bit files are read a few rows at a time straight into place;
    // other kinds are decoded whole first. Throws EInvalidGraphic (also for
    // a file that shrank meanwhile), EOutOfMemory, EInOutError.
    void ReadBgrRows(unsigned char* out);

private:
    void readHeaders();

    struct Layout;
    std::unique_ptr<Layout> layout_;
    int fd_ = -1;
    uint64_t length_ = 0;
};

// Writes an uncompressed 24-bit BMP file of width x height pixels (neither
// 0): the 14-byte file header and the 40-byte info header, then the rows from
// the bottom row up, each padded to 4 bytes, in blocks of about 1 MiB through
// a SafeTarget; a row longer than that goes out in pieces, so the memory used
// never depends on the picture's shape. fill(top, count, from, n, block,
// stride) puts bytes from .. from + n - 1 (whole pixels of blue, green, red)
// of each of the picture's rows top to top + count - 1 into the block,
// bottom-most of them first, each `stride` bytes after the one before.
// Throws EFCreateError, also when the picture is too large for the format's
// 32-bit sizes, and EInOutError for a failed write.
using BmpRowFiller = std::function<void(uint32_t top, uint32_t count, uint64_t from, uint64_t n,
                                        unsigned char* block, uint64_t stride)>;
void WriteBmp24(const std::string& path, const SafeTarget::Options& options, uint32_t width, uint32_t height,
                const BmpRowFiller& fill);

} // namespace kd
