// Our bitmap decoder against Qt's own reader, byte for byte, for every kind
// of file Load BMP accepts; and the QImages the window makes of our pictures.
#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>

#include <cstring>
#include <string>
#include <vector>

#include "app/BitmapImage.h"
#include "image/BmpFiles.h"
#include "platform/Bitmap.h"
#include "support/ArchiveBuilder.h"

using namespace kdtest;
using kd::TBitmap;

namespace {

// Qt's reading of a file as blue, green, red rows: a palette index beyond
// the file's colours is black and alpha is no part of a colour, as in ours.
std::string qtRows(const std::string& path, uint32_t& width, uint32_t& height)
{
    // A limit of 0 lifts Qt's allocation cap on the reader, so Qt refuses no picture in these
    // cases for its size alone.
    QImageReader::setAllocationLimit(0);
    QImageReader reader(QString::fromStdString(path), "bmp");
    // Keeps Qt from applying any orientation transform, so rows come back in the order the file
    // stores them.
    reader.setAutoTransform(false);
    QImage image;
    if (!reader.read(&image))
        return "unreadable";
    width = uint32_t(image.width());
    height = uint32_t(image.height());
    const QList<QRgb> table = image.colorTable();
    std::string out;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            QRgb c = 0;
            // Indexed and 1-bit images are read by index and looked up in the colour table here,
            // so an index past the table's end becomes 0 and so black (see the comment above).
            if (image.format() == QImage::Format_Indexed8 || image.depth() == 1) {
                const int i = image.pixelIndex(x, y);
                c = i < table.size() ? table[i] : 0;
            } else {
                c = image.pixel(x, y);
            }
            // Blue, green, red per pixel with alpha dropped: the same layout bgrRowsOf gives, so
            // the two strings compare byte for byte.
            out += char(qBlue(c));
            out += char(qGreen(c));
            out += char(qRed(c));
        }
    }
    return out;
}

// Decodes the file twice, once through TBitmap and once straight from the file through
// TBitmapFile. It expects both to agree and returns TBitmap's rows for the comparison with Qt.
std::string ourRows(const std::string& path)
{
    TBitmap b;
    b.LoadFromFile(path);
    std::string out = bgrRowsOf(b);
    // Load BMP's way, straight from the file, gives the same pixels.
    kd::TBitmapFile file(path);
    // Sized from TBitmap's rows, so a TBitmapFile that disagreed on the dimensions shows as a
    // mismatch rather than as a write past the buffer.
    std::string rows(out.size(), '\0');
    file.ReadBgrRows(reinterpret_cast<unsigned char*>(rows.data()));
    EXPECT_TRUE(rows == out) << "TBitmapFile differs from TBitmap";
    return out;
}

// Stored rows of random bytes, `bits` a pixel, padded to 4 bytes.
std::string randomRows(uint32_t width, uint32_t height, uint32_t bits, uint32_t& seed)
{
    std::string px;
    for (uint32_t y = 0; y < height; ++y) {
        // Bytes a row needs before padding, rounded up to whole bytes: 13 pixels at 1 bit give (13
        // + 7) / 8 = 2, and 7 at 4 bits give (28 + 7) / 8 = 4.
        std::string row((width * bits + 7) / 8, '\0');
        for (char& c : row) {
            // A linear congruential step on the shared seed. Each byte comes from the seed's
            // higher bits, and the same starting seed always gives the same rows.
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 16);
        }
        px += padRow(row);
    }
    return px;
}

std::vector<uint32_t> randomPalette(size_t n, uint32_t& seed)
{
    std::vector<uint32_t> colours;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Keeps 24 bits of the advanced seed as one 0xRRGGBB colour.
        colours.push_back((seed >> 4) & 0xFFFFFF);
    }
    return colours;
}

struct Kind {
    std::string name;
    BmpLayout layout;
    // Qt's reader misreads this header, so it is given the same picture
    // with the common 40-byte one.
    bool compareAsFortyByteHeader = false;
};

// Every call to add, randomPalette and randomRows advances the one seed, so the kinds come out the
// same on every run only as long as the order of the calls stays the same.
std::vector<Kind> everyKind()
{
    uint32_t seed = 99;
    std::vector<Kind> kinds;
    auto add = [&](std::string name, uint32_t header, int32_t w, int32_t h, uint16_t bits, uint32_t compression,
                   std::vector<uint32_t> palette, std::array<uint32_t, 4> masks = {}) {
        BmpLayout s;
        s.headerSize = header;
        s.width = w;
        s.height = h;
        s.bits = bits;
        s.compression = compression;
        s.palette = std::move(palette);
        // With the 12-byte header the palette is padded with random colours up to 1 << bits
        // entries. The 4-bit, five-colour case gets 11 more, and the 8-bit, thirty-colour case
        // gets 226 more.
        if (header == 12 && !s.palette.empty()) {
            // The old header has no colour count: its palette is always full.
            const std::vector<uint32_t> more = randomPalette((size_t(1) << bits) - s.palette.size(), seed);
            s.palette.insert(s.palette.end(), more.begin(), more.end());
        }
        s.masks = masks;
        // Rows are generated for the absolute height, because a negative height only marks
        // top-down order.
        s.pixels = randomRows(uint32_t(w), uint32_t(h < 0 ? -h : h), bits, seed);
        // Headers 12, 52 and 56 are the ones compared through a 40-byte copy of the same picture.
        kinds.push_back({std::move(name), s, header == 12 || header == 52 || header == 56});
    };
    for (uint32_t header : {40u, 64u, 108u, 124u, 12u, 52u, 56u}) {
        const std::string hs = " header " + std::to_string(header);
        // Headers 12 and 64 get a positive height of 3, bottom-up. Every other header gets -3,
        // top-down, for the cases that take h.
        const int32_t h = header == 12 || header == 64 ? 3 : -3; // the old headers are bottom-up only here
        add("1-bit" + hs, header, 13, 3, 1, 0, randomPalette(2, seed));
        add("1-bit, one colour" + hs, header, 9, h, 1, 0, randomPalette(1, seed));
        add("4-bit" + hs, header, 7, 3, 4, 0, randomPalette(16, seed));
        add("4-bit, five colours" + hs, header, 6, h, 4, 0, randomPalette(5, seed));
        add("8-bit" + hs, header, 5, 4, 8, 0, randomPalette(256, seed));
        add("8-bit, thirty colours" + hs, header, 7, h, 8, 0, randomPalette(30, seed));
        add("16-bit" + hs, header, 5, 3, 16, 0, {});
        add("24-bit" + hs, header, 5, h, 24, 0, {});
        add("32-bit" + hs, header, 3, 3, 32, 0, {});
        // The bit-field cases below are added only for headers 40, 108, 124, 52 and 56.
        if (header == 12 || header == 64)
            continue; // no bit fields in these
        add("16-bit 5-6-5" + hs, header, 5, 3, 16, 3, {}, {0xF800, 0x07E0, 0x001F, 0});
        add("16-bit 4-4-4-4" + hs, header, 3, h, 16, 3, {}, {0x0F00, 0x00F0, 0x000F, 0xF000});
        add("16-bit masks with holes" + hs, header, 4, 2, 16, 3, {}, {0x5000, 0x00A0, 0x0005, 0});
        add("32-bit fields" + hs, header, 3, h, 32, 3, {}, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000});
        add("32-bit fields, red lowest" + hs, header, 3, 2, 32, 3, {}, {0x000000FF, 0x0000FF00, 0x00FF0000, 0});
        add("32-bit narrow fields" + hs, header, 3, 2, 32, 3, {}, {0x3F000000, 0x00007C00, 0x00000007, 0});
        add("32-bit, one channel empty" + hs, header, 2, 2, 32, 3, {}, {0x00FF0000, 0, 0x000000FF, 0});
    }
    // Run-length streams that give every pixel (Qt's reader leaves skipped
    // pixels undefined).
    BmpLayout rle8;
    rle8.width = 5;
    rle8.height = 2;
    rle8.bits = 8;
    rle8.compression = 1;
    rle8.palette = randomPalette(6, seed);
    // Bottom row: a run of two 1s, then an absolute run of three (2 5 3) plus a pad byte, then end
    // of line. Top row: three 4s, two 0s, then end of bitmap. That gives 5 pixels in each of the 2
    // rows.
    rle8.pixels = bytes({2, 1, 0, 3, 2, 5, 3, 0, 0, 0, 3, 4, 2, 0, 0, 1});
    kinds.push_back({"RLE8", rle8});
    BmpLayout rle4 = rle8;
    rle4.bits = 4;
    rle4.compression = 2;
    rle4.palette = randomPalette(16, seed);
    // Bottom row: a run of five alternating nibbles 1 F 1 F 1, then end of line. Top row: absolute
    // 3 E 2 in two bytes, then a run of 7 7, then end of bitmap.
    rle4.pixels = bytes({5, 0x1F, 0, 0, 0, 3, 0x3E, 0x20, 2, 0x77, 0, 1});
    kinds.push_back({"RLE4", rle4});
    return kinds;
}

} // namespace

// Our file keeps the kind's own header, while Qt may read a 40-byte copy of it. Qt's width and
// height are checked against the layout first, so a row mismatch is never a size mismatch.
TEST(BitmapAgainstQt, EveryKindDecodesAsQtsReaderDecodesIt)
{
    TempDir dir;
    for (const Kind& k : everyKind()) {
        SCOPED_TRACE(k.name);
        writeFile(dir.file("ours.bmp"), buildBmp(k.layout));
        BmpLayout theirs = k.layout;
        if (k.compareAsFortyByteHeader)
            theirs.headerSize = 40;
        writeFile(dir.file("qt.bmp"), buildBmp(theirs));
        uint32_t w = 0, h = 0;
        const std::string expected = qtRows(dir.file("qt.bmp"), w, h);
        ASSERT_NE(expected, "unreadable");
        ASSERT_EQ(w, uint32_t(k.layout.width));
        // A top-down layout has a negative height, and both readers report its absolute value.
        ASSERT_EQ(h, uint32_t(k.layout.height < 0 ? -k.layout.height : k.layout.height));
        EXPECT_TRUE(ourRows(dir.file("ours.bmp")) == expected);
    }
}

// ---- the window's QImages ------------------------------------------------------

TEST(BitmapImage, PalettePictureStaysIndexed)
{
    TempDir dir;
    BmpLayout s;
    s.width = 3;
    s.height = 1;
    s.bits = 8;
    s.palette = {0x102030, 0xFF0000};
    // Index 200 lies far past the two-colour palette.
    s.pixels = padRow(bytes({1, 0, 200}));
    writeFile(dir.file("in.bmp"), buildBmp(s));
    TBitmap b;
    b.LoadFromFile(dir.file("in.bmp"));
    // ToQImage keeps the picture indexed, and Qt reports the index beyond the table as opaque
    // black.
    const QImage image = kd::ToQImage(b);
    EXPECT_EQ(image.format(), QImage::Format_Indexed8);
    EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(1, 0), qRgb(0x10, 0x20, 0x30));
    EXPECT_EQ(image.pixel(2, 0), qRgb(0, 0, 0)); // beyond the file's colours
}

TEST(BitmapImage, RowsAreSharedAndOutliveThePicture)
{
    // The TBitmap is dropped at the end of the inner block while the QImage is still in use.
    const std::string px = patternPixels(7, 5, 3); // 21-byte rows, unpadded
    QImage image;
    const unsigned char* where = nullptr;
    {
        const TBitmap b = TBitmap::FromBgrRows(7, 5, reinterpret_cast<const unsigned char*>(px.data()));
        where = b.Bits();
        image = kd::ToQImage(b);
    }
    EXPECT_EQ(image.format(), QImage::Format_BGR888);
    // The QImage points at the TBitmap's own rows, so that buffer has to live on after the TBitmap
    // is gone.
    EXPECT_EQ(image.constBits(), where); // no copy
    // Pixels are found at (y * 7 + x) * 3 with no padding, so the QImage must be given lines of
    // exactly 21 bytes.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            const char* p = px.data() + (y * 7 + x) * 3;
            ASSERT_EQ(image.pixel(x, y), qRgb(uchar(p[2]), uchar(p[1]), uchar(p[0]))) << x << "," << y;
        }
    // A picture with zero width gives a null QImage rather than an empty one.
    EXPECT_TRUE(kd::ToQImage(TBitmap::FromBgrRows(0, 4, nullptr)).isNull());
}

TEST(BitmapImage, TransparentViewClearsTheKeyColour)
{
    const std::string red = bytes({0, 0, 255});
    const std::string blue = bytes({255, 0, 0});
    // Rows run top row first, so the top row is red, blue and the bottom row is blue, red. The key
    // colour is the bottom-left blue.
    const std::string px = red + blue + blue + red; // bottom-left: blue
    const TBitmap b = TBitmap::FromBgrRows(2, 2, reinterpret_cast<const unsigned char*>(px.data()));
    const QImage t = kd::ToTransparentQImage(b);
    ASSERT_EQ(t.format(), QImage::Format_ARGB32);
    // Each pixel of the key colour gets alpha 0, while every other colour stays opaque.
    EXPECT_EQ(t.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(qAlpha(t.pixel(1, 0)), 0);
    EXPECT_EQ(qAlpha(t.pixel(0, 1)), 0);
    EXPECT_EQ(t.pixel(1, 1), qRgb(255, 0, 0));
    // A default TBitmap has no pixels and gives a null image.
    EXPECT_TRUE(kd::ToTransparentQImage(TBitmap()).isNull());
}
