// The bitmap of the platform layer: BMP files of every depth in, 24-bit
// BMP files out, rows of blue, green, red bytes, and the transparent view.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image/BmpFiles.h"
#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"

using namespace kdtest;
using kd::TBitmap;

using kdtest::messageOf;

namespace {

std::string bgrOf(const TBitmap& b)
{
    // The product is taken in size_t rather than in 32 bits, and rows are packed at width * 3
    // bytes, top row first, as CopyBgrRows fills them.
    std::string out(size_t(b.Width()) * b.Height() * 3, '\0');
    b.CopyBgrRows(reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

TBitmap fromBgr(uint32_t w, uint32_t h, const std::string& px)
{
    return TBitmap::FromBgrRows(w, h, reinterpret_cast<const unsigned char*>(px.data()));
}

// Every call writes the same file name unless one is given, so each load replaces the file of the
// one before.
TBitmap loadBytes(const TempDir& dir, const std::string& fileBytes, const std::string& name = "in.bmp")
{
    writeFile(dir.file(name), fileBytes);
    TBitmap b;
    b.LoadFromFile(dir.file(name));
    return b;
}


// Blue, green, red of a few colours.
const std::string kRed = bytes({0x00, 0x00, 0xFF});
const std::string kGreen = bytes({0x00, 0xFF, 0x00});
const std::string kBlue = bytes({0xFF, 0x00, 0x00});
const std::string kWhite = bytes({0xFF, 0xFF, 0xFF});
const std::string kBlack = bytes({0x00, 0x00, 0x00});

// The transparent view of a picture, its words read as 0xAARRGGBB.
class Argb {
public:
    // The transparent view must hold exactly 4 bytes per pixel, counted in 64 bits.
    explicit Argb(const TBitmap& b) : words_(b.TransparentArgb()), width_(b.Width())
    {
        EXPECT_EQ(words_.size(), uint64_t(b.Width()) * b.Height() * 4);
    }
    uint32_t pixel(uint32_t x, uint32_t y) const
    {
        uint32_t w = 0;
        // The offset is counted in 64 bits, and memcpy reads the 4-byte word at any alignment of
        // the buffer.
        std::memcpy(&w, words_.data() + (uint64_t(y) * width_ + x) * 4, 4);
        return w;
    }

private:
    kd::TBuffer words_;
    uint32_t width_;
};

int qAlpha(uint32_t argb)
{
    // The alpha byte is the top 8 bits of a word read as 0xAARRGGBB.
    return int(argb >> 24);
}

} // namespace

// ---- saving ------------------------------------------------------------------

TEST(BitmapSave, ThreeByTwoHasTwelveByteRowsBottomUp)
{
    TempDir dir;
    // Two rows of three 3-byte pixels, top row first. Each row is 9 bytes, which the file pads to
    // 12.
    const std::string top = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9});
    const std::string bottom = bytes({11, 12, 13, 14, 15, 16, 17, 18, 19});
    fromBgr(3, 2, top + bottom).SaveToFile(dir.file("out.bmp"));

    const std::string f = readFile(dir.file("out.bmp"));
    // A 14-byte file header and a 40-byte info header give 54, plus 2 rows of 12 bytes, for 78 in
    // all.
    ASSERT_EQ(f.size(), 54u + 2 * 12);
    EXPECT_EQ(f.substr(0, 2), "BM");
    EXPECT_EQ(readLe32(f, 2), 78u);    // file size
    EXPECT_EQ(readLe32(f, 10), 54u);   // offset of the pixels
    EXPECT_EQ(readLe32(f, 14), 40u);   // BITMAPINFOHEADER
    EXPECT_EQ(readLe32(f, 18), 3u);    // width
    EXPECT_EQ(readLe32(f, 22), 2u);    // height, positive: bottom-up
    EXPECT_EQ(f.substr(26, 2), le16(1));
    EXPECT_EQ(f.substr(28, 2), le16(24));
    EXPECT_EQ(readLe32(f, 30), 0u);    // no compression
    EXPECT_EQ(readLe32(f, 46), 0u);    // no colour table
    // Rows are stored bottom-up, so the bottom row comes first, followed by 3 pad bytes.
    EXPECT_EQ(f.substr(54, 12), bottom + std::string(3, '\0'));
    EXPECT_EQ(f.substr(66, 12), top + std::string(3, '\0'));
}

TEST(BitmapSave, FilesWeWriteReadBackEqual)
{
    TempDir dir;
    for (auto [w, h] : {std::pair{1u, 1u}, {3u, 2u}, {4u, 4u}, {5u, 3u}, {1u, 7u}, {33u, 17u}}) {
        const std::string px = patternPixels(w, h, w * 100 + h);
        fromBgr(w, h, px).SaveToFile(dir.file("rt.bmp"));
        // Rows pad to a multiple of 4 bytes. At 5 x 3, 15 bytes become 16, giving 54 + 48 = 102.
        // At 33 x 17, 99 bytes become 100, giving 54 + 1700 = 1754.
        EXPECT_EQ(readFile(dir.file("rt.bmp")).size(), 54u + ((w * 3 + 3) / 4 * 4) * h);
        TBitmap back;
        back.LoadFromFile(dir.file("rt.bmp"));
        EXPECT_EQ(back.Width(), w);
        EXPECT_EQ(back.Height(), h);
        EXPECT_EQ(bgrOf(back), px) << w << "x" << h;
    }
}

TEST(BitmapSave, PictureWithoutPixelsGivesEmptyFile)
{
    TempDir dir;
    // Zero width saves a file of no bytes, not a header alone.
    fromBgr(0, 5, "").SaveToFile(dir.file("a.bmp"));
    EXPECT_TRUE(fileExists(dir.file("a.bmp")));
    EXPECT_EQ(readFile(dir.file("a.bmp")).size(), 0u);

    // The largest width with zero height still counts as a picture without pixels. Its width is
    // kept, and it has no buffer.
    const TBitmap wide = TBitmap::FromBgrRows(4294967295u, 0, nullptr);
    EXPECT_EQ(wide.Width(), 4294967295u);
    EXPECT_EQ(wide.Height(), 0u);
    EXPECT_FALSE(wide.HasPixels());
    EXPECT_EQ(wide.Bits(), nullptr);
    writeFile(dir.file("b.bmp"), "old content");
    // The old content of the file is replaced by nothing.
    wide.SaveToFile(dir.file("b.bmp"));
    EXPECT_EQ(readFile(dir.file("b.bmp")).size(), 0u);
}

TEST(BitmapSave, ReplacesAnExistingFile)
{
    TempDir dir;
    writeFile(dir.file("x.bmp"), std::string(1000, 'x'));
    fromBgr(1, 1, kRed).SaveToFile(dir.file("x.bmp"));
    const std::string f = readFile(dir.file("x.bmp"));
    // A 1 x 1 picture takes 3 bytes plus 1 pad byte after the 54 bytes of headers.
    ASSERT_EQ(f.size(), 58u);
    EXPECT_EQ(f.substr(54), kRed + std::string(1, '\0'));
    // No temporary copy is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(BitmapSave, FileThatCannotBeCreatedIsRefusedWithItsName)
{
    TempDir dir;
    const TBitmap b = fromBgr(1, 1, kRed);
    writeFile(dir.file("plain"), "x");
    // A path that goes through a regular file as if it were a folder cannot be created.
    const std::string underFile = dir.file("plain") + "/out.bmp";
    EXPECT_EQ(messageOf([&] { b.SaveToFile(underFile); }), "Cannot create file " + underFile);
    std::filesystem::create_directory(dir.file("folder.bmp"));
    EXPECT_EQ(messageOf([&] { b.SaveToFile(dir.file("folder.bmp")); }),
              "Cannot create file " + dir.file("folder.bmp"));
    // Even a save of a picture without pixels tries to create the file, and so it is refused the
    // same way.
    EXPECT_EQ(messageOf([&] { fromBgr(0, 1, "").SaveToFile(underFile); }), "Cannot create file " + underFile);
}

TEST(BitmapSave, ReadOnlyFolderIsRefused)
{
#ifdef _WIN32
    GTEST_SKIP() << "a folder's read-only mark keeps no file out on Windows";
#endif
    TempDir dir;
    namespace fs = std::filesystem;
    // The temporary folder is opened to others so the unprivileged run can reach the read-only
    // folder inside it.
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directory(dir.file("ro"));
    fs::permissions(dir.file("ro"), fs::perms(0555));
    const std::string target = dir.file("ro") + "/out.bmp";
    // Permissions do not bind root, so the save runs as an ordinary user.
    int code = kdtest::runUnprivileged([&] {
        return messageOf([&] { fromBgr(1, 1, kRed).SaveToFile(target); }) == "Cannot create file " + target ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    // The refused save must leave no file behind.
    EXPECT_FALSE(fileExists(target));
}

// ---- loading: depths and layouts ---------------------------------------------

TEST(BitmapLoad, ZeroLengthFileIsZeroByZero)
{
    TempDir dir;
    // An empty file loads as a 0 x 0 picture without pixels rather than being refused, unlike the
    // one- and two-byte files below.
    const TBitmap b = loadBytes(dir, "");
    EXPECT_EQ(b.Width(), 0u);
    EXPECT_EQ(b.Height(), 0u);
    EXPECT_FALSE(b.HasPixels());
}

TEST(BitmapLoad, MissingFileCannotBeOpened)
{
    TempDir dir;
    TBitmap b;
    const std::string path = dir.file("none.bmp");
    EXPECT_EQ(messageOf([&] { b.LoadFromFile(path); }), "Cannot open file " + path);
    EXPECT_THROW(b.LoadFromFile(path), kd::EFOpenError);
    // A folder in place of a file fails as a file that cannot be opened, not as an invalid bitmap.
    EXPECT_EQ(messageOf([&] { b.LoadFromFile(dir.path()); }), "Cannot open file " + dir.path());
}

TEST(BitmapLoad, FileHeldWithoutSharingCannotBeOpened)
{
    TempDir dir;
    BmpLayout s;
    s.width = 1;
    s.height = 1;
    s.pixels = padRow(kRed);
    writeFile(dir.file("held.bmp"), buildBmp(s));
    TBitmap b;
    {
        kd::TFile holder;
        // The file is held open exclusively only inside this block. Once the holder is gone, the
        // same load succeeds.
        holder.Reset(dir.file("held.bmp"), kd::ShareMode::Exclusive);
        EXPECT_EQ(messageOf([&] { b.LoadFromFile(dir.file("held.bmp")); }), "Cannot open file " + dir.file("held.bmp"));
    }
    b.LoadFromFile(dir.file("held.bmp"));
    EXPECT_EQ(bgrOf(b), kRed);
}

TEST(BitmapLoad, NonBitmapFilesAreNotValid)
{
    TempDir dir;
    // The cases are text, files too short to hold the 14-byte file header, a file header with no
    // info header after it, and an info header that claims to be 99 bytes.
    const std::string notBmp[] = {
        "hello, this is text and not a picture",
        "B",
        "BM",
        "BM" + le32(100) + le32(0) + le32(54),                  // header missing
        "BM" + le32(100) + le32(0) + le32(54) + le32(99) + std::string(100, '\0'), // unknown header size
    };
    for (const std::string& content : notBmp) {
        EXPECT_EQ(messageOf([&] { loadBytes(dir, content); }), "Bitmap image is not valid") << content.size();
    }
    // The refusal is thrown as EInvalidGraphic.
    EXPECT_THROW(loadBytes(dir, notBmp[0]), kd::EInvalidGraphic);
}

TEST(BitmapLoad, TwentyFourBitTopDownAndBottomUp)
{
    TempDir dir;
    BmpLayout s;
    s.width = 2;
    s.height = 2;
    // Each 6-byte row pads to 8. The file stores the bottom row first, and the picture's rows come
    // back top row first.
    s.pixels = padRow(kBlue + kWhite) + padRow(kRed + kGreen); // bottom row first
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(s))), kRed + kGreen + kBlue + kWhite);

    s.height = -2; // top row first
    const TBitmap td = loadBytes(dir, buildBmp(s));
    EXPECT_EQ(td.Height(), 2u);
    EXPECT_EQ(bgrOf(td), kBlue + kWhite + kRed + kGreen);
}

TEST(BitmapLoad, OneBitPaletteStaysMonochrome)
{
    TempDir dir;
    BmpLayout s;
    s.width = 10;
    s.height = 2;
    s.bits = 1;
    s.palette = {0xFF0000, 0x0000FF}; // red, blue
    // Bottom row: 1010000011, top row: 0000000001.
    s.pixels = padRow(bytes({0xA0, 0xC0})) + padRow(bytes({0x00, 0x40}));
    const TBitmap b = loadBytes(dir, buildBmp(s));
    EXPECT_TRUE(b.IsMonochrome());
    std::string top, bottom;
    for (int i = 0; i < 10; ++i)
        top += i == 9 ? kBlue : kRed;
    for (char c : std::string("1010000011"))
        bottom += c == '1' ? kBlue : kRed;
    EXPECT_EQ(bgrOf(b), top + bottom);
}

TEST(BitmapLoad, FourBitPalette)
{
    TempDir dir;
    BmpLayout s;
    s.width = 3;
    s.height = 2;
    s.bits = 4;
    s.palette.assign(16, 0x000000);
    s.palette[1] = 0xFF0000;
    s.palette[2] = 0x00FF00;
    s.palette[3] = 0x0000FF;
    s.palette[15] = 0xFFFFFF;
    // The high nibble comes first. The bottom row 0x12 0x30 gives 1 2 3, red green blue, and the
    // top row 0xF1 0xF0 gives F 1 F, white red white.
    s.pixels = padRow(bytes({0x12, 0x30})) + padRow(bytes({0xF1, 0xF0}));
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(s))), kWhite + kRed + kWhite + kRed + kGreen + kBlue);
}

TEST(BitmapLoad, EightBitPaletteKeepsItsFormat)
{
    TempDir dir;
    BmpLayout s;
    s.width = 3;
    s.height = 2;
    s.bits = 8;
    s.palette = {0x102030, 0xFF0000, 0x00FF00, 0x0000FF};
    // Index 200 lies beyond the four colours of the palette: black.
    s.pixels = padRow(bytes({3, 2, 1})) + padRow(bytes({0, 200, 3}));
    const TBitmap b = loadBytes(dir, buildBmp(s));
    EXPECT_EQ(b.PixelFormat(), TBitmap::Format::Indexed8);
    EXPECT_FALSE(b.IsMonochrome());
    EXPECT_EQ(bgrOf(b), bytes({0x30, 0x20, 0x10}) + kBlack + kBlue + kBlue + kGreen + kRed);
}

TEST(BitmapLoad, SixteenBitDefaultFiveFiveFive)
{
    TempDir dir;
    BmpLayout s;
    s.width = 4;
    s.height = 1;
    s.bits = 16;
    // Each 5-bit channel is shifted left by 3, so 31 becomes 248, not 255. The value 0x4210 holds
    // 16 in each channel, which gives 128 for each.
    s.pixels = le16(0x7C00) + le16(0x03E0) + le16(0x001F) + le16(0x4210);
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(s))),
              bytes({0, 0, 248, 0, 248, 0, 248, 0, 0, 128, 128, 128}));
}

TEST(BitmapLoad, SixteenBitFieldsFiveSixFive)
{
    TempDir dir;
    BmpLayout s;
    s.width = 3;
    s.height = 1;
    s.bits = 16;
    s.compression = 3;
    s.masks = {0xF800, 0x07E0, 0x001F, 0};
    s.pixels = padRow(le16(0xF800) + le16(0x07E0) + le16(0x001F));
    // The 6-bit green channel of 5-6-5 reaches 63 << 2 = 252.
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(s))), bytes({0, 0, 248, 0, 252, 0, 248, 0, 0}));
}

TEST(BitmapLoad, ThirtyTwoBitIgnoresTheFourthByte)
{
    TempDir dir;
    BmpLayout s;
    s.width = 2;
    s.height = 1;
    s.bits = 32;
    s.pixels = bytes({0x11, 0x22, 0x33, 0x00, 0x44, 0x55, 0x66, 0x7F});
    // Without bit fields, the fourth byte of each 32-bit pixel is dropped, whatever its value.
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(s))), bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
}

TEST(BitmapLoad, ThirtyTwoBitWithAlphaKeepsEachRgbColour)
{
    TempDir dir;
    BmpLayout s;
    s.headerSize = 108;
    s.width = 2;
    s.height = 1;
    s.bits = 32;
    s.compression = 3;
    s.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    s.pixels = bytes({0x11, 0x22, 0x33, 0x00, 0x44, 0x55, 0x66, 0x80});
    const TBitmap b = loadBytes(dir, buildBmp(s));
    EXPECT_EQ(bgrOf(b), bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    // The alpha mask is read but not kept: the picture is 24-bit.
    EXPECT_EQ(b.PixelFormat(), TBitmap::Format::Bgr24); // no alpha channel kept
}

TEST(BitmapLoad, ChannelsWiderThanEightBitsKeepTheirTopBits)
{
    TempDir dir;
    BmpLayout s;
    s.width = 3;
    s.height = 2;
    s.bits = 32;
    s.compression = 3;
    s.masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0};
    // 10-bit channels are shifted right by 2. In 0x20080200 each channel holds 0x200 = 512, which
    // gives 128. 0x3FFFFFFF fills every channel and gives white.
    s.pixels = le32(0x3FF00000) + le32(0x000FFC00) + le32(0x000003FF) + // bottom row
               le32(0x20080200) + le32(0) + le32(0x3FFFFFFF);
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(s))), bytes({128, 128, 128}) + kBlack + kWhite + kRed + kGreen + kBlue);
}

TEST(BitmapLoad, RunLengthEightBit)
{
    TempDir dir;
    BmpLayout s;
    s.width = 5;
    s.height = 3;
    s.bits = 8;
    s.compression = 1;
    s.palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    s.pixels = bytes({
        2, 1, 0, 3, 2, 4, 3, 0, // bottom row: run of two 1s, absolute 2 4 3 (+ pad)
        0, 0,                   // end of line
        0, 2, 2, 0,             // delta: two pixels right (skipped ones are index 0)
        2, 4, 0, 0,             // run of two 4s, end of line
        5, 3,                   // top row: five 3s
        0, 1,                   // end of bitmap
    });
    const TBitmap b = loadBytes(dir, buildBmp(s));
    EXPECT_EQ(b.PixelFormat(), TBitmap::Format::Indexed8);
    const std::string top = kBlue + kBlue + kBlue + kBlue + kBlue;
    // The delta leaves x = 0 and 1 of the middle row unset, and the end of line leaves x = 4
    // unset. All three take index 0, which is black here.
    const std::string middle = kBlack + kBlack + kWhite + kWhite + kBlack;
    const std::string bottom = kRed + kRed + kGreen + kWhite + kBlue;
    EXPECT_EQ(bgrOf(b), top + middle + bottom);
}

TEST(BitmapLoad, RunLengthFourBit)
{
    TempDir dir;
    BmpLayout s;
    s.width = 5;
    s.height = 2;
    s.bits = 4;
    s.compression = 2;
    // Only four colours are given, and the stream uses indices 1 to 3.
    s.palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    s.pixels = bytes({
        5, 0x12,          // bottom row: 1 2 1 2 1
        0, 0,             // end of line
        0, 3, 0x31, 0x20, // absolute: 3 1 2 (two bytes, no pad needed)
        2, 0x33,          // run: 3 3
        0, 1,             // end of bitmap
    });
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(s))),
              kBlue + kRed + kGreen + kBlue + kBlue + kRed + kGreen + kRed + kGreen + kRed);
}

TEST(BitmapLoad, RunLengthStreamThatStopsShortIsNotValid)
{
    TempDir dir;
    BmpLayout s;
    s.width = 4;
    s.height = 2;
    s.bits = 8;
    s.compression = 1;
    s.palette = {0x000000, 0xFF0000};
    // Four 1s fill the bottom row, but after the end of line the top row gets two pixels and the
    // stream ends.
    s.pixels = bytes({4, 1, 0, 0, 2, 1}); // the top row stops half-way, no end code
    EXPECT_EQ(messageOf([&] { loadBytes(dir, buildBmp(s)); }), "Bitmap image is not valid");

    s.pixels = bytes({4, 1, 0, 0, 0, 5, 1}); // absolute run of 5 with one byte
    EXPECT_EQ(messageOf([&] { loadBytes(dir, buildBmp(s)); }), "Bitmap image is not valid");

    s.pixels = bytes({4, 1, 0, 0, 4, 1, 0, 1});
    // A sizeImage larger than the bytes the file holds is refused even though the stream itself is
    // complete.
    s.sizeImage = 100; // promises more than the file holds
    EXPECT_EQ(messageOf([&] { loadBytes(dir, buildBmp(s)); }), "Bitmap image is not valid");

    s.sizeImage.reset();
    // All 8 pixels are given, so the stream is complete without an end code.
    s.pixels = bytes({4, 1, 0, 0, 4, 1}); // every pixel given, no end code: complete
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(s))), kRed + kRed + kRed + kRed + kRed + kRed + kRed + kRed);
}

TEST(BitmapLoad, OldTwelveByteHeader)
{
    TempDir dir;
    BmpLayout s;
    s.headerSize = 12;
    s.width = 2;
    s.height = 2;
    s.bits = 8;
    s.palette.assign(256, 0);
    s.palette[1] = 0xFF0000;
    s.palette[2] = 0x00FF00;
    s.pixels = padRow(bytes({1, 2})) + padRow(bytes({2, 0}));
    // The bottom row 1, 2 gives red, green, and the top row 2, 0 gives green, black.
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(s))), kGreen + kBlack + kRed + kGreen);

    BmpLayout t;
    t.headerSize = 12;
    t.width = 1;
    t.height = 2;
    // These are three-byte pixel rows with the bottom row stored first.
    t.pixels = padRow(kRed) + padRow(kBlue);
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(t))), kBlue + kRed);
}

TEST(BitmapLoad, OldHeaderWithDimensionsAboveSignedSixteenBits)
{
    TempDir dir;
    BmpLayout s;
    s.headerSize = 12;
    s.width = 40000;
    s.height = 1;
    s.bits = 1;
    s.palette = {0x000000, 0xFFFFFF};
    // 40000 is above 32767, so the 12-byte header's width must be read as unsigned 16 bits. Each
    // row holds 40000 / 8 = 5000 bytes, already a multiple of 4.
    s.pixels = std::string(5000, '\xFF');
    const TBitmap b = loadBytes(dir, buildBmp(s));
    EXPECT_EQ(b.Width(), 40000u);
    EXPECT_EQ(bgrOf(b), std::string(40000 * 3, '\xFF'));
}

TEST(BitmapLoad, FiftyTwoByteHeaderHoldsTheMasks)
{
    TempDir dir;
    BmpLayout s;
    s.headerSize = 52;
    s.width = 3;
    s.height = 1;
    s.bits = 16;
    s.compression = 3;
    s.masks = {0xF800, 0x07E0, 0x001F, 0};
    s.pixels = padRow(le16(0xF800) + le16(0x07E0) + le16(0x001F));
    // The three masks of the 52-byte header are honoured just as those after a 40-byte header are.
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(s))), bytes({0, 0, 248, 0, 252, 0, 248, 0, 0}));

    // A palette picture: the colours follow the 52 bytes of the header.
    BmpLayout p;
    p.headerSize = 52;
    p.width = 2;
    p.height = 1;
    p.bits = 8;
    p.palette = {0x0000FF, 0x00FF00};
    p.pixels = padRow(bytes({1, 0}));
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(p))), kGreen + kBlue);
}

TEST(BitmapLoad, FiftySixByteHeaderHoldsTheMasks)
{
    TempDir dir;
    BmpLayout s;
    s.headerSize = 56;
    s.width = 2;
    s.height = 1;
    s.bits = 32;
    s.compression = 3;
    // Red in the lowest byte, blue in the third: the masks decide.
    s.masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
    s.pixels = bytes({0x11, 0x22, 0x33, 0x00, 0x44, 0x55, 0x66, 0xFF});
    // With red in the lowest byte, the stored bytes 11 22 33 give red 0x11, green 0x22 and blue
    // 0x33, so the rows read 33 22 11.
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(s))), bytes({0x33, 0x22, 0x11, 0x66, 0x55, 0x44}));

    BmpLayout t;
    t.headerSize = 56;
    t.width = 2;
    t.height = -2;
    t.pixels = padRow(kRed + kGreen) + padRow(kBlue + kWhite);
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(t))), kRed + kGreen + kBlue + kWhite);
}

TEST(BitmapLoad, PixelOffsetIsHonoured)
{
    TempDir dir;
    BmpLayout s;
    s.width = 1;
    s.height = 1;
    s.pixels = padRow(kGreen);
    // The pixels start at the offset the file header gives, past a gap after the headers.
    s.offBits = 100;
    EXPECT_EQ(bgrOf(loadBytes(dir, buildBmp(s))), kGreen);
}

// ---- loading: refusals -------------------------------------------------------

TEST(BitmapLoad, PixelDataShorterThanPromisedIsNotValid)
{
    TempDir dir;
    BmpLayout s;
    s.width = 4;
    s.height = 4;
    s.pixels = patternPixels(4, 4);
    const std::string full = buildBmp(s);
    EXPECT_EQ(bgrOf(loadBytes(dir, full)).size(), 48u);
    // The file is cut by one byte, by a whole 12-byte row, and by all but one of the 48 pixel
    // bytes. Each cut is refused rather than filled in.
    for (size_t cut : {size_t(1), size_t(12), size_t(47)}) {
        EXPECT_EQ(messageOf([&] { loadBytes(dir, full.substr(0, full.size() - cut)); }),
                  "Bitmap image is not valid")
            << cut;
    }

    BmpLayout p; // a palette that the file does not hold in full
    p.width = 1;
    p.height = 1;
    p.bits = 8;
    p.palette = {0xFF0000, 0x00FF00};
    p.pixels = padRow(bytes({1}));
    const std::string pal = buildBmp(p);
    // The file ends 6 bytes into the palette, and the palette's two 4-byte entries need 8.
    EXPECT_EQ(messageOf([&] { loadBytes(dir, pal.substr(0, 54 + 6)); }), "Bitmap image is not valid");

    // The same for the headers other than the common 40-byte one.
    for (uint32_t header : {12u, 52u, 56u}) {
        BmpLayout h;
        h.headerSize = header;
        h.width = 3;
        h.height = 3;
        h.pixels = padRow(patternPixels(3, 1)) + padRow(patternPixels(3, 1)) + padRow(patternPixels(3, 1));
        const std::string f = buildBmp(h);
        EXPECT_EQ(messageOf([&] { loadBytes(dir, f.substr(0, f.size() - 1)); }), "Bitmap image is not valid")
            << header;
    }
}

TEST(BitmapLoad, HugeHeaderWithLittleDataIsNotValid)
{
    TempDir dir;
    BmpLayout s;
    s.width = 100000;
    s.height = 100000;
    s.pixels = std::string(300, '\x10');
    // A header that promises 100000 x 100000 pixels with only 300 bytes behind it is refused as
    // invalid, not as out of memory.
    EXPECT_EQ(messageOf([&] { loadBytes(dir, buildBmp(s)); }), "Bitmap image is not valid");
}

TEST(BitmapLoad, WeirdHeadersAreNotValid)
{
    TempDir dir;
    BmpLayout base;
    base.width = 1;
    base.height = 1;
    base.pixels = padRow(kRed);
    auto patched = [&](size_t at, const std::string& v) {
        std::string f = buildBmp(base);
        f.replace(at, v.size(), v);
        return f;
    };
    // The patches set 7 bits per pixel at offset 28, 2 planes at 26, compression 4 at 30, and a
    // width of 0xFFFFFFFF at 18. Each patch alone is refused.
    EXPECT_EQ(messageOf([&] { loadBytes(dir, patched(28, le16(7))); }), "Bitmap image is not valid"); // bits
    EXPECT_EQ(messageOf([&] { loadBytes(dir, patched(26, le16(2))); }), "Bitmap image is not valid"); // planes
    EXPECT_EQ(messageOf([&] { loadBytes(dir, patched(30, le32(4))); }), "Bitmap image is not valid"); // JPEG
    EXPECT_EQ(messageOf([&] { loadBytes(dir, patched(18, le32(0xFFFFFFFF))); }), "Bitmap image is not valid");

    BmpLayout rle; // a compressed bitmap cannot be top-down
    rle.width = 1;
    rle.height = -1;
    rle.bits = 8;
    rle.compression = 1;
    rle.palette = {0xFF0000};
    rle.pixels = bytes({1, 0, 0, 1});
    // A negative height with run-length compression is refused.
    EXPECT_EQ(messageOf([&] { loadBytes(dir, buildBmp(rle)); }), "Bitmap image is not valid");
}

TEST(BitmapLoad, HeaderWithoutPixelsIsAPictureWithoutPixels)
{
    TempDir dir;
    BmpLayout s;
    s.width = 0;
    s.height = 5;
    // A width of 0 loads without pixels, but the height of 5 is kept.
    const TBitmap b = loadBytes(dir, buildBmp(s));
    EXPECT_EQ(b.Width(), 0u);
    EXPECT_EQ(b.Height(), 5u);
    EXPECT_FALSE(b.HasPixels());
}

// ---- conversions and memory --------------------------------------------------

TEST(BitmapRows, CopyGivesTheRowsBack)
{
    const std::string px = patternPixels(7, 5, 3); // 21-byte rows, unpadded
    const TBitmap b = fromBgr(7, 5, px);
    EXPECT_EQ(b.PixelFormat(), TBitmap::Format::Bgr24);
    EXPECT_EQ(rgbAt(b, 0, 0), rgb(uint8_t(px[2]), uint8_t(px[1]), uint8_t(px[0])));
    EXPECT_EQ(bgrOf(b), px);

    // FromBgrBuffer takes the buffer as it is, without copying.
    kd::TBuffer buf = kd::TBuffer::Allocate(px.size());
    std::memcpy(buf.data(), px.data(), px.size());
    const unsigned char* where = buf.data();
    const TBitmap taken = TBitmap::FromBgrBuffer(7, 5, std::move(buf));
    EXPECT_EQ(taken.Bits(), where); // no copy
    EXPECT_EQ(bgrOf(taken), px);
    // A copy of the TBitmap shares the same buffer.
    const TBitmap copy = taken; // shares the buffer, which lives on
    EXPECT_EQ(bgrOf(copy), px);
}

TEST(BitmapRows, PictureTooLargeIsOutOfMemory)
{
    const unsigned char dummy[3] = {};
    // The first call asks for 100000 * 100000 * 3 bytes, about 30 GB. The next two ask for more
    // than 32 bits can hold, which shows the size is not wrapped around. Each throws EOutOfMemory
    // even though only 3 bytes are given.
    EXPECT_THROW(TBitmap::FromBgrRows(100000, 100000, dummy), kd::EOutOfMemory);
    EXPECT_THROW(TBitmap::FromBgrRows(4294967295u, 1, dummy), kd::EOutOfMemory);
    EXPECT_THROW(TBitmap::FromBgrRows(1, 4294967295u, dummy), kd::EOutOfMemory);
    kd::TBuffer small = kd::TBuffer::Allocate(3);
    // A 3-byte buffer given for a width of 4294967295 is refused as out of memory.
    EXPECT_THROW(TBitmap::FromBgrBuffer(4294967295u, 1, std::move(small)), kd::EOutOfMemory);
}

// ---- transparency ------------------------------------------------------------

TEST(BitmapTransparent, BottomLeftColourIsClear)
{
    // Top row: red green red; bottom row: red blue green.
    const TBitmap b = fromBgr(3, 2, kRed + kGreen + kRed + kRed + kBlue + kGreen);
    // The bottom-left pixel is red, so all three red pixels are clear and the rest keep their
    // colour at full alpha.
    const Argb t(b);
    EXPECT_EQ(qAlpha(t.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(t.pixel(1, 0)), 255);
    EXPECT_EQ(qAlpha(t.pixel(2, 0)), 0);
    EXPECT_EQ(qAlpha(t.pixel(0, 1)), 0);
    EXPECT_EQ(qAlpha(t.pixel(1, 1)), 255);
    EXPECT_EQ(t.pixel(1, 1), rgb(0, 0, 255));
    EXPECT_EQ(t.pixel(2, 1), rgb(0, 255, 0));

    // When every pixel has the key colour, the whole picture is clear.
    const Argb single(fromBgr(2, 2, kGreen + kGreen + kGreen + kGreen));
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
            EXPECT_EQ(qAlpha(single.pixel(x, y)), 0);
    // A picture without pixels gives no transparent buffer at all.
    EXPECT_EQ(fromBgr(0, 3, "").TransparentArgb().data(), nullptr);
}

TEST(BitmapTransparent, MonochromeClearsWhite)
{
    TempDir dir;
    BmpLayout s;
    s.width = 3;
    s.height = 1;
    s.bits = 1;
    s.palette = {0x000000, 0xFFFFFF};
    // 0x40 gives 0 1 0, which is black, white, black. A monochrome picture clears white rather
    // than the black at the bottom left.
    s.pixels = padRow(bytes({0x40})); // black white black; bottom-left is black
    const TBitmap b = loadBytes(dir, buildBmp(s));
    ASSERT_TRUE(b.IsMonochrome());
    const Argb t(b);
    EXPECT_EQ(qAlpha(t.pixel(0, 0)), 255);
    EXPECT_EQ(qAlpha(t.pixel(1, 0)), 0);
    EXPECT_EQ(qAlpha(t.pixel(2, 0)), 255);
}

// ---- damaged files -----------------------------------------------------------

TEST(BitmapLoad, DamagedFilesLoadOrAreRefusedNeverWorse)
{
    TempDir dir;
    std::vector<std::string> bases;
    {
        BmpLayout s;
        s.width = 5;
        s.height = 3;
        s.bits = 8;
        s.compression = 1;
        s.palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
        s.pixels = bytes({2, 1, 0, 3, 2, 3, 1, 0, 0, 0, 0, 2, 2, 0, 2, 3, 0, 0, 5, 3, 0, 1});
        bases.push_back(buildBmp(s));
        s.bits = 4;
        s.compression = 2;
        s.palette.resize(16, 0x808080);
        s.pixels = bytes({5, 0x12, 0, 0, 0, 3, 0x31, 0x20, 2, 0x33, 0, 0, 0, 2, 1, 0, 4, 0x21, 0, 1});
        bases.push_back(buildBmp(s));
    }
    for (uint32_t header : {12u, 40u, 52u, 56u, 108u}) {
        BmpLayout s;
        s.headerSize = header;
        s.width = 3;
        s.height = 2;
        s.bits = 8;
        s.palette = {0x112233, 0x445566, 0x778899};
        s.pixels = padRow(bytes({0, 1, 2})) + padRow(bytes({2, 1, 0}));
        if (header == 12)
            s.palette.resize(256, 0);
        bases.push_back(buildBmp(s));
        BmpLayout t;
        // The 12-byte header has no bit fields, so that round uses the 40-byte header for its
        // 16-bit picture.
        t.headerSize = header == 12 ? 40 : header;
        t.width = 3;
        t.height = -2;
        t.bits = 16;
        t.compression = 3;
        t.masks = {0xF800, 0x07E0, 0x001F, 0};
        // Each row is six bytes, three 16-bit pixels, from patternPixels(2, 1) with two different
        // seeds.
        t.pixels = padRow(patternPixels(2, 1)) + padRow(patternPixels(2, 1, 5));
        bases.push_back(buildBmp(t));
    }
    uint32_t seed = 7;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int loaded = 0, refused = 0;
    for (const std::string& base : bases) {
        // Each of the 80 rounds per base replaces one to four random bytes. One round in four also
        // cuts the file to a random shorter length, which may be 0.
        for (int round = 0; round < 80; ++round) {
            std::string f = base;
            const int flips = 1 + int(next() % 4);
            for (int i = 0; i < flips; ++i)
                f[next() % f.size()] = static_cast<char>(next());
            if (next() % 4 == 0)
                f.resize(next() % f.size());
            writeFile(dir.file("m.bmp"), f);
            TBitmap b;
            try {
                b.LoadFromFile(dir.file("m.bmp"));
                ++loaded;
                if (b.HasPixels()) {
                    EXPECT_NE(b.Bits(), nullptr);
                    EXPECT_EQ(bgrOf(b).size(), size_t(b.Width()) * b.Height() * 3);
                }
            } catch (const kd::EInvalidGraphic&) {
                ++refused;
            } catch (const kd::EOutOfMemory&) {
                ++refused;
            }
        }
    }
    // Both outcomes must occur, so the damage is neither too slight to refuse nor always fatal.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

// ---- reading rows straight from the file (Load BMP) ---------------------------

namespace {

std::string rowsOf(kd::TBitmapFile& file)
{
    // The rows come back packed at width * 3 bytes, top row first, as bgrOf gives them for a
    // TBitmap.
    std::string out(size_t(file.Width()) * file.Height() * 3, '\0');
    file.ReadBgrRows(reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// Stored rows of `bytesPerPixel` bytes each, from a seed, padded to 4 bytes.
std::string storedRows(uint32_t width, uint32_t height, uint32_t bytesPerPixel, uint32_t seed)
{
    std::string px;
    for (uint32_t y = 0; y < height; ++y) {
        std::string row;
        // The row length counts pixels times bytes per pixel. The 4- and 1-bit cases below pass
        // the byte count as the width: 5 pixels at 4 bits take 3 bytes, and 9 at 1 bit take 2.
        for (uint32_t i = 0; i < width * bytesPerPixel; ++i) {
            seed = seed * 1103515245u + 12345u;
            row.push_back(static_cast<char>(seed >> 16));
        }
        px += padRow(row);
    }
    return px;
}

} // namespace

TEST(BitmapFile, RowsReadInPlaceEqualTheDecodedPicture)
{
    // Every kind, with odd widths (padded rows), both directions, short and
    // full palettes, a gap before the pixels, and rows longer than the
    // megabyte read at a time.
    struct Case {
        const char* name;
        BmpLayout layout;
    };
    std::vector<uint32_t> shortPalette = {0x102030, 0x405060, 0x708090};
    std::vector<uint32_t> fullPalette;
    for (uint32_t i = 0; i < 256; ++i)
        fullPalette.push_back(i * 0x010305u & 0xFFFFFF);
    auto layout = [](int32_t w, int32_t h, uint16_t bits, std::string px) {
        BmpLayout s;
        s.width = w;
        s.height = h;
        s.bits = bits;
        s.pixels = std::move(px);
        return s;
    };
    std::vector<Case> cases = {
        {"24-bit padded bottom-up", layout(5, 3, 24, storedRows(5, 3, 3, 1))},
        {"24-bit padded top-down", layout(5, -3, 24, storedRows(5, 3, 3, 2))},
        {"24-bit unpadded", layout(4, 2, 24, storedRows(4, 2, 3, 3))},
        {"24-bit one pixel wide", layout(1, 7, 24, storedRows(1, 7, 3, 4))},
        {"32-bit", layout(3, 2, 32, storedRows(3, 2, 4, 5))},
        {"32-bit top-down", layout(3, -2, 32, storedRows(3, 2, 4, 6))},
        {"32-bit rows over a megabyte", layout(300000, 2, 32, storedRows(300000, 2, 4, 7))},
        {"8-bit full palette", layout(7, 3, 8, storedRows(7, 3, 1, 8))},
        {"8-bit short palette, indices beyond it", layout(6, 2, 8, storedRows(6, 2, 1, 9))},
        {"8-bit top-down", layout(3, -4, 8, storedRows(3, 4, 1, 10))},
        {"8-bit rows over a megabyte", layout(1100001, 2, 8, storedRows(1100001, 2, 1, 11))},
        {"4-bit", layout(5, 2, 4, storedRows(3, 2, 1, 12))},
        {"1-bit", layout(9, 2, 1, storedRows(2, 2, 1, 13))},
        {"16-bit", layout(3, 2, 16, storedRows(3, 2, 2, 14))},
    };
    // These indices follow the order of the list above: cases 7 to 10 are the 8-bit ones, 11 is
    // the 4-bit case and 12 is the 1-bit case.
    cases[7].layout.palette = fullPalette;
    cases[8].layout.palette = shortPalette;
    cases[9].layout.palette = fullPalette;
    cases[10].layout.palette = fullPalette;
    cases[11].layout.palette.assign(16, 0x00FF00);
    cases[11].layout.palette[3] = 0x123456;
    cases[12].layout.palette = {0xFF0000, 0x0000FF};
    // 32-bit bit fields in the usual order, with a larger header.
    Case fields{"32-bit bit fields", layout(2, 2, 32, storedRows(2, 2, 4, 15))};
    fields.layout.headerSize = 108;
    fields.layout.compression = 3;
    fields.layout.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    cases.push_back(fields);
    Case gap{"24-bit after a gap", layout(3, 2, 24, storedRows(3, 2, 3, 16))};
    gap.layout.offBits = 200;
    cases.push_back(gap);
    Case old{"8-bit, 12-byte header", layout(5, 2, 8, storedRows(5, 2, 1, 17))};
    old.layout.headerSize = 12;
    old.layout.palette = fullPalette;
    cases.push_back(old);
    Case rle{"RLE8", layout(4, 2, 8, bytes({4, 1, 0, 0, 2, 2, 2, 3, 0, 1}))};
    rle.layout.compression = 1;
    rle.layout.palette = shortPalette;
    cases.push_back(rle);

    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("in.bmp"), buildBmp(c.layout));
        TBitmap decoded;
        decoded.LoadFromFile(dir.file("in.bmp"));
        kd::TBitmapFile file(dir.file("in.bmp"));
        EXPECT_EQ(file.Width(), decoded.Width());
        EXPECT_EQ(file.Height(), decoded.Height());
        EXPECT_EQ(file.IsMonochrome(), decoded.IsMonochrome());
        // TBitmapFile's rows must equal the decoded picture's rows byte for byte, along with the
        // dimensions and monochrome flag.
        EXPECT_TRUE(rowsOf(file) == bgrOf(decoded));
    }
}

TEST(BitmapFile, PaddedAndTopDownRowsLandInPlace)
{
    TempDir dir;
    BmpLayout s;
    s.width = 2;
    s.height = 2;
    s.pixels = padRow(kBlue + kWhite) + padRow(kRed + kGreen); // bottom row first
    writeFile(dir.file("up.bmp"), buildBmp(s));
    kd::TBitmapFile up(dir.file("up.bmp"));
    EXPECT_EQ(rowsOf(up), kRed + kGreen + kBlue + kWhite);

    s.height = -2;
    writeFile(dir.file("down.bmp"), buildBmp(s));
    kd::TBitmapFile down(dir.file("down.bmp"));
    EXPECT_EQ(rowsOf(down), kBlue + kWhite + kRed + kGreen);
}

TEST(BitmapFile, HeadersAloneGiveTheDimensions)
{
    // 64 bytes that claim 40000 x 40000: only the headers are read.
#ifdef _WIN32
    GTEST_SKIP() << "Windows cannot cap a process's address space";
#endif
    TempDir dir;
    BmpLayout s;
    s.width = 40000;
    s.height = 40000;
    s.bits = 8;
    s.compression = 1;
    // The stream ends at once with end of bitmap. Building the whole picture would take 40000 *
    // 40000 * 3 bytes, far above the 64 MB cap set below.
    s.clrUsed = 1;
    s.palette = {0x000000};
    s.pixels = bytes({0, 1});
    writeFile(dir.file("claim.bmp"), buildBmp(s));
    // With the address space capped, opening the file succeeds only if nothing the size of the
    // picture is allocated.
    AddressSpaceCap cap(64u << 20);
    ASSERT_TRUE(cap.ok());
    kd::TBitmapFile file(dir.file("claim.bmp"));
    EXPECT_EQ(file.Width(), 40000u);
    EXPECT_EQ(file.Height(), 40000u);
}

TEST(BitmapFile, FileCutOffOrShrunkIsNotValid)
{
    TempDir dir;
    BmpLayout s;
    s.width = 3;
    s.height = 4;
    s.pixels = storedRows(3, 4, 3, 1);
    const std::string whole = buildBmp(s);
    // One byte short of its last row: refused on the headers.
    writeFile(dir.file("cut.bmp"), whole.substr(0, whole.size() - 1));
    // Cutting one byte is caught when the file is opened, from the size the headers promise.
    EXPECT_EQ(messageOf([&] { kd::TBitmapFile file(dir.file("cut.bmp")); }), "Bitmap image is not valid");

#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps writers out of a held bitmap, so it cannot shrink while it is read";
#endif
    // Cut after the headers were checked: refused when the rows are read.
    for (uint16_t bits : {8, 24, 32}) {
        SCOPED_TRACE(bits);
        BmpLayout k = s;
        k.bits = bits;
        k.pixels = storedRows(3, 4, bits / 8, 2);
        if (bits == 8)
            k.palette = {0xFFFFFF};
        const std::string file = buildBmp(k);
        writeFile(dir.file("shrinks.bmp"), file);
        kd::TBitmapFile opened(dir.file("shrinks.bmp"));
        // The file is shrunk by 2 bytes after it was opened and checked, so the refusal must come
        // from reading the rows.
        resizeFile(dir.file("shrinks.bmp"), file.size() - 2);
        EXPECT_EQ(messageOf([&] { rowsOf(opened); }), "Bitmap image is not valid");
    }
}

TEST(BitmapFile, RefusalsAsTheLoaderGivesThem)
{
    TempDir dir;
    // A missing file gives the same message as LoadFromFile does.
    EXPECT_EQ(messageOf([&] { kd::TBitmapFile file(dir.file("none.bmp")); }),
              "Cannot open file " + dir.file("none.bmp"));
    writeFile(dir.file("text.bmp"), "not a bitmap at all");
    EXPECT_THROW(kd::TBitmapFile(dir.file("text.bmp")), kd::EInvalidGraphic);
    writeFile(dir.file("empty.bmp"), "");
    // An empty file opens as 0 x 0 and reads no rows, as an empty file loads.
    kd::TBitmapFile empty(dir.file("empty.bmp"));
    EXPECT_EQ(empty.Width(), 0u);
    EXPECT_EQ(empty.Height(), 0u);
    EXPECT_EQ(rowsOf(empty), "");
}
