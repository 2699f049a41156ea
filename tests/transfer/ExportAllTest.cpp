#include "transfer/ExportAll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <set>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/Stop.h"
#include "platform/Text.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"

using namespace kdtest;
namespace fs = std::filesystem;

using kdtest::AddressSpaceCap;

namespace {

std::set<std::string> listing(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

std::vector<std::pair<std::string, std::string>> failuresOf(const kd::ExportAllResult& r)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : r.Failures)
        out.emplace_back(f.Name, f.Reason);
    return out;
}

// An archive CARS.MAS in a fresh folder, and the empty output folder CARS beside it.
struct ExportFixture {
    TempDir dir;
    std::string archive;
    std::string original;
    std::string folder;
    kd::MasDirectory directory;

    explicit ExportFixture(const ArchiveBuilder& b)
    {
        archive = b.writeTo(dir.file("CARS.MAS"));
        original = readFile(archive);
        folder = dir.file("CARS");
        fs::create_directory(folder);
        directory = kd::ReadMasDirectory(archive);
    }
    kd::ExportAllResult run(const kd::ExportAllHooks& hooks = {}) const
    {
        return kd::ExportAllEntries(archive, directory.DirectorySize, directory.Entries, folder, hooks);
    }
    std::string payload(size_t i) const
    {
        const auto& e = directory.Entries[i];
        return original.substr(kd::DataPosition(directory.DirectorySize, e), e.StoredSize);
    }
};

const std::string kUnsafe = kd::FullStopRule(kd::kNotPlainFileName);

} // namespace

TEST(ExportAll, WritesEveryEntryUnderItsNameInOrder)
{
    ArchiveBuilder b;
    b.add("README", "no extension, written as it is");
    b.addImage("SKY.BMP", 64, 64);
    b.add("ROAD.VRL", patternPixels(40, 40, 3) + std::string(200, 'r')); // 5000 bytes
    b.add("caf\xE9.VRL", "named in Windows-1252");
    b.add("EMPTY.VRL", "");
    ExportFixture f(b);

    std::vector<std::pair<uint32_t, std::string>> progress;
    kd::ExportAllHooks hooks;
    hooks.progress = [&](uint32_t i, const kd::TMasEntry& e) { progress.emplace_back(i, e.Name); };
    kd::ExportAllResult r = f.run(hooks);

    EXPECT_EQ(r.Written, 5u);
    EXPECT_TRUE(r.Failures.empty());
    std::vector<std::pair<uint32_t, std::string>> expectedProgress = {
        {0, "README"}, {1, "SKY.BMP"}, {2, "ROAD.VRL"}, {3, "caf\xE9.VRL"}, {4, "EMPTY.VRL"}};
    EXPECT_EQ(progress, expectedProgress);

    EXPECT_EQ(listing(f.folder),
              (std::set<std::string>{"README", "SKY.BMP", "ROAD.VRL", "caf\xC3\xA9.VRL", "EMPTY.VRL"}));
    EXPECT_EQ(readFile(f.folder + "/README"), f.payload(0));
    EXPECT_EQ(readFile(f.folder + "/ROAD.VRL").size(), 5000u);
    EXPECT_EQ(readFile(f.folder + "/ROAD.VRL"), f.payload(2));
    EXPECT_EQ(readFile(f.folder + "/caf\xC3\xA9.VRL"), f.payload(3));
    EXPECT_EQ(readFile(f.folder + "/EMPTY.VRL"), "");
    // The picture as a 24-bit bitmap file: 54 header bytes and 64 rows of 192 bytes.
    std::string bmp = readFile(f.folder + "/SKY.BMP");
    EXPECT_EQ(bmp.size(), 12342u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(readFile(f.archive), f.original);
}

TEST(ExportAll, UnsafeNamesWriteNothingOutsideTheFolder)
{
    TempDir scratch;
    std::string outside = scratch.file("outside");
    fs::create_directory(outside);
    ArchiveBuilder b;
    const std::vector<std::string> hostile = {"../evil", outside + "/x", "a/b", "a\\b", "..", ".", "", "sub/..",
                                              "..\\evil"};
    for (const std::string& name : hostile)
        b.add(name, "hostile " + name);
    b.add("GOOD.VRL", "good");
    ExportFixture f(b);
    // Had "a/b" been let through, it would have landed in this sub-folder.
    fs::create_directory(f.folder + "/a");

    kd::ExportAllResult r = f.run();

    EXPECT_EQ(r.Written, 1u);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"../evil", kUnsafe}, {outside + "/x", kUnsafe}, {"a/b", kUnsafe}, {"a\\b", kUnsafe}, {"..", kUnsafe},
        {".", kUnsafe},       {"", kUnsafe},             {"sub/..", kUnsafe}, {"..\\evil", kUnsafe}};
    EXPECT_EQ(failuresOf(r), expected);
    EXPECT_EQ(listing(f.folder), (std::set<std::string>{"a", "GOOD.VRL"}));
    EXPECT_TRUE(fs::is_empty(f.folder + "/a"));
    EXPECT_EQ(listing(f.dir.path()), (std::set<std::string>{"CARS", "CARS.MAS"}));
    EXPECT_TRUE(fs::is_empty(outside));
}

// Links planted in the folder are never followed: the files they point to
// stay as they were, and a dangling link does not create its target.
TEST(ExportAll, PlantedLinksAreNotFollowed)
{
    ArchiveBuilder b;
    b.add("ROAD.VRL", "payload that must not reach the victim");
    b.add("NEW.VRL", "payload that must not appear outside");
    b.add("OK.VRL", "fine");
    ExportFixture f(b);
    TempDir scratch;
    std::string victim = scratch.file("victim");
    writeFile(victim, "victim's own content");
    std::string dangling = scratch.file("created-through-link");
    KDTEST_SKIP_WITHOUT_LINKS();
    fs::create_symlink(victim, f.folder + "/ROAD.VRL");
    fs::create_symlink(dangling, f.folder + "/NEW.VRL");

    kd::ExportAllResult r = f.run();

    EXPECT_EQ(r.Written, 1u);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"ROAD.VRL", "Cannot create file " + f.folder + "/ROAD.VRL."},
        {"NEW.VRL", "Cannot create file " + f.folder + "/NEW.VRL."}};
    EXPECT_EQ(failuresOf(r), expected);
    EXPECT_EQ(readFile(victim), "victim's own content");
    EXPECT_FALSE(fileExists(dangling));
    EXPECT_TRUE(fs::is_symlink(f.folder + "/ROAD.VRL"));
    EXPECT_TRUE(fs::is_symlink(f.folder + "/NEW.VRL"));
    EXPECT_EQ(readFile(f.folder + "/OK.VRL"), "fine");
}

// A bitmap file that cannot be created ends the run; what came before it stays written.
TEST(ExportAll, ABitmapThatCannotBeCreatedEndsTheRun)
{
    ArchiveBuilder b;
    b.add("A.VRL", "before");
    b.addImage("SKY.BMP", 4, 4);
    b.add("B.VRL", "after");
    ExportFixture f(b);
    TempDir scratch;
    std::string victim = scratch.file("victim");
    writeFile(victim, "untouched");
    KDTEST_SKIP_WITHOUT_LINKS();
    fs::create_symlink(victim, f.folder + "/SKY.BMP");

    try {
        f.run();
        ADD_FAILURE() << "the run went on";
    } catch (const kd::EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file " + f.folder + "/SKY.BMP");
    }
    EXPECT_EQ(readFile(victim), "untouched");
    EXPECT_EQ(listing(f.folder), (std::set<std::string>{"A.VRL", "SKY.BMP"}));
    EXPECT_EQ(readFile(f.folder + "/A.VRL"), "before");
}

namespace {


} // namespace

// Failures of single entries are remembered with their reason and the run
// goes on; only the files actually written are counted.
TEST(ExportAll, RemembersFailedEntriesAndGoesOn)
{
    ArchiveBuilder b;
    b.add("DUP.VRL", "first version, longer than the second");
    b.add("DUP.VRL", "second");
    ExportFixture f(b);
    const uint32_t dataBytes = static_cast<uint32_t>(f.original.size() - 20 - 2 * 256);
    auto entry = [](const char* name, uint32_t offset, uint32_t stored) {
        kd::TMasEntry e;
        e.Name = name;
        e.Offset = offset;
        e.StoredSize = e.UnpackedSize = stored;
        return e;
    };
    std::vector<kd::TMasEntry> entries = f.directory.Entries.ToVector();
    entries.insert(entries.begin() + 1,
                   {// Beyond what the format can address: refused, never read elsewhere.
                    entry("FAR.VRL", 0xFFFFFFF0u, 4),
                    // Payloads the archive does not hold in full.
                    entry("TORN.VRL", 0, dataBytes + 1), entry("TORN.BMP", dataBytes + 100, 12304)});

    const kd::TMasEntryTable table(entries);
    kd::ExportAllResult r = kd::ExportAllEntries(f.archive, f.directory.DirectorySize, table, f.folder, {});

    EXPECT_EQ(r.Written, 2u);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"FAR.VRL", "Entry lies beyond the 4 GB limit of the archive format."},
        {"TORN.VRL", "Read beyond end of file."},
        {"TORN.BMP", "Read beyond end of file."}};
    EXPECT_EQ(failuresOf(r), expected);
    // The later of two entries with one name replaces the earlier one's file.
    EXPECT_EQ(listing(f.folder), std::set<std::string>{"DUP.VRL"});
    EXPECT_EQ(readFile(f.folder + "/DUP.VRL"), "second");
}

// A buffer that cannot be had fails its entry alone, through the hook that
// shows the allocation box, and the run goes on.
TEST(ExportAll, AnEntryWithoutMemoryFailsAlone)
{
    KDTEST_SKIP_UNDER_ADDRESS_SANITIZER();
    ArchiveBuilder b;
    b.add("A.VRL", "before");
    b.add("HUGE.VRL", "");
    b.last().stored = 0xFFFFFFF0u;
    b.add("B.VRL", "after");
    ExportFixture f(b);

    std::vector<std::string> outOfMemory;
    kd::ExportAllHooks hooks;
    hooks.outOfMemory = [&](const kd::TMasEntry& e) { outOfMemory.push_back(e.Name); };
    kd::ExportAllResult r;
    {
        AddressSpaceCap cap(1ull << 30);
        ASSERT_TRUE(cap.ok());
        r = f.run(hooks);
    }

    EXPECT_EQ(r.Written, 2u);
    EXPECT_EQ(failuresOf(r), (std::vector<std::pair<std::string, std::string>>{{"HUGE.VRL", "Out of memory."}}));
    EXPECT_EQ(outOfMemory, std::vector<std::string>{"HUGE.VRL"});
    EXPECT_EQ(listing(f.folder), (std::set<std::string>{"A.VRL", "B.VRL"}));
}

TEST(ExportAll, AnArchiveWithoutEntriesWritesNothing)
{
    ExportFixture f(ArchiveBuilder{});
    kd::ExportAllResult r = f.run();
    EXPECT_EQ(r.Written, 0u);
    EXPECT_TRUE(r.Failures.empty());
    EXPECT_TRUE(fs::is_empty(f.folder));
}

TEST(ExportAll, PlainFileNames)
{
    for (const char* name : {"SKY.BMP", "README", "...", ".hidden", "a b", "caf\xC3\xA9", "x:y"}) {
        EXPECT_TRUE(kd::IsPlainFileName(name)) << name;
        EXPECT_EQ(kd::ExportNameRefusal(name, 255, kd::NameRules::Posix), "") << name;
    }
    for (const char* name : {"", ".", "..", "../x", "/abs", "a/b", "a\\b", "dir/", "\\"}) {
        EXPECT_FALSE(kd::IsPlainFileName(name)) << name;
        EXPECT_EQ(kd::ExportNameRefusal(name), kd::kNotPlainFileName) << name;
    }
}

TEST(ExportAll, WindowsNamesThatAreNoFileThere)
{
    // Refused on Windows, written on POSIX.
    for (const char* name : {"x:y", "SKY.BMP:stream", "a<b", "a>b", "say\"hi\"", "a|b", "what?", "*.BMP",
                             "tab\there", "bell\x07", "trailing.", "trailing ", "...", "CON", "con", "CON.BMP",
                             "nul.tar.gz", "Aux", "PRN.txt", "COM1", "com9.raw", "LPT1", "lpt5.X", "CON .BMP"}) {
        EXPECT_EQ(kd::ExportNameRefusal(name, 255, kd::NameRules::Windows), kd::kNameRefused) << name;
        EXPECT_EQ(kd::ExportNameRefusal(name, 255, kd::NameRules::Posix), "") << name;
    }
    // Near misses are file names there too.
    for (const char* name : {"CONSOLE", "CON_1.BMP", "COM0", "COM10", "LPT", "NULL.RAW", "AUXILIARY", ".hidden",
                             "a b", "caf\xC3\xA9", "SKY.BMP", "x.CON"}) {
        EXPECT_EQ(kd::ExportNameRefusal(name, 255, kd::NameRules::Windows), "") << name;
    }
    // Not plain stays the first reason, too long the last.
    EXPECT_EQ(kd::ExportNameRefusal("a\\b", 255, kd::NameRules::Windows), kd::kNotPlainFileName);
    EXPECT_EQ(kd::ExportNameRefusal(std::string(300, 'n'), 255, kd::NameRules::Windows), kd::kNameTooLong);
}

TEST(ExportAll, FailureListShowsAtMostTwentyLines)
{
    std::vector<kd::ExportAllFailure> failures;
    for (int i = 1; i <= 25; ++i)
        failures.push_back({"E" + std::to_string(i) + ".VRL", "Read beyond end of file."});

    struct Case {
        size_t count;
        size_t lines;
        std::string last;
    };
    for (const Case& c : {Case{1, 1, "E1.VRL: Read beyond end of file."},
                          Case{20, 20, "E20.VRL: Read beyond end of file."}, Case{21, 21, "... and 1 more"},
                          Case{25, 21, "... and 5 more"}}) {
        std::vector<kd::ExportAllFailure> some(failures.begin(), failures.begin() + static_cast<long>(c.count));
        std::string text = kd::FormatExportFailures(some);
        EXPECT_EQ(text.substr(0, text.find('\n')), "E1.VRL: Read beyond end of file.");
        EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')) + 1, c.lines) << c.count;
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.last) << c.count;
    }
    EXPECT_EQ(kd::FormatExportFailures({}), "");
}

TEST(ExportAll, AnArchiveHeldByAnotherOpenerEndsTheRunBeforeAnyFile)
{
    ArchiveBuilder b;
    b.add("ROAD.VRL", "road").addImage("SKY.BMP", 2, 2);
    ExportFixture f(b);
    kd::TFile other;
    other.Reset(f.archive, kd::ShareMode::DenyNone);
    EXPECT_EQ(kdtest::ioCodeOf([&] { f.run(); }), 32);
    EXPECT_TRUE(listing(f.folder).empty());
}

// A name this file system cannot hold is an unsafe name: listed, not
// written, and the run goes on, for images as for raw files. 200 bytes of
// 0xE9 become 400 in UTF-8.
TEST(ExportAll, NamesTooLongForTheFileSystemAreSkippedAndListed)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows holds 255 UTF-16 units in a name, more than an entry's name (236 bytes) can have";
#endif
    const std::string longImage = std::string(200, '\xE9') + ".bmp";
    const std::string longRaw = std::string(130, '\xE9') + ".dat";
    ArchiveBuilder b;
    b.addImage(longImage, 2, 2);
    b.add(longRaw, "raw");
    b.add("AFTER.VRL", "after");
    ExportFixture f(b);

    kd::ExportAllResult r = f.run();

    EXPECT_EQ(r.Written, 1u);
    const std::string reason = std::string(kd::kNameTooLong) + ".";
    std::vector<std::pair<std::string, std::string>> expected = {
        {kd::Cp1252ToUtf8(longImage), reason}, {kd::Cp1252ToUtf8(longRaw), reason}};
    EXPECT_EQ(failuresOf(r), expected);
    EXPECT_EQ(kd::Cp1252ToUtf8(longImage).size(), 404u);
    EXPECT_EQ(listing(f.folder), std::set<std::string>{"AFTER.VRL"});

    // The shared rule, as the archive check applies it.
    EXPECT_EQ(kd::ExportNameRefusal(std::string(255, 'n')), "");
    EXPECT_EQ(kd::ExportNameRefusal(std::string(256, 'n')), kd::kNameTooLong);
    EXPECT_EQ(kd::ExportNameRefusal("a/b"), kd::kNotPlainFileName);
}

// A name the file system rejects at creation is listed as such; any other
// bitmap that cannot be created still ends the run (see above).
TEST(ExportAll, NamesTheFileSystemRefusesAreUnsafeNames)
{
#ifdef _WIN32
    // The system's own codes: a name too long, an invalid name, a character without mapping, access denied.
    const int tooLong = 206, invalid = 123, unmapped = 1113, denied = 5;
#else
    const int tooLong = ENAMETOOLONG, invalid = EINVAL, unmapped = EILSEQ, denied = EACCES;
#endif
    EXPECT_EQ(kd::RefusedNameReason(kd::EFCreateError("x", tooLong)), kd::kNameTooLong);
    EXPECT_EQ(kd::RefusedNameReason(kd::EFCreateError("x", invalid)), kd::kNameRefused);
    EXPECT_EQ(kd::RefusedNameReason(kd::EFCreateError("x", unmapped)), kd::kNameRefused);
    EXPECT_EQ(kd::RefusedNameReason(kd::EFCreateError("x", denied)), "");
    EXPECT_EQ(kd::RefusedNameReason(kd::EFCreateError("x")), "");
}

// Ctrl-C in a program that catches it ends the run between two files: the
// one being written is finished, every file there is whole, and the stop
// says how far the run got.
TEST(ExportAll, ACaughtStopEndsTheRunAfterTheFileBeingWritten)
{
    ArchiveBuilder b;
    for (int i = 0; i < 6; ++i)
        b.add("E" + std::to_string(i) + ".VRL", patternPixels(20, 20, uint32_t(i)));
    ExportFixture f(b);
    kd::CatchStops();
    kd::ExportAllHooks hooks;
    hooks.progress = [](uint32_t index, const kd::TMasEntry&) {
        if (index == 2)
            kd::SendCtrlCToSelf();
    };
    int signal = 0;
    std::string what;
    try {
        f.run(hooks);
    } catch (const kd::EStopped& e) {
        signal = e.Signal();
        what = e.what();
    }
    kd::ClearStop();
    ::signal(SIGINT, SIG_DFL);
    EXPECT_EQ(signal, SIGINT);
    EXPECT_EQ(what, "Stopped after 3 of 6 files were written to " + f.folder);
    EXPECT_EQ(listing(f.folder), (std::set<std::string>{"E0.VRL", "E1.VRL", "E2.VRL"}));
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(readFile(f.folder + "/E" + std::to_string(i) + ".VRL"), f.payload(i));
}

TEST(ExportAll, AStopAskedForEndsTheRunBeforeTheNextFile)
{
    ArchiveBuilder b;
    for (int i = 0; i < 6; ++i)
        b.add("E" + std::to_string(i) + ".VRL", patternPixels(20, 20, uint32_t(i)));
    ExportFixture f(b);
    // Asked for while the progress of the third entry shows: it is not begun.
    uint32_t shown = 0;
    kd::ExportAllHooks hooks;
    hooks.progress = [&](uint32_t index, const kd::TMasEntry&) { shown = index; };
    hooks.stopRequested = [&] { return shown == 2; };
    const kd::ExportAllResult r = f.run(hooks);
    EXPECT_TRUE(r.Stopped);
    EXPECT_EQ(r.Written, 2u);
    EXPECT_TRUE(r.Failures.empty());
    EXPECT_EQ(listing(f.folder), (std::set<std::string>{"E0.VRL", "E1.VRL"}));
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(readFile(f.folder + "/E" + std::to_string(i) + ".VRL"), f.payload(i));

    // Never asked for: the run is whole and says it was not stopped.
    fs::remove_all(f.folder);
    fs::create_directory(f.folder);
    hooks.stopRequested = [] { return false; };
    const kd::ExportAllResult whole = f.run(hooks);
    EXPECT_FALSE(whole.Stopped);
    EXPECT_EQ(whole.Written, 6u);
}

// The folder is held from the start: swapped for a link to another folder
// halfway through (as another user who owns the parent folder could), the
// run goes on writing into the folder it opened, wherever that now is, writes
// nothing through the link, and says where the files went.
TEST(ExportAll, AFolderSwappedForALinkSendsNoFileElsewhere)
{
    ArchiveBuilder b;
    for (int i = 0; i < 200; ++i)
        b.add("E" + std::to_string(i) + ".VRL", patternPixels(4, 4, uint32_t(i)));
    ExportFixture f(b);
    const std::string moved = f.folder + ".x";
    const std::string victim = f.dir.file("victim");
    fs::create_directory(victim);
    KDTEST_SKIP_WITHOUT_LINKS();

    kd::ExportAllHooks hooks;
    hooks.progress = [&](uint32_t index, const kd::TMasEntry&) {
        if (index == 50) {
            fs::rename(f.folder, moved);
            fs::create_directory_symlink(victim, f.folder);
        }
    };
    const kd::ExportAllResult r = f.run(hooks);
    EXPECT_EQ(r.Written, 200u);
    EXPECT_TRUE(r.Failures.empty());
    EXPECT_TRUE(listing(victim).empty());
    EXPECT_EQ(listing(moved).size(), 200u);
    EXPECT_TRUE(r.FolderMoved);
    EXPECT_EQ(r.FolderNow, moved);
    EXPECT_EQ(kd::FolderMovedMessage(f.folder, r), "The folder " + f.folder +
                                                      " was moved or replaced while the files were written: they are in " +
                                                      moved + ".");
}

// The same race from another thread, swapping back and forth as fast as it
// can while the run goes on: whatever instant a swap falls on, no file lands
// outside the folder that was opened.
TEST(ExportAll, ARacingSwapperNeverRedirectsAFile)
{
    ArchiveBuilder b;
    for (int i = 0; i < 3000; ++i)
        b.add("E" + std::to_string(i) + ".VRL", "x");
    ExportFixture f(b);
    const std::string moved = f.folder + ".x";
    const std::string victim = f.dir.file("victim");
    fs::create_directory(victim);
    KDTEST_SKIP_WITHOUT_LINKS();
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!started && !done)
            std::this_thread::yield();
        while (!done) {
            std::error_code ec;
            fs::rename(f.folder, moved, ec);
            if (!ec) {
                fs::create_directory_symlink(victim, f.folder, ec);
                if (!ec)
                    fs::remove(f.folder, ec);
                fs::rename(moved, f.folder, ec);
                ++swaps;
            }
        }
    });
    kd::ExportAllHooks hooks;
    hooks.progress = [&](uint32_t, const kd::TMasEntry&) { started = true; }; // the folder is held by now
    kd::ExportAllResult r;
    try {
        r = f.run(hooks);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    done = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_TRUE(listing(victim).empty());
    const std::string home = fs::exists(f.folder) && !fs::is_symlink(f.folder) ? f.folder : moved;
    EXPECT_EQ(listing(home).size(), size_t(r.Written));
    EXPECT_EQ(r.Written, 3000u);
}
