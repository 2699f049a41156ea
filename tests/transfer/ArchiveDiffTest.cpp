#include "transfer/ArchiveDiff.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/SysCalls.h"
#include "support/ArchiveBuilder.h"

using namespace kdtest;
using Kind = kd::EntryDifference::Kind;

namespace {

struct DiffFixture {
    TempDir t;
    kd::ArchiveDiff run(const std::string& oldBytes, const std::string& newBytes)
    {
        writeFile(t.file("OLD.MAS"), oldBytes);
        writeFile(t.file("NEW.MAS"), newBytes);
        return kd::DiffArchives(t.file("OLD.MAS"), t.file("NEW.MAS"));
    }
};

// The one difference a diff found.
kd::EntryDifference only(const kd::ArchiveDiff& d)
{
    EXPECT_EQ(d.Differences.size(), 1u);
    return d.Differences.empty() ? kd::EntryDifference{} : d.Differences.front();
}

} // namespace

TEST(ArchiveDiff, EqualNamesPairInTheirOrder)
{
    DiffFixture f;
    kd::ArchiveDiff d = f.run(ArchiveBuilder().add("X", "1").add("Y", "y").add("X", "2").add("X", "3").bytes(),
                              ArchiveBuilder().add("Y", "y").add("X", "1").add("X", "2").bytes());
    kd::EntryDifference e = only(d);
    EXPECT_EQ(e.What, Kind::Removed);
    EXPECT_EQ(e.OldEntry, 3u); // the third X: the first two have their partners
    EXPECT_TRUE(d.OrderChanged);
}

// P keeps its place and pairs there; X stands elsewhere too, so all of its
// entries pair by their order among the X's, not by place.
TEST(ArchiveDiff, NamesInTheirPlacesAndNamesMovedPairAlike)
{
    DiffFixture f;
    kd::ArchiveDiff d =
        f.run(ArchiveBuilder().add("P", "p").add("X", "1").add("K", "k").add("X", "2").bytes(),
              ArchiveBuilder().add("P", "q").add("X", "1").add("X", "2").add("X", "3").add("K", "k").bytes());
    ASSERT_EQ(d.Differences.size(), 2u);
    EXPECT_EQ(d.Differences[0].What, Kind::Modified);
    EXPECT_EQ(d.Differences[0].OldEntry, 0u);
    EXPECT_EQ(d.Differences[0].NewEntry, 0u);
    EXPECT_EQ(d.Differences[1].What, Kind::Added);
    EXPECT_EQ(d.Differences[1].NewEntry, 3u); // the third X
    EXPECT_TRUE(d.OrderChanged);

    // The same archive: every name in its place.
    const std::string same = ArchiveBuilder().add("A", "a").add("A", "b").add("B", "c").bytes();
    kd::ArchiveDiff none = f.run(same, same);
    EXPECT_FALSE(none.Differs());
}

TEST(ArchiveDiff, PayloadsLargerThanABlockAreComparedToTheirLastByte)
{
    DiffFixture f;
    const std::string data = patternPixels(1024, 1400, 2); // 4.3 MB
    std::string changed = data;
    changed.back() ^= 1;
    EXPECT_TRUE(only(f.run(ArchiveBuilder().add("D", data).bytes(), ArchiveBuilder().add("D", changed).bytes()))
                    .ContentChanged);

    // Pixels on both sides of a block boundary and at the very end.
    const std::string sky = patternPixels(1024, 1024, 3);
    std::string touched = sky;
    for (size_t byte : {size_t(0), size_t(1572861), size_t(1572864) + 2, sky.size() - 1})
        touched[byte] ^= 1;
    kd::EntryDifference e = only(f.run(ArchiveBuilder().addImage("S.BMP", 1024, 1024, sky).bytes(),
                                       ArchiveBuilder().addImage("S.BMP", 1024, 1024, touched).bytes()));
    EXPECT_EQ(e.PixelsDiffering, 4u);
    EXPECT_EQ(e.PixelCount, 1024u * 1024u);
    EXPECT_FALSE(e.ContentChanged);
}

TEST(ArchiveDiff, BytesPastTheEndOfAFileDifferFromBytesThatAreThere)
{
    DiffFixture f;
    const std::string whole = ArchiveBuilder().addImage("S.BMP", 4, 4).bytes();
    const std::string cut = whole.substr(0, whole.size() - 5); // the last pixel and 2 bytes of the one before

    kd::EntryDifference e = only(f.run(whole, cut));
    EXPECT_EQ(e.What, Kind::Modified);
    EXPECT_EQ(e.PixelsDiffering, 2u);
    EXPECT_FALSE(e.StoredChanged);
    EXPECT_FALSE(f.run(cut, cut).Differs());

    const std::string data = ArchiveBuilder().add("D", "abcdef").bytes();
    EXPECT_TRUE(only(f.run(data, data.substr(0, data.size() - 1))).ContentChanged);
    EXPECT_FALSE(f.run(data.substr(0, data.size() - 1), data.substr(0, data.size() - 1)).Differs());
}

TEST(ArchiveDiff, WhatChangedBesidesThePicture)
{
    DiffFixture f;
    const std::string px = patternPixels(2, 2, 5);
    // Only the header's uninterpreted words.
    kd::EntryDifference words = only(f.run(ArchiveBuilder().addImage("S.BMP", 2, 2, px, 1, 2).bytes(),
                                           ArchiveBuilder().addImage("S.BMP", 2, 2, px, 0, 0).bytes()));
    EXPECT_EQ(words.PixelsDiffering, 0u);
    EXPECT_TRUE(words.ContentChanged);

    // An uncompressed entry's second size follows its first; a compressed one's is told.
    kd::EntryDifference grown = only(f.run(ArchiveBuilder().add("D", "ab").bytes(),
                                           ArchiveBuilder().add("D", "abc").bytes()));
    EXPECT_TRUE(grown.StoredChanged);
    EXPECT_FALSE(grown.UnpackedChanged);
    ArchiveBuilder packed;
    packed.add("D", "ab").last().unpacked = 9;
    kd::EntryDifference unpacked = only(f.run(ArchiveBuilder().add("D", "ab").bytes(), packed.bytes()));
    EXPECT_TRUE(unpacked.UnpackedChanged);
    EXPECT_FALSE(unpacked.StoredChanged);
    EXPECT_FALSE(unpacked.ContentChanged);
}

// Each file operation of a diff failing in turn: the archive it concerns is
// named with the failure, or, where it cannot matter (closing a file only
// read), the differences are those a sound run finds.
TEST(ArchiveDiff, EveryFailingFileOperationIsToldOrHarmless)
{
    TempDir t;
    const std::string oldPath = ArchiveBuilder().addImage("S.BMP", 2, 2, patternPixels(2, 2, 1)).add("D", "abc")
                                    .add("GONE", "g").writeTo(t.file("OLD.MAS"));
    const std::string newPath = ArchiveBuilder().addImage("S.BMP", 2, 2, patternPixels(2, 2, 2)).add("D", "abd")
                                    .writeTo(t.file("NEW.MAS"));
    auto summary = [](const kd::ArchiveDiff& d) {
        std::vector<std::pair<Kind, uint64_t>> s;
        for (const kd::EntryDifference& e : d.Differences)
            s.emplace_back(e.What, e.PixelsDiffering + (e.ContentChanged ? 1000 : 0));
        return s;
    };

    kd::faults::Count();
    const auto sound = summary(kd::DiffArchives(oldPath, newPath));
    const uint64_t calls = kd::faults::Calls();
    kd::faults::Off();
    ASSERT_EQ(sound.size(), 3u);
    for (uint64_t n = 1; n <= calls; ++n) {
        kd::faults::FailAt(n, EIO);
        std::string told;
        std::vector<std::pair<Kind, uint64_t>> found;
        try {
            found = summary(kd::DiffArchives(oldPath, newPath));
        } catch (const kd::ArchiveUnreadable& e) {
            told = e.what();
            EXPECT_TRUE(e.Path == oldPath || e.Path == newPath) << e.Path;
        }
        kd::faults::Off();
        EXPECT_TRUE(kd::faults::Fired()) << n;
        if (told.empty()) {
            EXPECT_EQ(found, sound) << "call " << n;
        }
    }
}
