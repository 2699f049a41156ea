// kelvaro-cli where archives live on real machines: read-only to the user,
// beside a change that was stopped halfway, stopped itself by Ctrl-C or a
// kill. Run as the built program, and as an unprivileged user where
// permissions matter (root ignores them).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/WideNames.h"
#else
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/CliCommands.h"
#include "image/BmpFiles.h"
#include "platform/Journal.h"
#include "platform/SysCalls.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"
#include "support/Process.h"

using namespace kdtest;
namespace fs = std::filesystem;

namespace {

using Outcome = Finished;

// Runs kelvaro-cli, as user and group 65534 with `unprivileged` (POSIX: on
// Windows no user passes over permissions as root does).
Outcome runCli(const std::vector<std::string>& args, bool unprivileged = false)
{
    RunOptions options;
#ifndef _WIN32
    if (unprivileged && ::geteuid() == 0) {
        options.inChild = [] {
            return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                   ::setresuid(65534, 65534, 65534) == 0;
        };
    }
#else
    static_cast<void>(unprivileged);
#endif
    return runProgram(KELVARO_CLI_PATH, args, options);
}

// The status of a process a kill ended: 128 + SIGKILL's 9.
constexpr int kKilled = 128 + 9;

// Permission bits where the system has them; on Windows only "read-only"
// (the attribute) counts.
void setMode(const std::string& path, fs::perms mode)
{
    fs::permissions(path, mode);
}

// load-bmp of `bitmap` into SKY.BMP of `archive`, stopped at the nth file
// operation in the middle of a write: "N\nARCHIVE\nBITMAP".
int stoppedLoad(const std::string& argument)
{
    const size_t a = argument.find('\n');
    const size_t b = argument.find('\n', a + 1);
    kd::faults::StopAt(std::stoull(argument.substr(0, a)), true);
    kd::cli::LoadBmp(argument.substr(a + 1, b - a - 1), "SKY.BMP", argument.substr(b + 1));
    return 0;
}
KDTEST_CHILD_PART("stopped-load", stoppedLoad);

// An archive with a picture and a data entry, files to load into each, in a
// folder everybody may read.
struct Fixture {
    TempDir dir;
    std::string archive = dir.file("CARS.MAS");
    std::string journal = archive + "-journal";
    std::string bitmap = dir.file("sky.bmp");
    std::string raw = dir.file("road.raw");
    std::string original;

    explicit Fixture(uint32_t side = 4)
    {
        setMode(dir.path(), fs::perms(0755));
        ArchiveBuilder b;
        b.addImage("SKY.BMP", side, side, patternPixels(side, side, 3));
        b.add("ROAD.VRL", patternPixels(10, 10, 5));
        b.writeTo(archive);
        original = readFile(archive);
        writeBmp(bitmap, side, side, patternPixels(side, side, 8));
        writeFile(raw, patternPixels(10, 10, 9));
        setMode(bitmap, fs::perms(0644));
        setMode(raw, fs::perms(0644));
    }

    // A folder the unprivileged user may write to.
    std::string outFolder() const
    {
        const std::string out = dir.file("out");
        fs::create_directories(out);
        setMode(out, fs::perms(0777));
        return out;
    }

    // Leaves the archive as a load-bmp stopped in the middle of writing the
    // entry leaves it: part of the new bytes in, the journal complete.
    void interruptLoad()
    {
        for (uint64_t n = 1; n < 200; ++n) {
            const std::string argument = std::to_string(n) + "\n" + archive + "\n" + bitmap;
            if (runChildPart("stopped-load", stoppedLoad, argument) != kd::faults::kStoppedStatus)
                break;
            if (readFile(archive) != original && fileExists(journal))
                return;
            writeFile(archive, original);
            fs::remove(journal);
        }
        FAIL() << "no stop left the archive half-written";
    }
};

// An archive the user may read but not write: every command that only
// reads it works; the two that write it fail as before and change nothing.
TEST(ReadOnlyArchive, EveryReadingCommandWorksAndWritersChangeNothing)
{
    Fixture f;
    const std::string out = f.outFolder();
#ifdef _WIN32
    // No other user here: the archive's own read-only attribute.
    setMode(f.archive, fs::perms::owner_read);
    if (!readOnlyKeepsWritersOut(f.archive))
        GTEST_SKIP() << "a read-only file takes writers here (Wine run as root)";
#endif
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"list", f.archive}, 0},
        {{"list", "--json", f.archive}, 0},
        {{"export", f.archive, "ROAD.VRL", out + "/road.out"}, 0},
        {{"save-bmp", f.archive, "SKY.BMP", out + "/sky.bmp"}, 0},
        {{"export-all", f.archive, out}, 0},
        {{"check", f.archive}, 0},
        {{"diff", f.archive, f.archive}, 0},
        {{"import", f.archive, "ROAD.VRL", f.raw}, 1},
        {{"load-bmp", f.archive, "SKY.BMP", f.bitmap}, 1},
    };
    for (const Case& c : cases) {
        const Outcome r = runCli(c.args, true);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("File access denied."), std::string::npos) << r.err;
        }
        EXPECT_EQ(readFile(f.archive), f.original) << c.args[0];
        EXPECT_FALSE(fileExists(f.journal)) << c.args[0];
    }
    EXPECT_EQ(readFile(out + "/road.out"), patternPixels(10, 10, 5));
    EXPECT_TRUE(fileExists(out + "/CARS/SKY.BMP"));
}

// A change stopped halfway is undone by the next opener that may write the
// archive, which says so; one that may not refuses to read half-written
// bytes, and the journal waits.
TEST(InterruptedChange, IsUndoneByTheNextOpenerAndToldOrWaits)
{
    Fixture f;
    f.interruptLoad();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string halfWritten = readFile(f.archive);
    setMode(f.journal, fs::perms(0644));
#ifdef _WIN32
    setMode(f.archive, fs::perms::owner_read);
    const bool readOnly = readOnlyKeepsWritersOut(f.archive);
    if (!readOnly)
        std::cout << "[   NOTE   ] a read-only file takes writers here (Wine run as root): readers that may "
                     "not write are not tried\n";
#else
    const bool readOnly = true;
#endif

    for (const std::vector<std::string>& reader : {std::vector<std::string>{"list", f.archive},
                                                   {"export", f.archive, "ROAD.VRL", f.outFolder() + "/r"},
                                                   {"diff", f.archive, f.archive}}) {
        if (!readOnly)
            break;
        const Outcome r = runCli(reader, true);
        EXPECT_NE(r.status, 0) << reader[0];
        EXPECT_NE(r.err.find("An interrupted change to SKY.BMP in " + f.archive + " waits to be undone."),
                  std::string::npos)
            << reader[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << reader[0];
    }
    EXPECT_EQ(readFile(f.archive), halfWritten);
    EXPECT_TRUE(fileExists(f.journal));

#ifdef _WIN32
    setMode(f.archive, fs::perms(0644));
#endif
    const Outcome r = runCli({"list", f.archive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kelvaro-cli: An interrupted change to SKY.BMP in " + f.archive +
                         " was undone: the entry is as it was before that change.\n");
    EXPECT_NE(r.out.find("SKY.BMP"), std::string::npos);
    EXPECT_EQ(readFile(f.archive), f.original);
    EXPECT_FALSE(fileExists(f.journal));
    EXPECT_EQ(runCli({"list", f.archive}).err, "");
}

// A journal that is not this archive's, or that another writer is still
// working under, is never played back.
TEST(InterruptedChange, ForeignAndLiveJournalsAreLeftAlone)
{
    Fixture f;
    f.interruptLoad();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string halfWritten = readFile(f.archive);
    const std::string journal = readFile(f.journal);

    // A live writer holds the archive: its journal is not touched, and the
    // opener meets the writer's hold.
    {
        Outcome r;
        {
            kd::TFile writer;
            writer.Reset(f.archive, kd::ShareMode::Exclusive);
            r = runCli({"list", f.archive});
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("I/O error 32"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(f.archive), halfWritten);
        EXPECT_EQ(readFile(f.journal), journal);
    }

    // Another file at the archive's name, and a journal whose old bytes were
    // damaged: the archive is used as it is.
    struct Case {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"another file now", [&] { fs::copy_file(f.archive, f.archive + ".new"); fs::rename(f.archive + ".new", f.archive); }},
        {"damaged journal", [&] { std::string j = journal; j.back() ^= 1; writeFile(f.journal, j); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(f.archive, halfWritten);
        writeFile(f.journal, journal);
        c.change();
        const std::string before = readFile(f.journal);
        EXPECT_EQ(kd::RecoverInterruptedChange(f.archive).What, kd::Recovery::State::Clean);
        EXPECT_EQ(readFile(f.archive), halfWritten);
        EXPECT_EQ(readFile(f.journal), before);
    }
}

// Where no journal can be made beside the archive, the entry is not changed
// at all rather than changed without protection.
TEST(Journal, NoJournalNoChange)
{
#ifdef _WIN32
    GTEST_SKIP() << "a folder's read-only attribute does not stop new files on Windows, only an access list "
                    "would, and Wine keeps none";
#endif
    Fixture f;
    setMode(f.archive, fs::perms(0666));
    setMode(f.dir.path(), fs::perms(0555));
    const Outcome r = runCli({"load-bmp", f.archive, "SKY.BMP", f.bitmap}, true);
    setMode(f.dir.path(), fs::perms(0755));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvaro-cli: Cannot create the journal " + f.journal +
                         ", so the entry was not changed: Permission denied.\n");
    EXPECT_EQ(readFile(f.archive), f.original);
    EXPECT_FALSE(fileExists(f.journal));
}

// kelvaro-cli with `args` (standard output and error dropped), stopped
// after `delay` by a Ctrl-C or a kill; its exit status.
#ifdef _WIN32
// A kill is TerminateProcess with the status a shell reports for SIGKILL.
// Wine hands no Ctrl-C (a console event) to another program.
constexpr bool kCtrlCToOthers = false;
int stoppedRun(const std::vector<std::string>& args, std::chrono::microseconds delay, bool)
{
    std::vector<std::wstring> words(1);
    kd::WidenPath(KELVARO_CLI_PATH, words[0]);
    for (const std::string& a : args) {
        words.emplace_back();
        kd::WidenPath(a, words.back());
    }
    std::wstring line = windowsCommandLine(words);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE null = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = null;
    si.hStdError = null;
    PROCESS_INFORMATION pi{};
    const BOOL started =
        ::CreateProcessW(words[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    ::CloseHandle(null);
    if (!started)
        return -1;
    std::this_thread::sleep_for(delay);
    ::TerminateProcess(pi.hProcess, kKilled);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    const int status = ::GetExitCodeProcess(pi.hProcess, &code) ? int(code) : -1;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return status;
}
#else
constexpr bool kCtrlCToOthers = true;
int stoppedRun(std::vector<std::string> args, std::chrono::microseconds delay, bool ctrlC)
{
    const std::vector<char*> argv = argvOf(KELVARO_CLI_PATH, args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execv(KELVARO_CLI_PATH, argv.data());
        ::_exit(127);
    }
    std::this_thread::sleep_for(delay);
    ::kill(pid, ctrlC ? SIGINT : SIGKILL);
    return waitForExit(pid);
}
#endif

// The real thing: load-bmp of a large picture stopped by Ctrl-C (SIGINT)
// or a kill at random moments. Ctrl-C undoes an uncommitted change and
// exits 130; after a kill the next opener undoes it. The entry is never
// torn and nothing is left beside the archive.
TEST(StoppedLoad, CtrlCAndKillNeverTearTheEntry)
{
    const uint32_t side = 2048; // a 12 MiB payload
    Fixture f(side);
    // A run to the end: what it makes, and how long it takes, so that the
    // stops fall all over it.
    std::chrono::microseconds duration{};
    const std::string newArchive = [&] {
        TempDir other;
        fs::copy_file(f.archive, other.file("A.MAS"));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(runCli({"load-bmp", other.file("A.MAS"), "SKY.BMP", f.bitmap}).status, 0);
        duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        return readFile(other.file("A.MAS"));
    }();
    ASSERT_NE(newArchive, f.original);
    if (!kCtrlCToOthers)
        std::cout << "[   NOTE   ] Wine hands no Ctrl-C to another program: only the kills are tried\n";

    std::mt19937 random(20261217);
    int old = 0;
    int changed = 0;
    for (int trial = 0; trial < 16; ++trial) {
        const bool ctrlC = trial % 2 == 0;
        if (ctrlC && !kCtrlCToOthers)
            continue;
        writeFile(f.archive, f.original);
        const std::chrono::microseconds delay(random() % (duration.count() * 5 / 4 + 1));
        const int status = stoppedRun({"load-bmp", f.archive, "SKY.BMP", f.bitmap}, delay, ctrlC);
        const std::string where = "trial " + std::to_string(trial) + ", status " + std::to_string(status);
        if (ctrlC) {
            EXPECT_TRUE(status == 0 || status == 130) << where;
            EXPECT_EQ(readFile(f.archive) == newArchive, status == 0) << where;
        } else {
            EXPECT_TRUE(status == 0 || status == kKilled) << where;
            EXPECT_EQ(runCli({"list", f.archive}).status, 0) << where;
        }
        const std::string now = readFile(f.archive);
        EXPECT_TRUE(now == f.original || now == newArchive) << where << ": the entry is torn";
        (now == f.original ? old : changed) += 1;
        EXPECT_FALSE(fileExists(f.journal)) << where;
        EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), fs::directory_iterator{}), 3) << where;
    }
    std::cout << "stopped runs: " << old << " left the entry old, " << changed << " new\n";
}

} // namespace
