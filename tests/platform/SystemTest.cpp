// The file layer's rules as both systems keep them: each case runs on
// Linux and, cross-built, on Windows (under Wine), against the POSIX and
// the Win32 implementation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Journal.h"
#include "platform/Paths.h"
#include "platform/SysCalls.h"
#include "support/ArchiveBuilder.h"

namespace {

using kd::ShareMode;
using kdtest::readFile;
using kdtest::TempDir;
using kdtest::writeFile;

// Runs fn and returns the error code of any EInOutError it throws, or 0 if it completes.
// Exceptions of any other type pass through to the test.
template <typename Fn>
int ioCodeOf(Fn&& fn)
{
    try {
        fn();
    } catch (const kd::EInOutError& e) {
        return e.ErrorCode();
    }
    return 0;
}

bool exists(const std::string& path)
{
    std::error_code ec;
    // The error_code overload never throws, so a missing or unreachable path simply reads as
    // false; hostPath gives the form the host's filesystem library takes.
    return std::filesystem::exists(kdtest::hostPath(path), ec);
}

TEST(SystemFiles, OpenFailuresCarryTheTablesCodes)
{
    TempDir dir;
    kd::TFile f;
    // The code tells the cases apart: a missing file in an existing folder gives 2, and a missing
    // folder along the path gives 3.
    EXPECT_EQ(ioCodeOf([&] { f.ResetReadOnly(dir.file("missing")); }), 2);
    EXPECT_EQ(ioCodeOf([&] { f.ResetReadOnly(dir.file("no/such/file")); }), 3);
    // A folder is refused with its own exception type rather than an I/O code.
    EXPECT_THROW(f.ResetReadOnly(dir.path()), kd::ENotRegularFile);
    EXPECT_EQ(kd::FileOpen(dir.file("missing"), kd::fmOpenRead | kd::fmShareDenyNone), -1);
    // The handle-level call reports failure as -1 and leaves the same code the exception carries
    // in LastIoCode.
    EXPECT_EQ(kd::LastIoCode(), 2);
}

TEST(SystemFiles, SharedAndExclusiveOpenersConflictAndUnlockedNeverHolds)
{
    TempDir dir;
    const std::string path = dir.file("a.mas");
    writeFile(path, "0123456789");
    struct Case {
        ShareMode first;
        ShareMode second;
        // Each case's first opener is destroyed at the end of its iteration, which releases its
        // hold before the next case.
        int code; // of the second open
    } cases[] = {
        {ShareMode::DenyNone, ShareMode::DenyNone, 0},
        {ShareMode::DenyNone, ShareMode::Exclusive, 32},
        {ShareMode::Exclusive, ShareMode::DenyNone, 32},
        {ShareMode::Exclusive, ShareMode::Exclusive, 32},
        {ShareMode::DenyNone, ShareMode::Unlocked, 0},
    };
    for (const Case& c : cases) {
        kd::TFile first;
        first.ResetReadOnly(path, c.first);
        kd::TFile second;
        EXPECT_EQ(ioCodeOf([&] { second.ResetReadOnly(path, c.second); }), c.code)
            << int(c.first) << " then " << int(c.second);
    }
    // Released with the handle.
    {
        kd::TFile held;
        held.Reset(path, ShareMode::Exclusive);
    }
    kd::TFile again;
    // Succeeds only because the exclusive hold ended when `held` went out of scope.
    EXPECT_NO_THROW(again.Reset(path, ShareMode::Exclusive));
}

TEST(SystemFiles, PositionedReadsAndAllOrNothingWrites)
{
    TempDir dir;
    const std::string path = dir.file("p.bin");
    writeFile(path, "abcdefghij");
    kd::TFile f;
    f.Reset(path);
    char buf[16] = {};
    // ReadUpToAt takes the count and then the offset: 4 bytes from offset 3 of "abcdefghij" are
    // "defg".
    EXPECT_EQ(kd::ReadUpToAt(f.Handle(), buf, 4, 3), 4u);
    EXPECT_EQ(std::string(buf, 4), "defg");
    // Asking for 8 bytes at offset 8 yields only the 2 left, "ij".
    EXPECT_EQ(kd::ReadUpToAt(f.Handle(), buf, 8, 8), 2u);
    // Reading at offset 50, past the end, yields 0 bytes rather than an error.
    EXPECT_EQ(kd::ReadUpToAt(f.Handle(), buf, 8, 50), 0u);
    // The two pieces go out back to back from offset 8, overwriting "ij" and adding one byte, so
    // the length grows from 10 to 11.
    f.WriteAllOrNothing(8, {{"XY", 2}, {"Z", 1}});
    EXPECT_EQ(f.FileSize(), 11u);
    f.Seek(0);
    // Asking BlockRead for 12 bytes from an 11-byte file fails as a whole with code 100.
    EXPECT_EQ(ioCodeOf([&] { f.BlockRead(buf, 12); }), 100);
    f.Close();
    EXPECT_EQ(readFile(path), "abcdefghXYZ");

    // A failed write of the grown part leaves the file's length as it was.
    f.Reset(path);
    // The first pass counts the system calls a write that grows the file makes. The loop then
    // re-runs that write with a failure armed at each call in turn. The write at 20 leaves a gap
    // beyond the 11-byte end.
    kd::faults::Count();
    f.WriteAllOrNothing(20, {{"Q", 1}});
    const uint64_t calls = kd::faults::Calls();
    kd::faults::Off();
    bool failedOnce = false;
    for (uint64_t n = 1; n <= calls; ++n) {
        writeFile(path, "abcdefghXYZ");
        kd::TFile g;
        g.Reset(path);
        // Arms one failure at call n; Fired later tells whether it was actually reached.
        kd::faults::FailAt(n, 5);
        try {
            g.WriteAllOrNothing(20, {{"Q", 1}});
        } catch (const kd::EInOutError&) {
            failedOnce = true;
        }
        const bool fired = kd::faults::Fired();
        kd::faults::Off();
        g.Close();
        // The content is checked only when the failure really happened, since an unreached one
        // leaves a completed write.
        if (fired) {
            EXPECT_EQ(readFile(path), "abcdefghXYZ") << "failure at call " << n;
        }
    }
    // At least one injected failure must come back to the caller as an EInOutError, not be
    // swallowed.
    EXPECT_TRUE(failedOnce);
}

TEST(SystemFiles, CreateNeverCutsAFileHeldByAnother)
{
    TempDir dir;
    const std::string path = dir.file("held.bin");
    writeFile(path, "keep me");
    {
        kd::TFile held;
        held.ResetReadOnly(path, ShareMode::Exclusive);
        // Creating over a file another handle holds exclusively fails with -1 and code 32 instead
        // of truncating it.
        EXPECT_EQ(kd::FileCreate(path), -1);
        EXPECT_EQ(kd::LastIoCode(), 32);
    }
    EXPECT_EQ(readFile(path), "keep me");
    // Once the hold is gone, FileCreate truncates the existing file, so "keep me" gives way to
    // "new".
    const int fd = kd::FileCreate(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kd::FileWrite(fd, "new", 3), 3);
    kd::FileClose(fd);
    EXPECT_EQ(readFile(path), "new");
}

TEST(SystemSafeTarget, FileAppearsOnlyWholeAndOnlyAtItsCommit)
{
    TempDir dir;
    const std::string fresh = dir.file("fresh.raw");
    {
        // Data goes to a hidden ".name.kelvaro-tmp" file beside the target and appears under the
        // real name only at Commit.
        kd::SafeTarget t = kd::SafeTarget::Create(fresh);
        t.Write("half", 4);
        EXPECT_FALSE(exists(fresh));
        // A second writer of the same name meets the first.
        EXPECT_EQ(ioCodeOf([&] { kd::SafeTarget::Create(fresh); }), 32);
    }
    // Dropped without a commit: nothing under either name.
    EXPECT_FALSE(exists(fresh));
    // Dropping the target without a commit removes the temporary file as well.
    EXPECT_FALSE(exists(dir.file(".fresh.raw.kelvaro-tmp")));

    const std::string old = dir.file("old.raw");
    writeFile(old, "old content");
    kd::SafeTarget t = kd::SafeTarget::Create(old);
    t.Write("new", 3);
#ifndef _WIN32
    // Windows keeps every other opener out of a file held without sharing.
    EXPECT_EQ(readFile(old), "old content");
#endif
    // Commit replaces the old file whole; until then readers on POSIX still see the old content.
    t.Commit();
    EXPECT_EQ(readFile(old), "new");
    EXPECT_FALSE(exists(dir.file(".old.raw.kelvaro-tmp")));

    // A copy a killed run left is removed by the next write of the same file.
    writeFile(dir.file(".fresh.raw.kelvaro-tmp"), "left over");
    kd::SafeTarget again = kd::SafeTarget::Create(fresh);
    again.Write("whole", 5);
    again.Commit();
    EXPECT_EQ(readFile(fresh), "whole");
    EXPECT_FALSE(exists(dir.file(".fresh.raw.kelvaro-tmp")));
}

TEST(SystemSafeTarget, NewFileNeverReplacesOneThatAppearedMeanwhile)
{
    TempDir dir;
    const std::string path = dir.file("race.raw");
    kd::SafeTarget t = kd::SafeTarget::Create(path);
    t.Write("mine", 4);
    // Another writer creates the target between Create and Commit.
    writeFile(path, "theirs");
    // For a target that did not exist at Create, Commit refuses to replace a file that appeared
    // meanwhile; it keeps theirs and deletes its own temporary.
    EXPECT_THROW(t.Commit(), kd::EFCreateError);
    EXPECT_EQ(readFile(path), "theirs");
    EXPECT_FALSE(exists(dir.file(".race.raw.kelvaro-tmp")));
}

TEST(SystemSafeTarget, AFailureAtAnyCallLeavesTheFileWhollyOldOrWhollyNew)
{
    TempDir dir;
    const std::string existing = dir.file("old.raw");
    const std::string fresh = dir.file("fresh.raw");
    auto write = [](const std::string& path) {
        kd::SafeTarget t = kd::SafeTarget::Create(path);
        t.Write("new ", 4);
        t.Write("content", 7);
        t.Commit();
    };
    // This runs once with a target that already exists and once with one that does not, since the
    // two take different paths at commit.
    for (const std::string& path : {existing, fresh}) {
        auto reset = [&] {
            std::filesystem::remove(kdtest::hostPath(path));
            if (path == existing)
                writeFile(path, "old content");
        };
        reset();
        // The counting pass measures the calls in one full write. Each later pass fails one of
        // those calls and then checks what is on disk.
        kd::faults::Count();
        write(path);
        const uint64_t calls = kd::faults::Calls();
        kd::faults::Off();
        ASSERT_GT(calls, 2u);
        for (uint64_t n = 1; n <= calls; ++n) {
            reset();
            kd::faults::FailAt(n, 5);
            try {
                write(path);
            } catch (const kd::Exception&) {
            }
            kd::faults::Off();
            const std::string now = exists(path) ? readFile(path) : std::string("(none)");
            // The only outcomes allowed are the new content, or what was there before: the old
            // content, or no file at all.
            EXPECT_TRUE(now == "new content" || now == (path == existing ? "old content" : "(none)"))
                << path << ", failure at call " << n << ": " << now;
            // The temporary name is built the same way the safe target builds it: a dot, the file
            // name, then ".kelvaro-tmp", in the target's folder.
            EXPECT_FALSE(exists(kd::ExtractFilePath(path) + "." + kd::ExtractFileName(path) + ".kelvaro-tmp"))
                << path << ", failure at call " << n;
        }
    }
}

TEST(SystemSafeTarget, TheProtectedFileAndFoldersAreNeverTargets)
{
    TempDir dir;
    const std::string archive = dir.file("a.mas");
    writeFile(archive, "archive");
    kd::SafeTarget::Options options;
    options.protect = archive;
    // The options.protect path is refused as a target even though it is a plain file.
    EXPECT_THROW(kd::SafeTarget::Create(archive, options), kd::EFCreateError);
    std::filesystem::create_directory(kdtest::hostPath(dir.file("sub")));
    // A folder is refused as a target too.
    EXPECT_THROW(kd::SafeTarget::Create(dir.file("sub")), kd::EFCreateError);
    EXPECT_EQ(readFile(archive), "archive");
}

TEST(SystemFolder, FilesLandInTheHeldFolderWhereverItMoved)
{
    TempDir dir;
    const std::string out = dir.file("out");
    kd::MkDir(out);
    // TFolder keeps a handle on the folder itself, so it keeps pointing at the same folder after a
    // rename.
    kd::TFolder held(out);
    EXPECT_TRUE(held.StillAtItsPath());
    kd::SafeTarget::Options options;
    // Placing the folder handle in the options makes Create resolve the file name inside the held
    // folder, not by its path.
    options.folder = held.Handle();
    {
        kd::SafeTarget t = kd::SafeTarget::Create(out + "/one.raw", options);
        t.Write("1", 1);
        t.Commit();
    }
#ifdef _WIN32
    // Wine resolves a held folder by the name it had, so renames and removals
    // in it fail once it has moved; Windows itself resolves the handle.
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine does not follow a moved folder's handle for renames";
#endif
    std::filesystem::rename(kdtest::hostPath(out), kdtest::hostPath(dir.file("moved")));
    // A new folder under the old name tests that the target follows the handle, not the name.
    kd::MkDir(out); // another folder now has the name
    {
        kd::SafeTarget t = kd::SafeTarget::Create(out + "/two.raw", options);
        t.Write("2", 1);
        t.Commit();
    }
    // StillAtItsPath turns false once the held folder no longer sits at the path it was opened
    // with, and WhereNow reports where it went.
    EXPECT_FALSE(held.StillAtItsPath());
    EXPECT_EQ(readFile(dir.file("moved/one.raw")), "1");
    EXPECT_EQ(readFile(dir.file("moved/two.raw")), "2");
    EXPECT_FALSE(exists(out + "/two.raw"));
    EXPECT_NE(held.WhereNow().find("moved"), std::string::npos) << held.WhereNow();
}

TEST(SystemFolder, ALinkInPlaceOfTheFolderIsRefused)
{
    TempDir dir;
    kd::MkDir(dir.file("real"));
    std::error_code ec;
    std::filesystem::create_directory_symlink(kdtest::hostPath(dir.file("real")),
                                              kdtest::hostPath(dir.file("link")), ec);
    // On systems where a folder link cannot be made, such as Windows without the needed rights,
    // the test is skipped.
    if (ec)
        GTEST_SKIP() << "this system makes no link to a folder here: " << ec.message();
    // Holding a link in place of a folder fails with code 5 rather than following it.
    EXPECT_EQ(ioCodeOf([&] { kd::TFolder held(dir.file("link")); }), 5);
}

TEST(SystemFiles, NamesBeyondAsciiGoThereAndBackUnchanged)
{
    TempDir dir;
    // The name mixes two-, three- and four-byte UTF-8 sequences, so each sequence length is
    // covered.
    const std::string name = dir.file("Gr\xC3\xB6\xC3\x9F" "e \xE5\x90\x8D \xF0\x9F\x8E\xAE.raw");
    kd::SafeTarget t = kd::SafeTarget::Create(name);
    t.Write("x", 1);
    t.Commit();
    kd::TFile f;
    f.ResetReadOnly(name);
    EXPECT_EQ(f.FileSize(), 1u);
    bool listed = false;
    for (const auto& e : std::filesystem::directory_iterator(kdtest::hostPath(dir.path())))
        listed = listed || e.path().filename().u8string() == u8"Gr\u00f6\u00dfe \u540d \U0001F3AE.raw";
    EXPECT_TRUE(listed);

    const std::string sub = dir.file("\xC3\xA9t\xC3\xA9");
    kd::MkDir(sub);
    const std::string before = kd::GetCurrentDir();
    kd::ChDir(sub);
    EXPECT_NE(kd::GetCurrentDir().find("\xC3\xA9t\xC3\xA9"), std::string::npos);
    kd::ChDir(before);
    // Making a folder that already exists fails with code 5.
    EXPECT_EQ(ioCodeOf([&] { kd::MkDir(sub); }), 5);
}

// ---- the journal -----------------------------------------------------------

struct JournalFixture {
    TempDir dir;
    std::string archive = dir.file("a.mas");
    // The archive is 5000 'o' bytes followed by "tail"; the journaled write replaces the middle.
    std::string old = std::string(5000, 'o') + "tail";

    JournalFixture() { writeFile(archive, old); }

    std::string changed() const
    {
        // 3000 new bytes written at offset 1000 cover offsets 1000 to 3999. That leaves 1000 'o'
        // before them and 1000 'o' after them, ahead of "tail".
        return std::string(1000, 'o') + std::string(3000, 'n') + std::string(1000, 'o') + "tail";
    }

    void write(kd::TFile& f) const
    {
        const std::string fresh(3000, 'n');
        // WriteJournaled takes the open file, the archive path, an entry name, the offset and the
        // pieces. The pieces of 1000 and 2000 bytes land back to back from offset 1000.
        kd::WriteJournaled(f, archive, "SKY.BMP", 1000, {{fresh.data(), 1000}, {fresh.data() + 1000, 2000}});
    }
};

TEST(SystemJournal, AWriteIsWholeAndLeavesNoJournal)
{
    JournalFixture j;
    kd::TFile f;
    f.Reset(j.archive);
    j.write(f);
    f.Close();
    EXPECT_EQ(readFile(j.archive), j.changed());
    // A completed write removes its journal.
    EXPECT_FALSE(kd::HasJournal(j.archive));
}

TEST(SystemJournal, AnotherOpenerKeepsTheWriterOutAndTheWriterKeepsOthersOut)
{
    JournalFixture j;
    kd::TFile writer;
    writer.Reset(j.archive);
    {
        kd::TFile reader;
        reader.ResetReadOnly(j.archive);
        // While any other handle has the archive open, the journaled write fails with 32 before it
        // changes the archive or leaves a journal.
        EXPECT_EQ(ioCodeOf([&] { j.write(writer); }), 32);
        EXPECT_EQ(readFile(j.archive), j.old);
        EXPECT_FALSE(kd::HasJournal(j.archive));
    }
    j.write(writer);
    // Held exclusively from the write on.
    kd::TFile late;
    // After a successful journaled write, the writer's handle holds the archive exclusively, so a
    // later reader gets 32.
    EXPECT_EQ(ioCodeOf([&] { late.ResetReadOnly(j.archive); }), 32);
}

TEST(SystemJournal, AFailureAtAnyCallLeavesTheEntryWhollyOld)
{
    JournalFixture j;
    // The calls are counted with the file open and closed inside the scope, so the closing is part
    // of the counted sequence.
    kd::faults::Count();
    {
        kd::TFile f;
        f.Reset(j.archive);
        j.write(f);
    }
    const uint64_t calls = kd::faults::Calls();
    kd::faults::Off();
    ASSERT_GT(calls, 5u);
    for (uint64_t n = 1; n <= calls; ++n) {
        writeFile(j.archive, j.old);
        kd::TFile f;
        f.Reset(j.archive);
        kd::faults::FailAt(n, 5);
        try {
            j.write(f);
        } catch (const kd::Exception&) {
        }
        const bool fired = kd::faults::Fired();
        kd::faults::Off();
        f.Close();
        // What a failure left behind, the next opener puts right: the entry
        // is wholly old, or wholly new where the failure came after the commit.
        const kd::Recovery r = kd::RecoverInterruptedChange(j.archive);
        const std::string now = readFile(j.archive);
        EXPECT_TRUE(now == j.old || now == j.changed()) << "failure at call " << n;
        EXPECT_FALSE(kd::HasJournal(j.archive)) << "call " << n << (fired ? " (fired)" : "");
        // No failure may leave recovery in the Waiting state.
        EXPECT_NE(r.What, kd::Recovery::State::Waiting);
    }
}

} // namespace

namespace {

TEST(SystemJournal, JournalsThatAreNotThisArchivesAreLeftAloneAndUnfinishedOnesGo)
{
    JournalFixture j;
    const std::string journal = kd::JournalPath(j.archive);
    // Bytes that are no journal, and a journal of another file: not ours to touch.
    const std::string foreign = "KDJRNL\1" + std::string(200, '\x5A');
    // All three contents are wrong as a journal for this archive, so recovery reports Clean and
    // leaves both the file and the archive unchanged.
    for (const std::string& bytes : {std::string(100, '\0'), std::string("not a journal at all, but long enough to "
                                                                          "have a header of its own if it were one"),
                                     foreign}) {
        writeFile(journal, bytes);
        EXPECT_EQ(kd::RecoverInterruptedChange(j.archive).What, kd::Recovery::State::Clean);
        EXPECT_EQ(readFile(journal), bytes);
        EXPECT_EQ(readFile(j.archive), j.old);
    }
    // Made, but stopped before its first byte: the archive was never touched.
    writeFile(journal, "");
    EXPECT_EQ(kd::RecoverInterruptedChange(j.archive).What, kd::Recovery::State::Clean);
    EXPECT_FALSE(kd::HasJournal(j.archive));
    EXPECT_EQ(readFile(j.archive), j.old);
}

TEST(SystemJournal, WhereNoJournalCanBeMadeTheEntryIsNotChanged)
{
    JournalFixture j;
    // A folder in the journal's place.
    kd::MkDir(kd::JournalPath(j.archive));
    kd::TFile f;
    f.Reset(j.archive);
    std::string message;
    try {
        j.write(f);
    } catch (const kd::Exception& e) {
        message = e.what();
    }
    f.Close();
    // The failure's message says the entry was left unchanged, and the archive bytes confirm it.
    EXPECT_NE(message.find("so the entry was not changed"), std::string::npos) << message;
    EXPECT_EQ(readFile(j.archive), j.old);
    // The folder in the journal's place is not removed.
    EXPECT_TRUE(std::filesystem::is_directory(kdtest::hostPath(kd::JournalPath(j.archive))));
}

} // namespace

#include "platform/Bitmap.h"

namespace {

TEST(SystemBitmapFiles, ABitmapGoesThereAndBackAndAHeldOneIsNotRead)
{
    TempDir dir;
    const std::string path = dir.file("sky.bmp");
    // The 12 bytes are 2 rows of 2 pixels, 3 bytes each.
    const unsigned char pixels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    kd::TBitmap::FromBgrRows(2, 2, pixels).SaveToFile(path);
    kd::TBitmap loaded;
    loaded.LoadFromFile(path);
    ASSERT_EQ(loaded.Width(), 2u);
    ASSERT_EQ(loaded.Height(), 2u);
    unsigned char rows[12] = {};
    loaded.CopyBgrRows(rows);
    // The pixel bytes must come back exactly as they were saved.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rows), 12), std::string(reinterpret_cast<const char*>(pixels), 12));
    {
        // A TBitmapFile keeps its file open for as long as it lives, which keeps an exclusive
        // writer out.
        kd::TBitmapFile file(path);
        EXPECT_EQ(file.Width(), 2u);
        // Held by a reader: no writer gets it meanwhile.
        kd::TFile writer;
        EXPECT_EQ(ioCodeOf([&] { writer.Reset(path, ShareMode::Exclusive); }), 32);
    }

    // A file another writer holds without sharing is not read half-written.
    kd::TFile writer;
    writer.Reset(path, ShareMode::Exclusive);
    kd::TBitmap other;
    // A file held exclusively by another writer cannot be opened for reading, so both loaders fail
    // with EFOpenError rather than reading it.
    EXPECT_THROW(other.LoadFromFile(path), kd::EFOpenError);
    EXPECT_THROW(kd::TBitmapFile{path}, kd::EFOpenError);
    writer.Close();
    // Once the writer closes, the same load succeeds.
    EXPECT_NO_THROW(other.LoadFromFile(path));
    // A folder is no bitmap file.
    EXPECT_THROW(other.LoadFromFile(dir.path()), kd::EFOpenError);
}

} // namespace
