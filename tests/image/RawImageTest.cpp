// The raw image payload: reading, writing, and its two conversions.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "image/BmpFiles.h"
#include "image/RawImage.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Memory.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"

using namespace kdtest;

using kdtest::ioCodeOf;
using kdtest::messageOf;

namespace {

// Where the payload of entry i lies when the builder placed the payloads one after another.
uint64_t positionOf(const ArchiveBuilder& a, size_t i)
{
    // Archive layout assumed here: a 20-byte header, one 256-byte directory record per entry, then
    // the payloads back to back. For ImageArchive's two entries, entry 1 starts at 20 + 2 * 256 +
    // 9 (the length of "some text") = 541.
    uint64_t pos = 20 + 256 * uint64_t(a.entries().size());
    // Skip the payloads of every entry placed before entry i.
    for (size_t k = 0; k < i; ++k)
        pos += a.entries()[k].payload.size();
    return pos;
}

std::string asString(const kd::TBuffer& b)
{
    // A zero-size buffer gives an empty string without its data pointer ever being read.
    return b.size() ? std::string(reinterpret_cast<const char*>(b.data()), b.size()) : std::string();
}

const unsigned char* asBytes(const std::string& s)
{
    // The pointer lives only as long as s. A temporary such as asBytes("xyz") is usable only
    // within the same full expression.
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string bgrOf(const kd::TBitmap& b)
{
    // Converting back to raw form gives the picture's pixels as top-down BGR bytes, comparable
    // with the bytes a test started from.
    return asString(kd::BitmapToRawImage(b).Pixels);
}


// A small archive: a text entry, then the image entry under test.
struct ImageArchive {
    TempDir dir;
    ArchiveBuilder builder;
    std::string path;
    // Offset of the image payload's first header byte in the archive file, as the readers and
    // writers expect it.
    uint64_t position = 0;
    // Stored size of the image entry, always the whole payload length, header included.
    uint64_t stored = 0;

    explicit ImageArchive(const std::string& payload) : stored(payload.size())
    {
        // The text entry comes first so the image payload does not sit right after the directory.
        // An offset mistake then reads the wrong bytes instead of passing by luck.
        builder.add("README.TXT", "some text").add("PIC.BMP", payload);
        path = builder.writeTo(dir.file("test.mas"));
        position = positionOf(builder, 1);
    }
};

} // namespace

// ---- byte-exact cases --------------------------------------------------------

TEST(RawImage, TwoByOneRedGreenPayload)
{
    // 22 bytes: width 2 and height 1 as little-endian 32-bit words, two more zero words, then 6
    // pixel bytes in blue-green-red order. 00 00 FF is red and 00 FF 00 is green.
    const std::string payload = bytes({2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00});
    ImageArchive a(payload);

    kd::RawImageReader reader(a.path, a.position, a.stored);
    EXPECT_EQ(reader.Width(), 2u);
    EXPECT_EQ(reader.Height(), 1u);
    kd::TBuffer pixels = reader.ReadPixels();
    // This overload takes a pointer to the pixel bytes; the buffer itself stays owned by pixels.
    const kd::TBitmap b = kd::RawImageToBitmap(2, 1, pixels.data());
    EXPECT_EQ(rgbAt(b, 0, 0), rgb(255, 0, 0));
    EXPECT_EQ(rgbAt(b, 1, 0), rgb(0, 255, 0));

    // Written back from a bitmap, the payload is the 22 bytes of the layout.
    const kd::RawImage raw = kd::BitmapToRawImage(b);
    TempDir dir;
    // A one-entry archive puts its payload at 20 + 256 = 276. The 22 placeholder bytes are exactly
    // overwritten, so the file length stays the same.
    const std::string path = ArchiveBuilder().add("PIC.BMP", std::string(22, '\x77')).writeTo(dir.file("w.mas"));
    kd::WriteRawImage(path, 276, raw.Width, raw.Height, raw.Pixels.data());
    // WriteRawImage writes the two extra header words as zero, which is why the result equals the
    // original payload byte for byte.
    EXPECT_EQ(readFile(path).substr(276), payload);
}

TEST(RawImage, PixelOffsetsInTwoByTwo)
{
    // (0,0) red, (1,0) green, (0,1) blue, (1,1) grey, at offsets 16, 19, 22, 25.
    const std::string px = bytes({0, 0, 255, 0, 255, 0, 255, 0, 0, 7, 8, 9});
    // The two extra header words are nonzero here to show that reading ignores them.
    ImageArchive a(rawImagePayload(2, 2, px, 0xAAAAAAAA, 0xBBBBBBBB));
    kd::RawImageReader reader(a.path, a.position, a.stored);
    // ReadPixels' buffer goes straight into the overload that takes a TBuffer.
    const kd::TBitmap b = kd::RawImageToBitmap(reader.Width(), reader.Height(), reader.ReadPixels());
    EXPECT_EQ(rgbAt(b, 0, 0), rgb(255, 0, 0));
    EXPECT_EQ(rgbAt(b, 1, 0), rgb(0, 255, 0));
    EXPECT_EQ(rgbAt(b, 0, 1), rgb(0, 0, 255));
    // The grey pixel's stored bytes 7, 8, 9 are blue, green, red, so it reads as rgb(9, 8, 7).
    EXPECT_EQ(rgbAt(b, 1, 1), rgb(9, 8, 7));
    EXPECT_EQ(bgrOf(b), px);
}

TEST(RawImage, OnePixelWideRowsAreThreeBytesApart)
{
    // Raw rows carry no padding, so in a 1-pixel-wide image row y starts at byte 3y.
    const std::string px = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    const kd::TBitmap b = kd::RawImageToBitmap(1, 5, asBytes(px));
    for (int y = 0; y < 5; ++y)
        EXPECT_EQ(rgbAt(b, 0, uint32_t(y)), rgb(3 * y + 3, 3 * y + 2, 3 * y + 1)) << y;
    EXPECT_EQ(bgrOf(b), px);
}

TEST(RawImage, ZeroDimensionHasNoPixels)
{
    // The width 4294967295 with height 0 checks that a zero height alone means no pixels, whatever
    // the other dimension.
    for (auto [w, h] : {std::pair{0u, 5u}, {5u, 0u}, {4294967295u, 0u}, {0u, 0u}}) {
        ImageArchive a(rawImagePayload(w, h, ""));
        kd::RawImageReader reader(a.path, a.position, a.stored);
        EXPECT_EQ(reader.Width(), w);
        EXPECT_EQ(reader.Height(), h);
        kd::TBuffer pixels = reader.ReadPixels();
        EXPECT_EQ(pixels.size(), 0u);
        const kd::TBitmap b = kd::RawImageToBitmap(w, h, std::move(pixels));
        EXPECT_EQ(b.Width(), w);
        EXPECT_EQ(b.Height(), h);
        EXPECT_FALSE(b.HasPixels());
        // With no pixels the bitmap keeps its dimensions but has no pixel memory at all.
        EXPECT_EQ(b.Bits(), nullptr);
        const kd::RawImage raw = kd::BitmapToRawImage(b);
        EXPECT_EQ(raw.Width, w);
        EXPECT_EQ(raw.Height, h);
        EXPECT_EQ(raw.Pixels.size(), 0u);
        // The payload size of an empty picture is just the 16-byte header.
        EXPECT_EQ(kd::PayloadSizeFor(b), 16u);
    }
}

TEST(RawImage, RawToBitmapToRawIsEqual)
{
    // Widths such as 37 give rows of 111 bytes, not a multiple of 4, so any row padding in the
    // conversion would show.
    for (auto [w, h] : {std::pair{1u, 1u}, {2u, 3u}, {37u, 23u}, {64u, 64u}, {3u, 100u}}) {
        const std::string px = patternPixels(w, h, w + h);
        EXPECT_EQ(bgrOf(kd::RawImageToBitmap(w, h, asBytes(px))), px) << w << "x" << h;
        // The buffer overload takes ownership, so the pattern is copied into a buffer of its own
        // first.
        kd::TBuffer buf = kd::TBuffer::Allocate(px.size());
        std::memcpy(buf.data(), px.data(), px.size());
        EXPECT_EQ(bgrOf(kd::RawImageToBitmap(w, h, std::move(buf))), px) << w << "x" << h;
    }
}

TEST(RawImage, PaletteAndOtherDepthsStoreTheirRgbColours)
{
    TempDir dir;
    BmpLayout s;
    s.width = 2;
    s.height = 2;
    s.bits = 8;
    s.palette = {0x123456, 0xABCDEF};
    // BMP rows are padded to 4 bytes and stored bottom-up: the row {0, 1} is the picture's bottom
    // row.
    s.pixels = padRow(bytes({0, 1})) + padRow(bytes({1, 1}));
    writeFile(dir.file("p.bmp"), buildBmp(s));
    kd::TBitmap b;
    b.LoadFromFile(dir.file("p.bmp"));
    const kd::RawImage raw = kd::BitmapToRawImage(b);
    // The raw output is top-down BGR. The top row is two of palette entry 1 (EF CD AB), the bottom
    // row is entry 0 (56 34 12) then entry 1.
    EXPECT_EQ(asString(raw.Pixels),
              bytes({0xEF, 0xCD, 0xAB, 0xEF, 0xCD, 0xAB, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB}));
}

// ---- reading a payload: damaged archives -------------------------------------

TEST(RawImageReader, HeaderPromisingMoreThanTheArchiveHoldsReadsZeroForTheRest)
{
    const std::string some = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ImageArchive a(rawImagePayload(4, 4, some)); // 48 bytes promised, 10 there
    kd::RawImageReader reader(a.path, a.position, a.stored);
    kd::TBuffer pixels = reader.ReadPixels();
    // The buffer has the full size the header promises, not the 10 bytes actually held.
    ASSERT_EQ(pixels.size(), 48u);
    // The bytes the archive lacks come back as zeros rather than failing the read.
    EXPECT_EQ(asString(pixels), some + std::string(38, '\0'));
}

TEST(RawImageReader, HeaderThatCannotBeReadInFull)
{
    TempDir dir;
    ArchiveBuilder b;
    // The only entry is the last thing in the file, so a claimed 16-byte header runs 6 bytes past
    // the end.
    b.add("PIC.BMP", std::string(10, '\x01'));
    const std::string path = b.writeTo(dir.file("short.mas"));
    // A directory that claims a whole header where the file ends first.
    EXPECT_EQ(ioCodeOf([&] { kd::RawImageReader r(path, positionOf(b, 0), 16); }), 100);
    EXPECT_EQ(messageOf([&] { kd::RawImageReader r(path, positionOf(b, 0), 16); }),
              kd::EInOutError::MessageFor(100));
    EXPECT_EQ(kd::EInOutError::MessageFor(100), "Read beyond end of file");
    // A position 1 GiB past the end fails with the same code 100.
    EXPECT_EQ(ioCodeOf([&] { kd::RawImageReader r(path, 1u << 30, 16); }), 100); // beyond the end
}

// An entry shorter than the header is refused before the archive is read:
// its header would be the next entry's bytes, a width of 1,914,012,528 say.
TEST(RawImageReader, EntryShorterThanTheHeaderIsTooSmallToBeAnImage)
{
    TempDir dir;
    ArchiveBuilder b;
    b.add("TINY.BMP", "0123456789").add("NEXT.DAT", std::string(64, 'r'));
    const std::string path = b.writeTo(dir.file("tiny.mas"));
    const std::string out = dir.file("out.bmp");
    // Every stored size below 16 is refused by both the reader and the save, with the same
    // message.
    for (uint64_t stored : {0, 10, 15}) {
        EXPECT_EQ(messageOf([&] { kd::RawImageReader r(path, positionOf(b, 0), stored); }),
                  "This entry is too small to be an image") << stored;
        EXPECT_EQ(messageOf([&] { kd::SaveRawImageAsBitmap(path, positionOf(b, 0), stored, out, {false, path}); }),
                  "This entry is too small to be an image") << stored;
        // The refused save leaves no output file behind.
        EXPECT_FALSE(fileExists(out)) << stored;
    }
    // A stored size of exactly 16 is accepted, even for bytes that are not an image. The width is
    // then four 'r' bytes (0x72 each).
    kd::RawImageReader exact(path, positionOf(b, 1), 16);
    EXPECT_EQ(exact.Width(), 0x72727272u);
}

TEST(RawImageReader, ArchiveHeldByAnotherOpenerIsSharingViolation)
{
    ImageArchive a(rawImagePayload(1, 1, "abc"));
    {
        kd::TFile other;
        other.Reset(a.path, kd::ShareMode::Exclusive);
        // Any other exclusive opener makes the reader fail with code 32, shown as "I/O error 32"
        // since that code has no table text.
        EXPECT_EQ(ioCodeOf([&] { kd::RawImageReader r(a.path, a.position, a.stored); }), 32);
        EXPECT_EQ(messageOf([&] { kd::RawImageReader r(a.path, a.position, a.stored); }), "I/O error 32");
    }
    {
        kd::TFile shared;
        shared.Reset(a.path, kd::ShareMode::DenyNone);
        // Even an opener that denies nothing blocks the reader.
        EXPECT_EQ(ioCodeOf([&] { kd::RawImageReader r(a.path, a.position, a.stored); }), 32);
    }
    // A missing archive is code 2.
    EXPECT_EQ(ioCodeOf([&] { kd::RawImageReader r(a.dir.file("gone.mas"), 0, 16); }), 2);
}

TEST(RawImageReader, HugeHeaderIsOutOfMemoryAndClosesTheArchive)
{
    // 100000 x 100000 x 3 bytes is 30 GB; the test can only force the failure where that much is
    // not available.
    if (kd::AvailableMemory() > 30000000000ull)
        GTEST_SKIP() << "this machine could give the 30 GB";
    ImageArchive a(rawImagePayload(100000, 100000, "xyz"));
    kd::RawImageReader reader(a.path, a.position, a.stored);
    EXPECT_EQ(reader.Width(), 100000u);
    EXPECT_THROW(reader.ReadPixels(), kd::EOutOfMemory);
    // The archive is free again although the reader still exists.
    kd::TFile again;
    // An exclusive open succeeding proves the failed read released the archive.
    EXPECT_NO_THROW(again.Reset(a.path, kd::ShareMode::Exclusive));
}

TEST(RawImageReader, ByteCountBeyondSixtyFourBitsIsOutOfMemory)
{
    // The byte count saturates at UINT64_MAX instead of wrapping.
    EXPECT_EQ(kd::RawPixelBytes(4294967295u, 4294967295u), UINT64_MAX);
    // 2863311531 x 2147483648 x 3 is 2^64 + 2^31: it must not wrap to 2 GiB.
    EXPECT_EQ(kd::RawPixelBytes(2863311531u, 2147483648u), UINT64_MAX);
    // 65536 x 65536 x 3 = 12884901888 fits in 64 bits and is returned exactly.
    EXPECT_EQ(kd::RawPixelBytes(65536, 65536), 12884901888ull);
    for (auto [w, h] : {std::pair{4294967295u, 4294967295u}, {2863311531u, 2147483648u}}) {
        ImageArchive a(rawImagePayload(w, h, "xyz"));
        kd::RawImageReader reader(a.path, a.position, a.stored);
        // A saturated count must end in EOutOfMemory, never in a small allocation from a wrapped
        // product.
        EXPECT_THROW(reader.ReadPixels(), kd::EOutOfMemory);
    }
}

TEST(RawImageReader, ArchiveIsClosedOnceThePixelsAreRead)
{
    ImageArchive a(rawImagePayload(2, 1, "abcdef"));
    kd::RawImageReader reader(a.path, a.position, a.stored);
    kd::TBuffer px = reader.ReadPixels();
    kd::TFile again;
    // The exclusive open succeeds while reader is still in scope, so ReadPixels itself closed the
    // archive.
    EXPECT_NO_THROW(again.Reset(a.path, kd::ShareMode::Exclusive));
    EXPECT_EQ(asString(px), "abcdef");
}

// ---- writing a payload -------------------------------------------------------

TEST(WriteRawImage, WritesHeaderWithZeroWordsAndPixelsInPlace)
{
    // Nonzero extra words, which the rewrite must clear.
    ImageArchive a(rawImagePayload(4, 2, patternPixels(4, 2), 0x11111111, 0x22222222));
    const std::string before = readFile(a.path);
    const std::string px = patternPixels(2, 4, 99);
    // 2 x 4 has the same 24 pixel bytes as 4 x 2, so the payload is overwritten in place without
    // changing the file length.
    kd::WriteRawImage(a.path, a.position, 2, 4, asBytes(px));
    const std::string after = readFile(a.path);
    ASSERT_EQ(after.size(), before.size());
    // Nothing before the payload is touched.
    EXPECT_EQ(after.substr(0, a.position), before.substr(0, a.position));
    EXPECT_EQ(after.substr(a.position), rawImagePayload(2, 4, px, 0, 0));
}

TEST(WriteRawImage, ArchiveHeldElsewhereIsRefusedAndUnchanged)
{
    ImageArchive a(rawImagePayload(1, 1, "abc"));
    const std::string before = readFile(a.path);
    kd::TFile other;
    other.Reset(a.path, kd::ShareMode::DenyNone);
    // A deny-none opener is enough to refuse the write with code 32; the file stays byte for byte
    // as before.
    EXPECT_EQ(ioCodeOf([&] { kd::WriteRawImage(a.path, a.position, 1, 1, asBytes("xyz")); }), 32);
    EXPECT_EQ(readFile(a.path), before);
}

TEST(WriteRawImage, FullDiskIsDiskFull)
{
#ifdef _WIN32
    GTEST_SKIP() << "no file-size limit stands in for a full disk on Windows";
#else
    // A file-size limit stands in for a full disk: writes past it fail.
    ImageArchive a(rawImagePayload(10, 1, std::string(30, 'o')));
    // 30 pixel bytes after a 16-byte header overshoot the cap below by 26 bytes.
    const std::string px(30, 'p');
    // The old limit is kept so both exits can restore it before any assertion runs.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit cap = saved;
    // The cap allows the header plus only 4 pixel bytes. SIGXFSZ is ignored so crossing the cap
    // fails the write instead of killing the process.
    cap.rlim_cur = a.position + 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
    try {
        kd::WriteRawImage(a.path, a.position, 10, 1, asBytes(px));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        FAIL() << "no failure";
    } catch (const kd::EInOutError& e) {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // A write that stops at the limit is reported as code 101.
        EXPECT_EQ(e.ErrorCode(), 101);
        EXPECT_EQ(std::string(e.what()), "Disk full");
    }
#endif
}

// ---- Save BMP and the size test of Load BMP ----------------------------------

TEST(SaveRawImageAsBitmap, ThreeByTwoEntryGivesTwelveByteRowsBottomUp)
{
    const std::string top = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9});
    const std::string bottom = bytes({10, 11, 12, 13, 14, 15, 16, 17, 18});
    ImageArchive a(rawImagePayload(3, 2, top + bottom));
    const std::string out = a.dir.file("LOGO.BMP");
    kd::SaveRawImageAsBitmap(a.path, a.position, a.stored, out, {false, a.path});
    const std::string f = readFile(out);
    // A 54-byte BMP header, plus rows of 9 pixel bytes padded to 12, times 2 rows: 54 + 24 = 78.
    ASSERT_EQ(f.size(), 78u);
    // Offsets 2, 18 and 22 are the BMP file size, width and height fields.
    EXPECT_EQ(readLe32(f, 2), 78u);
    EXPECT_EQ(readLe32(f, 18), 3u);
    EXPECT_EQ(readLe32(f, 22), 2u);
    // BMP rows are bottom-up, so the entry's bottom row comes first after the header.
    EXPECT_EQ(f.substr(54, 12), bottom + std::string(3, '\0'));
    EXPECT_EQ(f.substr(66, 12), top + std::string(3, '\0'));

    // Loading the saved file gives the entry's pixels back.
    kd::TBitmap back;
    back.LoadFromFile(out);
    EXPECT_EQ(bgrOf(back), top + bottom);
    // 16-byte header plus 3 x 2 x 3 = 18 pixel bytes.
    EXPECT_EQ(kd::PayloadSizeFor(back), 34u);
}

TEST(SaveRawImageAsBitmap, SameFileAsSavingTheConvertedBitmap)
{
    // Rows streamed from the archive in blocks give the file that saving the
    // whole converted picture gives: wide and narrow rows, many blocks, more
    // rows than one read takes at once, and payloads the archive holds only
    // in part (the rest reads as 0, also inside a row).
    struct Case {
        uint32_t w, h;
        size_t held; // pixel bytes the archive holds
    };
    // 4000 held bytes of a 3-byte-wide picture, and 701 * 3 + 5, each end inside a row.
    for (const Case c : {Case{700, 700, 700 * 700 * 3}, Case{1, 3000, 9000}, Case{5, 3, 45}, Case{1, 3000, 4000},
                         Case{701, 3, 701 * 3 + 5}, Case{4, 4, 0}}) {
        const std::string full = patternPixels(c.w, c.h, c.w ^ c.h);
        ImageArchive a(rawImagePayload(c.w, c.h, full.substr(0, c.held)));
        kd::SaveRawImageAsBitmap(a.path, a.position, a.stored, a.dir.file("streamed.bmp"), {false, a.path});

        std::string expected = full;
        // The reference picture has zeros wherever the archive holds nothing, matching what the
        // streamed read fills in.
        std::fill(expected.begin() + std::ptrdiff_t(c.held), expected.end(), '\0');
        // Saving the whole converted picture gives the expected file to compare against.
        kd::RawImageToBitmap(c.w, c.h, asBytes(expected)).SaveToFile(a.dir.file("whole.bmp"));
        EXPECT_EQ(readFile(a.dir.file("streamed.bmp")), readFile(a.dir.file("whole.bmp")))
            << c.w << "x" << c.h << " holding " << c.held;
    }
}

TEST(SaveRawImageAsBitmap, ZeroByFiveGivesEmptyFile)
{
    ImageArchive a(rawImagePayload(0, 5, ""));
    const std::string out = a.dir.file("empty.bmp");
    kd::SaveRawImageAsBitmap(a.path, a.position, a.stored, out, {false, a.path});
    EXPECT_TRUE(fileExists(out));
    // A picture with no pixels still creates its output, but with no bytes at all.
    EXPECT_EQ(readFile(out).size(), 0u);
}

TEST(SaveRawImageAsBitmap, NeverReplacesTheArchiveItself)
{
    ImageArchive a(rawImagePayload(2, 2, patternPixels(2, 2)));
    const std::string before = readFile(a.path);
    // Naming the archive itself as the output is refused as a create failure, and the archive is
    // unchanged.
    EXPECT_EQ(messageOf([&] { kd::SaveRawImageAsBitmap(a.path, a.position, a.stored, a.path, {false, a.path}); }),
              "Cannot create file " + a.path);
    EXPECT_EQ(readFile(a.path), before);
    // Also when the caller forgot to name it, and through a link to it.
    EXPECT_THROW(kd::SaveRawImageAsBitmap(a.path, a.position, a.stored, a.path, {}), kd::EFCreateError);
    const std::string link = a.dir.file("link.bmp");
    // Where links cannot be made, the rest of the test is skipped.
    KDTEST_SKIP_WITHOUT_LINKS();
    std::filesystem::create_symlink(a.path, link);
    EXPECT_EQ(messageOf([&] { kd::SaveRawImageAsBitmap(a.path, a.position, a.stored, link, {false, a.path}); }),
              "Cannot create file " + link);
    EXPECT_EQ(readFile(a.path), before);
    // Only the archive and the link remain: no output file and no leftover copy.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(a.dir.path()), {}), 2);
}

TEST(SaveRawImageAsBitmap, ReplacesAnExistingFile)
{
    ImageArchive a(rawImagePayload(1, 1, "abc"));
    const std::string out = a.dir.file("old.bmp");
    writeFile(out, std::string(500, 'o'));
    kd::SaveRawImageAsBitmap(a.path, a.position, a.stored, out, {false, a.path});
    // 54 + 4 (3 pixel bytes padded to 4) = 58. The old 500 bytes are gone, not just partly
    // overwritten.
    EXPECT_EQ(readFile(out).size(), 58u);
}

TEST(SaveRawImageAsBitmap, DamagedOrHeldArchiveFailsWithoutAFile)
{
    TempDir dir;
    ArchiveBuilder b;
    b.add("PIC.BMP", std::string(10, '\x01'));
    const std::string path = b.writeTo(dir.file("short.mas"));
    const std::string out = dir.file("out.bmp");
    // A header cut short by the file end fails with code 100, before any output exists.
    EXPECT_EQ(ioCodeOf([&] { kd::SaveRawImageAsBitmap(path, positionOf(b, 0), 16, out, {false, path}); }), 100);
    EXPECT_FALSE(fileExists(out));

    if (kd::AvailableMemory() > 30000000000ull)
        GTEST_SKIP() << "this machine could give the 30 GB";
    ImageArchive huge(rawImagePayload(100000, 100000, "xyz"));
    // An allocation failure also leaves no partial output file.
    EXPECT_THROW(kd::SaveRawImageAsBitmap(huge.path, huge.position, huge.stored, out, {false, huge.path}), kd::EOutOfMemory);
    EXPECT_FALSE(fileExists(out));
}

TEST(LoadBmpSizeTest, MessageIsExact)
{
    EXPECT_EQ(kd::SizeDifferentMessage(28, 25), "Size is different: (original/new) 28/25\n\r\n\rBitmap is not loaded");
    // The second size is beyond 32 bits and is printed in full.
    EXPECT_EQ(kd::SizeDifferentMessage(4294967295u, 51539607568ull),
              "Size is different: (original/new) 4294967295/51539607568\n\r\n\rBitmap is not loaded");
}

TEST(LoadBmpSizeTest, SamePixelCountOtherShapesFit)
{
    // A 4 x 2 entry (40 bytes) takes 4x2, 2x4, 8x1 and 1x8 pictures but not 3x1.
    for (auto [w, h] : {std::pair{4u, 2u}, {2u, 4u}, {8u, 1u}, {1u, 8u}})
        EXPECT_EQ(kd::PayloadSizeFor(kd::RawImageToBitmap(w, h, asBytes(patternPixels(w, h)))), 40u);
    // 3 x 1 needs 16 + 9 = 25 bytes, not the entry's 40, so it does not fit.
    EXPECT_EQ(kd::PayloadSizeFor(kd::RawImageToBitmap(3, 1, asBytes(patternPixels(3, 1)))), 25u);
}
