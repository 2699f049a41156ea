// kelvaro-cli run as a user runs it: arguments in, standard output, standard
// error and exit status out, against archives built for each test.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/WideNames.h"
#else
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "image/BmpFiles.h"
#include "platform/Files.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"
#include "support/Json.h"
#include "support/Process.h"

using namespace kdtest;
namespace fs = std::filesystem;

namespace {

using Outcome = Finished;

// Which of the program's streams runCli puts on a pseudo-terminal. None leaves both streams to be
// read back as ordinary output, so the program sees no terminal at all.
enum class Terminal { None, Stderr, Stdout };

#ifndef _WIN32
// kelvaro-cli with standard error or output on a pseudo-terminal.
Outcome runOnTerminal(const std::vector<std::string>& args, const RunOptions& options, Terminal terminal)
{
    // Holds the files for the streams that are not on the terminal. It lives until the function
    // returns, so the parent can still read those files after the child has exited.
    TempDir io;
    int master = -1;
    int slave = -1;
    // The slave side gets these attributes from openpty. Raw mode keeps the bytes of the progress
    // lines (carriage returns, escape sequences) exactly as the program wrote them.
    struct termios raw {};
    cfmakeraw(&raw); // bytes pass as written, no "\n" to "\r\n"
    // If no pseudo-terminal can be had, an empty Outcome comes back and the caller's expectations
    // on status and text fail on it.
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        return {};
    const std::string outPath = io.file("stdout");
    const std::string errPath = io.file("stderr");
    // argvOf is given a local, modifiable copy of the arguments. Both the copy and argv stay in
    // scope across fork, so the child's execv uses the vector built here.
    std::vector<std::string> words = args;
    const std::vector<char*> argv = kdtest::argvOf(KELVARO_CLI_PATH, words);

    pid_t pid = ::fork();
    // This is the child. Standard input comes from /dev/null, so only the stream chosen by
    // `terminal` is a terminal. The other output stream goes to a fresh file, truncated and
    // created with mode 0600.
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = terminal == Terminal::Stdout ? slave : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = terminal == Terminal::Stderr ? slave : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Harness failures exit with statuses the program never uses: 126 for a failed open or
        // dup2, 125 when the inChild hook (the address-space cap) fails, and 127 when execv
        // returns. A test expecting 0, 1 or 2 therefore cannot pass by accident.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(126);
        if (options.inChild && !options.inChild())
            ::_exit(125);
        ::execv(KELVARO_CLI_PATH, argv.data());
        ::_exit(127);
    }
    // The parent closes its copy of the slave right away. Once the child has exited, no writer is
    // left, and reads from the master end instead of blocking.
    Outcome r;
    ::close(slave);
    // The files are read only for a non-negative status. A stream that was on the terminal has no
    // file: standard output's terminal bytes are dropped, and standard error's are read from the
    // master below.
    r.status = kdtest::waitForExit(pid);
    if (r.status >= 0) {
        if (terminal != Terminal::Stdout)
            r.out = readFile(outPath);
        if (terminal != Terminal::Stderr)
            r.err = readFile(errPath);
    }
    // The child has already exited, so the loop collects everything it wrote and stops at the
    // first read that returns 0 or fails.
    if (terminal == Terminal::Stderr) {
        // What the program wrote stays readable until the end (EIO once drained).
        char buf[4096];
        ssize_t n;
        while ((n = ::read(master, buf, sizeof buf)) > 0)
            r.err.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    return r;
}

// The exit status of a run whose standard output and error go to the given files.
int statusWithOutputTo(const std::vector<std::string>& args, const char* out, const char* err)
{
    std::vector<std::string> words = args;
    const std::vector<char*> argv = kdtest::argvOf(KELVARO_CLI_PATH, words);
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = ::open(out, O_WRONLY);
        int e = ::open(err, O_WRONLY);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0)
            ::_exit(126);
        ::execv(KELVARO_CLI_PATH, argv.data());
        ::_exit(127);
    }
    return kdtest::waitForExit(pid);
}

// /dev/full fails every write with "no space left on device". The tests that need a stream that
// cannot be written skip, or drop those cases, where it is absent.
bool hasFullDevice()
{
    return fs::exists("/dev/full");
}
#endif

// Whether a test can put the program's output on a terminal: a
// pseudo-terminal on POSIX. Windows's consoles are not tried here (Wine
// gives a program under test none whose bytes can be read back).
#ifdef _WIN32
constexpr bool kTerminals = false;
// Here GTEST_SKIP returns from the test body, so everything before the macro has run and nothing
// after it runs.
#define KDTEST_SKIP_TERMINAL() GTEST_SKIP() << "no console to read a program's output back from under Wine"
#else
constexpr bool kTerminals = true;
// On POSIX the macro is an empty statement and the terminal part of a test goes on.
#define KDTEST_SKIP_TERMINAL() static_cast<void>(0)
#endif

// Standard input is empty and output is read back, so nothing is a terminal
// unless `terminal` puts standard error (read back) or standard output
// (whose bytes are then dropped) on one, which only POSIX can do here
// (KDTEST_SKIP_TERMINAL). `addressLimit` caps the program's address space,
// to make a large buffer fail (KDTEST_SKIP_UNDER_ADDRESS_SANITIZER).
Outcome runCli(const std::vector<std::string>& args, uint64_t addressLimit = 0, Terminal terminal = Terminal::None)
{
    // options.inChild, when set, runs in the child before the program starts. It is how the
    // address-space cap reaches only the program and not the test process.
    RunOptions options;
#ifdef _WIN32
    // Tests must skip before asking for either feature on Windows. Reaching this point records a
    // failure and returns an empty Outcome, so the test's own checks fail too.
    if (addressLimit || terminal != Terminal::None) {
        ADD_FAILURE() << "no address-space cap or terminal on Windows: the test should have skipped";
        return {};
    }
#else
    if (addressLimit) {
        // RLIMIT_AS is set with equal soft and hard limits, so the program cannot raise it back.
        // An allocation beyond the cap then fails inside the program. The lambda reports whether
        // setrlimit succeeded.
        options.inChild = [addressLimit] {
            struct rlimit rl {addressLimit, addressLimit};
            return ::setrlimit(RLIMIT_AS, &rl) == 0;
        };
    }
    // Terminal runs need the pseudo-terminal path. Every other run goes through runProgram with
    // the same options.
    if (terminal != Terminal::None)
        return runOnTerminal(args, options, terminal);
#endif
    return runProgram(KELVARO_CLI_PATH, args, options);
}

#ifdef _WIN32
// Windows has no device that is always full; output to the null device is
// read back and dropped instead, which tells the same status.
bool hasFullDevice()
{
    // Answering false makes every /dev/full case skip or be dropped on Windows.
    return false;
}

// The output paths are ignored. The run reads its output back and drops it, and only the status is
// returned. Callers have already filtered out the /dev/full cases through hasFullDevice.
int statusWithOutputTo(const std::vector<std::string>& args, const char*, const char*)
{
    return runCli(args).status;
}
#endif

// Whether a file name may hold control characters: Linux's may, Windows's not.
#ifdef _WIN32
constexpr bool kControlNames = false;
#else
constexpr bool kControlNames = true;
#endif

// A file name's length limit counts UTF-8 bytes on Linux (255) and UTF-16
// units on Windows (255): no entry name of at most 240 bytes is too long there.
#ifdef _WIN32
constexpr bool kNamesCountBytes = false;
#else
constexpr bool kNamesCountBytes = true;
#endif

// Makes a symbolic link; where none can be made (Wine makes none) the
// cases that need it are not tried, and a note says so.
bool madeLink(const std::string& target, const std::string& link, bool folder)
{
    // The error_code overloads report failure instead of throwing, so a system without links costs
    // only the cases that need one.
    std::error_code ec;
    if (folder)
        fs::create_directory_symlink(target, link, ec);
    else
        fs::create_symlink(target, link, ec);
    if (ec)
        std::cout << "[   NOTE   ] no symbolic link can be made here (" << ec.message() << "): its cases are not tried\n";
    return !ec;
}

// Where the temporary files go: $TMPDIR, on Windows %TMP% (GetTempPathW's first).
#ifdef _WIN32
constexpr const char* kTempVariable = "TMP";
// Changes the test process's own environment, which each child started afterwards inherits.
void setVariable(const char* name, const std::string& value)
{
    ::_putenv_s(name, value.c_str());
}
// With _putenv_s, an empty value removes the variable from the environment rather than setting it
// to empty.
void unsetVariable(const char* name)
{
    ::_putenv_s(name, "");
}
#else
constexpr const char* kTempVariable = "TMPDIR";
// The third argument 1 overwrites any value already set.
void setVariable(const char* name, const std::string& value)
{
    ::setenv(name, value.c_str(), 1);
}
void unsetVariable(const char* name)
{
    ::unsetenv(name);
}
#endif

// Two bytes, low byte first. For example, le16(24) gives the bytes 0x18 and 0x00, which is the bit
// count written into the BMP header.
std::string le16(uint16_t v)
{
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// A 24-bit BMP file from rows of blue, green, red given top row first.
std::string bmp24(uint32_t w, uint32_t h, const std::string& bgr)
{
    // Each BMP row is padded to a multiple of four bytes. For example, w = 3 gives 9 bytes rounded
    // up to 12, and w = 2 gives 6 rounded up to 8.
    uint32_t stride = (w * 3 + 3) & ~3u;
    std::string pixels;
    // BMP rows are stored bottom-up, so y counts down from h - 1 to 0. Testing `y-- > 0` ends the
    // loop without the unsigned value wrapping, and h = 0 gives no rows.
    for (uint32_t y = h; y-- > 0;) {
        std::string row = bgr.substr(size_t(y) * w * 3, size_t(w) * 3);
        // Zero bytes fill each row out to the stride. If bgr's last row is short, it is padded
        // with zeros as well.
        row.resize(stride, '\0');
        pixels += row;
    }
    auto size = static_cast<uint32_t>(pixels.size());
    // The 14-byte file header and 40-byte info header put the pixels at offset 54. For a 2 x 2
    // picture, the stride is 8, the pixel data is 16 bytes and the file is 70 bytes. The fields
    // are one plane, 24 bits and compression 0.
    return "BM" + le32(54 + size) + le32(0) + le32(54) + le32(40) + le32(w) + le32(h) + le16(1) + le16(24) +
           le32(0) + le32(size) + le32(2835) + le32(2835) + le32(0) + le32(0) + pixels;
}

std::string bmp1bitWithFourColours()
{
    // Four palette entries, although a 1-bit picture can index only two of them.
    const std::string palette = le32(0) + le32(0xFFFFFF) + le32(0xFF0000) + le32(0xFF00);
    const std::string pixels = std::string("\xA5\0\0\0\x5A\0\0\0", 8);
    // 14 + 40 + 16 + 8 = 78 bytes in all, with pixels at offset 70. The picture is 8 x 2 pixels.
    // Each row of eight 1-bit pixels is one byte, padded to four, so the pixel data is 8 bytes.
    // The colours-used field says 4.
    return "BM" + le32(14 + 40 + 16 + 8) + le32(0) + le32(14 + 40 + 16) + le32(40) + le32(8) + le32(2) + le16(1) +
           le16(1) + le32(0) + le32(8) + le32(2835) + le32(2835) + le32(4) + le32(0) + palette + pixels;
}

// What a saved picture must hold; the header fields a writer may choose are not compared.
void expectBmp24(const std::string& file, uint32_t w, uint32_t h, const std::string& bgr)
{
    std::string expected = bmp24(w, h, bgr);
    // ASSERT_EQ stops here on a length mismatch, so the substr calls below never run on a file too
    // short for them.
    ASSERT_EQ(file.size(), expected.size());
    EXPECT_EQ(file.substr(0, 2), "BM");
    // Only the pixel offset, header size, width, height, bit count and compression are compared,
    // and then every pixel byte from offset 54. The file size, reserved words, plane count, image
    // size and resolution are left to the writer.
    EXPECT_EQ(readLe32(file, 10), 54u);
    EXPECT_EQ(readLe32(file, 14), 40u);
    EXPECT_EQ(readLe32(file, 18), w);
    EXPECT_EQ(readLe32(file, 22), h);
    EXPECT_EQ(file.substr(28, 2), le16(24));
    EXPECT_EQ(readLe32(file, 30), 0u);
    EXPECT_EQ(file.substr(54), expected.substr(54));
}

// Archives are compared by the first differing byte; a dump of both helps nobody.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // i stops at the first unequal byte, or at the end of the shorter string when one is a prefix
    // of the other. For example, "abc" against "abd" gives lengths 3 and 3 with the first
    // difference at byte 2. "ab" against "abc" gives byte 2 as well.
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    return ::testing::AssertionFailure() << "lengths " << actual.size() << " and " << expected.size()
                                         << ", first difference at byte " << i;
}

// The archive is a 20-byte header followed by 256-byte records. The first entry's data starts at
// 20 + n * 256 for n records: 1812 for 7 records, 3092 for 12.
constexpr uint32_t kRecord = 256;
// Byte offsets inside a record. The offset of an entry's payload from the start of the data area
// is at 240, its unpacked size at 244 and its stored size at 248. The name fills the bytes before
// 240, padded with zeros.
constexpr size_t kOffsetField = 240;
constexpr size_t kUnpackedField = 244;
constexpr size_t kStoredField = 248;

void patchRecord(std::string& archive, size_t index, size_t field, uint32_t value)
{
    // index counts from 0, so patchRecord(bytes, 5, ...) changes the sixth entry, which list shows
    // as 6. The value replaces four bytes in place, little-endian, and the length of the archive
    // does not change.
    archive.replace(20 + index * kRecord + field, 4, le32(value));
}

// Every path under `root` with what it holds: a file's bytes, a link's target.
std::map<std::string, std::string> snapshot(const std::string& root)
{
    std::map<std::string, std::string> tree;
    // By default recursive_directory_iterator does not enter a symbolic link to a folder, so such
    // a link is recorded by its target and what lies behind it is not walked.
    for (const auto& it : fs::recursive_directory_iterator(root)) {
        const fs::path& p = it.path();
        // With '/' on either system, as the tests name their paths.
        const std::string path = p.generic_string();
        // The link test comes first because is_regular_file follows the link. Other entries, such
        // as folders and pipes, are all recorded as "<dir>". Comparing two snapshots shows any
        // file created, removed or rewritten, and any link retargeted.
        if (it.is_symlink())
            tree[path] = "-> " + fs::read_symlink(p).generic_string();
        else if (it.is_regular_file())
            tree[path] = readFile(path);
        else
            tree[path] = "<dir>";
    }
    return tree;
}

// One archive for the single-entry commands. Entries, counted from 1 as list does.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ArchiveBuilder b;
        b.addImage("SKY.BMP", 2, 2, sky, 7, 9);            // 1
        b.add("ROAD.VRL", road);                          // 2
        b.add("caf\xE9.dat", "cafe payload");             // 3, Windows-1252 e acute
        b.add("TINY.BMP", "0123456789");                  // 4, shorter than an image header
        b.add("DATA28.VRL", std::string(28, 'd'));        // 5, as long as SKY.BMP
        b.add("FAR.BMP", "");                             // 6, moved beyond 4 GB below
        b.add("FAR.DAT", "");                             // 7, likewise
        b.addImage("SKY.BMP", 2, 2, skyTwin);             // 8, same name as 1
        b.add("HUGE.BMP", rawImagePayload(0xFFFFFFFFu, 0xFFFFFFFFu, "")); // 9
        b.add("BIG.DAT", "x");                            // 10, claims nearly 4 GB below
        b.addImage("WIDE.BMP", 3, 2, wide);               // 11
        b.addImage("QUAD.BMP", 4, 2);                     // 12
        std::string bytes = b.bytes();
        // dataStart = 20 + 12 * 256 = 3092, where the first payload begins.
        uint32_t dataStart = 20 + 12 * kRecord;
        // FAR.BMP's offset becomes 4294967295 - 3092 + 1. Its position, dataStart plus offset, is
        // then 4294967296: one past the last position 32 bits can hold.
        patchRecord(bytes, 5, kOffsetField, 0xFFFFFFFFu - dataStart + 1);
        // FAR.DAT lies 99 bytes further out, so it is also past the 4 GB limit.
        patchRecord(bytes, 6, kOffsetField, 0xFFFFFFFFu - dataStart + 100);
        // BIG.DAT holds one byte but claims 0xFFFFFF00 = 4294967040 stored and unpacked bytes.
        // Export and import of it must ask for a buffer that large, and the address-space cap
        // makes that request fail.
        patchRecord(bytes, 9, kStoredField, 0xFFFFFF00u);
        patchRecord(bytes, 9, kUnpackedField, 0xFFFFFF00u);
        // Positions are summed from the built payload sizes in entry order, starting at dataStart.
        // They ignore the offsets patched above, so they are meant only for the unpatched entries.
        uint64_t at = dataStart;
        for (const FixtureEntry& e : b.entries()) {
            positions.push_back(at);
            at += e.payload.size();
        }
        writeFile(archive, bytes);
        // original keeps the untouched bytes. Tests compare the archive against it to show that a
        // command changed nothing.
        original = bytes;
    }

    // entry counts from 1. skip is the number of bytes to step over: 16 passes an image header.
    // For example, payloadAt(original, 12, 16, 24) gives QUAD.BMP's 4 x 2 x 3 pixel bytes.
    std::string payloadAt(const std::string& archiveBytes, size_t entry, size_t skip, size_t n) const
    {
        return archiveBytes.substr(positions[entry - 1] + skip, n);
    }

    TempDir dir;
    const std::string archive = dir.file("CARS.MAS");
    const std::string sky = patternPixels(2, 2, 3);
    const std::string skyTwin = patternPixels(2, 2, 4);
    // 5000 bytes taken from a 2000 x 1 pattern of 6000 bytes, so ROAD.VRL is a data entry whose
    // length matches no image header.
    const std::string road = patternPixels(2000, 1, 5).substr(0, 5000);
    const std::string wide = patternPixels(3, 2, 6);
    // Filled in SetUp, one per entry in entry order. Index 0 is entry 1.
    std::vector<uint64_t> positions; // DataPosition of each entry
    std::string original;
};

TEST(CliUsage, VersionAndHelp)
{
    Outcome v = runCli({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "kelvaro-cli 0.51\n");
    EXPECT_EQ(v.err, "");

    Outcome h = runCli({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err, "");
    // Each synopsis ends with a space or a newline. This pins where it ends, so a synopsis that
    // goes on with other options after these words would not match.
    for (const char* synopsis :
         {"kelvaro-cli list [--json] [--no-lock] ARCHIVE ", "kelvaro-cli export ARCHIVE ENTRY FILE ", "kelvaro-cli import ARCHIVE ENTRY FILE ",
          "kelvaro-cli save-bmp ARCHIVE ENTRY FILE ", "kelvaro-cli load-bmp ARCHIVE ENTRY FILE ",
          "kelvaro-cli export-all ARCHIVE FOLDER [--force] [--quiet | --progress]\n",
          "kelvaro-cli import-all ARCHIVE FOLDER [--dry-run] [--partial] [--quiet | --progress]\n",
          "kelvaro-cli check [--json] ARCHIVE ", "kelvaro-cli diff [--json] OLD NEW ", "kelvaro-cli --help | --version "})
        EXPECT_NE(h.out.find(synopsis), std::string::npos) << synopsis;
}

// Output that cannot be written fails the run, on either stream.
TEST(CliUsage, OutputThatCannotBeWrittenFailsTheRun)
{
    if (!hasFullDevice())
        GTEST_SKIP() << "no /dev/full";
    // With standard output on /dev/full, --help and --version fail with 1. With only standard
    // error on it, --help still succeeds, because it writes nothing there.
    EXPECT_EQ(statusWithOutputTo({"--help"}, "/dev/full", "/dev/null"), 1);
    EXPECT_EQ(statusWithOutputTo({"--version"}, "/dev/full", "/dev/null"), 1);
    EXPECT_EQ(statusWithOutputTo({"--help"}, "/dev/null", "/dev/full"), 0);
    // A usage error that cannot even be told still exits as one.
    EXPECT_EQ(statusWithOutputTo({"frobnicate"}, "/dev/null", "/dev/full"), 2);
}

TEST(CliUsage, WrongUsageExitsWithTwoAndTheUsage)
{
    // Each case is wrong in a different way: no words at all, an unknown command, a missing or
    // extra archive, a missing FILE or FOLDER, an option another command takes (--force, --json),
    // and an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", "a.mas"},
        {"list"},
        {"list", "a.mas", "b.mas"},
        {"export", "a.mas", "SKY.BMP"},
        {"export-all", "a.mas"},
        {"import", "a.mas", "X", "x.raw", "--force"},
        {"list", "--bogus", "a.mas"},
        {"export", "--json", "a.mas", "X", "x.raw"},
    };
    for (const auto& args : cases) {
        Outcome r = runCli(args);
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        // rfind with position 0 checks that standard error begins with the program's prefix.
        EXPECT_EQ(r.err.rfind("kelvaro-cli: ", 0), 0u) << shown;
        // The full usage follows the message, whatever the mistake, so every case must show the
        // list synopsis.
        EXPECT_NE(r.err.find("usage: kelvaro-cli list [--json] [--no-lock] ARCHIVE\n"), std::string::npos) << shown;
    }
}

TEST(CliList, PrintsEveryEntryOnOneLineOfSevenFields)
{
    TempDir t;
    ArchiveBuilder b;
    b.addImage("SKY.BMP", 1, 1);
    // Tab, newline, DEL and byte 1 must not reach the tab-separated listing raw. The expected line
    // shows each one as \xNN.
    b.add("tab\there\nnl\x7F\x01", "abc");
    b.add("caf\xE9 \x9D\x80.txt", "x"); // e acute, an undefined byte, the euro sign
    b.add("PACKED.BMP", "abc").last().unpacked = 10;
    b.add("EDGE.DAT", "");
    b.add("BEYOND.DAT", "");
    b.add("", "zz");
    std::string bytes = b.bytes();
    // Offsets add up the payload sizes in order. SKY.BMP is 16 header bytes plus 1 x 1 x 3 pixel
    // bytes = 19, then 3, 1 and 3 more bytes, so the nameless seventh entry sits at offset 26 and
    // position 1812 + 26 = 1838.
    const uint32_t dataStart = 20 + 7 * kRecord; // 1812
    // The fifth entry gets offset 4294967295 - 1812 = 4294965483. Its position is exactly
    // 4294967295, the last one 32 bits can hold, so it is printed.
    patchRecord(bytes, 4, kOffsetField, 0xFFFFFFFFu - dataStart);     // position 4294967295 still fits
    // One byte more takes the position to 4294967296, and the listing shows "-" in its place.
    patchRecord(bytes, 5, kOffsetField, 0xFFFFFFFFu - dataStart + 1); // 4294967296 does not
    writeFile(t.file("a.mas"), bytes);

    Outcome r = runCli({"list", t.file("a.mas")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Names are decoded from Windows-1252 into UTF-8: 0xE9 becomes é and 0x80 becomes the euro
    // sign. The undefined byte 0x9D is written as \x9D. A larger unpacked size than stored size
    // adds ",compressed" to the kind.
    EXPECT_EQ(r.out, "#\tname\toffset\tunpacked\tstored\tposition\tkind\n"
                     "1\tSKY.BMP\t0\t19\t19\t1812\timage\n"
                     "2\ttab\\x09here\\x0Anl\\x7F\\x01\t19\t3\t3\t1831\tdata\n"
                     "3\tcaf\xC3\xA9 \\x9D\xE2\x82\xAC.txt\t22\t1\t1\t1834\tdata\n"
                     "4\tPACKED.BMP\t23\t10\t3\t1835\timage,compressed\n"
                     "5\tEDGE.DAT\t4294965483\t0\t0\t4294967295\tdata\n"
                     "6\tBEYOND.DAT\t4294965484\t0\t0\t-\tdata\n"
                     "7\t\t26\t2\t2\t1838\tdata\n");

    // A directory shorter than one record holds no entries.
    writeFile(t.file("empty.mas"), ArchiveBuilder().directorySize(255).bytes() + std::string(255, '\0'));
    Outcome e = runCli({"list", t.file("empty.mas")});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "#\tname\toffset\tunpacked\tstored\tposition\tkind\n");
}

// The directory is read and the listing written in blocks of about a
// megabyte: lines across both edges, and a directory the file cannot hold.
TEST(CliList, ListsAcrossBlockEdgesAndRefusesADirectoryPastTheEnd)
{
    TempDir t;
    ArchiveBuilder b;
    std::string expected = "#\tname\toffset\tunpacked\tstored\tposition\tkind\n";
    // 9000 records of 256 bytes make 2,304,000 bytes of directory, and the listing comes to well
    // over a megabyte, so both the reading and the writing cross block edges.
    const int count = 9000; // three blocks of records, more than one of output
    const uint32_t dataStart = 20 + count * kRecord;
    for (int i = 0; i < count; ++i) {
        // Names vary in length by up to 199 extra x's, so the lines straddle the output blocks at
        // uneven points. Backslashes are printed as they are.
        std::string name = (i % 3 == 0 ? "pic" : "DIR\\file") + std::to_string(i) + std::string(i % 200, 'x') +
                           (i % 3 == 0 ? ".bmp" : ".dat");
        // One name that must be re-encoded, placed just past the 4096th record, so the decoding
        // happens after a block edge.
        if (i == 4097)
            name = "caf\xE9";
        b.add(name, std::string(1, 'a'));
        // Every payload is one byte, so entry i + 1 has offset i and position dataStart + i.
        expected += std::to_string(i + 1) + "\t" + (i == 4097 ? std::string("caf\xC3\xA9") : name) + "\t" +
                    std::to_string(i) + "\t1\t1\t" + std::to_string(dataStart + i) + "\t" +
                    (i % 3 == 0 && i != 4097 ? "image" : "data") + "\n";
    }
    std::string bytes = b.bytes();
    writeFile(t.file("big.mas"), bytes);
    Outcome r = runCli({"list", t.file("big.mas")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // More than 2^20 bytes of output, so the writer really crosses a block edge.
    ASSERT_GT(r.out.size(), size_t(1) << 20);
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing two multi-megabyte
    // strings.
    EXPECT_TRUE(r.out == expected) << "the listing differs";

    // Cut inside the last record's block: nothing is printed, the failure is told.
    writeFile(t.file("cut.mas"), bytes.substr(0, 20 + (count - 1) * kRecord + 100));
    for (const char* json : {"", "--json"}) {
        // An empty json string means the option is left out, so the same cut file is tried both
        // with and without --json.
        Outcome c = runCli(*json ? std::vector<std::string>{"list", json, t.file("cut.mas")}
                                 : std::vector<std::string>{"list", t.file("cut.mas")});
        EXPECT_EQ(c.status, 1) << json;
        EXPECT_EQ(c.out, "") << json;
        // The same message in both modes: nothing goes to standard output, not even an opening
        // bracket.
        EXPECT_EQ(c.err, "kelvaro-cli: " + t.file("cut.mas") + ": Read beyond end of file.\n") << json;
    }
}

TEST(CliList, JsonGivesEveryNameExactlyAndNoRawControlCharacter)
{
    TempDir t;
    ArchiveBuilder b;
    b.addImage("SKY.BMP", 1, 1);
    // Quotes and backslashes must be escaped in JSON, and the parsed name must equal the original
    // exactly.
    b.add("say \"hi\"\\back\\slash", "abc");
    b.add("tab\there\nnl\x7F\x01\x1F", "d");
    b.add("caf\xE9 \x9D\x80\x81.txt", "x"); // e acute, two undefined bytes, the euro sign
    b.add("../evil</script>", "y");
    b.add("PACKED.BMP", "abc").last().unpacked = 10;
    b.add("EDGE.DAT", "");
    b.add("BEYOND.DAT", "");
    b.add("", "zz");
    std::string bytes = b.bytes();
    const uint32_t dataStart = 20 + 9 * kRecord;
    patchRecord(bytes, 6, kOffsetField, 0xFFFFFFFFu - dataStart);     // position 4294967295 still fits
    patchRecord(bytes, 7, kOffsetField, 0xFFFFFFFFu - dataStart + 1); // 4294967296 does not
    writeFile(t.file("a.mas"), bytes);

    Outcome r = runCli({"list", "--json", t.file("a.mas")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Scans the raw bytes for C0 controls other than the newline, for DEL, and for C1 controls in
    // UTF-8 (0xC2 followed by a byte below 0xA0). Each must be written as an escape inside a JSON
    // string, never as a raw byte.
    for (size_t i = 0; i < r.out.size(); ++i) {
        auto c = static_cast<unsigned char>(r.out[i]);
        bool c1 = c == 0xC2 && i + 1 < r.out.size() && static_cast<unsigned char>(r.out[i + 1]) < 0xA0;
        EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7F || c1) << "raw control character at " << i;
    }
    Json doc;
    std::string error;
    ASSERT_TRUE(JsonReader::parse(r.out, doc, error)) << error << "\n" << r.out;
    ASSERT_TRUE(doc.isArray());

    // Numbers are compared as doubles because that is how the JSON reader gives them back.
    // position is empty where the listing has no position, and JSON must then hold null.
    struct Expected {
        const char* name; // UTF-8
        double offset, unpacked, stored;
        std::optional<double> position;
        const char* kind;
        bool compressed;
    };
    const std::vector<Expected> expected = {
        {"SKY.BMP", 0, 19, 19, dataStart, "image", false},
        {"say \"hi\"\\back\\slash", 19, 3, 3, dataStart + 19, "data", false},
        {"tab\there\nnl\x7F\x01\x1F", 22, 1, 1, dataStart + 22, "data", false},
        {"caf\xC3\xA9 \xC2\x9D\xE2\x82\xAC\xC2\x81.txt", 23, 1, 1, dataStart + 23, "data", false},
        {"../evil</script>", 24, 1, 1, dataStart + 24, "data", false},
        {"PACKED.BMP", 25, 10, 3, dataStart + 25, "image", true},
        {"EDGE.DAT", 0xFFFFFFFFu - dataStart, 0, 0, 4294967295.0, "data", false},
        {"BEYOND.DAT", 0xFFFFFFFFu - dataStart + 1, 0, 0, std::nullopt, "data", false},
        {"", 28, 2, 2, dataStart + 28, "data", false},
    };
    const std::vector<Json>& list = doc.array;
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expected& x = expected[i];
        const Json& o = list[i];
        // Exactly these eight keys, with none added or left out.
        EXPECT_EQ(o.keys(), (std::vector<std::string>{"compressed", "index", "kind", "name", "offset", "position",
                                                      "stored", "unpacked"}));
        EXPECT_EQ(o["index"].toDouble(), double(i + 1));
        EXPECT_EQ(o["name"].toString(), x.name) << i;
        EXPECT_EQ(o["offset"].toDouble(), x.offset) << i;
        EXPECT_EQ(o["unpacked"].toDouble(), x.unpacked) << i;
        EXPECT_EQ(o["stored"].toDouble(), x.stored) << i;
        if (x.position)
            EXPECT_EQ(o["position"].toDouble(-1), *x.position) << i;
        else
            EXPECT_TRUE(o["position"].isNull()) << i;
        EXPECT_EQ(o["kind"].toString(), x.kind) << i;
        EXPECT_TRUE(o["compressed"].isBool(x.compressed)) << i;
    }

    // No entries: an empty array. A damaged archive: the failure, and no half array.
    writeFile(t.file("empty.mas"), ArchiveBuilder().directorySize(255).bytes() + std::string(255, '\0'));
    // Options are accepted after the archive as well as before it.
    Outcome e = runCli({"list", t.file("empty.mas"), "--json"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "[]\n");
    // A missing archive gives status 1, an empty standard output and the file-not-found text.
    Outcome m = runCli({"list", "--json", t.file("missing.mas")});
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.err, "kelvaro-cli: " + t.file("missing.mas") + ": File not found.\n");
}

TEST_F(CliTest, ExportWritesThePayloadOfTheNamedOrNumberedEntry)
{
    struct Case {
        std::string entry;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"SKY.BMP", sky},             // an image without its 16-byte header; the first of two
        {"@1", sky},
        {"@8", skyTwin},              // the second SKY.BMP is reached by number
        {"ROAD.VRL", road},           // anything else whole
        {"@2", road},
        {"caf\xC3\xA9.dat", "cafe payload"}, // names are matched as UTF-8
        {"@12", payloadAt(original, 12, 16, 24)},
    };
    for (const Case& c : cases) {
        const std::string target = dir.file("out.raw");
        // The target already holds a longer file, so a run that failed to truncate it would leave
        // a tail behind.
        writeFile(target, "an older, longer file that must be replaced completely");
        Outcome r = runCli({"export", archive, c.entry, target});
        EXPECT_EQ(r.status, 0) << c.entry << r.err;
        EXPECT_EQ(r.out + r.err, "") << c.entry;
        EXPECT_EQ(readFile(target), c.expected) << c.entry;
    }
    // Export opens the archive only to read it.
    EXPECT_TRUE(sameBytes(readFile(archive), original));
}

// Every word reaches the program as it was given, however the system passes
// it on (Windows: one command line, quoted by its rules and split again).
TEST_F(CliTest, WordsArriveAsGiven)
{
    // No entry has any of these names, so each run fails with status 1 and repeats the word in its
    // message. A word split, unquoted or lost on the way would show in the message, or become a
    // usage error with status 2 (the empty word).
    for (const std::string word : {"two words", "", "a \"quoted\" word", "trailing\\", "back\\\\slashes\\\" quote",
                                   "\\\\server\\share", "caf\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5\xF0\x9F\x98\x80"}) {
        Outcome r = runCli({"export", archive, word, dir.file("out.raw")});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.err, "kelvaro-cli: No entry " + word + " in " + archive + ".\n") << word;
    }
    // A failed lookup never creates the target file.
    EXPECT_FALSE(fileExists(dir.file("out.raw")));
}

TEST_F(CliTest, ImportWritesExactlyThePayloadRange)
{
    // Exporting and importing back leaves the archive byte for byte as it was.
    for (const char* entry : {"SKY.BMP", "ROAD.VRL"}) {
        // The payload exported and imported back must be byte for byte what the entry held, and
        // the rest of the archive must be unchanged too.
        ASSERT_EQ(runCli({"export", archive, entry, dir.file("x.raw")}).status, 0);
        Outcome r = runCli({"import", archive, entry, dir.file("x.raw")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(sameBytes(readFile(archive), original)) << entry;
    }

    // New content lands behind the image header, and over the whole of anything else.
    const std::string pixels(12, '\x42');
    const std::string data = patternPixels(2000, 1, 9).substr(0, 5000);
    writeFile(dir.file("pixels.raw"), pixels);
    writeFile(dir.file("data.raw"), data);
    ASSERT_EQ(runCli({"import", archive, "@1", dir.file("pixels.raw")}).status, 0);
    ASSERT_EQ(runCli({"import", archive, "ROAD.VRL", dir.file("data.raw")}).status, 0);
    std::string expected = original;
    // The pixels land at SKY.BMP's position plus 16, behind its header. ROAD.VRL is replaced from
    // its first byte.
    expected.replace(positions[0] + 16, pixels.size(), pixels);
    expected.replace(positions[1], data.size(), data);
    EXPECT_TRUE(sameBytes(readFile(archive), expected));
}

TEST_F(CliTest, FailuresPrintTheWindowsTextAndChangeNothing)
{
    const std::string out = dir.file("out.file");
    const std::string missing = dir.file("missing.bmp");
    // 11 and 13 bytes lie one either side of SKY.BMP's 12 pixel bytes, so both sizes are refused.
    writeFile(dir.file("11.raw"), std::string(11, 'r'));
    writeFile(dir.file("13.raw"), std::string(13, 'r'));
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("2x2.bmp"), bmp24(2, 2, patternPixels(2, 2, 8)));
    writeFile(dir.file("3x1.bmp"), bmp24(3, 1, patternPixels(3, 1, 8)));
    writeFile(dir.file("text.bmp"), "this is not a picture");
    // A 1-bit picture with four palette entries: Qt's reader complains about it.
    writeFile(dir.file("mono4.bmp"), bmp1bitWithFourColours());
    const std::string pipe = dir.file("pipe");
#ifndef _WIN32
    // A FIFO with no writer: a program that opened it for reading would block.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
#endif
    const std::string beyond = "Entry lies beyond the 4 GB limit of the archive format.";
    auto noEntry = [&](const std::string& e) { return "No entry " + e + " in " + archive + "."; };

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"export", archive, "NOPE", out}, noEntry("NOPE")},
        {{"export", archive, "sky.bmp", out}, noEntry("sky.bmp")},
        {{"export", archive, "@0", out}, noEntry("@0")},
        {{"export", archive, "@13", out}, noEntry("@13")},
        {{"export", archive, "@99999999999999999999999", out}, noEntry("@99999999999999999999999")},
        {{"save-bmp", archive, "@x", out}, noEntry("@x")},
        {{"import", archive, "@", dir.file("11.raw")}, noEntry("@")},
        {{"export", archive, "TINY.BMP", out}, "This entry is too small to be an image. Export failed."},
        {{"save-bmp", archive, "TINY.BMP", out}, "This entry is too small to be an image."},
        {{"export", archive, "FAR.DAT", out}, beyond},
        {{"export", archive, "FAR.BMP", out}, beyond},
        {{"import", archive, "FAR.DAT", dir.file("empty")}, beyond},
        {{"save-bmp", archive, "FAR.BMP", out}, beyond},
        {{"load-bmp", archive, "FAR.BMP", dir.file("2x2.bmp")}, beyond},
        {{"import", archive, "SKY.BMP", dir.file("11.raw")}, dir.file("11.raw") + ": Filesize is not right. Import failed."},
        {{"import", archive, "SKY.BMP", dir.file("13.raw")}, dir.file("13.raw") + ": Filesize is not right. Import failed."},
        {{"import", archive, "TINY.BMP", dir.file("empty")}, dir.file("empty") + ": Filesize is not right. Import failed."},
        {{"import", archive, "ROAD.VRL", missing}, missing + ": File not found."},
        {{"save-bmp", archive, "ROAD.VRL", out}, "This entry is not an image."},
        // refused although a 2 x 2 picture has exactly its length
        {{"load-bmp", archive, "DATA28.VRL", dir.file("2x2.bmp")}, "This entry is not an image. Bitmap is not loaded."},
        {{"load-bmp", archive, "SKY.BMP", dir.file("3x1.bmp")},
         "Size is different: (original/new) 28/25\n\r\n\rBitmap is not loaded."},
        {{"load-bmp", archive, "SKY.BMP", dir.file("empty")},
         "Size is different: (original/new) 28/16\n\r\n\rBitmap is not loaded."},
        {{"load-bmp", archive, "SKY.BMP", missing}, "Cannot open file " + missing + "."},
        {{"load-bmp", archive, "SKY.BMP", dir.file("text.bmp")}, "Bitmap image is not valid."},
        {{"load-bmp", archive, "SKY.BMP", dir.file("mono4.bmp")},
         "Size is different: (original/new) 28/64\n\r\n\rBitmap is not loaded."},
        {{"list", dir.file("nothing.mas")}, dir.file("nothing.mas") + ": File not found."},
        {{"export", dir.file("nothing.mas"), "@1", out}, dir.file("nothing.mas") + ": File not found."},
    };
    // The archive itself is never a target.
    cases.insert(cases.end(), {
        {{"export", archive, "ROAD.VRL", archive}, "Cannot create file " + archive + "."},
        {{"save-bmp", archive, "SKY.BMP", archive}, "Cannot create file " + archive + "."},
    });
#ifndef _WIN32
    // Pipes are refused at once, never waited on (named pipes in a folder are POSIX's).
    cases.insert(cases.end(), {
        {{"list", pipe}, pipe + " is not a regular file."},
        {{"export", pipe, "@1", out}, pipe + " is not a regular file."},
        {{"import", archive, "ROAD.VRL", pipe}, pipe + " is not a regular file."},
        {{"load-bmp", archive, "SKY.BMP", pipe}, "Cannot open file " + pipe + "."},
    });
#endif
    for (const Case& c : cases) {
        // Cases are labelled by the command and its entry, or by the archive when there is no
        // entry.
        std::string shown = c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : c.args[1]);
        Outcome r = runCli(c.args);
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, "kelvaro-cli: " + c.message + "\n") << shown;
        // No failing command leaves out.file behind, whether the output is raw or a bitmap.
        EXPECT_FALSE(fileExists(out)) << shown;
        EXPECT_TRUE(sameBytes(readFile(archive), original)) << shown;
    }
}

TEST_F(CliTest, AllocationFailuresEndTheCommandWithTheWindowsText)
{
    // Outside a terminal, the " \r\n" between the two sentences is kept as the window text has it.
    auto message = [](const std::string& activity) {
        return "kelvaro-cli: Failed to allocate the needed memory for this operation. \r\nAttempt at " + activity +
               " has been cancelled.\n";
    };
    // A raw file as long as BIG.DAT claims, without taking the space.
    const std::string bigRaw = dir.file("big.raw");
    writeFile(bigRaw, "");
    // 0xFFFFFF00 bytes is exactly what BIG.DAT claims, so import passes the size check and only
    // then needs its large buffer.
    fs::resize_file(bigRaw, 0xFFFFFF00u);
    // A 1 GiB cap is far below the roughly 4 GiB buffers that export and import of BIG.DAT ask
    // for.
    const uint64_t limit = uint64_t(1) << 30;

    struct Case {
        std::vector<std::string> args;
        std::string activity;
        uint64_t limit;
    };
    const std::vector<Case> cases = {
        {{"save-bmp", archive, "HUGE.BMP", dir.file("huge.bmp")}, "saving the image", 0},
        {{"export", archive, "BIG.DAT", dir.file("big.out")}, "exporting the file", limit},
        {{"import", archive, "BIG.DAT", bigRaw}, "importing the file", limit},
    };
    for (const Case& c : cases) {
        // The capped cases come last.
        if (c.limit)
            KDTEST_SKIP_UNDER_ADDRESS_SANITIZER();
        Outcome r = runCli(c.args, c.limit);
        EXPECT_EQ(r.status, 1) << c.activity;
        EXPECT_EQ(r.err, message(c.activity)) << c.activity;
        // The archive is unchanged by a cancelled command, including the cancelled import.
        EXPECT_TRUE(sameBytes(readFile(archive), original)) << c.activity;
    }
    // A cancelled save or export leaves no partial output file.
    EXPECT_FALSE(fileExists(dir.file("huge.bmp")));
    EXPECT_FALSE(fileExists(dir.file("big.out")));

    // On a terminal the window's line break is a line break.
    KDTEST_SKIP_TERMINAL();
    // The same failure as the first case, with standard error on the pseudo-terminal this time.
    Outcome t = runCli({"save-bmp", archive, "HUGE.BMP", dir.file("huge.bmp")}, 0, Terminal::Stderr);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "kelvaro-cli: Failed to allocate the needed memory for this operation. \nAttempt at saving "
                     "the image has been cancelled.\n");
}

TEST_F(CliTest, SaveBmpWritesA24BitPicture)
{
    for (const char* entry : {"WIDE.BMP", "@11"}) {
        // The target already exists and is overwritten without any prompt.
        const std::string target = dir.file("wide.bmp");
        writeFile(target, "replaced without a question");
        Outcome r = runCli({"save-bmp", archive, entry, target});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        expectBmp24(readFile(target), 3, 2, wide);
    }
    EXPECT_TRUE(sameBytes(readFile(archive), original));
}

TEST_F(CliTest, SaveBmpOfOneHugeRowStaysInAFewMegabytes)
{
    KDTEST_SKIP_UNDER_ADDRESS_SANITIZER();
    // A 48-byte payload that claims one row of 100,000,000 pixels: the
    // picture goes out in pieces of a row, within an address space that has
    // no room for the row itself.
    const uint32_t width = 100000000;
    // 30 pattern bytes plus "xy" make 32 pixel bytes. With the 16-byte header, the payload is 48
    // bytes.
    const std::string pixels = patternPixels(10, 1, 4) + "xy";
    writeFile(archive, ArchiveBuilder().add("LONG.BMP", rawImagePayload(width, 1, pixels)).bytes());
    const std::string target = dir.file("long.bmp");
    // 100,000,000 pixels x 3 = 300,000,000 bytes, already a multiple of four, so the row has no
    // padding. The cap is the row plus 64 MiB, which leaves no room for the program to hold a
    // whole row beside everything else.
    const uint64_t rowBytes = uint64_t(width) * 3;
    Outcome r = runCli({"save-bmp", archive, "LONG.BMP", target}, rowBytes + (uint64_t(64) << 20));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    // 54 header bytes plus the single unpadded row.
    ASSERT_EQ(fs::file_size(target), 54 + rowBytes);
    std::string head(54 + 64, '\0');
    // The tail starts as 0x01 bytes, so a read that got nothing would not pass for zeros.
    std::string tail(64, '\1');
    {
        std::ifstream in(target, std::ios::binary);
        in.read(head.data(), std::streamsize(head.size()));
        in.seekg(std::streamoff(54 + rowBytes - tail.size()));
        in.read(tail.data(), std::streamsize(tail.size()));
    }
    EXPECT_EQ(readLe32(head, 18), width);
    EXPECT_EQ(readLe32(head, 22), 1u);
    // The bytes the archive holds, then zeros for the rest of the row.
    EXPECT_EQ(head.substr(54), pixels + std::string(64 - pixels.size(), '\0'));
    EXPECT_EQ(tail, std::string(64, '\0'));
    // Removes the 300 MB file at once instead of leaving it until the folder goes.
    fs::remove(target);
}

TEST_F(CliTest, LoadBmpAcceptsAnyShapeOfTheSamePixelCount)
{
    struct Shape {
        uint32_t w, h;
    };
    // Every shape is 8 pixels, so every file counts as 16 + 24 = 40 bytes, the size of QUAD.BMP.
    // The seed s.w * 10 + s.h gives each shape its own pixels.
    for (Shape s : {Shape{4, 2}, Shape{2, 4}, Shape{8, 1}, Shape{1, 8}}) {
        // The archive is reset before each shape, so each load starts from the same bytes.
        writeFile(archive, original);
        const std::string pixels = patternPixels(s.w, s.h, s.w * 10 + s.h);
        writeFile(dir.file("in.bmp"), bmp24(s.w, s.h, pixels));
        Outcome r = runCli({"load-bmp", archive, "QUAD.BMP", dir.file("in.bmp")});
        EXPECT_EQ(r.status, 0) << s.w << "x" << s.h << r.err;
        EXPECT_EQ(r.out + r.err, "");
        std::string expected = original;
        // The whole 40-byte payload is replaced, header included. The header must then hold the
        // new width and height alongside the pixels.
        expected.replace(positions[11], 40, rawImagePayload(s.w, s.h, pixels));
        EXPECT_TRUE(sameBytes(readFile(archive), expected)) << s.w << "x" << s.h;
    }

    // Saving and loading back changes only the two uninterpreted header words.
    writeFile(archive, original);
    ASSERT_EQ(runCli({"save-bmp", archive, "@1", dir.file("sky.bmp")}).status, 0);
    Outcome r = runCli({"load-bmp", archive, "@1", dir.file("sky.bmp")});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected = original;
    // Bytes 8 to 15 of SKY.BMP's header come back as zeros. Nothing else differs.
    expected.replace(positions[0] + 8, 8, std::string(8, '\0'));
    EXPECT_TRUE(sameBytes(readFile(archive), expected));
}

TEST_F(CliTest, LoadBmpRefusesAHugeClaimOnItsHeadersAlone)
{
    KDTEST_SKIP_UNDER_ADDRESS_SANITIZER();
    // 64-byte run-length files that claim 40000 x 40000: the size test
    // needs only the headers, so no picture is decoded, in little memory.
    for (uint16_t bits : {8, 4}) {
        // BMP compression 1 is run-length coding of 8-bit pixels, and 2 that of 4-bit pixels.
        const uint32_t compression = bits == 8 ? 1 : 2;
        const std::string info = le32(40) + le32(40000) + le32(40000) + le16(1) + le16(bits) + le32(compression) +
                                 le32(6) + le32(0) + le32(0) + le32(1) + le32(0);
        // One palette entry, two ends of line, the end of the bitmap.
        const std::string rle("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 10);
        // 14 + 40 + 4 = 58 is where the pixel data starts, after the one 4-byte palette entry. The
        // whole file is 64 bytes.
        const std::string file = "BM" + le32(64) + le32(0) + le32(58) + info + rle;
        ASSERT_EQ(file.size(), 64u);
        writeFile(dir.file("claim.bmp"), file);
        // A 512 MiB cap, far below the 4.8 GB that decoding the claimed picture would need.
        Outcome r = runCli({"load-bmp", archive, "SKY.BMP", dir.file("claim.bmp")}, uint64_t(512) << 20);
        EXPECT_EQ(r.status, 1) << bits;
        // 40000 x 40000 x 3 = 4,800,000,000 pixel bytes, plus the 16-byte header, gives
        // 4800000016.
        EXPECT_EQ(r.err, "kelvaro-cli: Size is different: (original/new) 28/4800000016\n\r\n\rBitmap is not loaded.\n")
            << bits;
        EXPECT_TRUE(sameBytes(readFile(archive), original)) << bits;
    }
}

class CliExportAll : public ::testing::Test {
protected:
    // Export All makes its folder inside out, named after the archive up to the first full stop:
    // TRACK.V2.MAS becomes out/TRACK.
    TempDir t;
    const std::string out = t.file("out");
    const std::string sky = patternPixels(2, 2, 3);
    const std::string road = patternPixels(2000, 1, 5).substr(0, 5000);

    // out exists before every test, as export-all requires.
    void SetUp() override { fs::create_directory(out); }
};

TEST_F(CliExportAll, WritesEveryEntryIntoTheNewFolderAndReportsProgress)
{
    const std::string archive = t.file("TRACK.V2.MAS");
    ArchiveBuilder().addImage("SKY.BMP", 2, 2, sky).add("ROAD.VRL", road).add("odd\x01name", "odd").writeTo(archive);
    const std::string made = out + "/TRACK";

    // Windows takes no control character in a file name: that entry is told and skipped there.
    const std::string refused = kControlNames ? "" : "kelvaro-cli: odd\\x01name: The file system does not accept this name.\n";
    const int status = kControlNames ? 0 : 1;
    const std::string done = "Done : " + std::string(kControlNames ? "3" : "2") + " files exported to " + made + "\n";
    Outcome r = runCli({"export-all", archive, out, "--progress"});
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, done);
    // With --progress and no terminal, each step is one plain line on standard error, with names
    // escaped as in list. The failures follow the progress lines.
    EXPECT_EQ(r.err, "Exporting 1/3 - SKY.BMP\nExporting 2/3 - ROAD.VRL\nExporting 3/3 - odd\\x01name\n" + refused);
    expectBmp24(readFile(made + "/SKY.BMP"), 2, 2, sky);
    EXPECT_EQ(readFile(made + "/ROAD.VRL"), road);
    if (kControlNames) {
        EXPECT_EQ(readFile(made + "/odd\x01name"), "odd");
    }

    // An existing folder is left alone unless --force says to write into it.
    writeFile(made + "/ROAD.VRL", "kept");
    // Without --force, an existing folder ends the run before any file is written, so ROAD.VRL
    // keeps "kept".
    Outcome again = runCli({"export-all", archive, out});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "kelvaro-cli: " + made + ": Directory already exists. Use --force to write into it.\n");
    EXPECT_EQ(readFile(made + "/ROAD.VRL"), "kept");

    // A trailing "/" on the folder still makes the same out/TRACK. --force rewrites ROAD.VRL with
    // the entry's bytes.
    Outcome forced = runCli({"export-all", archive, out + "/", "--force"});
    EXPECT_EQ(forced.status, status) << forced.err;
    EXPECT_EQ(forced.out, done);
    EXPECT_EQ(readFile(made + "/ROAD.VRL"), road);
    // Export All only reads the archive.
    EXPECT_TRUE(sameBytes(readFile(archive), ArchiveBuilder().addImage("SKY.BMP", 2, 2, sky).add("ROAD.VRL", road)
                                     .add("odd\x01name", "odd").bytes()));
}

// A Linux file name is bytes: names that are not UTF-8 are used as they are.
TEST_F(CliExportAll, NamesThatAreNotUtf8AreUsedByteForByte)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows's file names are UTF-16: none is bytes that are not UTF-8";
#endif
    const std::string archive = t.file("caf\xE9.MAS");
    ArchiveBuilder().add("ROAD.VRL", road).writeTo(archive);
    Outcome list = runCli({"list", archive});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("ROAD.VRL"), std::string::npos);

    // The string literal is split so that \xF6 is a single byte and the "ad" after it is not read
    // as more hex digits.
    Outcome exported = runCli({"export", archive, "ROAD.VRL", t.file("r\xF6" "ad.vrl")});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(readFile(t.file("r\xF6" "ad.vrl")), road);

    Outcome all = runCli({"export-all", archive, out});
    EXPECT_EQ(all.status, 0) << all.err;
    // The folder's name is the archive's bytes before the full stop, with no re-encoding.
    EXPECT_EQ(all.out, "Done : 1 files exported to " + out + "/caf\xE9\n");
    EXPECT_EQ(readFile(out + "/caf\xE9/ROAD.VRL"), road);
}

TEST_F(CliExportAll, ProgressIsOneUpdatingLineOnATerminal)
{
    const std::string archive = t.file("TWO.MAS");
    ArchiveBuilder().add("A.DAT", "a").add("B.DAT", "b").writeTo(archive);
    KDTEST_SKIP_TERMINAL();
    // Only standard error is on the terminal. Standard output still gets its plain summary line.
    Outcome r = runCli({"export-all", archive, out}, 0, Terminal::Stderr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Done : 2 files exported to " + out + "/TWO\n");
    // Each step starts with a carriage return and ends with ESC [K, which erases the rest of the
    // line. One newline ends the whole progress line.
    EXPECT_EQ(r.err, "\rExporting 1/2 - A.DAT\x1b[K\rExporting 2/2 - B.DAT\x1b[K\n");
}

TEST_F(CliExportAll, RefusesWithoutWritingAnything)
{
    const std::string elsewhere = t.file("elsewhere");
    fs::create_directory(elsewhere);
    const std::string linked = t.file("LINKED.MAS");
    ArchiveBuilder().add("A.DAT", "a").writeTo(linked);
    // A link that sits where the export folder for LINKED.MAS would go, and points to elsewhere.
    const bool link = madeLink(elsewhere, out + "/LINKED", true);
    // TRACKS has no full stop, and .hidden.mas has nothing before its first one, so no folder name
    // can be made from either.
    for (const char* name : {"TRACKS", ".hidden.mas"})
        ArchiveBuilder().add("A.DAT", "a").writeTo(t.file(name));

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"export-all", linked, t.file("no-such-folder")}, t.file("no-such-folder") + ": File not found."},
        {{"export-all", linked, linked}, linked + ": Not a directory."},
        {{"export-all", t.file("NONE.MAS"), out}, t.file("NONE.MAS") + ": File not found."},
        {{"export-all", t.file("TRACKS"), out},
         t.file("TRACKS") + ": Cannot name the export folder: TRACKS has no name before a full stop."},
        {{"export-all", t.file(".hidden.mas"), out},
         t.file(".hidden.mas") + ": Cannot name the export folder: .hidden.mas has no name before a full stop."},
    };
    if (link) {
        // Without --force, the link counts as an existing folder.
        cases.push_back({{"export-all", linked, out}, out + "/LINKED: Directory already exists. Use --force to write into it."});
        // With --force, the link is refused rather than followed, so nothing is written into
        // elsewhere.
        cases.push_back({{"export-all", linked, out, "--force"}, out + "/LINKED: Not following a symbolic link."});
    }
    // One snapshot of the whole temporary folder is taken before all cases. Each refusal must
    // leave every file, folder and link as it was.
    const auto before = snapshot(t.path());
    for (const Case& c : cases) {
        Outcome r = runCli(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err, "kelvaro-cli: " + c.message + "\n");
        EXPECT_EQ(snapshot(t.path()), before) << c.message;
    }
}

TEST_F(CliExportAll, HostileNamesWriteNothingOutsideTheFolder)
{
    const std::string archive = t.file("EVIL.MAS");
    const std::string made = out + "/EVIL";
    const std::string victim = t.file("victim");
    writeFile(victim, "keep");
    // The folder exists already, so the run below needs --force.
    fs::create_directory(made);
    // A link named like an entry and pointing at a file outside. Writing that entry through it
    // would change victim.
    const bool link = madeLink(victim, made + "/link.dat", false);
    ArchiveBuilder()
        .add("../evil", "1")
        .add("..\\evil", "2")
        .add("a/b", "3")
        .add("..", "4")
        .add(".", "5")
        .add("", "6")
        .add(t.file("absolute"), "7")
        .add("link.dat", "8")
        .add("ok.dat", "9")
        .writeTo(archive);

    // The only change allowed is ok.dat, plus link.dat as a plain file when no link could be made.
    auto expected = snapshot(t.path());
    expected[made + "/ok.dat"] = "9";
    if (!link)
        expected[made + "/link.dat"] = "8"; // a plain name then
    Outcome r = runCli({"export-all", archive, out, "--force", "--progress"});
    EXPECT_EQ(r.status, 1);
    // Refused names make the status 1 even though the remaining entries are written.
    EXPECT_EQ(r.out, "Done : " + std::string(link ? "1" : "2") + " files exported to " + made + "\n");
    EXPECT_EQ(snapshot(t.path()), expected);
    // Progress reaches the ninth entry, so the refusals did not stop the run.
    EXPECT_NE(r.err.find("Exporting 9/9 - ok.dat\n"), std::string::npos);
    std::vector<std::string> refused = {"../evil", "..\\evil", "a/b", "..", ".", "", t.file("absolute")};
    if (link)
        refused.push_back("link.dat");
    for (const std::string& name : refused)
        EXPECT_NE(r.err.find("\nkelvaro-cli: " + name + ": "), std::string::npos) << name;

    // A bitmap that cannot be created ends the run, as in the window.
    const std::string pictures = t.file("PICS.MAS");
    fs::create_directory(out + "/PICS");
    // Without a link here, the case that ends the run cannot be built, and the rest of the test is
    // left out.
    if (!madeLink(victim, out + "/PICS/pic.bmp", false))
        return;
    ArchiveBuilder().addImage("pic.bmp", 1, 1).add("after.dat", "x").writeTo(pictures);
    Outcome p = runCli({"export-all", pictures, out, "--force", "--progress"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
    // Creating the bitmap through the link is refused. That ends the run, so after.dat is never
    // written, no summary line is printed, and victim keeps its bytes.
    EXPECT_EQ(p.err, "Exporting 1/2 - pic.bmp\nkelvaro-cli: Cannot create file " + out + "/PICS/pic.bmp.\n");
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(fileExists(out + "/PICS/after.dat"));
}

} // namespace

namespace {

TEST(CliCheck, PrintsOneLinePerFindingAndTheirSum)
{
    TempDir t;
    ArchiveBuilder b;
    b.addImage("SKY.BMP", 2, 2);                             // 1: sound, bytes 0..27
    b.add("ROAD.VRL", "road");                               // 2
    b.add("BAD.BMP", rawImagePayload(4, 4, std::string(16, 'p'))); // 3: 48 pixel bytes promised, 16 held
    b.add("TINY.BMP", "0123456789");                         // 4
    // Lies at an offset inside SKY.BMP's 28 bytes, so the two payloads overlap.
    b.add({"OVER.DAT", "", 4, {}, 8});                       // 5: inside SKY.BMP's bytes
    b.add("a/caf\xE9\x01", "e");                             // 6
    b.add("ROAD.VRL", "road2");                              // 7
    // Unpacked larger than stored. This is reported once, as an archive-wide warning, not as a
    // line for the entry.
    b.add("PACKED.DAT", "abc").last().unpacked = 100;        // 8
    // The data area ends at 83, so PAST.DAT's million bytes begin there.
    b.add({"PAST.DAT", "", {}, {}, 1000000});                // 9: data ends at 83
    b.add("FAR.DAT", "");                                    // 10, moved beyond 4 GB below
    // Seven extra directory bytes: 10 * 256 + 7 = 2567, and 7 bytes form no record.
    b.directoryPadding(7);
    std::string bytes = b.bytes();
    const uint32_t dataStart = 20 + 10 * kRecord + 7;        // 2587
    // FAR.DAT is the tenth entry. Its position becomes 2587 + 4294967295 - 2587 + 1 = 4294967296,
    // past the 4 GB limit.
    patchRecord(bytes, 9, kOffsetField, 0xFFFFFFFFu - dataStart + 1);
    const std::string archive = t.file("ONE.MAS");
    writeFile(archive, bytes);

    Outcome r = runCli({"check", archive});
    // Errors give status 1, and warnings alone would not. Every finding goes to standard output,
    // and standard error stays empty.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // Archive-wide findings come first, marked "-", then entries by number. BAD.BMP promises 16 +
    // 4 * 4 * 3 = 64 bytes and holds 16 + 16 = 32. PAST.DAT needs 2587 + 83 + 1000000 = 1002670
    // bytes, and the file has 2670.
    EXPECT_EQ(r.out,
              "WARNING\t-\t\tThe directory size 2567 leaves 7 bytes that form no whole record.\n"
              "WARNING\t-\t\tCompressed entries: 1 (taken as stored: nothing unpacks them).\n"
              "WARNING\t3\tBAD.BMP\tThe image header promises 4x4 pixels (64 bytes), the payload holds 32.\n"
              "WARNING\t4\tTINY.BMP\tThis entry is too small to be an image: 10 stored bytes, fewer than its "
              "16-byte header.\n"
              "WARNING\t5\tOVER.DAT\tThe payload overlaps that of entry 1 (SKY.BMP).\n"
              "WARNING\t6\ta/caf\xC3\xA9\\x01\tExport All skips it: The name is not a plain file name.\n"
              "WARNING\t7\tROAD.VRL\tSame name as entry 2 (ROAD.VRL): in Export All the later one wins.\n"
              "ERROR\t9\tPAST.DAT\tThe payload runs past the end of the file: it needs a file of 1002670 bytes, "
              "this one has 2670.\n"
              "ERROR\t10\tFAR.DAT\tEntry lies beyond the 4 GB limit of the archive format.\n"
              "10 entries, 2 errors, 7 warnings\n");
    // check only reads the archive.
    EXPECT_TRUE(sameBytes(readFile(archive), bytes));
}

TEST(CliCheck, SoundArchivesPassAndBrokenDirectoriesFail)
{
    TempDir t;
    ArchiveBuilder sound;
    sound.addImage("SKY.BMP", 2, 2).add("ROAD.VRL", "road").add("EMPTY.DAT", "");
    const std::string bytes = sound.bytes();
    writeFile(t.file("sound.mas"), bytes);
    // 300 bytes cannot hold 20 + 3 * 256 = 788.
    writeFile(t.file("cut.mas"), bytes.substr(0, 300));
    // 19 bytes are one short of the 20-byte header.
    writeFile(t.file("stub.mas"), bytes.substr(0, 19));
    ArchiveBuilder().add("A.DAT", "a").add("A.DAT", "b").writeTo(t.file("twice.mas"));
    // 200 bytes of e acute are 400 in UTF-8: more than a file name here may hold.
    ArchiveBuilder().add(std::string(200, '\xE9'), "x").writeTo(t.file("long.mas"));
    std::string longName;
    // The same 200 characters as they read in UTF-8: 400 bytes, past the 255 a Linux file name may
    // hold.
    for (int i = 0; i < 200; ++i)
        longName += "\xC3\xA9";
    // A read-only archive can be checked, though no command may open it for writing.
    writeFile(t.file("locked.mas"), bytes);
    // Read-only for everyone, so opening it for writing would fail.
    fs::permissions(t.file("locked.mas"), fs::perms::owner_read | fs::perms::group_read);

    struct Case {
        std::string file;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"sound.mas", 0, "3 entries, 0 errors, 0 warnings\n"},
        {"locked.mas", 0, "3 entries, 0 errors, 0 warnings\n"},
        {"twice.mas", 0,
         "WARNING\t2\tA.DAT\tSame name as entry 1 (A.DAT): in Export All the later one wins.\n"
         "2 entries, 0 errors, 1 warning\n"},
        {"long.mas", 0,
         kNamesCountBytes ? "WARNING\t1\t" + longName +
                                "\tExport All skips it: The name is too long for this file system.\n"
                                "1 entry, 0 errors, 1 warning\n"
                          : "1 entry, 0 errors, 0 warnings\n"},
        {"cut.mas", 1,
         "ERROR\t-\t\tThe header and a directory of 3 entries need 788 bytes, the file has 300.\n"
         "3 entries, 1 error, 0 warnings\n"},
        {"stub.mas", 1,
         "ERROR\t-\t\tThe file is 19 bytes long, shorter than the 20-byte header.\n"
         "0 entries, 1 error, 0 warnings\n"},
    };
    for (const Case& c : cases) {
        Outcome r = runCli({"check", t.file(c.file)});
        EXPECT_EQ(r.status, c.status) << c.file;
        EXPECT_EQ(r.out, c.out) << c.file;
        EXPECT_EQ(r.err, "") << c.file;
    }
    EXPECT_EQ(readFile(t.file("locked.mas")), bytes);

    // Trouble is 2, so that 1 keeps meaning "errors found".
    Outcome missing = runCli({"check", t.file("none.mas")});
    // A missing archive is trouble, not a finding, so it gives 2 with nothing on standard output.
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "kelvaro-cli: " + t.file("none.mas") + ": File not found.\n");
    EXPECT_EQ(runCli({"check"}).status, 2);
    EXPECT_EQ(runCli({"check", "a.mas", "b.mas"}).status, 2);
}

// A directory read in more than one block (4096 records each): findings
// name entries of either block, whether their names are kept as the records
// go by or read again afterwards; and names too long only once decoded.
TEST(CliCheck, NamesEntriesInEveryBlockOfALongDirectory)
{
    TempDir t;
    ArchiveBuilder b;
    // Builds n copies of s, for the expected too-long names.
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    b.add("FIRST.DAT", "abcd");
    for (int entry = 2; entry <= 6000; ++entry) {
        switch (entry) {
        // The last record of the first block of 4096.
        case 4096: b.add("DIR\\LAST.DAT", "x"); break;
        // The first record of the second block. It overlaps and shares its name with entry 1,
        // which lies in the first block.
        case 4097: b.add({"FIRST.DAT", "", 2, {}, 2}); break; // inside entry 1's bytes
        // Same name as entry 4096 across the block edge. Both names also hold a backslash, so
        // neither is a plain file name.
        case 5000: b.add("DIR\\LAST.DAT", "x"); break;
        // 255 bytes is the longest name here: e acute takes 2 in UTF-8, the euro sign 3.
        case 5500: b.add(std::string(128, '\xE9'), "x"); break;
        case 5501: b.add(std::string(127, '\xE9'), "x"); break;
        case 5502: b.add(std::string(86, '\x80'), "x"); break;
        case 5503: b.add(std::string(85, '\x80'), "x"); break;
        // The payload is only the 16-byte header, while 2 x 2 pixels need 16 + 12 = 28.
        case 6000: b.add("LAST.BMP", rawImagePayload(2, 2, "")); break;
        default: b.add("E" + std::to_string(entry), "x");
        }
    }
    const std::string archive = b.writeTo(t.file("LONG.MAS"));

    Outcome r = runCli({"check", archive});
    // Only warnings, so the status is 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string tooLong =
        kNamesCountBytes ? "WARNING\t5500\t" + repeat("\xC3\xA9", 128) +
                               "\tExport All skips it: The name is too long for this file system.\n"
                               "WARNING\t5502\t" + repeat("\xE2\x82\xAC", 86) +
                               "\tExport All skips it: The name is too long for this file system.\n"
                         : "";
    // Findings for one entry keep a fixed order: overlap before same name, and same name before
    // the unsafe name. The count is 8 where names count bytes, and 6 without the two long-name
    // warnings.
    EXPECT_EQ(r.out,
              "WARNING\t4096\tDIR\\LAST.DAT\tExport All skips it: The name is not a plain file name.\n"
              "WARNING\t4097\tFIRST.DAT\tThe payload overlaps that of entry 1 (FIRST.DAT).\n"
              "WARNING\t4097\tFIRST.DAT\tSame name as entry 1 (FIRST.DAT): in Export All the later one wins.\n"
              "WARNING\t5000\tDIR\\LAST.DAT\tSame name as entry 4096 (DIR\\LAST.DAT): in Export All the later "
              "one wins.\n"
              "WARNING\t5000\tDIR\\LAST.DAT\tExport All skips it: The name is not a plain file name.\n" +
                  tooLong +
                  "WARNING\t6000\tLAST.BMP\tThe image header promises 2x2 pixels (28 bytes), the payload holds "
                  "16.\n"
                  "6000 entries, 0 errors, " +
                  (kNamesCountBytes ? "8" : "6") + " warnings\n");
}

TEST(CliDiff, PrintsOneLinePerDifferingEntry)
{
    TempDir t;
    const std::string sky = patternPixels(64, 64, 1);
    std::string touched = sky;
    // Flips bit 0x20 in one of the three bytes of each of the first 1204 pixels, choosing byte
    // pixel % 3. Pixels are compared whole, so exactly 1204 of 64 x 64 = 4096 differ.
    for (size_t pixel = 0; pixel < 1204; ++pixel)
        touched[pixel * 3 + pixel % 3] ^= 0x20; // one of the three bytes of each of 1204 pixels
    const std::string oldArchive = ArchiveBuilder()
                                       .add("KEEP.DAT", "keep")
                                       .add("GONE.DAT", "g")
                                       .add("GROW.DAT", "abc")
                                       .add("SAME.DAT", "abcd")
                                       .addImage("SKY.BMP", 64, 64, sky)
                                       .addImage("FLIP.BMP", 64, 64, sky)
                                       .add("caf\xE9\x01.DAT", "x")
                                       .writeTo(t.file("OLD.MAS"));
    const std::string newArchive = ArchiveBuilder()
                                       .add("KEEP.DAT", "keep")
                                       .add("GROW.DAT", "abcde")
                                       .add("SAME.DAT", "abce")
                                       .addImage("SKY.BMP", 64, 64, touched)
                                       .addImage("FLIP.BMP", 32, 128, sky)
                                       .add("NEW.DAT", "n")
                                       .writeTo(t.file("NEW.MAS"));
    Outcome r = runCli({"diff", oldArchive, newArchive});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // "-" marks an entry only in the old archive and "+" one only in the new. "M" gives the first
    // difference found: a stored size, then content, then pixels, or dimensions when the same
    // pixel count has another shape. KEEP.DAT is equal and has no line. Added entries come last.
    EXPECT_EQ(r.out, "- GONE.DAT\n"
                     "M GROW.DAT\tstored 3 -> 5\n"
                     "M SAME.DAT\tcontent\n"
                     "M SKY.BMP\tpixels: 1204 of 4096 differ\n"
                     "M FLIP.BMP\t64x64 -> 32x128\n"
                     "- caf\xC3\xA9\\x01.DAT\n"
                     "+ NEW.DAT\n");

    // The same entries in another order, and stored elsewhere in the data area.
    ArchiveBuilder moved;
    // C.DAT's payload is placed elsewhere in the data area than where its order would put it.
    moved.add("A.DAT", "a").add("B.DAT", "b").add({"C.DAT", "c", 100, {}, {}});
    const std::string reordered = ArchiveBuilder().add("C.DAT", "c").add("A.DAT", "a").add("B.DAT", "b")
                                      .writeTo(t.file("REORDERED.MAS"));
    moved.writeTo(t.file("MOVED.MAS"));
    Outcome o = runCli({"diff", t.file("MOVED.MAS"), reordered});
    EXPECT_EQ(o.status, 1);
    // The same names and contents in another order give only the order line, with status 1.
    EXPECT_EQ(o.out, "~ directory order changed\n");

    // An archive against itself: status 0 and no output.
    for (const std::string& a : {oldArchive, t.file("MOVED.MAS")}) {
        Outcome same = runCli({"diff", a, a});
        EXPECT_EQ(same.status, 0) << a;
        EXPECT_EQ(same.out + same.err, "") << a;
    }
    ArchiveBuilder elsewhere;
    // The same order with the payloads at other offsets. Where a payload lies is not compared.
    elsewhere.add({"A.DAT", "a", 50, {}, {}}).add({"B.DAT", "b", 10, {}, {}}).add("C.DAT", "c");
    Outcome placed = runCli({"diff", t.file("MOVED.MAS"), elsewhere.writeTo(t.file("ELSEWHERE.MAS"))});
    EXPECT_EQ(placed.status, 0);
    EXPECT_EQ(placed.out + placed.err, "");
}

TEST(CliDiff, AnArchiveThatCannotBeReadIsNamedAndExitsWithTwo)
{
    TempDir t;
    const std::string good = ArchiveBuilder().add("A.DAT", "a").writeTo(t.file("GOOD.MAS"));
    writeFile(t.file("CUT.MAS"), ArchiveBuilder().add("A.DAT", "a").add("B.DAT", "b").bytes().substr(0, 300));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"diff", good, t.file("NONE.MAS")}, "kelvaro-cli: " + t.file("NONE.MAS") + ": File not found.\n"},
        {{"diff", t.file("CUT.MAS"), good}, "kelvaro-cli: " + t.file("CUT.MAS") + ": Read beyond end of file.\n"},
        {{"diff", good}, "kelvaro-cli: wrong number of arguments for diff\n"},
    };
    for (const Case& c : cases) {
        Outcome r = runCli(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        // Only the beginning of standard error is compared, because usage text may follow the
        // message.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
}

} // namespace

namespace {

// A run whose standard output, and with `stderrToo` its standard error, is
// a pipe whose reader has gone. SIGPIPE ignored is what `trap '' PIPE`
// leaves to a program; otherwise it is left as it comes.
#ifdef _WIN32
Outcome runIntoClosedPipe(const std::vector<std::string>& args, bool, bool stderrToo = false)
{
    TempDir io;
    // The handles are inheritable, so the child can receive the write end and the error file.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    // The read end is closed at once. The pipe then has no reader, and every write to it fails.
    if (!::CreatePipe(&read, &write, &sa, 0))
        return {};
    ::CloseHandle(read);
    const std::string errPath = io.file("stderr");
    std::wstring errWide;
    kd::WidenPath(errPath, errWide);
    HANDLE err = stderrToo ? write
                           : ::CreateFileW(errWide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<std::wstring> words;
    // Only the program's path passes through this loop. It becomes the first word of the command
    // line, ahead of the arguments.
    for (const std::string& w : std::vector<std::string>{KELVARO_CLI_PATH}) {
        std::wstring wide;
        kd::WidenPath(w, wide);
        words.push_back(wide);
    }
    for (const std::string& a : args) {
        std::wstring wide;
        kd::WidenPath(a, wide);
        words.push_back(wide);
    }
    // The words are quoted into one command line, which the program splits again, as Windows
    // passes arguments.
    std::wstring line = windowsCommandLine(words);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = write;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // Handle inheritance is on, so the child gets the handles named in si.
    const BOOL started =
        ::CreateProcessW(words[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    ::CloseHandle(write);
    if (!stderrToo)
        ::CloseHandle(err);
    Outcome r;
    if (!started)
        return r;
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    // The exit code as the child left it, or -1 when it cannot be read.
    r.status = ::GetExitCodeProcess(pi.hProcess, &code) ? int(code) : -1;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    if (!stderrToo)
        r.err = readFile(errPath);
    return r;
}
#else
Outcome runIntoClosedPipe(const std::vector<std::string>& args, bool ignoreSigpipe, bool stderrToo = false)
{
    TempDir io;
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    ::close(fds[0]);
    const std::string errPath = io.file("stderr");
    std::vector<std::string> words = args;
    const std::vector<char*> argv = kdtest::argvOf(KELVARO_CLI_PATH, words);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, ignoreSigpipe ? SIG_IGN : SIG_DFL);
        // With stderrToo, standard error goes into the same closed pipe. Otherwise it goes to a
        // file that is read back.
        int err = stderrToo ? fds[1] : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(126);
        ::execv(KELVARO_CLI_PATH, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    Outcome r;
    r.status = kdtest::waitForExit(pid);
    if (!stderrToo)
        r.err = readFile(errPath);
    return r;
}
#endif

// Another opener holding a file with a lock, as long as it lives.
#ifdef _WIN32
// Windows: held without sharing, as another program there holds a file.
class HeldFile {
public:
    // Opened read-only with no sharing, so the program's own open of the same file fails while
    // this object lives.
    explicit HeldFile(const std::string& path) { file_.ResetReadOnly(path, kd::ShareMode::Exclusive); }

private:
    kd::TFile file_;
};
#else
class HeldFile {
public:
    // flock with LOCK_NB does not wait, and a failure is ignored. If open fails, fd_ stays
    // negative and nothing is held. flock locks are advisory, so the program sees this one only if
    // it takes a lock itself.
    explicit HeldFile(const std::string& path, int lock = LOCK_EX) : fd_(::open(path.c_str(), O_RDONLY))
    {
        if (fd_ >= 0)
            ::flock(fd_, lock | LOCK_NB);
    }
    // Closing the descriptor releases the lock.
    ~HeldFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Copying is deleted, so the descriptor is closed exactly once.
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

private:
    int fd_;
};
#endif

// Each failure names the file it concerns, whichever of a command's files
// that is, and a bare "I/O error N" says what N means.
TEST_F(CliTest, FailuresNameTheFileTheyConcern)
{
    const std::string raw = dir.file("road.raw");
    writeFile(raw, std::string(5000, 'r'));
    const std::string target = dir.file("taken.out");
    writeFile(target, "someone else's");
    const std::string readOnly = dir.file("RO.MAS");
    writeFile(readOnly, original);
    // Only the owner may read, and no one may write.
    fs::permissions(readOnly, fs::perms::owner_read);
    // The error number with its meaning spelled out, as every in-use case expects it.
    const std::string inUse = ": I/O error 32: the file is in use by another program.\n";

    struct Case {
        // Empty when nothing is held.
        std::string held; // held exclusively by another opener while the command runs
        std::vector<std::string> args;
        std::string err;
    };
    std::vector<Case> cases = {
        {archive, {"export", archive, "ROAD.VRL", dir.file("new.out")}, archive + inUse},
        {archive, {"save-bmp", archive, "SKY.BMP", dir.file("new.bmp")}, archive + inUse},
        {raw, {"import", archive, "ROAD.VRL", raw}, raw + inUse},
        {target, {"export", archive, "ROAD.VRL", target}, target + inUse},
        {"", {"load-bmp", archive, "QUAD.BMP", dir.file("nothing.bmp")},
         "Cannot open file " + dir.file("nothing.bmp") + ".\n"},
    };
    // The read-only cases are added only where the check shows that a read-only file really keeps
    // writers out.
    if (readOnlyKeepsWritersOut(readOnly)) {
        cases.push_back({"", {"import", readOnly, "ROAD.VRL", raw}, readOnly + ": File access denied.\n"});
        cases.push_back({"", {"load-bmp", readOnly, "QUAD.BMP", dir.file("nothing.bmp")},
                         readOnly + ": File access denied.\n"});
    } else {
        std::cout << "[   NOTE   ] a read-only file takes writers here (Wine run as root): not tried\n";
    }
    for (const Case& c : cases) {
        // The holder is built for one case and destroyed when the iteration ends, so the lock
        // never carries over into the next case.
        std::optional<HeldFile> holder;
        if (!c.held.empty())
            holder.emplace(c.held);
        Outcome r = runCli(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, "kelvaro-cli: " + c.err);
    }
    EXPECT_TRUE(sameBytes(readFile(archive), original));
    // The held target keeps its bytes: export did not write into it.
    EXPECT_EQ(readFile(target), "someone else's");
    EXPECT_FALSE(fileExists(dir.file("new.out")));
    EXPECT_FALSE(fileExists(dir.file("new.bmp")));
}

// 0 done, 1 the work failed, 2 usage or (check, diff) trouble, 141 a reader
// that went away, 128 + n a signal.
TEST_F(CliTest, ExitStatusesFollowOneTable)
{
    const std::string sound = ArchiveBuilder().add("A.DAT", "a").writeTo(dir.file("SOUND.MAS"));
    // The 100 bytes PAST.DAT claims run past the file's end: an error.
    ArchiveBuilder past;
    past.add({"PAST.DAT", "", {}, {}, 100});
    const std::string broken = past.writeTo(dir.file("PAST.MAS"));

    struct Case {
        std::vector<std::string> args;
        const char* out; // where standard output goes
        int status;
    };
    const std::vector<Case> cases = {
        {{"check", sound}, "/dev/null", 0},
        {{"check", broken}, "/dev/null", 1},
        {{"check", dir.file("none.mas")}, "/dev/null", 2},
        {{"check", sound}, "/dev/full", 2},
        {{"check", "--json", broken}, "/dev/full", 2},
        {{"diff", sound, sound}, "/dev/null", 0},
        {{"diff", sound, archive}, "/dev/null", 1},
        {{"diff", sound, archive}, "/dev/full", 2},
        {{"list", archive}, "/dev/null", 0},
        {{"list", archive}, "/dev/full", 1},
        {{"export", archive, "ROAD.VRL", "-"}, "/dev/full", 1},
        {{"check", "--quiet", sound}, "/dev/null", 2},
    };
    for (const Case& c : cases) {
        // Where /dev/full is absent, its cases are dropped and the rest still run.
        if (std::string(c.out) == "/dev/full" && !hasFullDevice())
            continue;
        EXPECT_EQ(statusWithOutputTo(c.args, c.out, "/dev/null"), c.status) << c.args[0] << " " << c.args[1]
                                                                            << " > " << c.out;
    }

    // A full disk behind standard output is named once.
    if (hasFullDevice()) {
        const std::string err = dir.file("err");
        writeFile(err, "");
        // The status was checked above. Here only the wording is checked: one line naming standard
        // output.
        statusWithOutputTo({"list", archive}, "/dev/full", err.c_str());
        EXPECT_EQ(readFile(err), "kelvaro-cli: standard output: Disk full.\n");
    }
}

// A reader that went away ends the run at once, without a word, and with
// the status of a process that SIGPIPE ended.
TEST_F(CliTest, AClosedPipeEndsTheRunQuietlyWith141)
{
    // Long enough that no output fits a pipe's buffer.
    ArchiveBuilder big;
    // 3000 entries make every listing, check and diff output far longer than one write.
    for (int i = 0; i < 3000; ++i)
        big.add("ENTRY" + std::to_string(i) + ".DAT", "x");
    const std::string many = big.writeTo(dir.file("MANY.MAS"));
    const std::string out = dir.file("out");
    fs::create_directory(out);

    const std::vector<std::vector<std::string>> runs = {
        {"list", many},
        {"list", "--json", many},
        {"check", "--json", many},
        {"diff", many, archive},
        {"export", archive, "ROAD.VRL", "-"},
        {"save-bmp", archive, "SKY.BMP", "-"},
        {"--help"},
    };
    for (bool ignored : {true, false}) {
        for (const auto& args : runs) {
            Outcome r = runIntoClosedPipe(args, ignored);
            // 141 = 128 + 13, the status of a process ended by SIGPIPE. It is expected whether the
            // signal killed the program or was ignored, with nothing on standard error either way.
            EXPECT_EQ(r.status, 141) << args[0] << (ignored ? " with SIGPIPE ignored" : "");
            EXPECT_EQ(r.err, "") << args[0];
        }
    }
    // Progress on standard error into the same closed pipe.
    Outcome all = runIntoClosedPipe({"export-all", "--progress", many, out}, true, true);
    EXPECT_EQ(all.status, 141);
}

TEST_F(CliTest, DashWritesTheFileToStandardOutput)
{
    Outcome raw = runCli({"export", archive, "@2", "-"});
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.err, "");
    EXPECT_EQ(raw.out, road);

    Outcome picture = runCli({"save-bmp", archive, "WIDE.BMP", "-"});
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_EQ(picture.err, "");
    expectBmp24(picture.out, 3, 2, wide);

    // "./-" is still a file of that name.
    ASSERT_EQ(runCli({"export", archive, "@2", dir.file("-")}).status, 0);
    EXPECT_EQ(readFile(dir.file("-")), road);

    // A failure writes nothing there, and no temporary file stays behind.
    TempDir tmp;
    // The variable is saved so it can be restored. The children inherit the test process's
    // environment.
    const char* savedTmp = std::getenv(kTempVariable);
    const std::string restore = savedTmp ? savedTmp : "";
    setVariable(kTempVariable, tmp.path());
    for (const char* entry : {"TINY.BMP", "HUGE.BMP", "WIDE.BMP"}) {
        Outcome r = runCli({"save-bmp", archive, entry, "-"});
        // TINY.BMP and HUGE.BMP fail and WIDE.BMP succeeds. Each failure leaves standard output
        // empty.
        EXPECT_EQ(r.status, std::string(entry) == "WIDE.BMP" ? 0 : 1) << entry;
        if (r.status != 0) {
            EXPECT_EQ(r.out, "") << entry;
        }
    }
    // The environment is restored before the check, so the later tests see the temporary folder
    // they started with.
    if (savedTmp)
        setVariable(kTempVariable, restore);
    else
        unsetVariable(kTempVariable);
    // No temporary file remains in the folder the runs were pointed at.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Binary bytes are not poured onto a terminal.
TEST_F(CliTest, DashRefusesATerminal)
{
    KDTEST_SKIP_TERMINAL();
    Outcome terminal = runCli({"export", archive, "@2", "-"}, 0, Terminal::Stdout);
    EXPECT_EQ(terminal.status, 1);
    EXPECT_EQ(terminal.err, "kelvaro-cli: Standard output is a terminal: redirect it to a file or a pipe, or name "
                            "a FILE.\n");
}

// check --json: one object, its findings as list --json gives entries.
TEST(CliJson, CheckGivesOneObjectOfFindingsAndSums)
{
    TempDir t;
    ArchiveBuilder b;
    b.add("ROAD.VRL", "road");                               // 1
    b.add("TINY.BMP", "0123456789");                         // 2
    // Lies inside ROAD.VRL's bytes. Its name holds a quote and byte 1, which JSON must escape.
    b.add({"OVER \"q\"\x01.DAT", "", 1, {}, 2});             // 3: inside ROAD.VRL's bytes
    b.add({"PAST.DAT", "", {}, {}, 1000});                   // 4
    // 4 * 256 + 1 = 1025, which leaves one byte and gives the singular "1 byte" in the message.
    b.directoryPadding(1);
    const std::string archive = b.writeTo(t.file("J.MAS"));

    Outcome r = runCli({"check", "--json", archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    Json doc;
    std::string error;
    ASSERT_TRUE(JsonReader::parse(r.out, doc, error)) << error << "\n" << r.out;
    ASSERT_TRUE(doc.isObject()) << r.out;
    const Json& o = doc;
    EXPECT_EQ(o["entries"].toDouble(), 4);
    EXPECT_EQ(o["errors"].toDouble(), 1);
#ifdef _WIN32
    // Windows takes no '"' or control character in a file name: one warning more.
    const size_t unsafe = 1;
#else
    const size_t unsafe = 0;
#endif
    // Three warnings: the directory remainder, TINY.BMP and the overlap. The one error is
    // PAST.DAT.
    EXPECT_EQ(o["warnings"].toDouble(), double(3 + unsafe));
    const std::vector<Json>& findings = o["findings"].array;
    ASSERT_EQ(findings.size(), 4u + unsafe);

    const Json& remainder = findings[0];
    EXPECT_EQ(remainder["severity"].toString(), "warning");
    EXPECT_EQ(remainder["kind"].toString(), "directory-remainder");
    // Archive-wide findings have null index and name rather than leaving the keys out.
    EXPECT_TRUE(remainder["index"].isNull());
    EXPECT_TRUE(remainder["name"].isNull());
    EXPECT_EQ(remainder["message"].toString(),
              "The directory size 1025 leaves 1 byte that forms no whole record.");

    const Json& tiny = findings[1];
    EXPECT_EQ(tiny["kind"].toString(), "image-too-small");
    EXPECT_EQ(tiny["index"].toDouble(), 2);
    EXPECT_EQ(tiny["name"].toString(), "TINY.BMP");
    EXPECT_EQ(tiny["message"].toString(),
              "This entry is too small to be an image: 10 stored bytes, fewer than its 16-byte header.");

    const Json& over = findings[2];
    EXPECT_EQ(over["kind"].toString(), "overlap");
    EXPECT_EQ(over["name"].toString(), "OVER \"q\"\x01.DAT");
    EXPECT_EQ(over["other"].toDouble(), 1);
    EXPECT_EQ(over["other_name"].toString(), "ROAD.VRL");
    EXPECT_EQ(over["message"].toString(), "The payload overlaps that of entry 1 (ROAD.VRL).");

    if (unsafe) {
        EXPECT_EQ(findings[3]["kind"].toString(), "unsafe-name");
        EXPECT_EQ(findings[3]["index"].toDouble(), 3);
    }
    // PAST.DAT comes last, behind the extra finding when there is one.
    const Json& past = findings[3 + unsafe];
    EXPECT_EQ(past["severity"].toString(), "error");
    EXPECT_EQ(past["kind"].toString(), "past-end");
    EXPECT_EQ(past["index"].toDouble(), 4);

    // No findings: an empty list, and the sums.
    const std::string sound = ArchiveBuilder().add("A.DAT", "a").writeTo(t.file("SOUND.MAS"));
    Outcome s = runCli({"check", "--json", sound});
    EXPECT_EQ(s.status, 0);
    // The exact text, including the key order and that an empty findings list is still written.
    EXPECT_EQ(s.out, "{\"findings\":[],\"entries\":1,\"errors\":0,\"warnings\":0}\n");
}

TEST(CliJson, DiffGivesOneArrayOfDifferences)
{
    TempDir t;
    const std::string sky = patternPixels(2, 2, 1);
    std::string touched = sky;
    // One byte of the first pixel changes, so 1 of 4 pixels differs, and the text uses the
    // singular "differs".
    touched[0] ^= 1;
    const std::string oldArchive = ArchiveBuilder()
                                       .add("GONE.DAT", "g")
                                       .add("GROW.DAT", "abc")
                                       .addImage("SKY.BMP", 2, 2, sky)
                                       .addImage("FLIP.BMP", 2, 2, sky)
                                       .add("SAME.DAT", "abcd")
                                       .writeTo(t.file("OLD.MAS"));
    const std::string newArchive = ArchiveBuilder()
                                       .add("GROW.DAT", "abcde")
                                       .addImage("SKY.BMP", 2, 2, touched)
                                       .addImage("FLIP.BMP", 4, 1, sky)
                                       .add("SAME.DAT", "abce")
                                       .add("caf\xE9.DAT", "n")
                                       .writeTo(t.file("NEW.MAS"));
    Outcome text = runCli({"diff", oldArchive, newArchive});
    EXPECT_NE(text.out.find("M SKY.BMP\tpixels: 1 of 4 differs\n"), std::string::npos) << text.out;

    Outcome r = runCli({"diff", "--json", oldArchive, newArchive});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    Json doc;
    std::string error;
    ASSERT_TRUE(JsonReader::parse(r.out, doc, error)) << error << "\n" << r.out;
    ASSERT_TRUE(doc.isArray()) << r.out;
    const std::vector<Json>& list = doc.array;
    // Six changes. GONE.DAT is removed, four entries are modified, and the new name is added. Only
    // old entries that differ are listed.
    ASSERT_EQ(list.size(), 6u) << r.out;
    auto at = [&](size_t i) -> const Json& { return list[i]; };
    auto pair = [](const Json& o) { return std::make_pair(o["old"].toDouble(), o["new"].toDouble()); };

    EXPECT_EQ(at(0)["change"].toString(), "removed");
    EXPECT_EQ(at(0)["name"].toString(), "GONE.DAT");
    // old and new give the entry's number in the old and in the new archive.
    EXPECT_EQ(at(0)["old"].toDouble(), 1);
    EXPECT_EQ(at(1)["change"].toString(), "modified");
    EXPECT_EQ(at(1)["name"].toString(), "GROW.DAT");
    EXPECT_EQ(pair(at(1)["stored"]), std::make_pair(3.0, 5.0));
    EXPECT_EQ(at(2)["name"].toString(), "SKY.BMP");
    EXPECT_EQ(at(2)["pixels_differing"].toDouble(), 1);
    EXPECT_EQ(at(2)["pixels"].toDouble(), 4);
    // A pixel change reports pixel counts and no stored sizes.
    EXPECT_FALSE(at(2).contains("stored"));
    EXPECT_EQ(at(3)["name"].toString(), "FLIP.BMP");
    EXPECT_EQ(pair(at(3)["width"]), std::make_pair(2.0, 4.0));
    EXPECT_EQ(pair(at(3)["height"]), std::make_pair(2.0, 1.0));
    EXPECT_EQ(at(4)["name"].toString(), "SAME.DAT");
    EXPECT_TRUE(at(4)["content"].isBool(true));
    EXPECT_EQ(at(5)["change"].toString(), "added");
    EXPECT_EQ(at(5)["name"].toString(), "caf\xC3\xA9.DAT");
    EXPECT_EQ(at(5)["new"].toDouble(), 5);

    // The same archives: an empty array. Another order only: one object that says so.
    Outcome same = runCli({"diff", "--json", oldArchive, oldArchive});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "[]\n");
    const std::string ab = ArchiveBuilder().add("A.DAT", "a").add("B.DAT", "b").writeTo(t.file("AB.MAS"));
    const std::string ba = ArchiveBuilder().add("B.DAT", "b").add("A.DAT", "a").writeTo(t.file("BA.MAS"));
    Outcome order = runCli({"diff", "--json", ab, ba});
    EXPECT_EQ(order.status, 1);
    // An order change alone is one object with only a change key.
    EXPECT_EQ(order.out, "[\n{\"change\":\"order\"}\n]\n");
}

// Progress goes to a terminal, or anywhere when asked; --quiet leaves failures alone.
TEST_F(CliExportAll, ProgressOnlyWhereItIsWantedAndQuietLeavesOnlyFailures)
{
    const std::string archive = t.file("MIX.MAS");
    // TINY.BMP is refused in every run, so each status is 1. B.DAT is still written after it.
    ArchiveBuilder().add("A.DAT", "a").add("TINY.BMP", "0123456789").add("B.DAT", "b").writeTo(archive);
    const std::string made = out + "/MIX";
    const std::string tooSmall = "kelvaro-cli: TINY.BMP: This entry is too small to be an image.\n";

    struct Case {
        std::vector<std::string> options;
        Terminal terminal;
        std::string out, err;
    };
    const std::string done = "Done : 2 files exported to " + made + "\n";
    const std::vector<Case> cases = {
        {{}, Terminal::None, done, tooSmall},
        {{"--progress"}, Terminal::None, done,
         "Exporting 1/3 - A.DAT\nExporting 2/3 - TINY.BMP\nExporting 3/3 - B.DAT\n" + tooSmall},
        {{"--quiet"}, Terminal::None, "", tooSmall},
        {{"-q"}, Terminal::Stderr, "", tooSmall},
        {{}, Terminal::Stderr, done,
         "\rExporting 1/3 - A.DAT\x1b[K\rExporting 2/3 - TINY.BMP\x1b[K\rExporting 3/3 - B.DAT\x1b[K\n" + tooSmall},
    };
    for (const Case& c : cases) {
        // Terminal cases are left out where no terminal can be read back.
        if (c.terminal != Terminal::None && !kTerminals)
            continue;
        // --force lets each case write again into the folder made by the one before.
        std::vector<std::string> args = {"export-all", archive, out, "--force"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome r = runCli(args, 0, c.terminal);
        EXPECT_EQ(r.status, 1) << args.back();
        EXPECT_EQ(r.out, c.out) << args.back();
        EXPECT_EQ(r.err, c.err) << args.back();
        EXPECT_EQ(readFile(made + "/B.DAT"), "b");
        EXPECT_FALSE(fileExists(made + "/TINY.BMP"));
    }

    // Misplaced options are usage errors: --quiet on list, --quiet with --progress, and --progress
    // on check.
    for (const auto& args : std::vector<std::vector<std::string>>{{"list", "--quiet", archive},
                                                                  {"export-all", "--quiet", "--progress", archive, out},
                                                                  {"check", "--progress", archive}}) {
        Outcome r = runCli(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << args[1];
    }
}

// An archive exported with export-all into out/CARS, the way a modder starts.
class CliImportAll : public ::testing::Test {
protected:
    TempDir dir;
    std::string archive = dir.file("CARS.MAS");
    std::string out = dir.file("out");
    std::string folder = out + "/CARS";
    std::string original;

    // A failed ASSERT here returns only from this helper, so the calling test goes on.
    void exportAll(const ArchiveBuilder& b)
    {
        b.writeTo(archive);
        original = readFile(archive);
        fs::create_directory(out);
        // Export All runs into out, which makes the folder out/CARS.
        ASSERT_EQ(runCli({"export-all", archive, out}).status, 0);
    }
};

TEST_F(CliImportAll, PutsBackTheEditedPicturesOfEachKindAndTheDataFileAndNothingElse)
{
    ArchiveBuilder b;
    b.addImage("SKY.BMP", 4, 2, {}, 3, 4);
    b.addImage("LOGO.BMP", 2, 2);
    b.add("ROAD.VRL", std::string(64, 'r'));
    b.addImage("FACE.BMP", 3, 2);
    b.addImage("SIGN.BMP", 2, 2);
    b.add("NOTES.TXT", "notes");
    exportAll(b);

    // Straight back: nothing changes and nothing is written.
    Outcome same = runCli({"import-all", archive, out});
    EXPECT_EQ(same.status, 0) << same.err;
    // The summary goes to standard error. Files equal to their entries are counted as unchanged
    // and not written.
    EXPECT_EQ(same.err, "Import All: 0 changed, 6 unchanged, 0 refused, 0 missing\n");
    EXPECT_EQ(readFile(archive), original);

    // An 8-bit picture with a palette, a 32-bit one, a 24-bit one of other
    // dimensions and the same pixel count, and new bytes for the data file.
    BmpLayout eight;
    eight.width = 4;
    eight.height = 2;
    eight.bits = 8;
    // Two palette colours, indexed by 0 and 1, with each row of four 1-byte pixels padded by
    // padRow.
    eight.palette = {0x0000FF, 0x00FF00};
    eight.pixels = padRow(bytes({0, 1, 0, 1})) + padRow(bytes({1, 1, 0, 0}));
    writeFile(folder + "/SKY.BMP", buildBmp(eight));
    BmpLayout thirtyTwo;
    thirtyTwo.width = 2;
    thirtyTwo.height = 2;
    thirtyTwo.bits = 32;
    thirtyTwo.pixels = std::string(16, '\x40');
    writeFile(folder + "/LOGO.BMP", buildBmp(thirtyTwo));
    // 2 x 3 has the same six pixels as FACE.BMP's 3 x 2, so the import is accepted.
    writeBmp(folder + "/FACE.BMP", 2, 3, patternPixels(2, 3, 77));
    writeFile(folder + "/ROAD.VRL", std::string(64, 'R'));

    // A dry run given the folder itself. The changed names go to standard output in archive order,
    // and the archive is left as it is.
    Outcome dry = runCli({"import-all", "--dry-run", archive, folder});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "SKY.BMP\nLOGO.BMP\nROAD.VRL\nFACE.BMP\n");
    EXPECT_EQ(dry.err, "Import All, dry run: 4 to change, 2 unchanged, 0 refused, 0 missing\n");
    EXPECT_EQ(readFile(archive), original);

    // On a terminal the progress is one line rewritten in place.
    Outcome r = runCli({"import-all", archive, out}, 0, kTerminals ? Terminal::Stderr : Terminal::None);
    EXPECT_EQ(r.status, 0) << r.err;
    if (kTerminals) {
        EXPECT_NE(r.err.find("\rChecking 6/6 - NOTES.TXT\x1b[K"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\rImporting 4/4 - FACE.BMP\x1b[K\n"), std::string::npos) << r.err;
    }
    // SIGN.BMP and NOTES.TXT were not edited and stay unchanged.
    EXPECT_NE(r.err.find("Import All: 4 changed, 2 unchanged, 0 refused, 0 missing\n"), std::string::npos);

    writeFile(dir.file("ORIGINAL.MAS"), original);
    Outcome d = runCli({"diff", dir.file("ORIGINAL.MAS"), archive});
    EXPECT_EQ(d.status, 1);
    // The loaded pictures differ in every pixel, ROAD.VRL in its content, and FACE.BMP in its
    // shape.
    EXPECT_EQ(d.out, "M SKY.BMP\tpixels: 8 of 8 differ\n"
                     "M LOGO.BMP\tpixels: 4 of 4 differ\n"
                     "M ROAD.VRL\tcontent\n"
                     "M FACE.BMP\t3x2 -> 2x3\n");
}

TEST_F(CliImportAll, ARefusedFileWritesNothingUnlessThoseThatFitAreAskedFor)
{
    ArchiveBuilder b;
    b.add("ROAD.VRL", std::string(100, 'r'));
    b.add("DATA.VRL", "old");
    b.add("GONE.VRL", "kept");
    exportAll(b);
    // One byte short of ROAD.VRL's 100, so it is refused.
    writeFile(folder + "/ROAD.VRL", std::string(99, 'r'));
    writeFile(folder + "/DATA.VRL", "new");
    fs::remove(folder + "/GONE.VRL");
    writeFile(folder + "/STRAY.TXT", "no entry");

    // One line each: for the refused file, for the entry whose file is gone, and for the file no
    // entry has. The entries keep archive order and the stray file comes last.
    const std::string lines = "kelvaro-cli: " + folder + "/ROAD.VRL: Filesize is not right: 99 bytes for an entry of 100. "
                              "Import failed.\n"
                              "kelvaro-cli: " + folder + "/GONE.VRL: No such file: the entry is left as it is.\n"
                              "kelvaro-cli: " + folder + "/STRAY.TXT: Not in the archive.\n";
    Outcome refused = runCli({"import-all", archive, out});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, lines + "Import All: nothing written; 1 to change, 0 unchanged, 1 refused, 1 missing, "
                                   "1 not in the archive\n"
                                   "kelvaro-cli: nothing was written; --partial imports the files that fit.\n");
    // Without --partial, one refusal means nothing is written, and DATA.VRL too keeps "old".
    EXPECT_EQ(readFile(archive), original);

    Outcome quiet = runCli({"import-all", "--quiet", archive, out});
    EXPECT_EQ(quiet.status, 1);
    // With --quiet only the refusal is shown. The missing file, the stray file and the summary are
    // left out.
    EXPECT_EQ(quiet.err, "kelvaro-cli: " + folder + "/ROAD.VRL: Filesize is not right: 99 bytes for an entry of 100. "
                         "Import failed.\n");

    Outcome partial = runCli({"import-all", "--partial", archive, out});
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.err, lines + "Import All: 1 changed, 0 unchanged, 1 refused, 1 missing, 1 not in the archive\n");
    std::string expected = original;
    // The data area ends with DATA.VRL's "old" and GONE.VRL's "kept", so the last 7 bytes are
    // "oldkept", and "old" starts 7 bytes from the end.
    expected.replace(expected.size() - 7, 3, "new");
    EXPECT_EQ(readFile(archive), expected);
}

TEST_F(CliImportAll, AFolderThatIsNotExportAllsIsNamedAndNothingIsRead)
{
    ArchiveBuilder b;
    b.add("ROAD.VRL", "road");
    exportAll(b);
    fs::create_directory(dir.file("empty"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"import-all", archive, dir.file("empty")}, 1,
         "kelvaro-cli: " + dir.file("empty") + ": There is no folder CARS in it, and it is not one itself: Import All "
                                               "reads the folder Export All made for CARS.MAS.\n"},
        {{"import-all", archive, dir.file("none")}, 1, "kelvaro-cli: " + dir.file("none") + ": File not found.\n"},
        {{"import-all", dir.file("NO.MAS"), out}, 1, "kelvaro-cli: " + dir.file("NO.MAS") + ": File not found.\n"},
    };
    for (const Case& c : cases) {
        Outcome r = runCli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"import-all", archive}, {"import-all", "--force", archive, out}, {"export-all", "--partial", archive, out}}) {
        Outcome r = runCli(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << args[1];
    }
    EXPECT_EQ(readFile(archive), original);
}

} // namespace

// A sparse archive of 4 GiB whose directory of 16,777,215 records is almost
// all zero bytes: a command on one entry reads the directory as a stream,
// so it works in an address space that could never hold the directory.
TEST_F(CliTest, OneEntryOfAHugeDirectoryInAFewMegabytes)
{
    KDTEST_SKIP_UNDER_ADDRESS_SANITIZER();
    // 0xFFFFFF00 = 4294967040 bytes = 16,777,215 records of 256 bytes.
    const uint32_t directorySize = 0xFFFFFF00;
    // The data area starts at 20 + 4294967040 = 4294967060.
    const uint64_t data = 20 + uint64_t(directorySize);
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        // 20 bytes of header, with the directory size at offset 11.
        out << std::string(11, 'M') << le32(directorySize) << '\0' << le32(0);
        auto record = [&](uint64_t at, const std::string& name) {
            // The name padded to 240 bytes, then offset 0, unpacked 4, stored 4, and a final zero
            // word.
            std::string r = name + std::string(240 - name.size(), '\0') + le32(0) + le32(4) + le32(4) + le32(0);
            // Seeking past the end and writing leaves the bytes between as zeros, which the file
            // system may keep sparse.
            out.seekp(std::streamoff(at));
            out << r;
        };
        record(20, "FIRST.VRL");
        // The last record starts 256 bytes before the data area. Both records point at offset 0,
        // so each exports "abcd".
        record(20 + uint64_t(directorySize) - 256, "LAST.VRL");
        out.seekp(std::streamoff(data));
        out << "abcd";
    }
    // 4294967060 + 4 bytes, so the four data bytes end the file.
    ASSERT_EQ(fs::file_size(archive), data + 4);
    const uint64_t cap = uint64_t(512) << 20;
    // Both named records, and the first and last numbers, 1 and 16,777,215, are found within a 512
    // MiB cap.
    for (const std::string entry : {"@1", "FIRST.VRL", "LAST.VRL", "@16777215"}) {
        const std::string target = dir.file("out-" + entry);
        Outcome r = runCli({"export", archive, entry, target}, cap);
        EXPECT_EQ(r.status, 0) << entry << ": " << r.err;
        EXPECT_EQ(readFile(target), "abcd") << entry;
    }
    // A name that matches nothing means reading every record, still within the cap.
    Outcome r = runCli({"export", archive, "NONE.VRL", dir.file("none")}, cap);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvaro-cli: No entry NONE.VRL in " + archive + ".\n");

    // Comparing it with itself keeps a few numbers per entry: well inside 1.5 GB.
    r = runCli({"diff", archive, archive}, uint64_t(1536) << 20);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}
