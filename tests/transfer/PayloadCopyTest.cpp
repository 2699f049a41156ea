#include "transfer/PayloadCopy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>

#include "archive/MasArchive.h"
#include "platform/Exceptions.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"

using namespace kdtest;

using kdtest::messageOf;

namespace {



struct Fixture {
    TempDir dir;
    std::string archive;
    std::string original;
    kd::MasDirectory directory;

    explicit Fixture(const std::string& bytes)
    {
        archive = dir.file("CARS.MAS");
        writeFile(archive, bytes);
        original = bytes;
        directory = kd::ReadMasDirectory(archive);
    }
    uint64_t position(size_t i) const { return kd::DataPosition(directory.DirectorySize, directory.Entries[i]); }
    uint32_t stored(size_t i) const { return directory.Entries[i].StoredSize; }
};

std::string skyAndRoad()
{
    ArchiveBuilder b;
    b.add("README", "first entry before the picture");
    b.addImage("SKY.BMP", 64, 64);
    b.add("ROAD.VRL", patternPixels(50, 33, 9) + std::string(50, 'r')); // 4950 + 50 = 5000 bytes
    return b.bytes();
}

} // namespace

struct RoundTripCase {
    const char* name;
    size_t index;
    uint64_t skip;
    uint64_t expectedSize;
};

void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.name;
}

class PayloadRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Exported bytes are exactly the payload less the skip; importing a changed
// file writes only that range, and importing the export restores the archive.
TEST_P(PayloadRoundTrip, ExportsTheRangeAndImportsItBackInPlace)
{
    const RoundTripCase c = GetParam();
    Fixture f(skyAndRoad());
    ASSERT_EQ(f.stored(c.index) - c.skip, c.expectedSize);
    const uint64_t pos = f.position(c.index) + c.skip;

    std::string raw = f.dir.file("out.raw");
    kd::ExtractPayload(f.archive, pos, c.expectedSize, raw);
    std::string exported = readFile(raw);
    ASSERT_EQ(exported.size(), c.expectedSize);
    EXPECT_EQ(exported, f.original.substr(pos, c.expectedSize));

    std::string changed = exported;
    std::reverse(changed.begin(), changed.end());
    changed[0] ^= 0x5A;
    writeFile(f.dir.file("changed.raw"), changed);
    EXPECT_EQ(kd::ImportPayload(f.archive, pos, c.expectedSize, true, f.dir.file("changed.raw")),
              kd::ImportResult::Done);
    std::string expected = f.original;
    expected.replace(pos, c.expectedSize, changed);
    EXPECT_EQ(readFile(f.archive), expected);

    EXPECT_EQ(kd::ImportPayload(f.archive, pos, c.expectedSize, true, raw), kd::ImportResult::Done);
    EXPECT_EQ(readFile(f.archive), f.original);
}

INSTANTIATE_TEST_SUITE_P(Entries, PayloadRoundTrip,
                         ::testing::Values(RoundTripCase{"SkyBmp", 1, 16, 12288}, RoundTripCase{"RoadVrl", 2, 0, 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImportPayload, RefusesAFileOfAnyOtherLengthAndChangesNothing)
{
    Fixture f(skyAndRoad());
    const uint64_t pos = f.position(1) + 16;
    for (size_t size : {size_t(12287), size_t(12289), size_t(0)}) {
        writeFile(f.dir.file("sky.raw"), std::string(size, '\x11'));
        EXPECT_EQ(kd::ImportPayload(f.archive, pos, 12288, true, f.dir.file("sky.raw")), kd::ImportResult::WrongSize)
            << size;
    }
    // No length is right when the entry is smaller than its header.
    writeFile(f.dir.file("empty.raw"), "");
    EXPECT_EQ(kd::ImportPayload(f.archive, pos, 0, false, f.dir.file("empty.raw")), kd::ImportResult::WrongSize);
    EXPECT_EQ(readFile(f.archive), f.original);
}

TEST(PayloadCopy, ZeroLengthPayloadsGiveAndTakeEmptyFiles)
{
    ArchiveBuilder b;
    b.add("HEADONLY.BMP", rawImagePayload(0, 0, ""));
    b.add("NOTHING.VRL", "");
    b.add("TAIL", "after");
    Fixture f(b.bytes());

    // A stale file of that name ends up empty too.
    writeFile(f.dir.file("image.raw"), "stale");
    kd::ExtractPayload(f.archive, f.position(0) + 16, f.stored(0) - 16, f.dir.file("image.raw"));
    kd::ExtractPayload(f.archive, f.position(1), f.stored(1), f.dir.file("plain.vrl"));
    EXPECT_EQ(readFile(f.dir.file("image.raw")), "");
    EXPECT_TRUE(fileExists(f.dir.file("plain.vrl")));
    EXPECT_EQ(readFile(f.dir.file("plain.vrl")), "");

    EXPECT_EQ(kd::ImportPayload(f.archive, f.position(0) + 16, 0, true, f.dir.file("image.raw")),
              kd::ImportResult::Done);
    EXPECT_EQ(kd::ImportPayload(f.archive, f.position(1), 0, true, f.dir.file("plain.vrl")), kd::ImportResult::Done);
    EXPECT_EQ(readFile(f.archive), f.original);
}

TEST(ExtractPayload, ReplacesALongerExistingFileCompletely)
{
    Fixture f(skyAndRoad());
    std::string target = f.dir.file("ROAD.VRL");
    writeFile(target, std::string(20000, 'o'));
    std::filesystem::permissions(target, std::filesystem::perms(0640));
    kd::ExtractPayload(f.archive, f.position(2), 5000, target);
    EXPECT_EQ(readFile(target), f.original.substr(f.position(2), 5000));
#ifndef _WIN32 // Windows keeps no permission bits
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir.path()), {}), 2);
}

// The archive is read before the target is touched: when it cannot be read,
// a new target is not created and an existing one keeps its content.
TEST(ExtractPayload, AnArchiveThatCannotBeReadLeavesTheTargetAlone)
{
    Fixture f(skyAndRoad());
    std::string fresh = f.dir.file("fresh.raw");
    std::string existing = f.dir.file("existing.raw");
    writeFile(existing, "keep me");

    struct Case {
        const char* what;
        std::function<void(const std::string& target)> run;
        std::string message;
    };
    kd::TFile holder;
    const uint64_t end = f.original.size();
    std::vector<Case> cases = {
        {"range past the end", [&](const std::string& t) { kd::ExtractPayload(f.archive, end - 10, 11, t); },
         "Read beyond end of file"},
        {"missing archive", [&](const std::string& t) { kd::ExtractPayload(f.dir.file("GONE.MAS"), 0, 1, t); },
         "File not found"},
        {"archive held by another opener",
         [&](const std::string& t) {
             holder.Reset(f.archive, kd::ShareMode::Exclusive);
             kd::ExtractPayload(f.archive, f.position(2), 5000, t);
         },
         "I/O error 32"},
        {"archive open shared elsewhere",
         [&](const std::string& t) {
             holder.Reset(f.archive, kd::ShareMode::DenyNone);
             kd::ExtractPayload(f.archive, f.position(2), 5000, t);
         },
         "I/O error 32"},
        // The check comes before any file is opened, even a missing one.
        {"buffer too large", [&](const std::string& t) { kd::ExtractPayload(f.dir.file("GONE.MAS"), 0, 1ull << 60, t); },
         "Out of memory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf([&] { c.run(fresh); }), c.message) << c.what;
        EXPECT_FALSE(fileExists(fresh)) << c.what;
        EXPECT_EQ(messageOf([&] { c.run(existing); }), c.message) << c.what;
        EXPECT_EQ(readFile(existing), "keep me") << c.what;
        holder.Close();
    }
    EXPECT_EQ(readFile(f.archive), f.original);
}

// However the archive is named as the target, it is refused and not touched.
TEST(ExtractPayload, NeverWritesOverTheArchiveItself)
{
    Fixture f(skyAndRoad());
    std::string link = f.dir.file("link.mas");
    std::string hard = f.dir.file("hard.mas");
    std::filesystem::create_hard_link(f.archive, hard);
    std::vector<std::string> targets = {f.archive, hard};
    if (symbolicLinksWork()) {
        std::filesystem::create_symlink(f.archive, link);
        targets.push_back(link);
    }

    for (const std::string& target : targets) {
        EXPECT_EQ(messageOf([&] { kd::ExtractPayload(f.archive, f.position(2), 5000, target); }),
                  "Cannot create file " + target);
        EXPECT_EQ(readFile(f.archive), f.original) << target;
    }
    // The protection holds even when the caller names another file to
    // protect: the archive is held without sharing while it is read.
    kd::SafeTarget::Options other;
    other.protect = f.dir.file("elsewhere");
    EXPECT_EQ(messageOf([&] { kd::ExtractPayload(f.archive, f.position(2), 5000, f.archive, other); }),
              "I/O error 32");
    EXPECT_EQ(readFile(f.archive), f.original);
    EXPECT_EQ(size_t(std::distance(std::filesystem::directory_iterator(f.dir.path()), {})), targets.size());
}

TEST(ImportPayload, RawFileThatCannotBeOpenedForWritingIsRefused)
{
    Fixture f(skyAndRoad());
    std::string raw = f.dir.file("ROAD.VRL");
    writeFile(raw, std::string(5000, 'n'));
    namespace fs = std::filesystem;
    fs::permissions(raw, fs::perms(0444));
    // The unprivileged child must reach both files and may write the archive.
    fs::permissions(f.dir.path(), fs::perms(0777));
    fs::permissions(f.archive, fs::perms(0666));
#ifdef _WIN32
    if (HANDLE h = ::CreateFileW(hostPath(raw).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        GTEST_SKIP() << "this system writes a file marked read-only all the same (Wine run by root)";
    }
#endif

    int code = runUnprivileged([&] {
        return messageOf([&] { kd::ImportPayload(f.archive, f.position(2), 5000, true, raw); }) ==
                       "File access denied"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(f.archive), f.original);
}

TEST(ImportPayload, MissingRawFileIsReportedAndTheArchiveIsReleased)
{
    Fixture f(skyAndRoad());
    EXPECT_EQ(messageOf([&] { kd::ImportPayload(f.archive, f.position(2), 5000, true, f.dir.file("none.vrl")); }),
              "File not found");
    // Export needs the archive to itself: it works only if Import closed it.
    kd::ExtractPayload(f.archive, f.position(2), 5000, f.dir.file("after.vrl"));
    EXPECT_EQ(readFile(f.dir.file("after.vrl")).size(), 5000u);
    EXPECT_EQ(readFile(f.archive), f.original);
}

// The raw file is shared throughout; the archive is shared until the write,
// which needs it alone: a reader never sees a half-written entry, and of two
// writers only one can succeed.
TEST(ImportPayload, SharesBothFilesWithOtherOpenersButWritesAlone)
{
    Fixture f(skyAndRoad());
    std::string raw = f.dir.file("ROAD.VRL");
    writeFile(raw, std::string(5000, 'n'));
    kd::TFile archiveReader, rawReader;
    archiveReader.Reset(f.archive, kd::ShareMode::DenyNone);
    rawReader.Reset(raw, kd::ShareMode::DenyNone);
    EXPECT_EQ(messageOf([&] { kd::ImportPayload(f.archive, f.position(2), 5000, true, raw); }), "I/O error 32");
    EXPECT_EQ(readFile(f.archive), f.original);
    EXPECT_FALSE(fileExists(f.archive + "-journal"));
    archiveReader.Close();
    EXPECT_EQ(kd::ImportPayload(f.archive, f.position(2), 5000, true, raw), kd::ImportResult::Done);
    EXPECT_EQ(readFile(f.archive).substr(f.position(2), 5000), std::string(5000, 'n'));

    // An opener without sharing keeps it out.
    rawReader.Close();
    rawReader.Reset(raw, kd::ShareMode::Exclusive);
    EXPECT_EQ(messageOf([&] { kd::ImportPayload(f.archive, f.position(2), 5000, true, raw); }), "I/O error 32");
}

// A directory that promises more than the file holds: the bytes are written
// all the same and the archive grows to end with them.
TEST(ImportPayload, RangePastTheEndGrowsTheArchive)
{
    ArchiveBuilder b;
    b.add("A.VRL", "abc");
    FixtureEntry beyond;
    beyond.name = "FAR.VRL";
    beyond.offset = 100;
    beyond.stored = 40;
    b.add(beyond);
    // The file ends right after A.VRL's payload, well before FAR.VRL's.
    std::string bytes = b.bytes();
    Fixture f(bytes.substr(0, 20 + 2 * 256 + 3));
    ASSERT_LT(f.original.size(), f.position(1));

    std::string raw(40, '\0');
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<char>('A' + i);
    writeFile(f.dir.file("far.raw"), raw);
    EXPECT_EQ(kd::ImportPayload(f.archive, f.position(1), 40, true, f.dir.file("far.raw")), kd::ImportResult::Done);

    std::string after = readFile(f.archive);
    ASSERT_EQ(after.size(), f.position(1) + 40);
    EXPECT_EQ(after.substr(0, f.original.size()), f.original);
    EXPECT_EQ(after.substr(f.original.size(), f.position(1) - f.original.size()),
              std::string(f.position(1) - f.original.size(), '\0'));
    EXPECT_EQ(after.substr(f.position(1)), raw);
}
