// Opening an archive named on the command line or dropped onto the window:
// the same steps, texts and failures as a choice in the Open dialog.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <string>
#include <utility>
#include <vector>

#include "app/LogoMain.h"
#include "app/StartOptions.h"
#include "app/QtText.h"
#include "support/ArchiveBuilder.h"
#include "support/Process.h"
#include "support/ScriptedDialogs.h"

using kdtest::ArchiveBuilder;
using kdtest::FormHarness;
using kdtest::Shown;
using kdtest::TempDir;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built program. `display`: false takes away every way to reach a screen.
Outcome runKelvaro(const std::vector<std::string>& args, bool display)
{
    TempDir io;
    std::vector<std::string> words = args;
    const std::vector<char*> argv = kdtest::argvOf(KELVARO_PATH, words);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!::freopen(io.file("out").c_str(), "w", stdout) || !::freopen(io.file("err").c_str(), "w", stderr))
            ::_exit(126);
        // The window keeps its size and place in the configuration folder: not the user's.
        ::setenv("XDG_CONFIG_HOME", io.path().c_str(), 1);
        if (display) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        } else {
            ::unsetenv("QT_QPA_PLATFORM");
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
        }
        ::execv(KELVARO_PATH, argv.data());
        ::_exit(127);
    }
    Outcome r;
    r.status = kdtest::waitForExit(pid);
    if (r.status >= 0) {
        r.out = kdtest::readFile(io.file("out"));
        r.err = kdtest::readFile(io.file("err"));
    }
    return r;
}

// What a user sees of the window, to compare two ways of opening.
struct Seen {
    QString caption, status, name, dimensions, archive, openDir;
    QStringList rows;
    std::vector<QString> boxes;
    std::vector<bool> enabled;
    bool picture = false;

    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    os << s.caption.toStdString() << " | " << s.status.toStdString() << " | " << s.name.toStdString() << " | "
       << s.archive.toStdString() << " | dir " << s.openDir.toStdString() << " | rows " << s.rows.size()
       << " | boxes";
    for (const QString& b : s.boxes)
        os << " [" << b.toStdString() << "]";
    return os;
}

Seen seen(FormHarness& h)
{
    TLogoAppForm& f = *h.form;
    Seen s{f.windowTitle(), f.status(), f.EFileName->text(), f.EStartpos->text(), f.ArchiveFileName,
           f.OpenDialog->InitialDir, {}, h.dialogs.boxes(), {}, f.IPreview->hasPicture()};
    for (int i = 0; i < f.LBContents->model()->rowCount(); ++i)
        s.rows << f.LBContents->model()->index(i, 0).data().toString();
    for (QWidget* w : {static_cast<QWidget*>(f.BExport), static_cast<QWidget*>(f.BExportAll),
                       static_cast<QWidget*>(f.BImport), static_cast<QWidget*>(f.LBContents),
                       static_cast<QWidget*>(f.BSave), static_cast<QWidget*>(f.BLoad)})
        s.enabled.push_back(w->isEnabled());
    return s;
}

size_t fileDialogsShown(const FormHarness& h)
{
    size_t n = 0;
    for (const Shown& s : h.dialogs.shown)
        n += s.kind == Shown::Kind::FileDialog;
    return n;
}

// Lets a queued open run, as the event loop does right after start-up or a drop.
void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// Runs `body` with `dir` as the current folder, as when the program is started there.
template <class F>
void inFolder(const std::string& dir, F&& body)
{
    std::string before = QDir::currentPath().toStdString();
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    body();
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

class OpenByName : public ::testing::Test {
protected:
    void SetUp() override
    {
        ArchiveBuilder b;
        b.addImage("SKY.BMP", 2, 2);
        b.add("PACKED.VRL", "abc").last().unpacked = 10; // makes the compressed warning appear
        b.add("ROAD.RAW", "road");
        path = b.writeTo(dir.file("CARS.MAS"));
        kdtest::writeFile(dir.file("SHORT.MAS"), "MAS header cut");
        ::mkdir(dir.file("elsewhere").c_str(), 0755);
    }

    // The window after File > Open of `file`, as the reference.
    Seen throughDialog(const std::string& file)
    {
        FormHarness h;
        h.open(file);
        return seen(h);
    }

    TempDir dir;
    std::string path;
};

} // namespace

TEST(StartOptions, CommandLines)
{
    using A = StartOptions::Action;
    struct Case {
        QStringList args;
        A action;
        QString archive;
    };
    const std::vector<Case> cases = {
        {{"kelvaro"}, A::Run, ""},
        {{"kelvaro", "CARS.MAS"}, A::Run, "CARS.MAS"},
        {{"kelvaro", "--", "-odd name.mas"}, A::Run, "-odd name.mas"},
        {{"kelvaro", "--help"}, A::Help, ""},
        {{"kelvaro", "-h", "a.mas", "b.mas", "--bogus"}, A::Help, ""},
        {{"kelvaro", "--version"}, A::Version, ""},
        {{"kelvaro", "-v"}, A::Version, ""},
        {{"kelvaro", "--bogus"}, A::UsageError, ""},
        {{"kelvaro", "a.mas", "b.mas"}, A::UsageError, ""},
    };
    for (const Case& c : cases) {
        StartOptions o = ParseStartOptions(c.args);
        EXPECT_EQ(o.action, c.action) << c.args.join(' ').toStdString();
        EXPECT_EQ(o.archive, c.archive) << c.args.join(' ').toStdString();
        EXPECT_EQ(o.error.isEmpty(), c.action != A::UsageError) << c.args.join(' ').toStdString();
    }
}

TEST(StartOptions, QtsOwnOptionsAreLeftForQt)
{
    const std::vector<std::pair<QStringList, QStringList>> cases = {
        {{"kelvaro", "-platform", "offscreen", "CARS.MAS"}, {"kelvaro", "CARS.MAS"}},
        {{"kelvaro", "--style", "fusion", "-reverse", "-stylesheet=a.qss", "CARS.MAS"}, {"kelvaro", "CARS.MAS"}},
        {{"kelvaro", "-qmljsdebugger=port:1234", "--bogus"}, {"kelvaro", "--bogus"}},
        // After "--" every word is an archive name, and "-" is a name too.
        {{"kelvaro", "--", "-style", "x"}, {"kelvaro", "--", "-style", "x"}},
        {{"kelvaro", "-", "-platform"}, {"kelvaro", "-"}},
    };
    for (const auto& [given, kept] : cases)
        EXPECT_EQ(WithoutQtOptions(given), kept) << given.join(' ').toStdString();
}

TEST(StartOptions, HelpAndVersionPrintWithoutADisplayAndWrongUsageExitsWithTwo)
{
    Outcome help = runKelvaro({"--help"}, false);
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("Usage: "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find(" [options] [ARCHIVE]\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;

    Outcome version = runKelvaro({"--version"}, false);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "Kelvaro Drennath 0.51\n");

    // Judged before anything needs a display, Qt's own options and all.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"a.mas", "b.mas"}, {"-platform", "xcb", "--bogus"}, {"-style=fusion", "a.mas", "b.mas"}}) {
        Outcome wrong = runKelvaro(args, false);
        EXPECT_EQ(wrong.status, 2) << args[0];
        EXPECT_EQ(wrong.out, "") << args[0];
        EXPECT_NE(wrong.err.find("kelvaro: "), std::string::npos) << wrong.err;
        EXPECT_NE(wrong.err.find("Try 'kelvaro --help' for more information.\n"), std::string::npos) << wrong.err;
    }
}

TEST_F(OpenByName, ArgumentFromAnotherFolderOpensAsTheDialogWould)
{
    const Seen expected = throughDialog(path);
    EXPECT_EQ(expected.caption, "Kelvaro Drennath 0.51 - CARS.MAS");
    EXPECT_EQ(expected.rows.size(), 3);
    ASSERT_EQ(expected.boxes.size(), 1u); // the compressed warning, shown on either way

    inFolder(dir.path(), [&] {
        FormHarness h;
        const Seen atStart = seen(h);
        h.form->OpenArchiveSoon("CARS.MAS"); // relative, as typed in a shell
        EXPECT_EQ(seen(h), atStart) << "opened before the event loop ran";
        settle();
        EXPECT_EQ(seen(h), expected);
        EXPECT_EQ(h.form->OpenDialog->FileName.toStdString(), path);
        EXPECT_EQ(fileDialogsShown(h), 0u);

        // The path stays whole when the current folder changes later.
        ASSERT_EQ(::chdir("elsewhere"), 0);
        h.select(2);
        EXPECT_EQ(h.status(), "File 3/3 selected");
        EXPECT_TRUE(h.dialogs.errors().empty());
    });
}

TEST_F(OpenByName, MissingOrDamagedArgumentFailsAsTheDialogWouldAndTheWindowStays)
{
    for (const char* name : {"MISSING.MAS", "SHORT.MAS"}) {
        const Seen expected = throughDialog(dir.file(name));
        ASSERT_EQ(expected.boxes.size(), 1u) << name;
        inFolder(dir.path(), [&] {
            FormHarness h;
            h.form->OpenArchiveSoon(name);
            settle();
            EXPECT_EQ(seen(h), expected) << name;
            EXPECT_TRUE(h.form->isVisible());
        });
    }
    EXPECT_EQ(throughDialog(dir.file("MISSING.MAS")).boxes, std::vector<QString>{"File not found."});
}

namespace {

// Drops `urls` onto the window as a file manager does: enter, then drop.
// Returns whether the window took the drop.
bool drop(TLogoAppForm& form, const QList<QUrl>& urls)
{
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = form.LBContents->geometry().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &dropped);
    EXPECT_EQ(enter.isAccepted(), dropped.isAccepted());
    return dropped.isAccepted();
}

} // namespace

TEST_F(OpenByName, DroppedFileOpensAsTheDialogWouldAndOnlyTheFirstOfSeveral)
{
    const Seen expected = throughDialog(path);
    const QUrl archive = QUrl::fromLocalFile(QString::fromStdString(path));
    const QUrl other = QUrl::fromLocalFile(QString::fromStdString(dir.file("SHORT.MAS")));

    FormHarness one;
    EXPECT_TRUE(one.form->acceptDrops());
    EXPECT_TRUE(drop(*one.form, {archive}));
    settle();
    EXPECT_EQ(seen(one), expected);

    FormHarness several;
    EXPECT_TRUE(drop(*several.form, {archive, other}));
    settle();
    EXPECT_EQ(seen(several), expected);

    // A drop onto a window with an archive open replaces it, as File > Open does.
    EXPECT_TRUE(drop(*several.form, {other}));
    settle();
    EXPECT_EQ(seen(several).boxes.back(), "Read beyond end of file.");
    EXPECT_TRUE(seen(several).rows.isEmpty());
}

TEST_F(OpenByName, DropsThatAreNotLocalFilesOrComeWhileACommandRunsAreRefused)
{
    FormHarness h;
    const Seen atStart = seen(h);
    for (const QList<QUrl>& urls :
         {QList<QUrl>{QUrl("https://example.org/CARS.MAS")}, QList<QUrl>{},
          QList<QUrl>{QUrl("sftp://host/CARS.MAS"), QUrl::fromLocalFile(QString::fromStdString(path))}}) {
        EXPECT_FALSE(drop(*h.form, urls));
        settle();
        EXPECT_EQ(seen(h), atStart);
    }
    QMimeData text;
    text.setText(QString::fromStdString(path));
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(h.form.get(), &enter);
    EXPECT_FALSE(enter.isAccepted());

    // While File > Open shows its dialog, a drop is refused; the dialog's choice is what opens.
    bool refused = false;
    h.dialogs.onShow = [&](const Shown& s) {
        if (s.kind == Shown::Kind::FileDialog)
            refused = !drop(*h.form, {QUrl::fromLocalFile(QString::fromStdString(dir.file("SHORT.MAS")))});
    };
    h.open(path);
    settle();
    EXPECT_TRUE(refused);
    EXPECT_EQ(seen(h), throughDialog(path));
}

// A Linux file name is bytes: one that is not UTF-8 opens by dialog, by
// argument and by drop alike, and the commands write and read such names.
TEST_F(OpenByName, NamesThatAreNotUtf8WorkEveryWay)
{
    const std::string latin1 = "caf\xE9.mas";
    const std::string file = dir.file(latin1);
    kdtest::writeFile(file, kdtest::readFile(path));
    const Seen expected = throughDialog(file);
    EXPECT_EQ(expected.rows.size(), 3);
    EXPECT_EQ(expected.boxes.size(), 1u); // only the compressed warning
    EXPECT_EQ(expected.caption, "Kelvaro Drennath 0.51 - " + kd::DecodeHostPath(latin1));

    inFolder(dir.path(), [&] {
        FormHarness h;
        h.form->OpenArchiveSoon(kd::DecodeHostPath(latin1));
        settle();
        EXPECT_EQ(seen(h), expected);
    });

    FormHarness h;
    QByteArray url = "file://" + QByteArray::fromStdString(file).toPercentEncoding("/");
    EXPECT_TRUE(drop(*h.form, {QUrl::fromEncoded(url)}));
    settle();
    EXPECT_EQ(seen(h), expected);

    // Export and Import of ROAD.RAW through a name that is not UTF-8 either.
    const std::string raw = dir.file("r\xF6" "ad.raw");
    h.select(2);
    h.dialogs.clear();
    h.dialogs.files.push_back(kd::DecodeHostPath(raw));
    h.form->BExport->click();
    EXPECT_EQ(kdtest::readFile(raw), "road");
    kdtest::writeFile(raw, "ROAD");
    h.dialogs.files.push_back(kd::DecodeHostPath(raw));
    h.form->BImport->click();
    EXPECT_TRUE(h.dialogs.boxes().empty());
    EXPECT_NE(kdtest::readFile(file).find("ROAD"), std::string::npos);

    // Export All names its folder after the archive, byte for byte.
    h.dialogs.folders.push_back(QString::fromStdString(dir.file("elsewhere")));
    h.form->BExportAll->click();
    EXPECT_TRUE(h.dialogs.boxes().empty());
    EXPECT_EQ(kdtest::readFile(dir.file("elsewhere/caf\xE9/ROAD.RAW")), "ROAD");
    EXPECT_EQ(h.status(), "Done : 3 files exported to " + kd::DecodeHostPath(dir.file("elsewhere/caf\xE9")));
}

// The program itself, ended by a signal while its error box is up: it ends as
// when its window is closed (exit status 0), not killed by the signal, and
// the private folders that earlier runs left behind are gone.
TEST(EndOfProgram, SignalsEndTheProgramAsClosingItsWindowDoes)
{
    kdtest::ensureApplication();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        TempDir tmp, io;
        // Left by a run that ended without removing it.
        const pid_t gone = ::fork();
        if (gone == 0)
            ::_exit(0);
        kdtest::waitForExit(gone);
        const std::string left = tmp.file("kelvaro-" + std::to_string(gone) + "-AbC123");
        ASSERT_EQ(::mkdir(left.c_str(), 0700), 0);
        kdtest::writeFile(left + "/SKY.BMP", "picture");

        std::vector<std::string> words = {tmp.file("MISSING.MAS")};
        const std::vector<char*> argv = kdtest::argvOf(KELVARO_PATH, words);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!::freopen(io.file("out").c_str(), "w", stdout) || !::freopen(io.file("err").c_str(), "w", stderr))
                ::_exit(126);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("TMPDIR", tmp.path().c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", io.path().c_str(), 1);
            ::execv(KELVARO_PATH, argv.data());
            ::_exit(127);
        }
        // Started once the leftover is gone; then its "File not found." box comes up.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !kdtest::fileExists(left); }, 10000));
        QTest::qWait(700);
        ASSERT_EQ(::kill(pid, sig), 0);
        EXPECT_EQ(kdtest::waitForExit(pid), 0) << kdtest::readFile(io.file("err"));
        EXPECT_FALSE(kdtest::fileExists(left));
    }
}
