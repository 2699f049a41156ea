// kelvaro-thumbnailer run as a file manager runs it: from the installed
// .thumbnailer entry, its Exec line split and its field codes filled in as
// a file manager fills them in, on good archives and on hostile ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dist/Run.h"
#include "support/ArchiveBuilder.h"
#include "support/Process.h"

using namespace kdtest;
namespace fs = std::filesystem;

namespace {

// The thumbnailer gives up after 10 s on its own; a run still going after
// this long has hung.
constexpr int kHung = 30;

// The keys of one group of a desktop-entry style file, their values with
// the file's escapes (\s \n \t \r \\) decoded.
std::map<std::string, std::string> readGroup(const std::string& path, const std::string& group)
{
    std::map<std::string, std::string> keys;
    std::istringstream lines(readFile(path));
    bool inGroup = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            inGroup = line == "[" + group + "]";
            continue;
        }
        const size_t eq = line.find('=');
        if (!inGroup || eq == std::string::npos)
            continue;
        std::string value;
        for (size_t i = eq + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                const char c = line[++i];
                value += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
            } else {
                value += line[i];
            }
        }
        keys[line.substr(0, eq)] = value;
    }
    return keys;
}

// Exec split into arguments: separated by spaces, an argument in double
// quotes may hold spaces and \" \` \$ \\.
std::vector<std::string> splitExec(const std::string& exec)
{
    std::vector<std::string> args;
    std::string arg;
    bool inArg = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == ' ') {
            if (inArg)
                args.push_back(arg);
            arg.clear();
            inArg = false;
        } else if (c == '"') {
            inArg = true;
            for (++i; i < exec.size() && exec[i] != '"'; ++i) {
                if (exec[i] == '\\' && i + 1 < exec.size())
                    ++i;
                arg += exec[i];
            }
        } else {
            inArg = true;
            arg += c;
        }
    }
    if (inArg)
        args.push_back(arg);
    return args;
}

std::string fileUri(const std::string& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::string("/-._~").find(char(c)) != std::string::npos) {
            uri += char(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

// The field codes of a thumbnailer's Exec: %s size, %i path, %u URI, %o
// output, %% a per cent sign.
std::vector<std::string> expand(const std::vector<std::string>& exec, int size, const std::string& input,
                                const std::string& output)
{
    std::vector<std::string> args;
    for (const std::string& a : exec) {
        std::string out;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] != '%' || i + 1 == a.size()) {
                out += a[i];
                continue;
            }
            const char code = a[++i];
            out += code == 's'   ? std::to_string(size)
                   : code == 'i' ? input
                   : code == 'u' ? fileUri(input)
                   : code == 'o' ? output
                   : code == '%' ? std::string("%")
                                 : std::string("%") + code;
        }
        args.push_back(out);
    }
    return args;
}

// Files in a folder but the ones named.
std::vector<std::string> othersIn(const std::string& folder, const std::vector<std::string>& known)
{
    std::vector<std::string> others;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end())
            others.push_back(name);
    }
    return others;
}

// A picture whose left half is red and right half blue, 300 x 200.
std::string halvesPicture(uint32_t w, uint32_t h)
{
    std::string bgr;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            bgr += x < w / 2 ? std::string("\x00\x00\xff", 3) : std::string("\xff\x00\x00", 3);
    return bgr;
}

class Thumbnailer : public ::testing::Test {
protected:
    void SetUp() override
    {
        Result r = run({KELVARO_CMAKE, "--install", KELVARO_BUILD_DIR, "--prefix", prefix.string()});
        ASSERT_EQ(r.status, 0) << r.output;
        const fs::path file = prefix / "share/thumbnailers/kelvaro.thumbnailer";
        ASSERT_TRUE(fs::is_regular_file(file));
        entry = readGroup(file.string(), "Thumbnailer Entry");
        exec = splitExec(entry["Exec"]);
        ASSERT_FALSE(exec.empty()) << entry["Exec"];
    }

    // Runs the entry's Exec on an archive, as a file manager does.
    Result thumbnail(const std::string& archive, const std::string& output, int size = 128)
    {
        return run(expand(exec, size, archive, output), kHung);
    }

    TempDir dir;
    const fs::path prefix = fs::path(dir.path()) / "usr";
    std::map<std::string, std::string> entry;
    std::vector<std::string> exec;
};

TEST_F(Thumbnailer, EntryNamesTheInstalledProgramForTheArchiveType)
{
    EXPECT_EQ(entry["MimeType"], "application/x-kelvaro-mas;");
    EXPECT_EQ(entry["TryExec"], (prefix / "libexec/kelvaro/kelvaro-thumbnailer").string());
    EXPECT_EQ(exec[0], entry["TryExec"]);
    EXPECT_EQ(::access(entry["TryExec"].c_str(), X_OK), 0);
    // The size, the input and the output are all passed on.
    const std::string line = entry["Exec"];
    for (const char* code : {"%s", "%o"})
        EXPECT_NE(line.find(code), std::string::npos) << line;
    EXPECT_TRUE(line.find("%i") != std::string::npos || line.find("%u") != std::string::npos) << line;
}

// Installed where the path needs the Exec line's quoting, its escapes and
// a doubled per cent sign, the entry still names the program. (CMake
// itself installs nowhere with a backslash in the path.)
TEST(ThumbnailerEntry, PathsThatNeedQuoting)
{
    TempDir dir;
    const fs::path prefix = fs::path(dir.path()) / "my \"odd\" 100% $HOME `x` folder";
    Result installed = run({KELVARO_CMAKE, "--install", KELVARO_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(installed.status, 0) << installed.output;
    auto entry = readGroup((prefix / "share/thumbnailers/kelvaro.thumbnailer").string(), "Thumbnailer Entry");
    const fs::path program = prefix / "libexec/kelvaro/kelvaro-thumbnailer";
    EXPECT_EQ(entry["TryExec"], program.string());
    const std::string archive = ArchiveBuilder().addImage("PIC.BMP", 30, 20).writeTo(dir.file("A.MAS"));
    const std::vector<std::string> args = expand(splitExec(entry["Exec"]), 8, archive, dir.file("out.png"));
    ASSERT_EQ(args.size(), 5u) << entry["Exec"];
    EXPECT_EQ(args[0], program.string()) << entry["Exec"];
    Result r = run(args, kHung);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(QImage(QString::fromStdString(dir.file("out.png"))).size(), QSize(8, 5));
}

// The archive in a folder whose name needs quoting and escaping; sizes of
// the sizes file managers ask for and others; a PNG at most SIZE x SIZE, proportions
// kept, never scaled up, its colours where the picture has them.
TEST_F(Thumbnailer, MakesAPngOfTheFirstPicture)
{
    ASSERT_TRUE(onPath("identify")) << "identify is missing (imagemagick)";
    const fs::path folder = fs::path(dir.path()) / "my mods 100% \"done\"";
    fs::create_directories(folder);
    const std::string archive = ArchiveBuilder()
                                    .add("README.TXT", "notes")
                                    .add("ENGINE.WAV", "RIFF....")
                                    .addImage("SKY.BMP", 300, 200, halvesPicture(300, 200))
                                    .addImage("ROAD.BMP", 8, 8)
                                    .writeTo((folder / "CARS.MAS").string());
    struct Case {
        int size;
        const char* identified;
    };
    for (const Case& c : {Case{128, "PNG 128x85 "}, Case{256, "PNG 256x171 "}, Case{512, "PNG 300x200 "},
                          Case{16, "PNG 16x11 "}}) {
        const std::string png = dir.file("out " + std::to_string(c.size) + ".png");
        Result r = thumbnail(archive, png, c.size);
        ASSERT_EQ(r.status, 0) << c.size << ": " << r.output;
        EXPECT_EQ(r.output, "");
        Result id = run({"identify", png});
        ASSERT_EQ(id.status, 0) << id.output;
        EXPECT_NE(id.output.find(c.identified), std::string::npos) << id.output;

        QImage shown(QString::fromStdString(png));
        ASSERT_FALSE(shown.isNull());
        EXPECT_EQ(QColor(shown.pixel(0, 0)), QColor(255, 0, 0)) << c.size;
        EXPECT_EQ(QColor(shown.pixel(shown.width() - 1, shown.height() - 1)), QColor(0, 0, 255)) << c.size;
    }
    // Only the outputs are left in the folder written to.
    EXPECT_EQ(othersIn(dir.path(), {"usr", "my mods 100% \"done\"", "out 128.png", "out 256.png", "out 512.png",
                                    "out 16.png"}),
              std::vector<std::string>{});

    // A file:// URI names the archive as well as a path does.
    const std::string png = dir.file("uri.png");
    Result r = run({exec[0], "-s", "64", fileUri(archive), png}, kHung);
    ASSERT_EQ(r.status, 0) << r.output;
    Result id = run({"identify", png});
    EXPECT_NE(id.output.find("PNG 64x43 "), std::string::npos) << id.output;
}

// Archives made to hurt: each ends quickly, says why, and leaves no file.
TEST_F(Thumbnailer, HostileArchivesEndWithoutAFile)
{
    TempDir in;
    const std::string picture = rawImagePayload(40, 30, patternPixels(40, 30));
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string whole = ArchiveBuilder().add("A.TXT", "a").add("PIC.BMP", picture).bytes();
    const Case cases[] = {
        {"empty", ""},
        {"not an archive", "PK\x03\x04 a zip file, not an archive"},
        {"truncated inside the directory", whole.substr(0, 300)},
        {"truncated inside the pixels", whole.substr(0, whole.size() - 100)},
        {"no image entry", ArchiveBuilder().add("A.TXT", "a").add("B.WAV", "RIFF").bytes()},
        {"a huge claimed picture", ArchiveBuilder().add("HUGE.BMP", rawImagePayload(60000, 60000, "tiny")).bytes()},
        {"a huge claimed picture with a stored size to match",
         ArchiveBuilder().add(FixtureEntry{"HUGE.BMP", rawImagePayload(8193, 8192, "tiny"), {}, {}, 0xFFFFFFF0u, 0}).bytes()},
        {"a directory of 16 million entries in a small file",
         ArchiveBuilder().add("PIC.BMP", picture).directorySize(0xFFFFFF00u).bytes()},
        {"only empty pictures", ArchiveBuilder().add("A.BMP", rawImagePayload(0, 10, "")).add("B.BMP", rawImagePayload(10, 0, "")).bytes()},
    };
    for (const Case& c : cases) {
        const std::string archive = in.file("HOSTILE.MAS");
        writeFile(archive, c.bytes);
        const std::string png = dir.file("out.png");
        Result r = thumbnail(archive, png);
        EXPECT_FALSE(r.timedOut) << c.name;
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.output;
        EXPECT_EQ(r.output.rfind("kelvaro-thumbnailer: " + archive + ": ", 0), 0u) << c.name << ": " << r.output;
        EXPECT_FALSE(fs::exists(png)) << c.name;
        EXPECT_EQ(othersIn(dir.path(), {"usr"}), std::vector<std::string>{}) << c.name;
    }

    // A named pipe is refused, never waited on; a folder likewise.
    const std::string fifo = in.file("PIPE.MAS");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& notAFile : {fifo, in.path()}) {
        Result r = thumbnail(notAFile, dir.file("out.png"));
        EXPECT_FALSE(r.timedOut) << notAFile;
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_FALSE(fs::exists(dir.file("out.png")));
    }
}

// It never holds the archive, so nobody's command meets it, and it leaves
// an archive with an interrupted change alone.
TEST_F(Thumbnailer, TakesNoLockAndSkipsAnInterruptedChange)
{
    const std::string archive = ArchiveBuilder().addImage("PIC.BMP", 20, 10).writeTo(dir.file("CARS.MAS"));
    const std::string png = dir.file("out.png");
    {
        // Another program holds the archive without sharing.
        const int fd = ::open(archive.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        Result r = thumbnail(archive, png);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(fs::exists(png));
        ::close(fd);
    }
    fs::remove(png);
    writeFile(archive + "-journal", "an interrupted change");
    Result r = thumbnail(archive, png);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("interrupted change"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(png));
}

TEST_F(Thumbnailer, WrongUsageWritesNothing)
{
    const std::string archive = ArchiveBuilder().addImage("PIC.BMP", 4, 4).writeTo(dir.file("A.MAS"));
    const std::string png = dir.file("out.png");
    const std::vector<std::vector<std::string>> wrong = {
        {}, {archive, png}, {"-s", "0", archive, png}, {"-s", "4097", archive, png}, {"-s", "12x", archive, png},
        {"-s", "-1", archive, png}, {"-s", "64", archive}, {"-s", "64", archive, png, "more"},
        {"--frobnicate", "-s", "64", archive, png}, {"-s"}};
    for (const auto& args : wrong) {
        std::vector<std::string> command = {exec[0]};
        command.insert(command.end(), args.begin(), args.end());
        Result r = run(command, kHung);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("usage: kelvaro-thumbnailer -s SIZE INPUT OUTPUT"), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(png));
    }
    // An archive elsewhere than on this machine is not fetched.
    Result r = run({exec[0], "-s", "64", "sftp://host/A.MAS", png}, kHung);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_FALSE(fs::exists(png));
}

// Its time cap (SIGALRM) or a stop at any moment: the output is a whole PNG
// or there is none, and no temporary file is left.
TEST_F(Thumbnailer, StoppedAtAnyMomentLeavesAWholePngOrNothing)
{
    const std::string archive = ArchiveBuilder().addImage("BIG.BMP", 3000, 3000).writeTo(dir.file("BIG.MAS"));
    std::mt19937 random(24);
    int whole = 0;
    int none = 0;
    for (int trial = 0; trial < 12; ++trial) {
        const int signal = trial % 2 ? SIGALRM : SIGTERM;
        const std::string png = dir.file("out.png");
        std::vector<std::string> words = expand(exec, 256, archive, png);
        const std::vector<char*> argv = argvOf(nullptr, words);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 200000));
        ::kill(pid, signal);
        const int status = waitForExit(pid);
        if (status == 0) {
            ++whole;
            QImage shown(QString::fromStdString(png));
            EXPECT_EQ(shown.size(), QSize(256, 256)) << trial;
        } else {
            ++none;
            // Its own handler ends it (the time cap: 1), unless the signal
            // came before the handler was in place.
            if (signal == SIGALRM)
                EXPECT_TRUE(status == 1 || status == 128 + SIGALRM) << trial << ": " << status;
            else
                EXPECT_EQ(status, 128 + SIGTERM) << trial;
            EXPECT_FALSE(fs::exists(png)) << trial;
        }
        fs::remove(png);
        EXPECT_EQ(othersIn(dir.path(), {"usr", "BIG.MAS"}), std::vector<std::string>{}) << trial;
    }
    // Both outcomes were seen, so the stops did fall inside the runs.
    EXPECT_GT(none, 0);
    std::cout << whole << " runs finished, " << none << " were stopped\n";
}

} // namespace
