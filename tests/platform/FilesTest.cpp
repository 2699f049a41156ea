#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"

using namespace kd;
using kdtest::TempDir;
using kdtest::ioCodeOf;

namespace {


} // namespace

TEST(IoErrorText, TableAndFullStopRule)
{
    struct Case {
        int code;
        const char* shown;
    } cases[] = {
        {2, "File not found."},       {3, "Invalid filename."},      {4, "Too many open files."},
        {5, "File access denied."},   {100, "Read beyond end of file."}, {101, "Disk full."},
        {32, "I/O error 32."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FullStopRule(EInOutError(c.code).what()), c.shown) << c.code;

    // Only a last character above '.' gets a full stop.
    EXPECT_EQ(FullStopRule("Done."), "Done.");
    EXPECT_EQ(FullStopRule("Why?"), "Why?.");
    EXPECT_EQ(FullStopRule("a:"), "a:.");
    EXPECT_EQ(FullStopRule("(x)"), "(x)");
    EXPECT_EQ(FullStopRule("Stop!"), "Stop!");
    EXPECT_EQ(FullStopRule("trailing "), "trailing ");
    EXPECT_EQ(FullStopRule(""), "");
}

TEST(CheckedFile, OpenFailuresCarryTheirCodes)
{
    TempDir dir;
    std::string ro = dir.file("ro.mas");
    kdtest::writeFile(ro, "0123456789");
    ::chmod(ro.c_str(), 0444);
    TFile f;
    EXPECT_EQ(ioCodeOf([&] { f.Reset(dir.file("missing.mas")); }), 2);
    EXPECT_EQ(ioCodeOf([&] { f.Reset(dir.file("nodir/x.mas")); }), 3);
    EXPECT_EQ(ioCodeOf([&] { f.Reset(dir.path()); }), 5);
    // A read-only file is read-only for root too.
    EXPECT_EQ(ioCodeOf([&] { f.Reset(ro); }), 5);
    EXPECT_EQ(FileCreate(ro), -1);
    EXPECT_EQ(LastIoCode(), 5);
    EXPECT_THROW(SafeTarget::Create(ro), EFCreateError);
    EXPECT_EQ(kdtest::readFile(ro), "0123456789");
}

TEST(CheckedFile, ShortReadAndLargePositions)
{
    TempDir dir;
    std::string p = dir.file("a.bin");
    kdtest::writeFile(p, "abc");
    TFile f;
    f.Reset(p);
    char buf[8];
    EXPECT_EQ(ioCodeOf([&] { f.BlockRead(buf, 4); }), 100);

    // Positions beyond 4 GB work (a sparse file).
    const uint64_t far = 5ull << 30;
    f.Seek(far);
    f.BlockWrite("xyz", 3);
    EXPECT_EQ(f.FileSize(), far + 3);
    f.Seek(far + 1);
    f.BlockRead(buf, 2);
    EXPECT_EQ(std::string(buf, 2), "yz");
}

TEST(Sharing, SharedAndExclusiveOpenersConflict)
{
    TempDir dir;
    std::string p = dir.file("a.mas");
    kdtest::writeFile(p, "data");
    struct Case {
        ShareMode first, second;
        int code;
    } cases[] = {
        {ShareMode::DenyNone, ShareMode::DenyNone, 0},
        {ShareMode::DenyNone, ShareMode::Exclusive, 32},
        {ShareMode::Exclusive, ShareMode::DenyNone, 32},
        {ShareMode::Exclusive, ShareMode::Exclusive, 32},
    };
    for (const auto& c : cases) {
        TFile a;
        a.Reset(p, c.first);
        TFile b;
        EXPECT_EQ(ioCodeOf([&] { b.Reset(p, c.second); }), c.code);
    }
    // Closing releases the file.
    TFile a;
    a.Reset(p, ShareMode::Exclusive);
    a.Close();
    TFile b;
    EXPECT_NO_THROW(b.Reset(p, ShareMode::Exclusive));
}

TEST(HandleRoutines, CreateNeverTruncatesAFileHeldExclusively)
{
    TempDir dir;
    std::string p = dir.file("held.mas");
    kdtest::writeFile(p, "precious");
    {
        int h = FileOpen(p, fmOpenReadWrite);
        ASSERT_GE(h, 0);
        EXPECT_EQ(FileOpen(p, fmOpenReadWrite | fmShareDenyNone), -1);
        EXPECT_EQ(LastIoCode(), 32);
        EXPECT_EQ(FileCreate(p), -1);
        EXPECT_EQ(LastIoCode(), 32);
        FileClose(h);
    }
    EXPECT_EQ(kdtest::readFile(p), "precious");

    int h = FileCreate(p);
    ASSERT_GE(h, 0);
    EXPECT_EQ(FileWrite(h, "new", 3), 3);
    EXPECT_EQ(FileSeek(h, 0, fsFromBeginning), 0);
    char buf[4] = {};
    EXPECT_EQ(FileRead(h, buf, 4), 3);
    FileClose(h);
    EXPECT_EQ(kdtest::readFile(p), "new");
    EXPECT_EQ(FileOpen(dir.file("none"), fmOpenRead), -1);
    EXPECT_EQ(LastIoCode(), 2);
}

TEST(Directories, ChDirAndMkDir)
{
    TempDir dir;
    std::string cwd = GetCurrentDir();
    MkDir(dir.file("sub"));
    EXPECT_EQ(ioCodeOf([&] { MkDir(dir.file("sub")); }), 5);
    EXPECT_EQ(ioCodeOf([&] { ChDir(dir.file("none")); }), 2);
    ChDir(dir.file("sub"));
    EXPECT_EQ(GetCurrentDir(), dir.file("sub"));
    ChDir(cwd);
}

TEST(SafeTarget, ReplacesOnlyWithACompleteCopy)
{
    TempDir dir;
    std::string p = dir.file("out.raw");
    kdtest::writeFile(p, "old content that is long");
    {
        SafeTarget t = SafeTarget::Create(p);
        t.Write("new", 3);
        // Not committed: the old file stays as it was.
    }
    EXPECT_EQ(kdtest::readFile(p), "old content that is long");
    {
        SafeTarget t = SafeTarget::Create(p);
        t.Write("new", 3);
        t.Commit();
    }
    EXPECT_EQ(kdtest::readFile(p), "new");

    // A name near the file system's limit can be replaced too.
    std::string longName = dir.file(std::string(250, 'n'));
    kdtest::writeFile(longName, "old");
    {
        SafeTarget t = SafeTarget::Create(longName);
        t.Write("newer", 5);
        t.Commit();
    }
    EXPECT_EQ(kdtest::readFile(longName), "newer");

    // A new file that is not completed is removed again.
    {
        SafeTarget t = SafeTarget::Create(dir.file("fresh.raw"));
        t.Write("x", 1);
    }
    EXPECT_FALSE(kdtest::fileExists(dir.file("fresh.raw")));
}

TEST(SafeTarget, RefusesHeldProtectedAndLinkedTargets)
{
    TempDir dir;
    std::string archive = dir.file("a.mas");
    kdtest::writeFile(archive, "archive bytes");
    std::string outside = dir.file("outside.txt");
    kdtest::writeFile(outside, "outside");
    ASSERT_EQ(::symlink(outside.c_str(), dir.file("link").c_str()), 0);

    TFile held;
    held.Reset(archive, ShareMode::Exclusive);
    EXPECT_THROW(SafeTarget::Create(archive), EFCreateError);
    held.Close();

    SafeTarget::Options protect;
    protect.protect = archive;
    try {
        SafeTarget::Create(archive, protect);
        FAIL() << "the protected file was accepted";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file " + archive);
    }
    SafeTarget::Options noFollow;
    noFollow.noFollow = true;
    EXPECT_THROW(SafeTarget::Create(dir.file("link"), noFollow), EFCreateError);
    EXPECT_THROW(SafeTarget::Create(dir.path()), EFCreateError);
    EXPECT_THROW(SafeTarget::Create(dir.file("nodir/x")), EFCreateError);

    EXPECT_EQ(kdtest::readFile(archive), "archive bytes");
    EXPECT_EQ(kdtest::readFile(outside), "outside");
}
