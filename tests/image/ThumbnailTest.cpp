// The thumbnail of an archive: which picture it shows, how far it reads, and
// the picture scaled down.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "image/Thumbnail.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "support/ArchiveBuilder.h"

using namespace kdtest;

namespace {

std::optional<kd::ThumbnailPicture> findIn(const std::string& path)
{
    kd::TFile f;
    f.ResetReadOnly(path, kd::ShareMode::Unlocked);
    return kd::FindThumbnailPicture(f);
}

// Bytes this process has read from files so far, as Linux counts them.
uint64_t bytesReadSoFar()
{
    const std::string io = readFile("/proc/self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// An image entry header that claims a picture, without its pixels.
std::string headerOnly(uint32_t width, uint32_t height)
{
    return rawImagePayload(width, height, "");
}

// A picture that can be shown follows each entry that cannot: the first
// picture that can be shown is the one found, whatever stood before it.
TEST(ThumbnailPicture, SkipsEveryEntryItCannotShow)
{
    struct Case {
        const char* why;
        FixtureEntry bad;                      // its payload ends the file
        std::optional<uint32_t> recordOffset;  // written over its record's offset
    };
    const std::string twoByTwo = rawImagePayload(2, 2, patternPixels(2, 2));
    const Case cases[] = {
        {"not an image", {"NOTES.TXT", twoByTwo, {}, {}, {}, 0}, {}},
        {"compressed", {"PACKED.BMP", twoByTwo, {}, 4000, {}, 0}, {}},
        {"smaller than its header", {"TINY.BMP", "abc", {}, {}, {}, 0}, {}},
        {"no width", {"FLAT.BMP", rawImagePayload(0, 5, ""), {}, {}, {}, 0}, {}},
        {"no height", {"THIN.BMP", rawImagePayload(5, 0, ""), {}, {}, {}, 0}, {}},
        {"over the cap when multiplied in 32 bits", {"WRAP.BMP", headerOnly(65536, 65536), {}, {}, {}, 0}, {}},
        {"more pixels than its payload holds", {"SHORT.BMP", rawImagePayload(4, 4, patternPixels(2, 2)), {}, {}, {}, 0}, {}},
        {"pixels past the end of the file", {"CUT.BMP", rawImagePayload(4, 4, patternPixels(2, 2)), {}, {}, 64, 0},
         {}},
        {"a payload past the end of the file", {"FAR.BMP", twoByTwo, {}, {}, {}, 0}, 1u << 30},
        {"a payload beyond the format's 4 GB", {"VERYFAR.BMP", twoByTwo, {}, {}, {}, 0}, 0xFFFFFF00u},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FixtureEntry bad = c.bad;
        bad.offset = 1000; // after the good picture's payload
        auto write = [&](const ArchiveBuilder& b, const std::string& path) {
            std::string bytes = b.bytes();
            if (c.recordOffset)
                bytes.replace(20 + 240, 4, le32(*c.recordOffset));
            writeFile(path, bytes);
            return path;
        };
        ArchiveBuilder b;
        b.add(bad);
        b.add(FixtureEntry{"GOOD.BMP", rawImagePayload(3, 2, patternPixels(3, 2)), 0, {}, {}, 0});
        const auto found = findIn(write(b, dir.file("A.MAS")));
        ASSERT_TRUE(found.has_value()) << c.why;
        EXPECT_EQ(found->Index, 1u) << c.why;
        EXPECT_EQ(found->Name, "GOOD.BMP") << c.why;
        EXPECT_EQ(found->Width, 3u) << c.why;
        EXPECT_EQ(found->Height, 2u) << c.why;

        // Alone, it leaves nothing to show.
        ArchiveBuilder alone;
        alone.add(bad);
        EXPECT_FALSE(findIn(write(alone, dir.file("B.MAS"))).has_value()) << c.why;
    }
}

TEST(ThumbnailPicture, FindsItWhereItsPixelsBegin)
{
    TempDir dir;
    ArchiveBuilder b;
    b.add("README.TXT", "hello").addImage("sky.bmp", 5, 4);
    const auto found = findIn(b.writeTo(dir.file("A.MAS")));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->PixelPosition, 20u + 2 * 256 + 5 + 16);
    EXPECT_EQ(found->Name, "sky.bmp");
}

TEST(ThumbnailPicture, NothingInFilesThatHoldNoArchive)
{
    TempDir dir;
    // The payloads lie after the directory: a file that cannot hold its
    // directory holds no picture.
    const std::string cut = ArchiveBuilder().addImage("PIC.BMP", 1, 1).directorySize(1000000 * 256).bytes();
    for (const std::string& bytes : {std::string(), std::string(19, 'M'), ArchiveBuilder().bytes(), cut}) {
        writeFile(dir.file("A.MAS"), bytes);
        EXPECT_FALSE(findIn(dir.file("A.MAS")).has_value()) << bytes.size();
    }
}

// A directory of a million records, the picture near its start: only the
// first blocks are read. The archive is sparse, so it costs no disk.
TEST(ThumbnailPicture, ReadsTheDirectoryOnlyAsFarAsThePicture)
{
    constexpr uint32_t kEntries = 1000000;
    const uint64_t dataStart = 20 + uint64_t(kEntries) * 256;
    for (uint32_t at : {0u, 15u, 16u, 47u, 48u, 5000u}) {
        TempDir dir;
        ArchiveBuilder b;
        b.addImage("PIC.BMP", 2, 2);
        b.directorySize(kEntries * 256);
        const std::string head = b.bytes().substr(0, 20);
        const std::string record = b.bytes().substr(20, 256);
        const std::string payload = rawImagePayload(2, 2, patternPixels(2, 2));
        writeAt(dir.file("BIG.MAS"), 0, head);
        writeAt(dir.file("BIG.MAS"), 20 + uint64_t(at) * 256, record);
        writeAt(dir.file("BIG.MAS"), dataStart, payload);

        kd::TFile f;
        f.ResetReadOnly(dir.file("BIG.MAS"), kd::ShareMode::Unlocked);
        const uint64_t before = bytesReadSoFar();
        const auto found = kd::FindThumbnailPicture(f);
        const uint64_t read = bytesReadSoFar() - before;
        ASSERT_TRUE(found.has_value()) << at;
        EXPECT_EQ(found->Index, at);
#ifdef _WIN32
        (void)read; // only Linux counts a process's reads in a file (/proc/self/io)
#else
        // The records up to the picture's in blocks that at most double, its
        // header, and the archive's: far from the directory's 256 MB.
        EXPECT_LE(read, 2 * (uint64_t(at) + 16) * 256 + 1024) << at;
#endif
    }
}

// The cap holds before anything is read or reserved for the pixels: a
// picture of 8192 x 8192 is shown, one pixel more is not. The archives
// are sparse, so they cost no disk.
TEST(ThumbnailPicture, PixelCap)
{
    for (uint32_t width : {8192u, 8193u}) {
        TempDir dir;
        const std::string path = ArchiveBuilder()
                                     .add(FixtureEntry{"BIG.BMP", headerOnly(width, 8192), {}, {}, 0xFFFFFFF0u, 0})
                                     .writeTo(dir.file("A.MAS"));
        resizeFile(path, 20 + 256 + 16 + uint64_t(width) * 8192 * 3);
        const auto found = findIn(path);
        EXPECT_EQ(found.has_value(), width == 8192) << width;
    }
}

TEST(ThumbnailSize, ScalesDownKeepingProportionsNeverUp)
{
    struct Case {
        uint32_t w, h, size, tw, th;
    };
    for (const Case& c : {Case{300, 200, 128, 128, 85}, Case{200, 300, 128, 85, 128}, Case{64, 64, 128, 64, 64},
                          Case{128, 128, 128, 128, 128}, Case{129, 1, 128, 128, 1}, Case{100000, 3, 256, 256, 1},
                          Case{1, 100000, 256, 1, 256}, Case{255, 256, 128, 128, 128}, Case{8192, 8192, 1, 1, 1},
                          Case{5, 3, 0, 1, 1}, Case{4000, 3000, 4096, 4000, 3000}}) {
        const kd::ThumbnailDimensions d = kd::ThumbnailSize(c.w, c.h, c.size);
        EXPECT_EQ(d.Width, c.tw) << c.w << "x" << c.h << " in " << c.size;
        EXPECT_EQ(d.Height, c.th) << c.w << "x" << c.h << " in " << c.size;
    }
}

// The mean of the picture pixels each thumbnail pixel stands for, worked
// out pixel by pixel.
std::vector<unsigned char> boxFiltered(const std::string& bgr, uint32_t w, uint32_t h, uint32_t tw, uint32_t th)
{
    std::vector<uint64_t> sums(size_t(tw) * th * 3);
    std::vector<uint64_t> counts(size_t(tw) * th);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t t = size_t(uint64_t(y) * th / h) * tw + size_t(uint64_t(x) * tw / w);
            for (int k = 0; k < 3; ++k)
                sums[t * 3 + k] += static_cast<unsigned char>(bgr[(size_t(y) * w + x) * 3 + k]);
            ++counts[t];
        }
    std::vector<unsigned char> out(sums.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>((sums[i] + counts[i / 3] / 2) / counts[i / 3]);
    return out;
}

TEST(ReadThumbnail, EachPixelIsTheMeanOfItsBlock)
{
    struct Case {
        uint32_t w, h, size;
    };
    for (const Case& c : {Case{300, 200, 128}, Case{7, 5, 3}, Case{5, 7, 3}, Case{640, 1, 100}, Case{1, 3, 1},
                          Case{16, 16, 16}, Case{9, 9, 2}, Case{1000, 700, 256}}) {
        TempDir dir;
        const std::string pixels = patternPixels(c.w, c.h, 7);
        ArchiveBuilder b;
        b.add("FIRST.DAT", "x").addImage("PIC.BMP", c.w, c.h, pixels);
        kd::TFile f;
        f.ResetReadOnly(b.writeTo(dir.file("A.MAS")), kd::ShareMode::Unlocked);
        const auto found = kd::FindThumbnailPicture(f);
        ASSERT_TRUE(found.has_value());
        const kd::ScaledPicture s = kd::ReadThumbnail(f, *found, c.size);
        const kd::ThumbnailDimensions d = kd::ThumbnailSize(c.w, c.h, c.size);
        ASSERT_EQ(s.Width, d.Width);
        ASSERT_EQ(s.Height, d.Height);
        EXPECT_EQ(s.Bgr, boxFiltered(pixels, c.w, c.h, d.Width, d.Height)) << c.w << "x" << c.h << " in " << c.size;
    }
}

// Pixels read in many blocks (more than 1 MiB, rows that end inside a
// block) come out as in one.
TEST(ReadThumbnail, PicturesLargerThanOneReadBlock)
{
    TempDir dir;
    constexpr uint32_t w = 1001;
    constexpr uint32_t h = 700;
    const std::string pixels = patternPixels(w, h, 3);
    ArchiveBuilder b;
    b.addImage("PIC.BMP", w, h, pixels);
    kd::TFile f;
    f.ResetReadOnly(b.writeTo(dir.file("A.MAS")), kd::ShareMode::Unlocked);
    const auto found = kd::FindThumbnailPicture(f);
    ASSERT_TRUE(found.has_value());
    const kd::ScaledPicture s = kd::ReadThumbnail(f, *found, 97);
    EXPECT_EQ(s.Bgr, boxFiltered(pixels, w, h, s.Width, s.Height));
}

// The archive cut short after it was looked at: the read fails, nothing is made up.
TEST(ReadThumbnail, FailsWhenThePixelsAreGone)
{
    TempDir dir;
    ArchiveBuilder b;
    b.addImage("PIC.BMP", 40, 30);
    const std::string path = b.writeTo(dir.file("A.MAS"));
    kd::TFile f;
    f.ResetReadOnly(path, kd::ShareMode::Unlocked);
    const auto found = kd::FindThumbnailPicture(f);
    ASSERT_TRUE(found.has_value());
    resizeFile(path, found->PixelPosition + 100);
    try {
        kd::ReadThumbnail(f, *found, 16);
        FAIL() << "read pixels that are not there";
    } catch (const kd::EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), 100);
    }
}

} // namespace
