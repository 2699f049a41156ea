/*
 * Checks the MAS directory rules in kd: decoding and encoding of 256-byte records, which names
 * count as images, where entry data lies and how far it may reach, reading a directory from disk,
 * and the export folder name. Records are built by hand with record and whole archives with
 * ArchiveBuilder.
 */
#include <gtest/gtest.h>

#include "archive/MasArchive.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"

using namespace kd;
using kdtest::ArchiveBuilder;
using kdtest::TempDir;
using kdtest::ioCodeOf;

namespace {

// One 256-byte record: the name field padded with NULs or cut to 240 bytes, then offset, unpacked,
// stored and extra as little-endian 32-bit values.
std::string record(const std::string& nameField, uint32_t offset = 0, uint32_t unpacked = 0, uint32_t stored = 0,
                   uint32_t extra = 0)
{
    std::string r = nameField;
    r.resize(240, '\0');
    return r + kdtest::le32(offset) + kdtest::le32(unpacked) + kdtest::le32(stored) + kdtest::le32(extra);
}


} // namespace

TEST(DecodeRecord, NameRule)
{
    // A name ends at the first NUL and after 236 characters: 240 'x' give 236, and a leading NUL
    // gives the empty name.
    struct Case {
        std::string field;
        std::string name;
    } cases[] = {
        {"LOGO.BMP", "LOGO.BMP"},
        {std::string(240, 'x'), std::string(236, 'x')},
        {std::string("A.BMP\0XYZ", 9), "A.BMP"},
        {std::string("\0LOGO", 5), ""},
        {std::string(237, 'y') + std::string(1, '\0'), std::string(236, 'y')},
    };
    for (const auto& c : cases) {
        std::string r = record(c.field);
        EXPECT_EQ(DecodeRecord(reinterpret_cast<const unsigned char*>(r.data())).Name, c.name);
    }
}

TEST(DecodeRecord, FieldsAreLittleEndianAndTakenAsTheyAre)
{
    std::string r = record("X", 0x04030201, 5000, 3000, 0xFFFFFFFF);
    TMasEntry e = DecodeRecord(reinterpret_cast<const unsigned char*>(r.data()));
    EXPECT_EQ(e.Offset, 0x04030201u);
    EXPECT_EQ(e.UnpackedSize, 5000u);
    EXPECT_EQ(e.StoredSize, 3000u);
    EXPECT_EQ(e.Extra, 0xFFFFFFFFu);
    // 5000 unpacked against 3000 stored is compressed; equal sizes are not.
    EXPECT_TRUE(IsCompressedEntry(e));
    e.UnpackedSize = 3000;
    EXPECT_FALSE(IsCompressedEntry(e));
    // Re-encoding the decoded record gives back all 256 bytes, padding included.
    EXPECT_EQ(EncodeRecord(DecodeRecord(reinterpret_cast<const unsigned char*>(r.data()))), r);
}

TEST(ImageEntryTest, ExtensionRule)
{
    // A case-insensitive ".bmp" must end the name; any text after it, even a space, fails the
    // rule.
    for (const char* yes : {"LOGO.BMP", "logo.bmp", "A.B.Bmp", ".bmp", "DIR\\SKY.BMP"})
        EXPECT_TRUE(IsImageEntry(yes)) << yes;
    for (const char* no : {"LOGO.BMP.GZ", "LOGOBMP", "PIC.BMP\\X", "PIC.BMP:", "X.BMP ", "", "BMP"})
        EXPECT_FALSE(IsImageEntry(no)) << no;
}

TEST(DataPositionRule, RemainderCountsAndNothingWraps)
{
    // The directory size divided by 256 and rounded down: 1000 gives 3 records.
    EXPECT_EQ(EntryCountFor(1000), 3u);
    EXPECT_EQ(EntryCountFor(255), 0u);
    EXPECT_EQ(EntryCountFor(0xFFFFFFFF), 16777215u);
    TMasEntry e;
    // Data starts at 20 + directory size + Offset, so 1000 and 100 give 1120.
    EXPECT_EQ(DataPosition(1000, e), 1020u);
    e.Offset = 100;
    EXPECT_EQ(DataPosition(1000, e), 1120u);
    EXPECT_EQ(DataPosition(256, e), 376u);

    e.Offset = 0xFFFFFF00;
    // The sum is held wider than 32 bits, so it does not wrap round to a small position.
    EXPECT_EQ(DataPosition(1000, e), 0xFFFFFF00ull + 1020u);
    EXPECT_FALSE(PositionFitsFormat(DataPosition(1000, e)));
    try {
        CheckedDataPosition(1000, e);
        FAIL();
    } catch (const Exception& ex) {
        EXPECT_STREQ(ex.what(), "Entry lies beyond the 4 GB limit of the archive format.");
    }
    // Between 2 GB and 4 GB the position is reached normally.
    e.Offset = 0x90000000;
    EXPECT_EQ(CheckedDataPosition(1000, e), 0x90000000ull + 1020u);
}

TEST(ReadDirectory, ReadsRecordsAndIgnoresTheRemainder)
{
    TempDir dir;
    ArchiveBuilder b;
    b.add("A.BMP", "aaaa").add("B.RAW", "bbbbbb").add("C.BMP", "c").directoryPadding(232);
    b.last().unpacked = 99;
    std::string path = b.writeTo(dir.file("x.mas"));

    MasDirectory d = ReadMasDirectory(path);
    EXPECT_EQ(d.DirectorySize, 3u * 256 + 232);
    ASSERT_EQ(d.EntryCount(), 3u);
    EXPECT_EQ(d.Entries[0].Name, "A.BMP");
    EXPECT_EQ(d.Entries[2].Name, "C.BMP");
    // Only C is compressed: 99 unpacked against 1 stored byte.
    EXPECT_EQ(d.CompressedCount, 1u);
    // The payload of B lies after A's, behind the whole directory, remainder included.
    std::string bytes = kdtest::readFile(path);
    EXPECT_EQ(bytes.substr(DataPosition(d.DirectorySize, d.Entries[1]), 6), "bbbbbb");
}

TEST(ReadDirectory, ShortFilesFailBeforeAnythingIsReserved)
{
    TempDir dir;
    kdtest::writeFile(dir.file("short.mas"), std::string(19, 'x'));
    // Nineteen bytes are shorter than the 20-byte header; these read failures report I/O code 100.
    EXPECT_EQ(ioCodeOf([&] { ReadMasDirectory(dir.file("short.mas")); }), 100);

    // 40 bytes that claim 16 million entries.
    std::string lying = std::string(11, 'M') + kdtest::le32(0xFFFFFFFF) + std::string(25, '\0');
    kdtest::writeFile(dir.file("lying.mas"), lying);
    EXPECT_EQ(ioCodeOf([&] { ReadMasDirectory(dir.file("lying.mas")); }), 100);

    // One record short.
    std::string two = ArchiveBuilder().add("A", "1").add("B", "2").bytes();
    // The header, one record and 100 bytes of the second.
    kdtest::writeFile(dir.file("cut.mas"), two.substr(0, 20 + 256 + 100));
    EXPECT_EQ(ioCodeOf([&] { ReadMasDirectory(dir.file("cut.mas")); }), 100);
}

TEST(ExportFolder, NameUpToTheFirstFullStop)
{
    // The file name up to its first full stop; no stop, or a leading one, gives the empty name.
    EXPECT_EQ(ExportFolderName("/games/CARS.MAS"), "CARS");
    EXPECT_EQ(ExportFolderName("/games/TRACK.V2.MAS"), "TRACK");
    EXPECT_EQ(ExportFolderName("/games.d/NODOT"), "");
    EXPECT_EQ(ExportFolderName("/games/.hidden.mas"), "");
}
