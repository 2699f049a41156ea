// Every payload command, and Open, run once to count its file operations,
// then again with each of them failing in turn (EIO, ENOSPC, EMFILE). Every
// run must tell its failure or do exactly what a run without faults does;
// the archive and every file that was there keep their bytes unless the
// command completed, and nothing is left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <QAbstractItemModel>
#include <QListView>
#endif

#include "cli/CliCommands.h"
#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "platform/Journal.h"
#include "platform/SysCalls.h"
#include "support/ArchiveBuilder.h"
#include "support/Process.h"
#ifndef _WIN32
#include "support/ScriptedDialogs.h"
#endif

using namespace kdtest;
namespace fs = std::filesystem;

namespace {

using Snapshot = std::map<std::string, std::string>; // path under the fixture -> bytes, or "<dir>"

// A fresh folder with an archive, a raw file and a bitmap to load, and
// targets that exist already, so each command replaces something. A part
// run in a process of its own takes the one its test made.
struct Fixture {
    std::optional<TempDir> own;
    std::string root;
    std::string archive = file("CARS.MAS");
    std::string out = file("out");
    std::string in = file("in");

    std::string file(const std::string& name) const { return root + "/" + name; }

    explicit Fixture(const std::string& existing) : root(existing) {}

    Fixture() : own(std::in_place), root(own->path())
    {
        ArchiveBuilder b;
        b.addImage("SKY.BMP", 3, 2, patternPixels(3, 2, 3));
        b.add("ROAD.VRL", patternPixels(50, 10, 5));
        b.addImage("LOGO.BMP", 2, 2, patternPixels(2, 2, 7));
        b.add("NOTES.TXT", "notes");
        b.writeTo(archive);
        writeFile(file("road.raw"), patternPixels(50, 10, 9));
        writeFile(file("sky.bmp"), bmp24x2x3());
        fs::create_directories(out + "/CARS");
        writeFile(out + "/road.out", "an earlier export");
        writeFile(out + "/sky-saved.bmp", "an earlier picture");
        writeFile(out + "/CARS/ROAD.VRL", "an earlier export all");
        // A folder for import-all: SKY.BMP edited, ROAD.VRL and LOGO.BMP as
        // Export All wrote them, NOTES.TXT missing.
        fs::create_directories(in + "/CARS");
        writeFile(in + "/CARS/SKY.BMP", bmp24x2x3());
        writeFile(in + "/CARS/ROAD.VRL", patternPixels(50, 10, 5));
        const std::string logo = patternPixels(2, 2, 7);
        kd::TBitmap::FromBgrRows(2, 2, reinterpret_cast<const unsigned char*>(logo.data())).SaveToFile(in + "/CARS/LOGO.BMP");
    }

    Snapshot snapshot() const
    {
        Snapshot s;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            std::string rel = fs::relative(e.path(), root).generic_string();
            s[rel] = e.is_directory() ? "<dir>" : readFile(e.path().string());
        }
        return s;
    }

    // A 24-bit 2 x 3 picture: as many pixels as SKY.BMP, other colours.
    static std::string bmp24x2x3()
    {
        std::string rows;
        const std::string px = patternPixels(2, 3, 11);
        for (int y = 2; y >= 0; --y)
            rows += px.substr(size_t(y) * 6, 6) + std::string(2, '\0');
        auto le16 = [](uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
        return "BM" + le32(54 + uint32_t(rows.size())) + le32(0) + le32(54) + le32(40) + le32(2) + le32(3) +
               le16(1) + le16(24) + le32(0) + le32(uint32_t(rows.size())) + le32(2835) + le32(2835) + le32(0) +
               le32(0) + rows;
    }
};

struct Outcome {
    bool reported = false;
    std::string message;
};

// Standard output and error are quiet while the commands run.
class Quiet {
public:
    Quiet()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        out_ = ::dup(1);
        err_ = ::dup(2);
#ifdef _WIN32
        int null = ::open("NUL", O_WRONLY);
#else
        int null = ::open("/dev/null", O_WRONLY);
#endif
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    }
    ~Quiet()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(out_, 1);
        ::dup2(err_, 2);
        ::close(out_);
        ::close(err_);
    }

private:
    int out_;
    int err_;
};

using Command = std::function<Outcome(const Fixture&)>;

Outcome cli(const std::function<int()>& run)
{
    Outcome o;
    try {
        Quiet quiet;
        o.reported = run() != kd::cli::kExitOk;
        o.message = o.reported ? "exit status" : "";
    } catch (const std::exception& e) {
        o.reported = true;
        o.message = e.what();
    }
    return o;
}

#ifndef _WIN32
// File > Open in the window: a failure is the general error report; a
// complete open lists every entry.
Outcome openInWindow(const Fixture& f)
{
    FormHarness h;
    h.open(f.archive);
    Outcome o;
    std::vector<QString> errors = h.dialogs.errors();
    o.reported = !errors.empty();
    if (o.reported)
        o.message = errors.front().toStdString();
    else if (h.form->LBContents->model()->rowCount() != 4)
        o.message = "listed " + std::to_string(h.form->LBContents->model()->rowCount()) + " entries";
    return o;
}
#else
// The window is not built for Windows.
void ensureApplication() {}
#endif

const std::map<std::string, Command>& commands()
{
    static const std::map<std::string, Command> all = {
        {"export", [](const Fixture& f) { return cli([&] { return kd::cli::Export(f.archive, "ROAD.VRL", f.out + "/road.out"); }); }},
        {"import", [](const Fixture& f) { return cli([&] { return kd::cli::Import(f.archive, "ROAD.VRL", f.file("road.raw")); }); }},
        {"save-bmp", [](const Fixture& f) { return cli([&] { return kd::cli::SaveBmp(f.archive, "SKY.BMP", f.out + "/sky-saved.bmp"); }); }},
        {"load-bmp", [](const Fixture& f) { return cli([&] { return kd::cli::LoadBmp(f.archive, "SKY.BMP", f.file("sky.bmp")); }); }},
        {"export-all", [](const Fixture& f) { return cli([&] { return kd::cli::ExportAll(f.archive, f.out, true); }); }},
        {"import-all", [](const Fixture& f) { return cli([&] { return kd::cli::ImportAll(f.archive, f.in, false, false); }); }},
#ifndef _WIN32
        {"open", openInWindow},
#endif
    };
    return all;
}

// What a failed run may leave: every path was there before or is one the
// complete run makes, with its bytes from before or from the complete run.
::testing::AssertionResult nothingDamaged(const Snapshot& before, const Snapshot& done, const Snapshot& after)
{
    for (const auto& [path, bytes] : after) {
        auto old = before.find(path);
        auto made = done.find(path);
        if (old == before.end() && made == done.end())
            return ::testing::AssertionFailure() << "left behind: " << path;
        if ((old == before.end() || old->second != bytes) && (made == done.end() || made->second != bytes))
            return ::testing::AssertionFailure() << "damaged: " << path;
    }
    for (const auto& [path, bytes] : before) {
        if (!after.count(path))
            return ::testing::AssertionFailure() << "lost: " << path;
    }
    return ::testing::AssertionSuccess();
}

// An input/output error, a full disk, no handles left: errno values on
// POSIX, the system's own error codes on Windows, as each seam reports them.
#ifdef _WIN32
constexpr int kErrors[] = {ERROR_IO_DEVICE, ERROR_DISK_FULL, ERROR_TOO_MANY_OPEN_FILES};
#else
constexpr int kErrors[] = {EIO, ENOSPC, EMFILE};
#endif

class FaultInjection : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ensureApplication(); }
    void TearDown() override { kd::faults::Off(); }
};

TEST_P(FaultInjection, EveryFailingFileOperationIsToldAndDamagesNothing)
{
    const Command& run = commands().at(GetParam());

    // The run without faults: how many file operations, and what it makes.
    Snapshot before;
    Snapshot done;
    uint64_t calls = 0;
    {
        Fixture f;
        before = f.snapshot();
        kd::faults::Count();
        Outcome clean = run(f);
        calls = kd::faults::Calls();
        kd::faults::Off();
        ASSERT_FALSE(clean.reported) << clean.message;
        ASSERT_EQ(clean.message, "");
        done = f.snapshot();
    }
    ASSERT_GT(calls, 3u);
    if (GetParam() == "import" || GetParam() == "load-bmp" || GetParam() == "import-all") {
        ASSERT_NE(before.at("CARS.MAS"), done.at("CARS.MAS")); // the fixture does change the archive
    }

    int told = 0;
    for (int error : kErrors) {
        for (uint64_t n = 1; n <= calls; ++n) {
            const std::string where = GetParam() + ", operation " + std::to_string(n) + " of " +
                                      std::to_string(calls) + " failing with error " + std::to_string(error);
            Fixture f;
            kd::faults::FailAt(n, error);
            Outcome o = run(f);
            kd::faults::Off();
            ASSERT_TRUE(kd::faults::Fired()) << where;
            const Snapshot after = f.snapshot();
            if (o.reported) {
                ++told;
                EXPECT_FALSE(o.message.empty()) << where;
                EXPECT_TRUE(nothingDamaged(before, done, after)) << where << ": " << o.message;
            } else {
                // Where the fault cannot matter, the run is the complete one.
                EXPECT_EQ(o.message, "") << where;
                EXPECT_TRUE(after == done) << where << ": reported success, but the files differ";
            }
        }
    }
    EXPECT_GT(told, 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultInjection,
                         ::testing::Values("export", "import", "save-bmp", "load-bmp", "export-all", "import-all"
#ifndef _WIN32
                                           , "open"
#endif
                                           ),
                         [](const auto& info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// A command stopped as a kill stops it: before each of its file operations
// in turn, and in the middle of each write (part of it out, as the kernel
// stops a write between pages). Once the next opener has played back what
// waited in a journal, the archive and every file are wholly old or wholly
// new; a file with a second name keeps its old content under that name; and
// the next run of the same command leaves nothing behind, also no copy a
// stopped run had begun.
// The command stopped at the nth file operation: "COMMAND\nN\nMIDWRITE\nFOLDER".
int stoppedCommand(const std::string& argument)
{
    std::vector<std::string> parts;
    for (size_t from = 0, to; parts.size() < 3; from = to + 1) {
        to = argument.find('\n', from);
        parts.push_back(argument.substr(from, to - from));
        if (parts.size() == 3)
            parts.push_back(argument.substr(to + 1));
    }
    const Fixture f(parts[3]);
    kd::faults::StopAt(std::stoull(parts[1]), parts[2] == "1");
    commands().at(parts[0])(f);
    return 0;
}
KDTEST_CHILD_PART("stopped-command", stoppedCommand);

class StopAnywhere : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ensureApplication(); }
    void TearDown() override { kd::faults::Off(); }

    // The targets replaced have a second name each.
    static void linkTargets(const Fixture& f)
    {
        std::error_code ec;
        fs::create_hard_link(f.out + "/sky-saved.bmp", f.out + "/sky-other-name.bmp", ec);
        ASSERT_FALSE(ec) << ec.message();
        fs::create_hard_link(f.out + "/road.out", f.out + "/road-other-name.out", ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    static Snapshot withoutCopiesInProgress(Snapshot s)
    {
        std::erase_if(s, [](const auto& item) { return item.first.ends_with(".kelvaro-tmp"); });
        return s;
    }
};

TEST_P(StopAnywhere, LeavesEverythingWhollyOldOrWhollyNew)
{
    const Command& run = commands().at(GetParam());
    Snapshot before;
    Snapshot done;
    uint64_t calls = 0;
    {
        Fixture f;
        linkTargets(f);
        before = f.snapshot();
        kd::faults::Count();
        ASSERT_FALSE(run(f).reported);
        calls = kd::faults::Calls();
        kd::faults::Off();
        done = f.snapshot();
    }
    ASSERT_GT(calls, 3u);
    ASSERT_NE(before, done);

    int stopped = 0;
    for (bool midWrite : {false, true}) {
        for (uint64_t n = 1; n <= calls; ++n) {
            const std::string where = GetParam() + (midWrite ? ", in the middle of operation " : ", before operation ") +
                                      std::to_string(n) + " of " + std::to_string(calls);
            Fixture f;
            linkTargets(f);
            const std::string argument = GetParam() + "\n" + std::to_string(n) + "\n" + (midWrite ? "1" : "0") +
                                         "\n" + f.root;
            ASSERT_EQ(runChildPart("stopped-command", stoppedCommand, argument), kd::faults::kStoppedStatus) << where;
            ++stopped;

            // What the user sees once the archive is opened again.
            const kd::Recovery recovery = kd::RecoverInterruptedChange(f.archive);
            const Snapshot after = f.snapshot();
            if (recovery.What == kd::Recovery::State::Undone) {
                EXPECT_EQ(recovery.EntryName, GetParam() == "import" ? "ROAD.VRL" : "SKY.BMP") << where;
            }
            EXPECT_NE(recovery.What, kd::Recovery::State::Waiting) << where;
            Snapshot seen = withoutCopiesInProgress(after);
            if (seen.count("CARS.MAS-journal")) {
                // Only one whose writer never got to the archive stays.
                EXPECT_EQ(seen.at("CARS.MAS"), before.at("CARS.MAS")) << where;
                seen.erase("CARS.MAS-journal");
            }
            EXPECT_TRUE(nothingDamaged(before, done, seen)) << where;

            // The next run finishes the job and cleans up.
            Outcome again = run(f);
            EXPECT_FALSE(again.reported) << where << ": " << again.message;
            EXPECT_TRUE(f.snapshot() == done) << where << ": the next run left something behind";
        }
    }
    EXPECT_EQ(stopped, int(2 * calls));
}

INSTANTIATE_TEST_SUITE_P(Commands, StopAnywhere,
                         ::testing::Values("import", "load-bmp", "save-bmp", "export", "export-all", "import-all"),
                         [](const auto& info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

} // namespace
