#include "FuzzTargets.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "archive/MasArchive.h"
#include "image/RawImage.h"
#include "image/Thumbnail.h"
#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "app/QtText.h"
#include "transfer/ArchiveCheck.h"
#include "thumbnailer/ThumbnailFile.h"
#include "transfer/ExportAll.h"

namespace kdfuzz {

namespace {

// Larger pictures are left to the memory check, which refuses them before
// anything is read; the fuzzer would only spend its time writing zeroes.
constexpr uint64_t kMaxPixelBytes = 256u << 10;

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

#define KD_REQUIRE(cond)                                                                                        \
    do {                                                                                                        \
        if (!(cond))                                                                                            \
            broken(#cond);                                                                                      \
    } while (0)

// One scratch folder per process; the parsers read files, so inputs go to one.
class Scratch {
public:
    Scratch()
    {
        // In memory where the system offers it: a disk would set the pace.
        char inMemory[] = "/dev/shm/kelvaro-fuzz-XXXXXX";
        char onDisk[] = "/tmp/kelvaro-fuzz-XXXXXX";
        const char* made = ::mkdtemp(inMemory);
        if (!made)
            made = ::mkdtemp(onDisk);
        if (!made)
            broken("no scratch folder");
        dir_ = made;
    }
    ~Scratch()
    {
        for (const char* f : {"/input", "/saved.bmp", "/thumb.png"})
            ::unlink((dir_ + f).c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
};

const std::string& scratch()
{
    static const Scratch dir;
    return dir.path();
}

std::string writeInput(const uint8_t* data, size_t size)
{
    std::string path = scratch() + "/input";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        broken("cannot write the input file");
    size_t done = 0;
    while (done < size) {
        ssize_t put = ::write(fd, data + done, size - done);
        if (put <= 0)
            broken("cannot write the input file");
        done += size_t(put);
    }
    ::close(fd);
    return path;
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The picture's pixels as raw rows, compared with what they came from.
void requireSamePixels(const kd::TBitmap& bitmap, const unsigned char* expected, uint64_t n)
{
    kd::RawImage raw = kd::BitmapToRawImage(bitmap);
    KD_REQUIRE(raw.Pixels.size() == n);
    KD_REQUIRE(n == 0 || std::memcmp(raw.Pixels.data(), expected, size_t(n)) == 0);
}

// What check reports of the same bytes (`dir` is null where the directory
// was refused): the archive's findings, then the entries' in order, each
// showing the names the directory holds, and a name refused exactly where
// Export All refuses it.
void requireCheckAgrees(const std::string& path, const kd::MasDirectory* dir)
{
    const kd::CheckReport r = kd::CheckArchive(path);
    uint32_t errors = 0;
    for (const kd::CheckFinding& f : r.Findings)
        errors += kd::IsCheckError(f.Kind) ? 1 : 0;
    KD_REQUIRE(errors == r.Errors && r.Findings.size() - errors == r.Warnings);
    if (dir == nullptr) {
        KD_REQUIRE(r.Findings.size() == 1 && (r.Findings[0].Kind == kd::CheckKind::NoHeader ||
                                              r.Findings[0].Kind == kd::CheckKind::DirectoryTooLong));
        return;
    }
    const uint32_t count = dir->EntryCount();
    KD_REQUIRE(r.EntryCount == count && r.DirectorySize == dir->DirectorySize);
    const uint64_t maxName = kd::MaxFileNameBytes(scratch());
    std::vector<bool> refused(count);
    const kd::CheckFinding* previous = nullptr;
    for (const kd::CheckFinding& f : r.Findings) {
        if (f.Entry == kd::kNoEntry) {
            KD_REQUIRE(previous == nullptr || previous->Entry == kd::kNoEntry);
            if (f.Kind == kd::CheckKind::Compressed)
                KD_REQUIRE(f.Count == dir->CompressedCount && f.Count != 0);
            previous = &f;
            continue;
        }
        KD_REQUIRE(f.Entry < count);
        KD_REQUIRE(previous == nullptr || previous->Entry == kd::kNoEntry || previous->Entry < f.Entry ||
                   (previous->Entry == f.Entry && previous->Kind < f.Kind));
        previous = &f;
        KD_REQUIRE(r.Names.Of(f.Entry) == dir->Entries.NameAt(f.Entry));
        if (f.Other != kd::kNoEntry)
            KD_REQUIRE(f.Other < count && r.Names.Of(f.Other) == dir->Entries.NameAt(f.Other));
        if (f.Kind == kd::CheckKind::SameName)
            KD_REQUIRE(f.Other < f.Entry && dir->Entries.NameAt(f.Other) == dir->Entries.NameAt(f.Entry));
        if (f.Kind == kd::CheckKind::UnsafeName) {
            refused[f.Entry] = true;
            KD_REQUIRE(f.Reason == kd::ExportNameRefusal(kd::Cp1252ToUtf8(dir->Entries.NameAt(f.Entry)), maxName));
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!refused[i])
            KD_REQUIRE(kd::ExportNameRefusal(kd::Cp1252ToUtf8(dir->Entries.NameAt(i)), maxName).empty());
    }
}

// Whether the scratch folder holds anything but the input: a thumbnail or
// a temporary file left behind.
bool scratchHoldsMoreThanInput()
{
    DIR* d = ::opendir(scratch().c_str());
    if (!d)
        broken("cannot read the scratch folder");
    bool more = false;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        more |= name != "." && name != ".." && name != "input";
    }
    ::closedir(d);
    return more;
}

// The picture a thumbnail shows, found from the bytes on their own.
struct ExpectedPicture {
    uint32_t index = 0;
    uint64_t pixels = 0; // offset of the pixel bytes in the input
    uint32_t width = 0;
    uint32_t height = 0;
};

std::optional<ExpectedPicture> firstPictureIn(const uint8_t* data, size_t size)
{
    if (size < 20)
        return std::nullopt;
    const uint32_t dirSize = le32(data + 11);
    const uint64_t count = dirSize / 256;
    if (20 + count * 256 > size)
        return std::nullopt;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* r = data + 20 + i * 256;
        size_t len = 0;
        while (len < 236 && r[len] != 0)
            ++len;
        auto upper = [](uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; };
        const bool image = len >= 4 && r[len - 4] == '.' && upper(r[len - 3]) == 'B' && upper(r[len - 2]) == 'M' &&
                           upper(r[len - 1]) == 'P';
        const uint32_t offset = le32(r + 240);
        const uint32_t stored = le32(r + 248);
        if (!image || le32(r + 244) != stored || stored < 16)
            continue;
        const uint64_t at = 20 + uint64_t(dirSize) + offset;
        if (at >= (uint64_t(1) << 32) || at + 16 > size)
            continue;
        const uint32_t w = le32(data + at);
        const uint32_t h = le32(data + at + 4);
        const uint64_t n = uint64_t(w) * h;
        if (n == 0 || n > kd::kThumbnailMaxPixels || n * 3 > stored - 16 || at + 16 + n * 3 > size)
            continue;
        return ExpectedPicture{uint32_t(i), at + 16, w, h};
    }
    return std::nullopt;
}

} // namespace

int Directory(const uint8_t* data, size_t size)
{
    const std::string path = writeInput(data, size);
    kd::MasDirectory dir;
    try {
        dir = kd::ReadMasDirectory(path);
    } catch (const kd::Exception&) {
        // Refused: a short header, or a directory the file cannot hold.
        KD_REQUIRE(size < kd::kMasHeaderSize ||
                   uint64_t(kd::EntryCountFor(le32(data + 11))) * kd::kMasRecordSize > size - kd::kMasHeaderSize);
        requireCheckAgrees(path, nullptr);
        return 0;
    }
    KD_REQUIRE(size >= kd::kMasHeaderSize);
    KD_REQUIRE(dir.DirectorySize == le32(data + 11));
    KD_REQUIRE(dir.EntryCount() == kd::EntryCountFor(dir.DirectorySize));
    KD_REQUIRE(kd::kMasHeaderSize + uint64_t(dir.EntryCount()) * kd::kMasRecordSize <= size);

    uint32_t compressed = 0;
    for (size_t i = 0; i < dir.Entries.size(); ++i) {
        const kd::TMasEntry e = dir.Entries.at(i);
        const uint8_t* record = data + kd::kMasHeaderSize + i * kd::kMasRecordSize;
        KD_REQUIRE(e.Name.size() <= kd::kMasMaxName);
        KD_REQUIRE(e.Name.find('\0') == std::string::npos);
        KD_REQUIRE(std::memcmp(e.Name.data(), record, e.Name.size()) == 0);
        KD_REQUIRE(e.Offset == le32(record + 240) && e.StoredSize == le32(record + 248));
        compressed += kd::IsCompressedEntry(e);

        const uint64_t position = kd::DataPosition(dir.DirectorySize, e);
        KD_REQUIRE(position == 20 + uint64_t(dir.DirectorySize) + e.Offset);
        try {
            KD_REQUIRE(kd::CheckedDataPosition(dir.DirectorySize, e) == position);
            KD_REQUIRE(kd::PositionFitsFormat(position));
        } catch (const kd::Exception&) {
            KD_REQUIRE(!kd::PositionFitsFormat(position));
        }
        (void)kd::IsImageEntry(e.Name);

        // The name as shown and as a file name: valid UTF-8 of one character per byte.
        const std::string utf8 = kd::Cp1252ToUtf8(e.Name);
        KD_REQUIRE(kd::DecodeCp1252(e.Name).size() == qsizetype(e.Name.size()));
        KD_REQUIRE(QString::fromUtf8(utf8).toUtf8() == QByteArray::fromStdString(utf8));
        if (kd::ExportNameRefusal(utf8).empty())
            KD_REQUIRE(utf8.find('/') == std::string::npos && utf8 != "." && utf8 != ".." && utf8.size() <= 255);
    }
    KD_REQUIRE(compressed == dir.CompressedCount);
    requireCheckAgrees(path, &dir);
    return 0;
}

int RawImage(const uint8_t* data, size_t size)
{
    if (size >= kd::kRawImageHeaderSize &&
        kd::RawPixelBytes(le32(data), le32(data + 4)) > kMaxPixelBytes)
        return 0;
    const std::string archive = writeInput(data, size);
    const std::string saved = scratch() + "/saved.bmp";

    uint32_t width = 0;
    uint32_t height = 0;
    kd::TBuffer pixels;
    try {
        kd::RawImageReader reader(archive, 0, size);
        width = reader.Width();
        height = reader.Height();
        pixels = reader.ReadPixels();
    } catch (const kd::Exception& e) {
        // Refused before anything is read: the payload is too small to be an image.
        KD_REQUIRE(size < kd::kRawImageHeaderSize && std::string(e.what()) == kd::kTooSmallToBeAnImage);
        return 0;
    }
    KD_REQUIRE(width == le32(data) && height == le32(data + 4));
    const uint64_t n = kd::RawPixelBytes(width, height);
    KD_REQUIRE(pixels.size() == n);
    // What the archive holds comes through, the rest reads as 0.
    const uint64_t held = std::min<uint64_t>(n, size - kd::kRawImageHeaderSize);
    KD_REQUIRE(held == 0 || std::memcmp(pixels.data(), data + kd::kRawImageHeaderSize, size_t(held)) == 0);
    for (uint64_t i = held; i < n; ++i)
        KD_REQUIRE(pixels.data()[i] == 0);
    kd::TBuffer expected = kd::TBuffer::Allocate(n);
    if (n != 0)
        std::memcpy(expected.data(), pixels.data(), size_t(n));

    try {
        // Preview: the picture over the payload, its transparent form, and back to a payload.
        kd::TBitmap bitmap = kd::RawImageToBitmap(width, height, std::move(pixels));
        KD_REQUIRE(bitmap.Width() == width && bitmap.Height() == height);
        if (bitmap.HasPixels()) {
            const kd::TBuffer shown = bitmap.TransparentArgb();
            KD_REQUIRE(shown.size() == uint64_t(width) * height * 4);
            requireSamePixels(bitmap, expected.data(), n);
        }

        // Save BMP straight from the archive, then the file read back as Load BMP reads it.
        kd::SaveRawImageAsBitmap(archive, 0, size, saved, {});
        kd::TBitmap loaded;
        loaded.LoadFromFile(saved);
        if (bitmap.HasPixels()) {
            KD_REQUIRE(loaded.Width() == width && loaded.Height() == height);
            KD_REQUIRE(kd::PayloadSizeFor(loaded) == n + kd::kRawImageHeaderSize);
            requireSamePixels(loaded, expected.data(), n);
        } else {
            KD_REQUIRE(!loaded.HasPixels());
        }
    } catch (const kd::EOutOfMemory&) {
        // A picture beyond what the window system can hold.
    } catch (const kd::EFCreateError&) {
        // A picture that no BMP file can hold (its sizes are 32-bit).
        KD_REQUIRE(width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX) ||
                   (uint64_t(width) * 3 + 3) / 4 * 4 * height + 54 > UINT32_MAX);
    }
    ::unlink(saved.c_str());
    return 0;
}

int Bitmap(const uint8_t* data, size_t size)
{
    const std::string path = writeInput(data, size);

    // Load BMP: the headers first, the size test, then the rows into one payload.
    uint32_t width = 0;
    uint32_t height = 0;
    kd::RawImage loaded;
    try {
        kd::TBitmapFile file(path);
        width = file.Width();
        height = file.Height();
        // Load BMP compares the payload a picture needs with the entry's
        // before it reads a row; entries of the fuzzer's inputs are small,
        // so a picture claiming more is refused there and stops here.
        if (kd::RawPixelBytes(width, height) > kMaxPixelBytes)
            return 0;
        kd::CheckRawImageDimensions(width, height);
        loaded = kd::BitmapToRawImage(file);
    } catch (const kd::Exception&) {
        return 0; // refused: not a bitmap, or cut short
    }
    const uint64_t n = kd::RawPixelBytes(width, height);
    KD_REQUIRE(loaded.Width == width && loaded.Height == height && loaded.Pixels.size() == n);
    if (n == 0)
        return 0;

    // The preview made from the written payload.
    kd::TBuffer copy = kd::TBuffer::Allocate(n);
    std::memcpy(copy.data(), loaded.Pixels.data(), size_t(n));
    kd::TBitmap shown = kd::RawImageToBitmap(width, height, std::move(copy));
    requireSamePixels(shown, loaded.Pixels.data(), n);
    const kd::TBuffer transparent = shown.TransparentArgb();
    KD_REQUIRE(transparent.size() == uint64_t(width) * height * 4);

    // The dialog's preview reads the whole file another way, with the same
    // decoder: it reads the same picture, unless the whole picture is more
    // than memory allows.
    kd::TBitmap previewed;
    try {
        previewed.LoadFromFile(path);
    } catch (const kd::EOutOfMemory&) {
        return 0;
    }
    KD_REQUIRE(previewed.Width() == width && previewed.Height() == height);
    std::string rows(size_t(n), '\0');
    previewed.CopyBgrRows(reinterpret_cast<unsigned char*>(rows.data()));
    KD_REQUIRE(std::memcmp(rows.data(), loaded.Pixels.data(), size_t(n)) == 0);
    return 0;
}

int Thumbnail(const uint8_t* data, size_t size)
{
    // The archive's leading 11 bytes mean nothing to any reader: the first
    // two choose the thumbnail's size.
    const uint32_t square = size >= 2 ? 1 + (uint32_t(data[0]) | uint32_t(data[1]) << 8) % 320 : 128;
    const std::string archive = writeInput(data, size);
    const std::string output = scratch() + "/thumb.png";
    const std::optional<ExpectedPicture> expected = firstPictureIn(data, size);
    try {
        kd::WriteArchiveThumbnail(archive, output, square);
    } catch (const kd::Exception& e) {
        KD_REQUIRE(!expected && std::string(e.what()) == kd::kNoPicture);
        KD_REQUIRE(!scratchHoldsMoreThanInput());
        return 0;
    }
    KD_REQUIRE(expected.has_value());
    QImage png(QString::fromStdString(output), "png");
    ::unlink(output.c_str());
    KD_REQUIRE(!scratchHoldsMoreThanInput());
    KD_REQUIRE(!png.isNull());
    const uint32_t w = expected->width;
    const uint32_t h = expected->height;
    const uint32_t tw = uint32_t(png.width());
    const uint32_t th = uint32_t(png.height());
    // At most the square, never larger than the picture, proportions kept
    // to the nearest pixel, the longer side as long as it may be.
    KD_REQUIRE(tw >= 1 && th >= 1 && tw <= std::min(w, square) && th <= std::min(h, square));
    KD_REQUIRE(std::max(tw, th) == std::min(std::max(w, h), square));
    const uint64_t skew = uint64_t(tw) * h > uint64_t(th) * w ? uint64_t(tw) * h - uint64_t(th) * w
                                                              : uint64_t(th) * w - uint64_t(tw) * h;
    KD_REQUIRE(skew <= std::max(w, h));

    // Each pixel the mean of the picture's pixels it stands for, worked out
    // pixel by pixel.
    std::vector<uint64_t> sums(size_t(tw) * th * 3);
    std::vector<uint64_t> counts(size_t(tw) * th);
    const uint8_t* pixels = data + expected->pixels;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t t = size_t(uint64_t(y) * th / h) * tw + size_t(uint64_t(x) * tw / w);
            const uint8_t* p = pixels + (uint64_t(y) * w + x) * 3;
            for (int k = 0; k < 3; ++k)
                sums[t * 3 + k] += p[k];
            ++counts[t];
        }
    for (uint32_t y = 0; y < th; ++y)
        for (uint32_t x = 0; x < tw; ++x) {
            const size_t t = size_t(y) * tw + x;
            KD_REQUIRE(counts[t] != 0);
            auto mean = [&](int k) { return int((sums[t * 3 + k] + counts[t] / 2) / counts[t]); };
            const QRgb shown = png.pixel(int(x), int(y));
            KD_REQUIRE(qBlue(shown) == mean(0) && qGreen(shown) == mean(1) && qRed(shown) == mean(2));
        }
    return 0;
}

Target TargetNamed(std::string_view name)
{
    if (name == "directory")
        return Directory;
    if (name == "rawimage")
        return RawImage;
    if (name == "bitmap")
        return Bitmap;
    if (name == "thumbnail")
        return Thumbnail;
    return nullptr;
}

} // namespace kdfuzz
