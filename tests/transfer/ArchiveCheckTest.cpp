#include "transfer/ArchiveCheck.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <tuple>

#include <utility>
#include <vector>

#include "platform/SysCalls.h"
#include "support/ArchiveBuilder.h"

using namespace kdtest;

namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// The findings of one kind as (entry, other entry), counted from 1 as check prints them.
Pairs pairsOf(const kd::CheckReport& r, kd::CheckKind kind)
{
    Pairs out;
    for (const kd::CheckFinding& f : r.Findings) {
        if (f.Kind == kind)
            out.emplace_back(f.Entry + 1, f.Other + 1);
    }
    return out;
}

kd::CheckReport check(const ArchiveBuilder& b)
{
    TempDir t;
    return kd::CheckArchive(b.writeTo(t.file("A.MAS")));
}

} // namespace

TEST(ArchiveCheck, OverlapsNameTheEntryReachingFurthestBefore)
{
    struct Span {
        uint32_t offset, size;
    };
    struct Case {
        const char* what;
        std::vector<Span> spans;
        Pairs expected;
    };
    const std::vector<Case> cases = {
        {"adjacent", {{0, 10}, {10, 10}}, {}},
        {"inside one", {{0, 100}, {10, 10}, {30, 10}}, {{2, 1}, {3, 1}}},
        {"the same bytes", {{0, 10}, {0, 10}}, {{2, 1}}},
        {"directory order is not position order", {{50, 10}, {0, 60}}, {{1, 2}}},
        {"an empty payload overlaps nothing", {{0, 10}, {5, 0}}, {}},
        {"a chain", {{0, 10}, {5, 10}, {12, 8}}, {{2, 1}, {3, 2}}},
        {"the widest wins", {{0, 10}, {2, 30}, {11, 2}}, {{2, 1}, {3, 2}}},
    };
    for (const Case& c : cases) {
        ArchiveBuilder b;
        for (const Span& s : c.spans)
            b.add({"E" + std::to_string(s.offset), "", s.offset, {}, s.size});
        // The payloads lie beyond the end of the file: an error, but no reason to skip the overlap.
        EXPECT_EQ(pairsOf(check(b), kd::CheckKind::Overlap), c.expected) << c.what;
    }
}

TEST(ArchiveCheck, EqualNamesPointToTheFirstOfTheirName)
{
    ArchiveBuilder b;
    for (const char* name : {"A", "B", "A", "a", "A", "", ""})
        b.add(name, "x");
    kd::CheckReport r = check(b);
#ifdef _WIN32
    const Pairs expected = {{3, 1}, {4, 1}, {5, 1}, {7, 6}}; // "a" is "A" there
#else
    const Pairs expected = {{3, 1}, {5, 1}, {7, 6}};
#endif
    EXPECT_EQ(pairsOf(r, kd::CheckKind::SameName), expected);
    EXPECT_EQ(r.Errors, 0u);
}

TEST(ArchiveCheck, ImageHeadersAreReadWhereverThePayloadLies)
{
    // More headers than one read window holds, two of them lying, found in
    // directory order though read in position order.
    ArchiveBuilder b;
    b.add({"LATE.BMP", rawImagePayload(9, 9, ""), 200000, {}, {}});
    for (int i = 0; i < 3000; ++i) {
        if (i == 1500)
            b.add("MID.BMP", rawImagePayload(3, 1, "abcdef")); // one pixel short
        else
            b.addImage("P" + std::to_string(i) + ".BMP", 2, 2);
    }
    b.add("ZERO.BMP", rawImagePayload(0, 7, ""));                   // nothing promised
    b.add("MORE.BMP", rawImagePayload(1, 1, "abcXYZ"));             // more than promised is fine
    b.add("PACKED.BMP", rawImagePayload(99, 99, "")).last().unpacked = 5; // not a picture as stored
    b.add("HUGE.BMP", rawImagePayload(0xFFFFFFFFu, 0xFFFFFFFFu, ""));

    kd::CheckReport r = check(b);
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint64_t, uint64_t>> found;
    for (const kd::CheckFinding& f : r.Findings) {
        if (f.Kind == kd::CheckKind::ImageHeaderTooLarge)
            found.emplace_back(f.Entry + 1, f.Width, f.Height, f.Needed, f.Available);
    }
    const decltype(found) expected = {
        {1, 9, 9, 16 + 243, 16},
        {1502, 3, 1, 25, 22},
        {3005, 0xFFFFFFFFu, 0xFFFFFFFFu, UINT64_MAX, 16},
    };
    EXPECT_EQ(found, expected);
    EXPECT_EQ(r.Errors, 0u);
    EXPECT_EQ(r.EntryCount, 3005u);
}

// Each file operation of a check failing in turn: the failure is told, or,
// where it cannot matter (closing a file only read), the report is the one
// a sound run gives. Nothing is ever written. The second archive's entries
// have findings of their own, so its directory is read twice.
TEST(ArchiveCheck, EveryFailingFileOperationIsToldOrHarmless)
{
    TempDir t;
    ArchiveBuilder b;
    b.addImage("SKY.BMP", 2, 2).add("BAD.BMP", rawImagePayload(9, 9, "")).add("ROAD.VRL", "road");
    b.add({"OVER.DAT", "", 2, {}, 4});
    ArchiveBuilder twice = b;
    twice.add("DIR/ROAD.VRL", "road").add({"PAST.DAT", "", {}, {}, 1000});
    auto summary = [](const kd::CheckReport& r) {
        std::vector<std::pair<uint32_t, kd::CheckKind>> s;
        for (const kd::CheckFinding& f : r.Findings)
            s.emplace_back(f.Entry, f.Kind);
        return s;
    };

    for (const auto& [builder, findings] : {std::pair{&b, 2u}, std::pair{&twice, 4u}}) {
        const std::string archive = builder->writeTo(t.file("A.MAS"));
        const std::string bytes = readFile(archive);
        kd::faults::Count();
        const auto sound = summary(kd::CheckArchive(archive));
        const uint64_t calls = kd::faults::Calls();
        kd::faults::Off();
        ASSERT_EQ(sound.size(), findings);
        ASSERT_GT(calls, 3u);
        for (int error : {EIO, EMFILE}) {
            for (uint64_t n = 1; n <= calls; ++n) {
                kd::faults::FailAt(n, error);
                std::string told;
                std::vector<std::pair<uint32_t, kd::CheckKind>> found;
                try {
                    found = summary(kd::CheckArchive(archive));
                } catch (const kd::Exception& e) {
                    told = e.what();
                }
                kd::faults::Off();
                EXPECT_TRUE(kd::faults::Fired()) << n;
                if (told.empty()) {
                    EXPECT_EQ(found, sound) << "call " << n << " failing with " << error;
                }
                EXPECT_EQ(readFile(archive), bytes);
            }
        }
    }
}

// Names judged by Windows's rules on any system: those Windows takes for
// something else are unsafe, and names that differ only in letter case
// (Windows-1252's own letters too) are the same name; by POSIX's rules
// neither.
TEST(ArchiveCheck, WindowsRulesRefuseItsNamesAndIgnoreLetterCase)
{
    ArchiveBuilder b;
    b.add("Road.vrl", "1");   // 1
    b.add("ROAD.VRL", "2");   // 2, same as 1 on Windows
    b.add("na\xEFve.dat", "3"); // 3
    b.add("NA\xCFVE.DAT", "4"); // 4, same as 3 on Windows
    b.add("\x9A" "a", "5");   // 5
    b.add("\x8A" "A", "6");   // 6, same as 5 on Windows
    b.add("stra\xDF" "e", "7"); // 7: no capital of its own, nothing to match
    b.add("STRASSE", "8");
    b.add("CON.TXT", "9");
    b.add("a:b", "10");
    b.add("dot.", "11");
    TempDir t;
    const std::string path = b.writeTo(t.file("A.MAS"));

    const kd::CheckReport windows = kd::CheckArchive(path, kd::NameRules::Windows);
    EXPECT_EQ(pairsOf(windows, kd::CheckKind::SameName), (Pairs{{2, 1}, {4, 3}, {6, 5}}));
    std::vector<uint32_t> unsafe;
    for (const kd::CheckFinding& f : windows.Findings) {
        if (f.Kind == kd::CheckKind::UnsafeName) {
            unsafe.push_back(f.Entry + 1);
            EXPECT_EQ(f.Reason, kd::kNameRefused);
        }
    }
    EXPECT_EQ(unsafe, (std::vector<uint32_t>{9, 10, 11}));

    const kd::CheckReport posix = kd::CheckArchive(path, kd::NameRules::Posix);
    EXPECT_TRUE(posix.Findings.empty());
}
