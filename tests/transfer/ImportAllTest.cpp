/*
 * Tests Import All, the way back from Export All: RoundTrip builds an archive, exports it into
 * out/CARS and lets a test edit the files there, then an ImportAll is constructed on the picked
 * folder (resolving CARS or throwing ImportFolderError), Check() sorts every entry into changed,
 * unchanged, refused, missing or skipped and lists stray files, and Write() puts the changed ones
 * into the archive in place. Each test destroys the importer before reading the archive back, then
 * compares all of its bytes with `with`, which swaps only the expected payloads in at their old
 * positions, and checks that no journal is left beside it. Fault injection, a caught Ctrl-C, long
 * paths and letter case are covered the same way.
 */
#include "transfer/ImportAll.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "image/BmpFiles.h"
#include "image/RawImage.h"
#include "platform/Journal.h"
#include "platform/Stop.h"
#include "platform/SysCalls.h"
#include "platform/Text.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"
#include "transfer/ExportAll.h"

using namespace kdtest;
namespace fs = std::filesystem;

namespace {

// An archive CARS.MAS exported by Export All into out/CARS.
struct RoundTrip {
    TempDir dir;
    std::string archive;
    std::string original;
    // The folder a user would pick; folder is its CARS sub-folder, where Export All writes for
    // CARS.MAS.
    std::string out;
    std::string folder;
    kd::MasDirectory directory;

    // The export runs with no hooks and its result unchecked; the directory read here stays the
    // reference for every offset, since Import All rewrites payloads where they are.
    explicit RoundTrip(const ArchiveBuilder& b)
    {
        archive = b.writeTo(dir.file("CARS.MAS"));
        original = readFile(archive);
        out = dir.file("out");
        folder = out + "/CARS";
        fs::create_directories(folder);
        directory = kd::ReadMasDirectory(archive);
        kd::ExportAllEntries(archive, directory.DirectorySize, directory.Entries, folder, {});
    }

    // Linear search for the first entry with this name, so for duplicate names the earlier entry
    // is returned; an unknown name fails the test and falls back to entry 0.
    uint32_t index(const std::string& name) const
    {
        for (uint32_t i = 0; i < directory.Entries.size(); ++i)
            if (directory.Entries.NameAt(i) == name)
                return i;
        ADD_FAILURE() << "no entry " << name;
        return 0;
    }
    // Entry `name`'s payload in `archiveBytes`.
    std::string payload(const std::string& name, const std::string& archiveBytes) const
    {
        const kd::TMasEntry e = directory.Entries[index(name)];
        return archiveBytes.substr(kd::DataPosition(directory.DirectorySize, e), e.StoredSize);
    }
    // The archive as it is expected after `payloads` replaced theirs.
    std::string with(const std::map<std::string, std::string>& payloads) const
    {
        std::string bytes = original;
        for (const auto& [name, p] : payloads) {
            const kd::TMasEntry e = directory.Entries[index(name)];
            // A replacement of another size would shift every byte after it, so a mismatch is
            // reported here rather than as a confusing whole-archive difference.
            EXPECT_EQ(p.size(), e.StoredSize) << name;
            bytes.replace(kd::DataPosition(directory.DirectorySize, e), p.size(), p);
        }
        return bytes;
    }
    // An empty argument picks out, the parent folder, so the importer has to find CARS inside it.
    std::unique_ptr<kd::ImportAll> importer(const std::string& picked = {}) const
    {
        return std::make_unique<kd::ImportAll>(archive, directory.DirectorySize, directory.Entries,
                                               picked.empty() ? out : picked);
    }
    std::vector<std::string> names(const std::vector<uint32_t>& indexes) const
    {
        std::vector<std::string> r;
        for (uint32_t i : indexes)
            r.emplace_back(directory.Entries.NameAt(i));
        return r;
    }
};

// Keyed by name, so two notes for entries with one name collapse into one; tests count both sizes
// where that matters.
std::map<std::string, std::string> reasons(const std::vector<kd::ImportAllNote>& notes)
{
    std::map<std::string, std::string> r;
    for (const auto& n : notes)
        r[n.Name] = n.Reason;
    return r;
}

// An 8-bit bitmap with a palette of four colours, the pixel x + y modulo 4.
std::string eightBitBmp(uint32_t width, uint32_t height, std::string& bgr)
{
    const std::vector<uint32_t> palette = {0x102030, 0xFF0000, 0x00FF00, 0xABCDEF};
    BmpLayout l;
    l.width = int32_t(width);
    l.height = int32_t(height);
    l.bits = 8;
    l.palette = palette;
    bgr.clear();
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t c = palette[(x + y) % 4];
            bgr += bytes({int(c & 0xFF), int((c >> 8) & 0xFF), int(c >> 16)});
        }
    }
    // Counts y from height − 1 down to 0 without wrapping the unsigned counter, since the test is
    // y-- > 0.
    for (uint32_t y = height; y-- > 0;) { // bottom row first
        std::string row;
        for (uint32_t x = 0; x < width; ++x)
            row.push_back(char((x + y) % 4));
        l.pixels += padRow(row);
    }
    return buildBmp(l);
}

// A 32-bit bitmap (blue, green, red, unused) of the given pixels.
std::string thirtyTwoBitBmp(uint32_t width, uint32_t height, const std::string& bgr)
{
    BmpLayout l;
    l.width = int32_t(width);
    l.height = int32_t(height);
    l.bits = 32;
    for (uint32_t y = height; y-- > 0;)
        for (uint32_t x = 0; x < width; ++x)
            l.pixels += bgr.substr((size_t(y) * width + x) * 3, 3) + "\x7F";
    return buildBmp(l);
}

// The modification time proves that nothing was written, even where a write would have left the
// same bytes.
fs::file_time_type modified(const std::string& path)
{
    return fs::last_write_time(hostPath(path));
}

} // namespace

// Straight after Export All every written file equals its entry, so a whole run must leave the
// archive, its time and its journal untouched.
TEST(ImportAll, RightAfterExportAllNothingIsWritten)
{
    ArchiveBuilder b;
    b.addImage("SKY.BMP", 4, 3, {}, 7, 9); // header words an import would set to 0
    b.add("ROAD.VRL", patternPixels(40, 40, 3) + std::string(200, 'r'));
    b.addImage("LOGO.BMP", 2, 2);
    b.add("EMPTY.VRL", "");
    b.addImage("BLANK.BMP", 0, 0);
    b.add("../evil", "never written out");
    RoundTrip t(b);
    const fs::file_time_type before = modified(t.archive);
    // The pause lets a write show in the timestamp despite the file system's time resolution.
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a write would now move the time

    auto run = t.importer();
    const kd::ImportAllCheck& check = run->Check();
    EXPECT_TRUE(check.Changed.empty());
    // Five entries, counting the empty data file and the 0×0 picture; SKY.BMP is unchanged
    // although its stored header words differ from what an import would write.
    EXPECT_EQ(check.Unchanged, 5u);
    EXPECT_TRUE(check.Refused.empty());
    EXPECT_TRUE(check.Missing.empty());
    // ../evil was never exported, so it is skipped with the same reason Export All gave, not
    // counted as missing.
    EXPECT_EQ(reasons(check.Skipped), (std::map<std::string, std::string>{{"../evil", kd::kNotPlainFileName}}));
    EXPECT_TRUE(check.NotInArchive.empty());
    const kd::ImportAllWrite write = run->Write();
    EXPECT_TRUE(write.Written.empty());
    EXPECT_FALSE(write.Failure);
    EXPECT_EQ(kd::ImportAllSummary(check, &write, false),
              "Import All: 0 changed, 5 unchanged, 0 refused, 0 missing, 1 skipped");
    run.reset();

    EXPECT_EQ(readFile(t.archive), t.original);
    EXPECT_TRUE(modified(t.archive) == before) << "something was written";
    EXPECT_FALSE(kd::HasJournal(t.archive));
}

// A picture of each bitmap kind (8-bit palette, 32-bit, 24-bit with swapped dimensions) and a data
// file are edited; each must change exactly its own payload and nothing else.
TEST(ImportAll, EditedPicturesOfEachKindAndADataFileChangeExactlyTheirEntries)
{
    ArchiveBuilder b;
    b.addImage("SKY.BMP", 4, 3, {}, 5, 6);
    b.addImage("LOGO.BMP", 2, 2);
    b.add("ROAD.VRL", patternPixels(4, 4, 2)); // 48 bytes
    b.addImage("FACE.BMP", 3, 2);
    b.addImage("SIGN.BMP", 2, 2);
    b.add("NOTES.TXT", "left as it is");
    RoundTrip t(b);

    std::string skyPixels;
    writeFile(t.folder + "/SKY.BMP", eightBitBmp(4, 3, skyPixels));
    const std::string logoPixels = patternPixels(2, 2, 40);
    writeFile(t.folder + "/LOGO.BMP", thirtyTwoBitBmp(2, 2, logoPixels));
    const std::string facePixels = patternPixels(2, 3, 41); // the same count, other dimensions
    writeBmp(t.folder + "/FACE.BMP", 2, 3, facePixels);
    const std::string road = patternPixels(4, 4, 42);
    writeFile(t.folder + "/ROAD.VRL", road);
    // A file no entry names is only listed, never imported.
    writeFile(t.folder + "/STRAY.TXT", "belongs to no entry");

    auto run = t.importer(t.folder);
    const kd::ImportAllCheck& check = run->Check();
    EXPECT_EQ(t.names(check.Changed), (std::vector<std::string>{"SKY.BMP", "LOGO.BMP", "ROAD.VRL", "FACE.BMP"}));
    EXPECT_EQ(check.Unchanged, 2u);
    EXPECT_EQ(check.NotInArchive, (std::vector<std::string>{"STRAY.TXT"}));
    const kd::ImportAllWrite write = run->Write();
    EXPECT_FALSE(write.Failure);
    // Write reports the entries it wrote in the order Check listed them.
    EXPECT_EQ(write.Written, check.Changed);
    run.reset();

    // Load BMP's layout for pictures (the last two header words 0), Import's for the rest.
    EXPECT_EQ(readFile(t.archive), t.with({{"SKY.BMP", rawImagePayload(4, 3, skyPixels)},
                                           {"LOGO.BMP", rawImagePayload(2, 2, logoPixels)},
                                           {"ROAD.VRL", road},
                                           {"FACE.BMP", rawImagePayload(2, 3, facePixels)}}));
    EXPECT_FALSE(kd::HasJournal(t.archive));
}

// Each kind of bad file is refused with its own reason, and the one good edit is still found as
// changed.
TEST(ImportAll, RefusesEachFileWithItsReason)
{
    ArchiveBuilder b;
    b.add("ROAD.VRL", std::string(100, 'r'));
    b.addImage("SKY.BMP", 4, 4);
    b.addImage("LOGO.BMP", 2, 2);
    b.add("LINK.VRL", "x");
    b.add("DIR.VRL", "y");
    b.add("GONE.VRL", "z");
    b.add("GOOD.VRL", "old");
    b.add("TINY.BMP", "short"); // too small to hold an image header
    RoundTrip t(b);
    writeFile(t.folder + "/ROAD.VRL", std::string(99, 'r'));
    // A 3×3 picture for a 4×4 entry is refused with both sizes in the reason.
    writeBmp(t.folder + "/SKY.BMP", 3, 3, patternPixels(3, 3, 1));
    writeFile(t.folder + "/LOGO.BMP", "not a bitmap at all");
    // Where no link can be made, LINK.VRL stays the file Export All wrote.
    const bool links = symbolicLinksWork();
    if (links) {
        fs::remove(t.folder + "/LINK.VRL");
        fs::create_symlink(t.dir.file("CARS.MAS"), t.folder + "/LINK.VRL");
    }
    fs::remove(t.folder + "/DIR.VRL");
    fs::create_directory(t.folder + "/DIR.VRL");
    fs::remove(t.folder + "/GONE.VRL");
    writeFile(t.folder + "/GOOD.VRL", "new");
    // TINY.BMP is refused even though its file is exactly what was exported: its entry is too
    // short to be read as an image.
    writeFile(t.folder + "/TINY.BMP", "short");

    auto run = t.importer();
    const kd::ImportAllCheck& check = run->Check();
    std::map<std::string, std::string> refused = {
        {"ROAD.VRL", "Filesize is not right: 99 bytes for an entry of 100. Import failed"},
        {"SKY.BMP", "Size is different: (original/new) 64/43 Bitmap is not loaded"},
        {"LOGO.BMP", "Bitmap image is not valid"},
        {"DIR.VRL", "Not a regular file"},
        {"TINY.BMP", kd::kTooSmallToBeAnImage},
    };
    if (links)
        refused["LINK.VRL"] = kd::kNotFollowingLink;
    EXPECT_EQ(reasons(check.Refused), refused);
    // A refusal keeps the full path of the file, not just the entry name.
    EXPECT_EQ(check.Refused.front().File, t.folder + "/ROAD.VRL");
    // A missing file is listed with an empty reason.
    EXPECT_EQ(reasons(check.Missing), (std::map<std::string, std::string>{{"GONE.VRL", ""}}));
    EXPECT_EQ(t.names(check.Changed), (std::vector<std::string>{"GOOD.VRL"}));
    // Each refused file is its entry's, not a stranger in the folder.
    EXPECT_TRUE(check.NotInArchive.empty());
    EXPECT_EQ(readFile(t.archive), t.original);
}

// Two entries share a file either through a hard link or through one name: they go in only when
// that file already equals every one of them.
TEST(ImportAll, EntriesSharingAFileGoInOnlyWhenItIsAlreadyEachOnesContent)
{
    ArchiveBuilder b;
    b.add("ONE.VRL", "first");
    b.add("TWO.VRL", "other");
    b.add("SAME.VRL", "equal");
    b.add("SAME.VRL", "equal");
    b.add("DUP.VRL", "older");
    b.add("DUP.VRL", "newer");
    b.add("a/b", "unsafe");
    b.add("..", "unsafe");
    RoundTrip t(b);
    // As a file system that ignores letter case gives one file for two names.
    fs::remove(t.folder + "/TWO.VRL");
    // The hard link makes ONE.VRL and TWO.VRL one file holding ONE.VRL's content.
    fs::create_hard_link(t.folder + "/ONE.VRL", t.folder + "/TWO.VRL");

    auto run = t.importer();
    const kd::ImportAllCheck& check = run->Check();
    const auto refused = reasons(check.Refused);
    // Three names but four refusals: both DUP.VRL entries are refused, and the later one's content
    // is in the file.
    ASSERT_EQ(refused.size(), 3u); // DUP.VRL stands for both of its entries
    EXPECT_EQ(check.Refused.size(), 4u);
    EXPECT_EQ(refused.at("ONE.VRL"),
              "Its file is also the file of TWO.VRL (entry 2), and Export All wrote only one of them: not imported");
    EXPECT_EQ(refused.at("TWO.VRL"),
              "Its file is also the file of ONE.VRL (entry 1), and Export All wrote only one of them: not imported");
    EXPECT_NE(refused.at("DUP.VRL").find("DUP.VRL"), std::string::npos);
    // Both SAME.VRL entries hold what their shared file holds, so both count as unchanged.
    EXPECT_EQ(check.Unchanged, 2u); // SAME.VRL twice
    EXPECT_TRUE(check.Changed.empty());
    EXPECT_EQ(reasons(check.Skipped),
              (std::map<std::string, std::string>{{"a/b", kd::kNotPlainFileName}, {"..", kd::kNotPlainFileName}}));
}

// Entry B.VRL is built to cover A.VRL's payload range, so writing A.VRL would change B.VRL too.
TEST(ImportAll, AnEntryWhoseBytesAreAlsoAnothersIsNotImported)
{
    ArchiveBuilder b;
    b.add("A.VRL", "shared bytes");
    b.add(FixtureEntry{"B.VRL", "", 0u, 12u, 12u}); // the same bytes as A.VRL
    b.add("C.VRL", "on its own");
    RoundTrip t(b);
    writeFile(t.folder + "/A.VRL", "SHARED BYTES");
    writeFile(t.folder + "/C.VRL", "ON ITS OWN");

    auto run = t.importer();
    const kd::ImportAllCheck& check = run->Check();
    EXPECT_EQ(reasons(check.Refused),
              (std::map<std::string, std::string>{
                  {"A.VRL", "Its bytes in the archive are also those of B.VRL (entry 2), which would change with it: "
                            "not imported"}}));
    // C.VRL has bytes of its own and goes in as usual.
    EXPECT_EQ(t.names(check.Changed), (std::vector<std::string>{"C.VRL"}));
}

// The picked folder is used when it is itself the exported folder, with or without a trailing
// slash; otherwise its CARS sub-folder is used. Anything else, including a link at either place,
// is refused with an ImportFolderError.
TEST(ImportAll, ReadsThePickedFolderOrItsSubFolderNamedAsExportAllNamesIt)
{
    ArchiveBuilder b;
    b.add("ROAD.VRL", "road");
    RoundTrip t(b);
    fs::create_directory(t.dir.file("real"));
    fs::create_directory(t.dir.file("pick"));
    fs::create_directory(t.dir.file("linked"));
    const bool links = symbolicLinksWork();
    if (links) {
        fs::create_directory_symlink(t.folder, t.dir.file("pick/CARS"));
        fs::create_directory_symlink(t.folder, t.dir.file("linked/CARS"));
    }

    struct Case {
        std::string picked;
        std::string folder; // empty: refused with `error`
        std::string error;
    };
    // Folder() returns the resolved path without the trailing slash.
    std::vector<Case> cases = {
        {t.out, t.folder, ""},
        {t.folder, t.folder, ""},
        {t.folder + "/", t.folder, ""},
        {t.dir.file("real"), "",
         t.dir.file("real") + ": There is no folder CARS in it, and it is not one itself: Import All reads the "
                              "folder Export All made for CARS.MAS"},
        {t.dir.file("nothing"), "", t.dir.file("nothing") + ": File not found"},
    };
    if (links) {
        cases.push_back({t.dir.file("linked"), "", t.dir.file("linked/CARS") + ": " + kd::kNotFollowingLink});
        cases.push_back({t.dir.file("pick/CARS"), "", t.dir.file("pick/CARS") + ": " + kd::kNotFollowingLink});
    }
    for (const Case& c : cases) {
        std::string error;
        try {
            auto run = t.importer(c.picked);
            EXPECT_EQ(run->Folder(), c.folder) << c.picked;
            EXPECT_EQ(run->Check().Unchanged, 1u) << c.picked;
        } catch (const kd::ImportFolderError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.picked;
    }
}

// Counts the file operations of one successful Write, then for each of two errors fails every
// single one of them in turn, and checks that each entry is either wholly written or wholly old.
TEST(ImportAll, AFailingWriteStopsTheRunAndTellsWhatWentIn)
{
    ArchiveBuilder b;
    b.add("ONE.VRL", std::string(3000, '1'));
    b.addImage("TWO.BMP", 8, 8);
    b.add("THREE.VRL", std::string(2000, '3'));
    const std::map<std::string, std::string> edits = {
        {"ONE.VRL", std::string(3000, 'a')}, {"TWO.BMP", patternPixels(8, 8, 99)}, {"THREE.VRL", std::string(2000, 'c')}};
    auto edit = [&](const RoundTrip& t) {
        writeFile(t.folder + "/ONE.VRL", edits.at("ONE.VRL"));
        writeBmp(t.folder + "/TWO.BMP", 8, 8, edits.at("TWO.BMP"));
        writeFile(t.folder + "/THREE.VRL", edits.at("THREE.VRL"));
    };
    const std::map<std::string, std::string> newPayloads = {{"ONE.VRL", edits.at("ONE.VRL")},
                                                            {"TWO.BMP", rawImagePayload(8, 8, edits.at("TWO.BMP"))},
                                                            {"THREE.VRL", edits.at("THREE.VRL")}};

    uint64_t calls = 0;
    {
        RoundTrip t(b);
        edit(t);
        auto run = t.importer();
        ASSERT_EQ(run->Check().Changed.size(), 3u);
        // Count records the calls of this run only; Off ends the counting before the next run.
        kd::faults::Count();
        ASSERT_FALSE(run->Write().Failure);
        calls = kd::faults::Calls();
        kd::faults::Off();
    }
    // A floor on the count, so the loop below really walks through many points of the write.
    ASSERT_GT(calls, 9u);

    int failed = 0;
    for (int error : {ENOSPC, EIO}) {
        for (uint64_t n = 1; n <= calls; ++n) {
            const std::string where = "operation " + std::to_string(n) + " of " + std::to_string(calls) + ", " +
                                      std::strerror(error);
            RoundTrip t(b);
            edit(t);
            auto run = t.importer();
            ASSERT_EQ(run->Check().Changed.size(), 3u);
            // Fails the n-th operation with this error; the importer must turn it into a Failure
            // rather than throw.
            kd::faults::FailAt(n, error);
            const kd::ImportAllWrite w = run->Write();
            kd::faults::Off();
            run.reset();
            // Whatever a failed write left for recovery is settled first, as the next opener of
            // the archive would do, before the bytes are compared.
            kd::RecoverInterruptedChange(t.archive); // what the next opener does
            const std::string now = readFile(t.archive);

            std::vector<std::string> written = t.names(w.Written);
            std::vector<std::string> notWritten = t.names(w.NotWritten);
            if (w.Failure) {
                ++failed;
                EXPECT_FALSE(w.Failure->Reason.empty()) << where;
                // A failure after the commit tells an entry that went in.
                EXPECT_TRUE((!notWritten.empty() && notWritten.front() == w.Failure->Name) ||
                            (!written.empty() && written.back() == w.Failure->Name))
                    << where;
                EXPECT_EQ(written.size() + notWritten.size(), 3u) << where;
            } else {
                EXPECT_EQ(written.size(), 3u) << where;
            }
            // Written entries are wholly new, the others wholly old, all else untouched.
            std::map<std::string, std::string> expected;
            for (const std::string& name : written)
                expected[name] = newPayloads.at(name);
            EXPECT_TRUE(now == t.with(expected)) << where << ": " << (w.Failure ? w.Failure->Reason : "");
            EXPECT_FALSE(kd::HasJournal(t.archive)) << where;
        }
    }
    // At least one injected fault has to reach Write, or the loop tested nothing.
    EXPECT_GT(failed, 0);
}

// Ctrl-C in a program that catches it: the entry being written is left as it
// was, those before it stay written, and the result names both.
TEST(ImportAll, ACaughtStopEndsTheRunBetweenWholeEntries)
{
    ArchiveBuilder b;
    for (int i = 0; i < 4; ++i)
        b.add("E" + std::to_string(i) + ".VRL", std::string(100, char('a' + i)));
    RoundTrip t(b);
    for (int i = 0; i < 4; ++i)
        writeFile(t.folder + "/E" + std::to_string(i) + ".VRL", std::string(100, char('A' + i)));
    auto run = t.importer();
    ASSERT_EQ(run->Check().Changed.size(), 4u);
    kd::CatchStops();
    kd::ImportAllHooks hooks;
    // n is the position of the entry about to be written, from 0; the stop is sent as E2.VRL
    // begins, and E2.VRL must then be left as it was.
    hooks.writing = [](size_t n, size_t, const kd::TMasEntry&) {
        if (n == 2)
            kd::SendCtrlCToSelf();
    };
    const kd::ImportAllWrite w = run->Write(hooks);
    // Clears the caught stop and restores the default SIGINT handler, so later tests run as if no
    // Ctrl-C had come.
    kd::ClearStop();
    ::signal(SIGINT, SIG_DFL);
    run.reset();

    EXPECT_EQ(w.StopSignal, SIGINT);
    ASSERT_TRUE(w.Failure);
    EXPECT_EQ(w.Failure->Name, "E2.VRL");
    EXPECT_EQ(t.names(w.Written), (std::vector<std::string>{"E0.VRL", "E1.VRL"}));
    EXPECT_EQ(t.names(w.NotWritten), (std::vector<std::string>{"E2.VRL", "E3.VRL"}));
    EXPECT_EQ(readFile(t.archive), t.with({{"E0.VRL", std::string(100, 'A')}, {"E1.VRL", std::string(100, 'B')}}));
    EXPECT_FALSE(kd::HasJournal(t.archive));
}

// A folder deeper than Windows's old limit of 260 characters for a path:
// every file is made, read, listed and opened there through the platform's
// own calls, as anywhere else.
TEST(ImportAll, ExportAllAndImportAllWorkInAFolderWhosePathIsLongerThanTheOldLimit)
{
    ArchiveBuilder b;
    b.add("ROAD.VRL", "road");
    b.addImage("SKY.BMP", 2, 2);
    TempDir dir;
    std::string deep = dir.path();
    // Adds 61 characters per level until the path passes 300, whatever the length of the temporary
    // folder.
    while (deep.size() <= 300) {
        deep += "/" + std::string(60, 'd');
        kd::MkDir(deep);
    }
    const std::string archive = deep + "/CARS.MAS";
    const std::string bytes = b.bytes();
    kd::SafeTarget target = kd::SafeTarget::Create(archive);
    target.Write(bytes.data(), bytes.size());
    target.Commit();
    const std::string folder = deep + "/CARS";
    kd::MkDir(folder);
    ASSERT_GT(folder.size(), 260u);

    const kd::MasDirectory directory = kd::ReadMasDirectory(archive);
    const kd::ExportAllResult exported =
        kd::ExportAllEntries(archive, directory.DirectorySize, directory.Entries, folder, {});
    EXPECT_EQ(exported.Written, 2u);
    EXPECT_TRUE(exported.Failures.empty());
    EXPECT_FALSE(exported.FolderMoved);
    kd::TFile raw;
    raw.ResetReadOnly(folder + "/ROAD.VRL");
    char road[5] = {};
    EXPECT_EQ(raw.ReadUpTo(road, 5), 4u);
    EXPECT_STREQ(road, "road");
    raw.Close();
    kd::SafeTarget edited = kd::SafeTarget::Create(folder + "/ROAD.VRL");
    edited.Write("ROAD", 4);
    edited.Commit();

    // deep is the parent of CARS, so the importer has to find the sub-folder there as well.
    auto run = std::make_unique<kd::ImportAll>(archive, directory.DirectorySize, directory.Entries, deep);
    EXPECT_EQ(run->Folder(), folder);
    const kd::ImportAllCheck& check = run->Check();
    EXPECT_EQ(check.Unchanged, 1u);
    EXPECT_TRUE(check.Refused.empty());
    EXPECT_TRUE(check.NotInArchive.empty());
    // Written under the journal beside the archive, in that folder too.
    const kd::ImportAllWrite written = run->Write();
    run.reset();
    EXPECT_FALSE(written.Failure);
    EXPECT_EQ(written.Written.size(), 1u);
    EXPECT_FALSE(kd::HasJournal(archive));
    kd::TFile changed;
    changed.ResetReadOnly(archive);
    const kd::TMasEntry entry = directory.Entries[0];
    char now[4] = {};
    // Reads the payload back at its data position to see the new bytes really reached the archive.
    changed.Seek(kd::DataPosition(directory.DirectorySize, entry));
    changed.BlockRead(now, 4);
    EXPECT_EQ(std::string(now, 4), "ROAD");
}

// Two names that differ only in letter case: one file where the file system
// ignores letter case (Windows), which Export All writes twice, the later
// entry winning; Import All then takes both for entries that share a file.
// Where letter case tells names apart (Linux), they are two files.
TEST(ImportAll, NamesThatDifferOnlyInLetterCaseFollowTheFileSystem)
{
    ArchiveBuilder b;
    b.add("Road.vrl", "first");
    b.add("ROAD.VRL", "later");
    b.add("Sky.vrl", "equal");
    b.add("SKY.VRL", "equal");
    RoundTrip t(b);
    auto run = t.importer();
    const kd::ImportAllCheck& check = run->Check();
    EXPECT_TRUE(check.NotInArchive.empty());
    EXPECT_TRUE(check.Changed.empty());
#ifdef _WIN32
    // One file for both Road names, holding the later entry's content; it is opened here under a
    // third spelling.
    EXPECT_EQ(readFile(t.folder + "/road.vrl"), "later");
    EXPECT_EQ(reasons(check.Refused),
              (std::map<std::string, std::string>{
                  {"Road.vrl",
                   "Its file is also the file of ROAD.VRL (entry 2), and Export All wrote only one of them: not imported"},
                  {"ROAD.VRL",
                   "Its file is also the file of Road.vrl (entry 1), and Export All wrote only one of them: not imported"},
              }));
    // One SKY file, but it equals both entries, so both count as unchanged and neither is refused.
    EXPECT_EQ(check.Unchanged, 2u); // the file already is what both SKY entries hold
#else
    EXPECT_EQ(readFile(t.folder + "/Road.vrl"), "first");
    EXPECT_EQ(readFile(t.folder + "/ROAD.VRL"), "later");
    EXPECT_TRUE(check.Refused.empty());
    // Four separate files, each equal to its entry.
    EXPECT_EQ(check.Unchanged, 4u);
#endif
}
