/*
 * Checks the platform helpers for host paths, archive entry names, program folders, buffers and
 * text. Paths split into folder, name and extension in two ways: host paths split on '/', archive
 * entry names by their own rule. The folder tests decide whether the program runs from an
 * installed location and then which folder a file dialog opens in. The dialog test changes HOME
 * and the current folder and puts both back at its end. The remaining tests cover zero-filled
 * allocation with clean failure on impossible sizes, and a lossless Windows-1252 to UTF-8 round
 * trip.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/Memory.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"

using namespace kd;

TEST(Paths, HostPathsUseSlash)
{
    EXPECT_EQ(ExtractFilePath("/games/cars/CARS.MAS"), "/games/cars/");
    // A bare name has no folder part, so the result is empty rather than "./".
    EXPECT_EQ(ExtractFilePath("CARS.MAS"), "");
    EXPECT_EQ(ExtractFileName("/games/cars/CARS.MAS"), "CARS.MAS");
    // A dot in a folder name is no extension: only a dot after the last '/' counts.
    EXPECT_EQ(ExtractFileExt("/a.b/file"), "");
    // Only the last dot counts, so "file.tar.gz" has the extension ".gz".
    EXPECT_EQ(ExtractFileExt("/a/file.tar.gz"), ".gz");
    EXPECT_EQ(ChangeFileExt("/a.b/file", ".raw"), "/a.b/file.raw");
    // Only ASCII letters change; the byte 0xE9 passes through as it is.
    EXPECT_EQ(UpperCase("sky.bmp \xe9"), "SKY.BMP \xe9");
}

// Entry names take '\\' as their folder separator, and a '\\' or ':' after the last dot means
// there is no extension. For example, "PIC.BMP:" has no extension and becomes "PIC.BMP:.raw",
// while "DIR\\X.VRL" keeps ".VRL" and becomes "DIR\\X.raw". A name that is all extension, such as
// ".bmp", becomes just ".raw".
TEST(Paths, EntryNamesFollowTheArchiveRule)
{
    struct Case {
        const char* name;
        const char* ext;
        const char* raw;
    } cases[] = {
        {"SKY.BMP", ".BMP", "SKY.raw"},     {"README", "", "README.raw"},
        {"A.B.Bmp", ".Bmp", "A.B.raw"},     {"PIC.BMP\\X", "", "PIC.BMP\\X.raw"},
        {"PIC.BMP:", "", "PIC.BMP:.raw"},   {".bmp", ".bmp", ".raw"},
        {"DIR\\X.VRL", ".VRL", "DIR\\X.raw"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EntryFileExt(c.name), c.ext) << c.name;
        EXPECT_EQ(ChangeEntryExt(c.name, ".raw"), c.raw) << c.name;
    }
}

TEST(Paths, ProgramDirectoryIsTheExecutablesFolder)
{
    std::string dir = ProgramDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // The folder must be the executable's real one, not the folder of the process's own link.
    EXPECT_NE(dir, "/proc/self/");
}

// The second argument is the build's install folder and the third is the user's home. Standard bin
// folders, anything under /opt, /snap and /usr/lib, the install folder and home/.local/bin all
// count as installed. Prefixes must match whole path components, so /usr/binaries and
// /optional/bin do not count. They must also start at the root, so /tmp/x/usr/bin does not count.
TEST(Paths, InstalledProgramFoldersAreToldFromCopiesInFoldersOfTheirOwn)
{
    struct Case {
        const char* programDir;
        bool installed;
    } cases[] = {
        {"/usr/bin/", true},
        {"/usr/local/bin/", true},
        {"/bin/", true},
        {"/usr/games/", true},
        {"/opt/kelvaro/bin/", true},
        {"/snap/kelvaro/12/usr/bin/", true},
        {"/usr/lib/kelvaro/", true},
        {"/srv/prefix/bin/", true}, // the build's own install folder
        {"/home/ann/.local/bin/", true},
        {"/home/ann/kelvaro/", false},
        {"/home/ann/kelvaro/build/", false},
        {"/usr/binaries/", false},
        {"/optional/bin/", false},
        {"/tmp/x/usr/bin/", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsInstalledProgramFolder(c.programDir, "/srv/prefix/bin/", "/home/ann"), c.installed)
            << c.programDir;
    // A home of '/' adds no folder of its own.
    EXPECT_FALSE(IsInstalledProgramFolder("/.local/bin/", "", "/"));
}

// DialogStartFolder takes the program folder and the install folder. A copy in a writable folder
// of its own opens dialogs there. An installed copy opens them in the current folder, or in HOME
// when the current folder is '/'.
TEST(Paths, DialogsStartInTheProgramsOwnFolderOrWhereAnInstalledProgramWasStarted)
{
    kdtest::TempDir own, elsewhere, home;
    const std::string ownDir = own.path() + "/";
    const std::string before = CurrentDirectory();
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    // Every case below starts from a current folder that is neither the program's nor home.
    ASSERT_EQ(::chdir(elsewhere.path().c_str()), 0);

    // A copy in a folder of its own.
    EXPECT_EQ(DialogStartFolder(ownDir, "/usr/local/bin/"), ownDir);
    // Installed: the current folder, or home when that is '/', as it is for root too.
    EXPECT_EQ(DialogStartFolder("/usr/bin/", "/usr/local/bin/"), elsewhere.path() + "/");
    // A program folder equal to the install folder counts as installed, even though it is the
    // temporary folder.
    EXPECT_EQ(DialogStartFolder(ownDir, ownDir), elsewhere.path() + "/");
    ASSERT_EQ(::chdir("/"), 0);
    // With '/' as the current folder, home takes its place.
    EXPECT_EQ(DialogStartFolder("/usr/bin/", "/usr/local/bin/"), home.path() + "/");
    EXPECT_EQ(DialogStartFolder("/opt/kelvaro/bin/", ""), home.path() + "/");

    // A copy in a folder the user may not write, run from another folder.
    ::chmod(own.path().c_str(), 0555);
    ::chmod(elsewhere.path().c_str(), 0777);
    // The lambda's return value comes back as the code: 3 means the chdir failed and 1 means the
    // wrong folder was chosen. Running without privileges makes the 0555 mode actually deny
    // writing, so the read-only own folder gives way to the current folder.
    int code = kdtest::runUnprivileged([&] {
        if (::chdir(elsewhere.path().c_str()) != 0)
            return 3;
        return DialogStartFolder(ownDir, "/usr/local/bin/") == elsewhere.path() + "/" ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    ::chmod(own.path().c_str(), 0755);
    // Restoring the 0755 mode first lets the temporary folder's contents be removed afterwards.
    ASSERT_EQ(::chdir(before.c_str()), 0);
    ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(Memory, ZeroGivesNoBlockAndHugeRequestsFailCleanly)
{
    // A zero-size request allocates nothing: the data pointer is null and the size is 0.
    TBuffer none = TBuffer::Allocate(0);
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(none.size(), 0u);

    TBuffer some = TBuffer::Allocate(1000);
    ASSERT_NE(some.data(), nullptr);
    // The last byte reads 0, which shows the block comes zero-filled.
    EXPECT_EQ(some.data()[999], 0);

    // 100000 x 100000 x 3 bytes: far beyond this machine.
    EXPECT_THROW(TBuffer::Allocate(30000000000ull), EOutOfMemory);
    // Even the largest 64-bit size throws EOutOfMemory instead of overflowing or crashing.
    EXPECT_THROW(TBuffer::Allocate(UINT64_MAX), EOutOfMemory);
}

TEST(Text, Windows1252NamesAsUtf8)
{
    EXPECT_EQ(Cp1252ToUtf8("\x80\x81\x8d\x9f\xe9z"), "\xe2\x82\xac\xc2\x81\xc2\x8d\xc5\xb8\xc3\xa9z");
    // Every byte is one character, and comes back as that byte.
    std::string all;
    // Byte 0 is left out, so the round trip covers the other 255 byte values.
    for (int c = 1; c < 256; ++c)
        all.push_back(char(c));
    std::string back;
    // Utf8ToCp1252 reports success through its return value and writes the result into its second
    // argument.
    ASSERT_TRUE(Utf8ToCp1252(Cp1252ToUtf8(all), back));
    EXPECT_EQ(back, all);

    // No byte for the character, or no character at all: refused.
    for (const char* text : {"\xe4\xb8\xad", "\xf0\x9f\x98\x80", "caf\xe9", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82"}) {
        EXPECT_FALSE(Utf8ToCp1252(text, back)) << text;
    }
}
