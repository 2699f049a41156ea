// What `cmake --install` and `cpack -G DEB` make of the built programs: every
// file a desktop needs, valid for the tools that read it, and in step with
// what kelvaro-cli itself accepts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QString>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dist/Run.h"
#include "support/ArchiveBuilder.h"
#include "support/Process.h"

using namespace kdtest;
namespace fs = std::filesystem;

namespace {

bool isExecutable(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXOTH);
}

// The commands and options kelvaro-cli's own help names.
struct CliWords {
    std::set<std::string> commands;
    std::set<std::string> options;
};

CliWords cliWords(const std::string& program)
{
    Result help = run({program, "--help"});
    EXPECT_EQ(help.status, 0);
    CliWords w;
    const QString text = QString::fromStdString(help.output);
    QRegularExpression command(QStringLiteral("^  kelvaro-cli ([a-z][a-z-]*)"),
                               QRegularExpression::MultilineOption);
    for (auto it = command.globalMatch(text); it.hasNext();)
        w.commands.insert(it.next().captured(1).toStdString());
    QRegularExpression option(QStringLiteral("(?<![\\w-])(--[a-z][a-z-]*)"));
    for (auto it = option.globalMatch(text); it.hasNext();)
        w.options.insert(it.next().captured(1).toStdString());
    EXPECT_GE(w.commands.size(), 6u) << help.output;
    EXPECT_TRUE(w.options.count("--help") && w.options.count("--version")) << help.output;
    return w;
}

// What the installed bash completion offers for the words typed so far.
std::set<std::string> completions(const fs::path& script, const std::vector<std::string>& typed,
                                  const std::string& function = "_kelvaro_cli")
{
    std::vector<std::string> args = {"bash", "-c",
                                     "source \"$0\" && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && " +
                                         function + " && printf '%s\\n' \"${COMPREPLY[@]}\"",
                                     script.string()};
    args.insert(args.end(), typed.begin(), typed.end());
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.output;
    std::set<std::string> offered;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            offered.insert(line);
    return offered;
}

class Installed : public ::testing::Test {
protected:
    void SetUp() override
    {
        Result r = run({KELVARO_CMAKE, "--install", KELVARO_BUILD_DIR, "--prefix", prefix.string()});
        ASSERT_EQ(r.status, 0) << r.output;
    }

    TempDir dir;
    const fs::path prefix = fs::path(dir.path()) / "usr";
    const fs::path share = prefix / "share";
};

TEST_F(Installed, PutsEveryFileWhereTheDesktopLooks)
{
    EXPECT_TRUE(isExecutable(prefix / "bin/kelvaro"));
    EXPECT_TRUE(isExecutable(prefix / "bin/kelvaro-cli"));
    EXPECT_TRUE(isExecutable(prefix / "libexec/kelvaro/kelvaro-thumbnailer"));
    EXPECT_FALSE(fs::exists(prefix / "bin/kelvaro-thumbnailer"));

    // The entry passes the validator without a single remark.
    const fs::path entry = share / "applications/kelvaro.desktop";
    ASSERT_TRUE(onPath("desktop-file-validate")) << "desktop-file-validate is missing (desktop-file-utils)";
    Result valid = run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.status, 0) << valid.output;
    EXPECT_EQ(valid.output, "");
    const std::string text = readFile(entry.string());
    for (const char* line : {"\nName=Kelvaro Drennath\n", "\nExec=kelvaro %f\n", "\nIcon=kelvaro\n",
                             "\nMimeType=application/x-kelvaro-mas;\n", "\nComment="})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    // The icon the entry names, at the sizes menus and launchers ask for.
    for (int size : {48, 128, 256}) {
        const std::string n = std::to_string(size);
        QImage icon(QString::fromStdString((share / ("icons/hicolor/" + n + "x" + n + "/apps/kelvaro.png")).string()));
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
    }
    const fs::path svg = share / "icons/hicolor/scalable/apps/kelvaro.svg";
    EXPECT_TRUE(fs::is_regular_file(svg));

    ASSERT_TRUE(onPath("xmllint")) << "xmllint is missing (libxml2-utils)";
    for (const fs::path& xml : {share / "mime/packages/kelvaro.xml", svg, share / "metainfo/org.kelvaro.kelvaro.metainfo.xml"}) {
        Result wellFormed = run({"xmllint", "--noout", xml.string()});
        EXPECT_EQ(wellFormed.status, 0) << xml << wellFormed.output;
    }

    // Man pages, compressed, that name both programs.
    for (const char* page : {"kelvaro", "kelvaro-cli"}) {
        Result man = run({"gzip", "-dc", (share / "man/man1" / (std::string(page) + ".1.gz")).string()});
        EXPECT_EQ(man.status, 0) << page << man.output;
        EXPECT_NE(man.output.find(".SH EXIT STATUS"), std::string::npos) << page;
        EXPECT_NE(man.output.find(".SH EXAMPLES"), std::string::npos) << page;
    }
}

// A file manager asks the shared MIME database which type a name has; Qt
// reads the same installed package file.
TEST_F(Installed, MimeTypeClaimsArchivesInAnyCase)
{
    ASSERT_EQ(::setenv("XDG_DATA_DIRS", share.c_str(), 1), 0);
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (fs::path(dir.path()) / "home").c_str(), 1), 0);
    QMimeDatabase db;
    const QMimeType type = db.mimeTypeForName(QStringLiteral("application/x-kelvaro-mas"));
    ASSERT_TRUE(type.isValid());
    EXPECT_EQ(type.comment(), QStringLiteral("MAS game archive"));
    for (const char* name : {"CARS.MAS", "cars.mas", "Cars.Mas", "/games/data/TRACKS.MAS"})
        EXPECT_EQ(db.mimeTypeForFile(QString::fromLatin1(name), QMimeDatabase::MatchExtension), type) << name;
    for (const char* name : {"CARS.MASX", "CARS.MAS.bak", "MAS", "cars.ma"})
        EXPECT_NE(db.mimeTypeForFile(QString::fromLatin1(name), QMimeDatabase::MatchExtension), type) << name;
}

// Every command and option of kelvaro-cli is in its man page and its completion.
TEST_F(Installed, ManPageAndCompletionKnowEveryCommandAndOption)
{
    const CliWords words = cliWords((prefix / "bin/kelvaro-cli").string());
    Result man = run({"gzip", "-dc", (share / "man/man1/kelvaro-cli.1.gz").string()});
    ASSERT_EQ(man.status, 0);
    auto roff = [](const std::string& word) {
        std::string escaped;
        for (char c : word)
            escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        return escaped;
    };
    for (const std::string& c : words.commands)
        EXPECT_NE(man.output.find(".BI \"" + roff(c) + " \""), std::string::npos) << "man page lacks " << c;
    const QString page = QString::fromStdString(man.output);
    for (const std::string& o : words.options) {
        QRegularExpression described(QStringLiteral("^\\.(TP\n\\.)?BR? [^\\n]*") +
                                     QRegularExpression::escape(QString::fromStdString(roff(o))) +
                                     QStringLiteral("(?![a-z-])"),
                                     QRegularExpression::MultilineOption);
        EXPECT_TRUE(described.match(page).hasMatch()) << "man page lacks " << o;
    }

    ASSERT_TRUE(onPath("bash"));
    const fs::path script = share / "bash-completion/completions/kelvaro-cli";
    EXPECT_EQ(completions(script, {"kelvaro-cli", ""}), words.commands);
    EXPECT_EQ(completions(script, {"kelvaro-cli", "export"}), (std::set<std::string>{"export", "export-all"}));

    // Each option is offered where the program accepts it.
    std::set<std::string> offered = completions(script, {"kelvaro-cli", "--"});
    for (const std::string& c : words.commands) {
        std::set<std::string> more = completions(script, {"kelvaro-cli", c, "--"});
        offered.insert(more.begin(), more.end());
    }
    offered.erase("--");
    EXPECT_EQ(offered, words.options);
    EXPECT_EQ(completions(script, {"kelvaro-cli", "list", "--"}), (std::set<std::string>{"--json", "--no-lock", "--"}));

    // Archives are offered whatever the case of their extension.
    TempDir files;
    for (const char* name : {"CARS.MAS", "tracks.mas", "notes.txt"})
        writeFile(files.file(name), "");
    EXPECT_EQ(completions(script, {"kelvaro-cli", "list", files.path() + "/"}),
              (std::set<std::string>{files.file("CARS.MAS"), files.file("tracks.mas")}));
}

// A program or command name is never split by hyphenation, at any width a
// terminal may have.
TEST_F(Installed, ManPagesNeverHyphenateProgramNames)
{
    ASSERT_TRUE(onPath("groff")) << "groff is missing (groff-base)";
    std::set<std::string> names = cliWords((prefix / "bin/kelvaro-cli").string()).commands;
    names.insert({"kelvaro", "kelvaro-cli", "xvfb-run"});
    const std::string hyphen = "\u2010"; // what groff puts at a hyphenated break
    for (const char* page : {"kelvaro", "kelvaro-cli"}) {
        const std::string gz = (share / "man/man1" / (std::string(page) + ".1.gz")).string();
        for (int width = 30; width <= 120; width += 3) {
            Result shown = run({"sh", "-c", "gzip -dc \"$0\" | groff -man -Tutf8 -P-cbou -rLL=\"$1\"n", gz,
                                std::to_string(width)});
            ASSERT_EQ(shown.status, 0) << shown.output;
            std::istringstream lines(shown.output);
            std::string line;
            std::string next;
            std::getline(lines, line);
            while (std::getline(lines, next)) {
                if (line.size() >= hyphen.size() && line.compare(line.size() - hyphen.size(), hyphen.size(), hyphen) == 0) {
                    // The word broken: the end of this line and the start of the next.
                    std::string word = line.substr(0, line.size() - hyphen.size());
                    word = word.substr(word.find_last_of(" (") == std::string::npos ? 0 : word.find_last_of(" (") + 1);
                    std::istringstream rest(next);
                    std::string tail;
                    rest >> tail;
                    word += tail;
                    while (!word.empty() && !std::isalpha(static_cast<unsigned char>(word.back())))
                        word.pop_back();
                    EXPECT_EQ(names.count(word), 0u) << page << " at width " << width << ": " << line << "\n" << next;
                }
                line = next;
            }
        }
    }
}

// ENTRY is completed with the archive's names, read without a lock; an
// archive with an interrupted change, or none at all, offers nothing. The
// window's program is offered archives.
TEST_F(Installed, CompletionOffersEntryNamesAndArchives)
{
    ASSERT_TRUE(onPath("bash"));
    using Names = std::set<std::string>;
    const std::string cli = (prefix / "bin/kelvaro-cli").string();
    const fs::path script = share / "bash-completion/completions/kelvaro-cli";
    TempDir files;
    const std::string archive = ArchiveBuilder()
                                    .add("SKY.BMP", "x")
                                    .add("SKIDS.DAT", "y")
                                    .add("ROAD.VRL", "z")
                                    .add("sky light.dat", "w")
                                    .writeTo(files.file("CARS.MAS"));
    EXPECT_EQ(completions(script, {cli, "export", archive, "SK"}), (Names{"SKY.BMP", "SKIDS.DAT"}));
    EXPECT_EQ(completions(script, {cli, "save-bmp", "--", archive, "s"}), (Names{"sky light.dat"}));
    EXPECT_EQ(completions(script, {cli, "import", archive, ""}).size(), 4u);
    EXPECT_EQ(completions(script, {cli, "export", files.file("NONE.MAS"), ""}), Names{});
    {
        // Another program holds the archive without sharing: completing still reads it.
        const int fd = ::open(archive.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(completions(script, {cli, "load-bmp", archive, "SKY"}), (Names{"SKY.BMP"}));
        ::close(fd);
    }
    writeFile(archive + "-journal", "an interrupted change");
    EXPECT_EQ(completions(script, {cli, "export", archive, ""}), Names{});
    fs::remove(archive + "-journal");

    const fs::path window = share / "bash-completion/completions/kelvaro";
    writeFile(files.file("tracks.mas"), "");
    writeFile(files.file("notes.txt"), "");
    fs::create_directory(files.file("sub"));
    EXPECT_EQ(completions(window, {"kelvaro", files.path() + "/"}, "_kelvaro"),
              (Names{archive, files.file("tracks.mas"), files.file("sub")}));
    EXPECT_EQ(completions(window, {"kelvaro", "--"}, "_kelvaro"), (Names{"--help", "--version", "--"}));
    EXPECT_EQ(completions(window, {"kelvaro", archive, files.path() + "/"}, "_kelvaro"), Names{});
}

// Makes the package into `out` with the build's own CPack settings; the path
// of the .deb, empty after a failure.
std::string makePackage(const TempDir& out)
{
    Result made = run({KELVARO_CPACK, "-G", "DEB", "-B", out.path(), "--config",
                       std::string(KELVARO_BUILD_DIR) + "/CPackConfig.cmake"});
    EXPECT_EQ(made.status, 0) << made.output;
    std::vector<fs::path> debs;
    for (const auto& e : fs::directory_iterator(out.path()))
        if (e.path().extension() == ".deb")
            debs.push_back(e.path());
    EXPECT_EQ(debs.size(), 1u) << made.output;
    return debs.size() == 1 ? debs[0].string() : std::string();
}

// The lines of a tool's report that name a finding (E:, W:, I:, P:, X:).
std::vector<std::string> findings(const std::string& output)
{
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 2 && line[1] == ':' && line[2] == ' ' && std::string("EWIPX").find(line[0]) != std::string::npos)
            found.push_back(line);
    return found;
}

TEST(Package, DebianPackageHoldsEverythingTheDesktopNeeds)
{
    if (!onPath("dpkg-deb"))
        GTEST_SKIP() << "dpkg-deb is not available";
    ASSERT_TRUE(onPath("dpkg-shlibdeps")) << "dpkg-shlibdeps is missing (dpkg-dev)";
    TempDir out;
    const std::string deb = makePackage(out);
    ASSERT_FALSE(deb.empty());
    EXPECT_EQ(fs::path(deb).filename().string().rfind("kelvaro_0.51_", 0), 0u) << deb;

    Result fields = run({"dpkg-deb", "--field", deb, "Package", "Version", "Maintainer", "Depends", "Recommends",
                         "Suggests", "Description"});
    ASSERT_EQ(fields.status, 0) << fields.output;
    EXPECT_NE(fields.output.find("Package: kelvaro\n"), std::string::npos) << fields.output;
    EXPECT_NE(fields.output.find("Version: 0.51\n"), std::string::npos) << fields.output;
    EXPECT_NE(fields.output.find("Maintainer: " KELVARO_MAINTAINER "\n"), std::string::npos) << fields.output;
    // Computed from the programs, so the Qt libraries they link are named.
    EXPECT_NE(fields.output.find("libqt6widgets6"), std::string::npos) << fields.output;
    EXPECT_NE(fields.output.find("libc6"), std::string::npos) << fields.output;
    EXPECT_NE(fields.output.find("Recommends: xdg-utils\n"), std::string::npos) << fields.output;
    EXPECT_NE(fields.output.find("Suggests: bash-completion\n"), std::string::npos) << fields.output;
    EXPECT_NE(fields.output.find("Description: "), std::string::npos) << fields.output;

    Result contents = run({"dpkg-deb", "--contents", deb});
    ASSERT_EQ(contents.status, 0) << contents.output;
    for (const char* path :
         {"./usr/bin/kelvaro\n", "./usr/bin/kelvaro-cli\n", "./usr/libexec/kelvaro/kelvaro-thumbnailer\n",
          "./usr/share/applications/kelvaro.desktop\n", "./usr/share/mime/packages/kelvaro.xml\n",
          "./usr/share/thumbnailers/kelvaro.thumbnailer\n", "./usr/share/metainfo/org.kelvaro.kelvaro.metainfo.xml\n",
          "./usr/share/icons/hicolor/48x48/apps/kelvaro.png\n", "./usr/share/icons/hicolor/256x256/apps/kelvaro.png\n",
          "./usr/share/icons/hicolor/scalable/apps/kelvaro.svg\n", "./usr/share/man/man1/kelvaro.1.gz\n",
          "./usr/share/man/man1/kelvaro-cli.1.gz\n", "./usr/share/bash-completion/completions/kelvaro-cli\n",
          "./usr/share/bash-completion/completions/kelvaro\n", "./usr/share/doc/kelvaro/copyright\n",
          "./usr/share/doc/kelvaro/changelog.gz\n"})
        EXPECT_NE(contents.output.find(path), std::string::npos) << path;

    // The thumbnailer entry names the program where the package puts it.
    TempDir tree;
    ASSERT_EQ(run({"dpkg-deb", "-x", deb, tree.path()}).status, 0);
    const std::string entry = readFile(tree.file("usr/share/thumbnailers/kelvaro.thumbnailer"));
    EXPECT_NE(entry.find("\nTryExec=/usr/libexec/kelvaro/kelvaro-thumbnailer\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nExec=/usr/libexec/kelvaro/kelvaro-thumbnailer -s %s %i %o\n"), std::string::npos) << entry;
}

// What a Debian maintainer runs on a package, and what software centres
// run on its metadata, find nothing at all: no error, no warning, and no
// remark either.
TEST(Package, LintianAndAppStreamFindNothing)
{
    if (!onPath("dpkg-deb"))
        GTEST_SKIP() << "dpkg-deb is not available";
    ASSERT_TRUE(onPath("lintian")) << "lintian is missing";
    ASSERT_TRUE(onPath("appstreamcli")) << "appstreamcli is missing (appstream)";
    TempDir out;
    const std::string deb = makePackage(out);
    ASSERT_FALSE(deb.empty());

    Result lintian = run({"lintian", "-EvIL", "+pedantic", deb});
    EXPECT_EQ(lintian.status, 0) << lintian.output;
    std::vector<std::string> found = findings(lintian.output);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build is a Debug build: the hardening flags belong to the
    // optimised builds a package is made from, so their absence is expected.
    std::erase_if(found, [](const std::string& line) { return line.find(": hardening-") != std::string::npos; });
#endif
    EXPECT_EQ(found, std::vector<std::string>{}) << lintian.output;

    TempDir tree;
    ASSERT_EQ(run({"dpkg-deb", "-x", deb, tree.path()}).status, 0);
    Result valid = run({"appstreamcli", "validate", "--pedantic", "--no-net",
                        tree.file("usr/share/metainfo/org.kelvaro.kelvaro.metainfo.xml")});
    EXPECT_EQ(valid.status, 0) << valid.output;
    EXPECT_EQ(findings(valid.output), std::vector<std::string>{}) << valid.output;
    EXPECT_NE(valid.output.find("Validation was successful"), std::string::npos) << valid.output;
    // The whole tree as a software centre reads it: the metadata with the
    // desktop entry it launches and the icon.
    Result whole = run({"appstreamcli", "validate-tree", "--pedantic", "--no-net", tree.path()});
    EXPECT_EQ(whole.status, 0) << whole.output;
    EXPECT_EQ(findings(whole.output), std::vector<std::string>{}) << whole.output;
}

// The maintainer is the project's own placeholder, not an address anybody
// could take for a real one, until the builder names one; the changelog
// is signed by the same.
TEST(Package, MaintainerIsSettable)
{
    for (const std::string& maintainer : {std::string(), std::string("Ada Example <ada@example.net>")}) {
        TempDir build;
        std::vector<std::string> configure = {KELVARO_CMAKE, "-S", KELVARO_SOURCE_DIR, "-B", build.path(),
                                              "-DKELVARO_BUILD_TESTS=OFF"};
        if (!maintainer.empty())
            configure.push_back("-DKELVARO_MAINTAINER=" + maintainer);
        Result made = run(configure);
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string expected =
            maintainer.empty() ? "Kelvaro Drennath project <maintainer@kelvaro-drennath.invalid>" : maintainer;
        const std::string cpack = readFile(build.file("CPackConfig.cmake"));
        EXPECT_NE(cpack.find("set(CPACK_DEBIAN_PACKAGE_MAINTAINER \"" + expected + "\")"), std::string::npos)
            << expected;
        const std::string changelog = readFile(build.file("dist/changelog"));
        EXPECT_NE(changelog.find("\n -- " + expected + "  "), std::string::npos) << changelog;
    }
}

} // namespace
