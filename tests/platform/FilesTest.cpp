#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/SysCalls.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"

using namespace kd;
using kdtest::TempDir;
using kdtest::ioCodeOf;

namespace {

void replaceWith(const std::string& path, const std::string& bytes)
{
    SafeTarget t = SafeTarget::Create(path);
    t.Write(bytes.data(), bytes.size());
    t.Commit();
}

struct stat statOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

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
    EXPECT_EQ(ioCodeOf([&] { SafeTarget::Create(archive); }), 32);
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

// Every system error shows a table text only when it is the failure that
// text names; all others are "I/O error N" with N outside the table.
TEST(IoErrorText, EverySystemErrorKeepsToItsOwnText)
{
    const std::map<int, std::set<int>> named = {
        {2, {ENOENT}}, {3, {ENOTDIR}}, {4, {EMFILE, ENFILE}},
        {5, {EACCES, EPERM, EROFS, EISDIR}}, {100, {}}, {101, {ENOSPC, EDQUOT}},
    };
    for (int err = 1; err <= 133; ++err) {
        const int code = IoCodeFromErrno(err);
        const std::string text = EInOutError(code).what();
        auto listed = named.find(code);
        if (listed != named.end()) {
            EXPECT_TRUE(listed->second.count(err)) << err << " (" << std::strerror(err) << ") shows " << text;
        } else {
            EXPECT_EQ(text, "I/O error " + std::to_string(code)) << err;
        }
    }
    EXPECT_EQ(EInOutError(IoCodeFromErrno(EIO)).what(), std::string("I/O error 1117"));
}

// A planted set-id file replaced by whoever runs the program keeps at most
// its permission bits.
TEST(SafeTarget, ReplacedFileKeepsPermissionsButNeverSetIdBits)
{
    TempDir dir;
    const std::string planted = dir.file("planted.bmp");
    kdtest::writeFile(planted, "planted");
    ASSERT_EQ(::chmod(planted.c_str(), 06777), 0);
    replaceWith(planted, "archive bytes");
    EXPECT_EQ(kdtest::readFile(planted), "archive bytes");
    EXPECT_EQ(statOf(planted).st_mode & 07777, 0777u);

    const std::string sticky = dir.file("sticky.raw");
    kdtest::writeFile(sticky, "old");
    ASSERT_EQ(::chmod(sticky.c_str(), 01640), 0);
    replaceWith(sticky, "new");
    EXPECT_EQ(statOf(sticky).st_mode & 07777, 0640u);
}

// Pipes are refused at once by every reader and writer, never waited on
// (a hang here ends in ctest's timeout).
TEST(CheckedFile, NamedPipesAreRefusedWithoutWaiting)
{
    TempDir dir;
    const std::string pipe = dir.file("pipe.mas");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    TFile f;
    EXPECT_EQ(kdtest::messageOf([&] { f.Reset(pipe); }), pipe + " is not a regular file");
    EXPECT_EQ(kdtest::messageOf([&] { f.Reset(pipe, ShareMode::Exclusive); }), pipe + " is not a regular file");
    EXPECT_EQ(FileOpen(pipe, fmOpenRead), -1);
    EXPECT_EQ(LastIoCode(), 5);
    EXPECT_EQ(FileCreate(pipe), -1);
    EXPECT_THROW(SafeTarget::Create(pipe), EFCreateError);
}

// A second writer of a new name meets a sharing conflict; the first one's
// bytes are what stays.
TEST(SafeTarget, SecondWriterOfANewFileMeetsASharingConflict)
{
    TempDir dir;
    const std::string target = dir.file("out.raw");
    SafeTarget first = SafeTarget::Create(target);
    first.Write("first", 5);
    EXPECT_EQ(kdtest::messageOf([&] { replaceWith(target, "second"); }), "I/O error 32");
    first.Commit();
    EXPECT_EQ(kdtest::readFile(target), "first");
    // Once complete, the file is free to be replaced.
    replaceWith(target, "third");
    EXPECT_EQ(kdtest::readFile(target), "third");
}

// A file with a second name is replaced by a renamed copy, so no instant
// shows either name half-written: the other name keeps the old content. Only
// a writable file in a folder the user may not write to is written over in
// place, having no other way.
TEST(SafeTarget, ReplacesByRenameAndInPlaceOnlyWhereTheFolderTakesNoName)
{
    TempDir dir;
    const std::string linked = dir.file("linked.raw");
    const std::string other = dir.file("other-name.raw");
    kdtest::writeFile(linked, "a longer old content");
    ASSERT_EQ(::link(linked.c_str(), other.c_str()), 0);
    const ino_t inode = statOf(linked).st_ino;
    replaceWith(linked, "new");
    EXPECT_EQ(kdtest::readFile(linked), "new");
    EXPECT_EQ(kdtest::readFile(other), "a longer old content");
    EXPECT_NE(statOf(linked).st_ino, inode);
    EXPECT_EQ(statOf(other).st_nlink, 1u);

    ::chmod(dir.path().c_str(), 0755);
    const std::string folder = dir.file("locked");
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    const std::string inside = folder + "/file.raw";
    kdtest::writeFile(inside, "old");
    ASSERT_EQ(::chmod(inside.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    EXPECT_EQ(kdtest::runUnprivileged([&] {
                  replaceWith(inside, "replaced in place");
                  return kdtest::readFile(inside) == "replaced in place" ? 0 : 1;
              }),
              0);
    ::chmod(folder.c_str(), 0777);
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"file.raw"}); // no copy left beside it
}

// A failed close loses data only when the file was written.
TEST(CheckedFile, FailedCloseCountsOnlyAfterAWrite)
{
    TempDir dir;
    const std::string p = dir.file("a.mas");
    kdtest::writeFile(p, "0123456789");
    auto closeFailing = [&](bool write) {
        TFile f;
        f.Reset(p);
        char buf[4];
        f.BlockRead(buf, 4);
        if (write)
            f.BlockWrite("AB", 2);
        faults::FailAt(1, EIO);
        int code = ioCodeOf([&] { f.Close(); });
        faults::Off();
        EXPECT_TRUE(faults::Fired());
        EXPECT_FALSE(f.IsOpen());
        return code;
    };
    EXPECT_EQ(closeFailing(false), 0);
    EXPECT_EQ(closeFailing(true), 1117);
}

// No file handle left: said as such.
TEST(SafeTarget, NoFileHandleLeftIsTold)
{
    TempDir dir;
    faults::FailAt(1, EMFILE);
    EXPECT_EQ(kdtest::messageOf([&] { SafeTarget::Create(dir.file("new.raw")); }), "Too many open files");
    faults::Off();
    EXPECT_FALSE(kdtest::fileExists(dir.file("new.raw")));
}

// The copy that replaces a file is named for it. One that a killed run left
// goes at the next write of the same target; one that a live writer holds
// is that writer's, and the second writer meets a sharing conflict.
TEST(SafeTarget, CopiesLeftByAStoppedRunGoAndLiveOnesAreRespected)
{
    TempDir dir;
    const std::string target = dir.file("out.raw");
    const std::string copy = dir.file(".out.raw.kelvaro-tmp");
    kdtest::writeFile(target, "old");
    kdtest::writeFile(copy, "half of a stopped run's bytes");
    replaceWith(target, "new");
    EXPECT_EQ(kdtest::readFile(target), "new");
    EXPECT_FALSE(kdtest::fileExists(copy));

    {
        SafeTarget live = SafeTarget::Create(target);
        live.Write("live", 4);
        EXPECT_TRUE(kdtest::fileExists(copy));
        EXPECT_EQ(kdtest::messageOf([&] { replaceWith(target, "second"); }), "I/O error 32");
        live.Commit();
    }
    EXPECT_EQ(kdtest::readFile(target), "live");
    EXPECT_FALSE(kdtest::fileExists(copy));

    // A name too long for a suffix keeps its start and a hash of the whole.
    const std::string longName = dir.file(std::string(250, 'n'));
    kdtest::writeFile(longName, "old");
    replaceWith(longName, "new");
    EXPECT_EQ(kdtest::readFile(longName), "new");
}

// A new target whose lock cannot be had is not left behind, empty.
TEST(SafeTarget, NewTargetWhoseLockFailsIsRemoved)
{
    TempDir dir;
    const std::string target = dir.file("new.raw");
    faults::FailAt(3, EWOULDBLOCK); // the look and the open succeed, the lock is taken
    EXPECT_EQ(kdtest::messageOf([&] { SafeTarget::Create(target); }), "I/O error 32");
    faults::Off();
    EXPECT_TRUE(faults::Fired());
    EXPECT_FALSE(kdtest::fileExists(target));
    EXPECT_FALSE(kdtest::fileExists(dir.file(".new.raw.kelvaro-tmp")));
}
