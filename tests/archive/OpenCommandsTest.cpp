/*
 * Drives the main window through FormHarness, whose scripted dialogs answer file choices and
 * record every box shown, to check what opening an archive does. The tests cover the list,
 * selection and status after a good open, the single notice about compressed entries, and the
 * reset after a cancelled or failed open. They also cover selection by mouse and keys, read-only
 * archives and the undoing of an interrupted write. Archives are built with ArchiveBuilder in a
 * TempDir, and the window's state is read straight from the form's widgets and fields.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QMouseEvent>
#include <QTest>

#include "app/LogoMain.h"
#include "image/RawImage.h"
#include "platform/Files.h"
#include "platform/SysCalls.h"
#include "support/ArchiveBuilder.h"
#include "support/ScriptedDialogs.h"

using kdtest::ArchiveBuilder;
using kdtest::FormHarness;
using kdtest::Shown;
using kdtest::TempDir;

namespace {

// Exact text of the notice shown when an archive has compressed entries; its lines are broken with
// \r\n.
const QString kWarning = "Kelvaro has detected that this file contains compressed images. \r\n"
                         "These will show up as 'colorful snow' in the preview screen.\r\n\r\n"
                         "Use Pallorin to uncompress the MAS file.";

// Enabled state of six controls in a fixed order (Export, Export All, Import, the list, Save,
// Load), compared whole against kAllOff or another six-entry vector.
std::vector<bool> enabledControls(TLogoAppForm& f)
{
    return {f.BExport->isEnabled(), f.BExportAll->isEnabled(), f.BImport->isEnabled(),
            f.LBContents->isEnabled(), f.BSave->isEnabled(), f.BLoad->isEnabled()};
}

const std::vector<bool> kAllOff(6, false);

// Names as the list shows them, read from column 0 of each model row.
QStringList listed(TLogoAppForm& f)
{
    QStringList r;
    auto* m = f.LBContents->model();
    for (int i = 0; i < m->rowCount(); ++i)
        r << m->index(i, 0).data().toString();
    return r;
}

} // namespace

TEST(Open, ThreeEntriesListedSelectedAndFocused)
{
    TempDir dir;
    std::string path = ArchiveBuilder()
                           .addImage("A.BMP", 2, 2)
                           .add("B.RAW", "raw bytes")
                           .addImage("C.BMP", 1, 1)
                           .writeTo(dir.file("CARS.MAS"));
    FormHarness h;
    // QApplication::focusWidget reports focus only inside the active window, so the focus check
    // below depends on this.
    QApplication::setActiveWindow(h.form.get());
    h.open(path);
    TLogoAppForm& f = *h.form;

    EXPECT_EQ(listed(f), QStringList({"A.BMP", "B.RAW", "C.BMP"}));
    EXPECT_EQ(f.ItemIndex(), 0);
    EXPECT_EQ(QApplication::focusWidget(), f.LBContents);
    EXPECT_EQ(f.EFileName->text(), "A.BMP");
    // The status counts from one: the first of three rows is "File 1/3".
    EXPECT_EQ(h.status(), "File 1/3 selected");
    EXPECT_EQ(f.windowTitle(), "Kelvaro Drennath 0.51 - CARS.MAS");
    EXPECT_EQ(f.ArchiveFileName, QString::fromStdString(path));
    // The open dialog's folder becomes the archive's folder, with a trailing slash.
    EXPECT_EQ(f.OpenDialog->InitialDir, QString::fromStdString(dir.path() + "/"));
    EXPECT_EQ(f.EntryCount, 3u);
    // Three records and no padding: 3 × 256 = 768.
    EXPECT_EQ(f.DirectorySize, 768u);
    EXPECT_TRUE(h.dialogs.boxes().empty());
    EXPECT_TRUE(f.BExport->isEnabled());
    EXPECT_TRUE(f.BExportAll->isEnabled());

    // The next Open starts in the archive's folder.
    h.dialogs.files.push_back(std::nullopt);
    f.FileOpenItem->trigger();
    EXPECT_EQ(h.dialogs.shown.back().initialDir, QString::fromStdString(dir.path() + "/"));
}

TEST(Open, SelectionByClickAndArrowKeys)
{
    TempDir dir;
    ArchiveBuilder b;
    for (int i = 0; i < 120; ++i)
        b.add("E" + std::to_string(i) + ".VRL", std::string(3, char('a' + i % 26)));
    std::string path = b.writeTo(dir.file("many.mas"));
    FormHarness h;
    h.open(path);
    // Row 9 is the tenth line, so the status shows 10/120.
    h.select(9);
    EXPECT_EQ(h.status(), "File 10/120 selected");
    EXPECT_EQ(h.form->EFileName->text(), "E9.VRL");
    QTest::keyClick(h.form->LBContents, Qt::Key_Down);
    EXPECT_EQ(h.status(), "File 11/120 selected");
    EXPECT_EQ(h.form->EFileName->text(), "E10.VRL");
    // End moves to the last row, 120/120.
    QTest::keyClick(h.form->LBContents, Qt::Key_End);
    EXPECT_EQ(h.status(), "File 120/120 selected");
}

TEST(Open, DuplicateNamesSelectTheirOwnRecords)
{
    TempDir dir;
    std::string path = ArchiveBuilder().add("SAME", "first").add("SAME", "second!").writeTo(dir.file("d.mas"));
    FormHarness h;
    h.open(path);
    EXPECT_EQ(listed(*h.form), QStringList({"SAME", "SAME"}));
    h.select(1);
    EXPECT_EQ(h.form->ItemIndex(), 1);
    // The second record's own size, the 7 bytes of "second!", shows that row 1 is tied to its
    // record and not looked up by name.
    EXPECT_EQ(h.form->Entries[1].StoredSize, 7u);
    EXPECT_EQ(h.status(), "File 2/2 selected");
}

TEST(Open, CompressedWarningOnceWhateverTheCount)
{
    // Zero, one and ten compressed entries among twelve: the notice appears exactly once when
    // there is at least one, and never otherwise.
    for (int compressed : {0, 1, 10}) {
        TempDir dir;
        ArchiveBuilder b;
        for (int i = 0; i < 12; ++i) {
            b.add("F" + std::to_string(i) + ".DAT", "payload");
            if (i < compressed)
                b.last().unpacked = 1000;
        }
        std::string path = b.writeTo(dir.file("c.mas"));
        FormHarness h;
        QString statusDuringWarning;
        int rowsDuringWarning = -1;
        bool controlsDuringWarning = true;
        // Captures the window's state at the moment the notice is shown.
        h.dialogs.onShow = [&](const Shown& s) {
            if (s.kind == Shown::Kind::Dlg) {
                statusDuringWarning = h.status();
                rowsDuringWarning = h.form->LBContents->model()->rowCount();
                controlsDuringWarning = h.form->BExport->isEnabled();
            }
        };
        h.open(path);
        std::vector<QString> expected;
        if (compressed)
            expected.push_back(kWarning);
        EXPECT_EQ(h.dialogs.dlgs(), expected) << compressed;
        if (compressed) {
            EXPECT_EQ(h.dialogs.shown.back().type, TMsgDlgType::mtInformation);
            EXPECT_EQ(h.dialogs.shown.back().buttons, int(mbOK));
            // While the notice is up the list is filled and counted, but the status shows only the
            // count and the controls are still off; selection and the per-file status come after
            // it.
            EXPECT_EQ(statusDuringWarning, "Files : 12");
            EXPECT_EQ(rowsDuringWarning, 12);
            EXPECT_FALSE(controlsDuringWarning);
        }
        EXPECT_EQ(h.status(), "File 1/12 selected");
    }
}

TEST(Open, CancelBeforeAndAfterAnArchive)
{
    FormHarness h;
    h.dialogs.files.push_back(std::nullopt);
    h.form->FileOpenItem->trigger();
    // Cancelling before any archive leaves no archive name, the bare title and every control off.
    EXPECT_TRUE(h.form->ArchiveFileName.isEmpty());
    EXPECT_EQ(h.form->windowTitle(), "Kelvaro Drennath 0.51");
    EXPECT_EQ(enabledControls(*h.form), kAllOff);

    TempDir dir;
    std::string path = ArchiveBuilder().add("A.RAW", "aa").add("B.RAW", "bb").writeTo(dir.file("x.mas"));
    h.open(path);
    h.select(1);
    h.dialogs.files.push_back(std::nullopt);
    h.form->FileOpenItem->trigger();
    // Cancelling with an archive open clears the list, the entry count and the preview and turns
    // every control off.
    EXPECT_EQ(h.form->LBContents->model()->rowCount(), 0);
    EXPECT_EQ(h.form->EntryCount, 0u);
    EXPECT_FALSE(h.form->IPreview->hasPicture());
    EXPECT_EQ(enabledControls(*h.form), kAllOff);
    // What names the old archive stays.
    EXPECT_EQ(h.form->windowTitle(), "Kelvaro Drennath 0.51 - x.mas");
    EXPECT_EQ(h.status(), "File 2/2 selected");
    EXPECT_EQ(h.form->EFileName->text(), "B.RAW");
    EXPECT_EQ(h.form->ArchiveFileName, QString::fromStdString(path));
}

TEST(Open, FailedOpenShowsNoArchive)
{
    TempDir dir;
    std::string good = ArchiveBuilder().add("A.RAW", "aa").addImage("B.BMP", 2, 1).writeTo(dir.file("good.mas"));
    kdtest::writeFile(dir.file("short.mas"), std::string(19, 'x'));
    std::string two = ArchiveBuilder().add("A", "1").add("B", "2").bytes();
    // The header, one record and 44 bytes of the second.
    kdtest::writeFile(dir.file("cut.mas"), two.substr(0, 20 + 300));
    // A directory size of 0xFFFFFF00 claims far more records than the 40 bytes can hold.
    kdtest::writeFile(dir.file("lying.mas"), std::string(11, 'M') + kdtest::le32(0xFFFFFF00) + std::string(25, '\0'));
    // A picture renamed: its header is read as a directory far longer than the file.
    kdtest::writeFile(dir.file("picture.mas"), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) +
                                                   std::string("\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 13) +
                                                   std::string(40, '\x11'));
    // In its case this file is first held open exclusively by a second TFile, and the window must
    // then fail to open it.
    std::string held = ArchiveBuilder().add("A.RAW", "aa").writeTo(dir.file("held.mas"));

    // Each path is paired with the one error box its open must show.
    struct Case {
        std::string path;
        const char* error;
    } cases[] = {
        {dir.file("missing.mas"), "File not found."},  {dir.file("nodir/x.mas"), "Invalid filename."},
        {dir.file("short.mas"), "Read beyond end of file."},
        {dir.file("cut.mas"), "Read beyond end of file."}, {dir.file("lying.mas"), "Read beyond end of file."},
        {dir.file("picture.mas"), "Read beyond end of file."}, {held, "I/O error 32."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        FormHarness h;
        h.open(good);
        h.select(1); // the picture, its name and its place are on screen
        ASSERT_EQ(h.form->EStartpos->text(), "2x1");
        ASSERT_TRUE(h.form->IPreview->hasPicture());
        // Drops what the good open recorded, so the comparison holds only what the failed open
        // showed.
        h.dialogs.clear();
        kd::TFile other; // another copy of the program holding the archive
        if (c.path == held)
            other.Reset(held, kd::ShareMode::Exclusive);
        h.open(c.path);
        EXPECT_EQ(h.dialogs.errors(), std::vector<QString>{c.error});
        EXPECT_EQ(h.form->LBContents->model()->rowCount(), 0);
        EXPECT_EQ(h.form->EntryCount, 0u);
        EXPECT_TRUE(h.form->Entries.empty());
        EXPECT_EQ(enabledControls(*h.form), kAllOff);
        // Nothing of the archive shown before stays.
        EXPECT_EQ(h.form->windowTitle(), "Kelvaro Drennath 0.51");
        EXPECT_EQ(h.status(), "");
        EXPECT_EQ(h.form->EFileName->text(), "");
        EXPECT_EQ(h.form->EStartpos->text(), "");
        EXPECT_FALSE(h.form->IPreview->hasPicture());
        // The open dialog's folder stays the test folder in every case, including the path under a
        // folder that does not exist.
        EXPECT_EQ(h.form->OpenDialog->InitialDir, QString::fromStdString(dir.path() + "/"));
    }
}

TEST(Open, ArchiveWithoutEntries)
{
    TempDir dir;
    // 255 bytes are less than one 256-byte record, so the archive has no entries.
    std::string path = ArchiveBuilder().directorySize(255).writeTo(dir.file("EMPTY.MAS"));
    FormHarness h;
    h.open(path);
    EXPECT_TRUE(h.dialogs.boxes().empty());
    EXPECT_EQ(h.status(), "Files : 0");
    EXPECT_EQ(h.form->windowTitle(), "Kelvaro Drennath 0.51 - EMPTY.MAS");
    // With no entries only Export All and the list are enabled; nothing is selected and the name
    // field is empty.
    EXPECT_EQ(enabledControls(*h.form), (std::vector<bool>{false, true, false, true, false, false}));
    EXPECT_EQ(h.form->ItemIndex(), -1);
    EXPECT_TRUE(h.form->EFileName->text().isEmpty());
}

TEST(Open, NamesAreShownFromWindows1252)
{
    TempDir dir;
    // The name bytes are taken as Windows-1252 and must appear in the name field as the matching
    // Unicode characters, written here in UTF-8.
    std::string path = ArchiveBuilder().add("CAF\xc9\x80.VRL", "x").writeTo(dir.file("n.mas"));
    FormHarness h;
    h.open(path);
    EXPECT_EQ(h.form->EFileName->text(), QString::fromUtf8("CAF\xc3\x89\xe2\x82\xac.VRL"));
}

namespace {

// What the window shows for the selected entry, and what Export would propose.
struct Shows {
    int row;
    QString name, status, dimensions;
    // True only when Save and Load are both enabled.
    bool imageButtons;
    // Width of the previewed picture, or -1 when there is none.
    int previewWidth;
    QString exportProposal;
    // Number of selected indexes in the list; one line is expected after every step.
    int selectedLines;
    bool operator==(const Shows&) const = default;
};

// Lets gtest print a Shows when a comparison fails.
void PrintTo(const Shows& s, std::ostream* os)
{
    *os << "row " << s.row << " name " << s.name.toStdString() << " status '" << s.status.toStdString()
        << "' dims " << s.dimensions.toStdString() << " buttons " << s.imageButtons << " preview "
        << s.previewWidth << " export " << s.exportProposal.toStdString() << " selected " << s.selectedLines;
}

class MouseSelection : public ::testing::Test {
protected:
    // Five entries alternate image and raw, so the even rows are images; the open leaves row 0
    // selected.
    void SetUp() override
    {
        path = ArchiveBuilder()
                   .addImage("A.BMP", 2, 2)
                   .add("B.RAW", "bb")
                   .addImage("C.BMP", 3, 1)
                   .add("D.RAW", "dd")
                   .addImage("E.BMP", 1, 1)
                   .writeTo(dir.file("five.mas"));
        QApplication::setActiveWindow(h.form.get());
        h.open(path);
    }

    TLogoAppForm& f() { return *h.form; }
    QWidget* viewport() { return f().LBContents->viewport(); }
    // Centre of a row's rectangle in viewport coordinates, where clicks and moves are aimed.
    QPoint rowPoint(int row)
    {
        return f().LBContents->visualRect(f().LBContents->model()->index(row, 0)).center();
    }

    // Collects what the window shows for the current selection; clicking Export against a
    // cancelled file dialog records the proposed name, so each call uses up one scripted cancel.
    Shows shows()
    {
        Shows s{f().ItemIndex(), f().EFileName->text(), h.status(), f().EStartpos->text(),
                f().BSave->isEnabled() && f().BLoad->isEnabled(), 0, {},
                int(f().LBContents->selectionModel()->selectedIndexes().size())};
        s.previewWidth = f().IPreview->hasPicture() ? int(f().IPreview->picture().Width()) : -1;
        h.dialogs.files.push_back(std::nullopt);
        f().BExport->click();
        s.exportProposal = h.dialogs.shown.back().fileName;
        return s;
    }

    // For an image row the proposal is the first two characters plus "raw", so "C.BMP" gives
    // "C.raw"; raw entries propose their own name.
    static Shows expected(int row)
    {
        static const char* names[] = {"A.BMP", "B.RAW", "C.BMP", "D.RAW", "E.BMP"};
        static const char* dims[] = {"2x2", "not available", "3x1", "not available", "1x1"};
        static const int widths[] = {2, -1, 3, -1, 1};
        bool image = row % 2 == 0;
        QString name = names[row];
        return {row, name, QStringLiteral("File %1/5 selected").arg(row + 1), dims[row], image, widths[row],
                image ? name.left(2) + "raw" : name, 1};
    }

    // A move with the left button held, as during a drag, sent straight to the viewport.
    void sendMove(int row)
    {
        QPoint at = rowPoint(row);
        QMouseEvent move(QEvent::MouseMove, at, viewport()->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(viewport(), &move);
    }

    TempDir dir;
    std::string path;
    FormHarness h;
};

} // namespace

TEST_F(MouseSelection, ClickAndCtrlClickSelectTheLineTheFieldsShow)
{
    EXPECT_EQ(shows(), expected(0));
    struct Step {
        int row;
        Qt::KeyboardModifiers modifiers;
    } steps[] = {{2, Qt::NoModifier}, {1, Qt::NoModifier}, {4, Qt::ControlModifier},
                 {4, Qt::ControlModifier}, {3, Qt::NoModifier}, {3, Qt::NoModifier}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.row);
        // A click on the line already selected runs the selection again.
        f().setStatus(QStringLiteral("stale"));
        f().EStartpos->setText(QStringLiteral("stale"));
        // The fields were set to "stale" just before, so they match only if this click updated
        // them.
        QTest::mouseClick(viewport(), Qt::LeftButton, s.modifiers, rowPoint(s.row));
        EXPECT_EQ(shows(), expected(s.row));
    }
    EXPECT_TRUE(h.dialogs.boxes().empty());
}

TEST_F(MouseSelection, DragFollowsTheMouseAndAClickBelowTheLinesKeepsTheSelection)
{
    // The press alone selects row 1, before any release.
    QTest::mousePress(viewport(), Qt::LeftButton, Qt::NoModifier, rowPoint(1));
    EXPECT_EQ(shows(), expected(1));
    sendMove(2);
    EXPECT_EQ(shows(), expected(2));
    sendMove(4);
    QTest::mouseRelease(viewport(), Qt::LeftButton, Qt::NoModifier, rowPoint(4));
    EXPECT_EQ(shows(), expected(4));

    // Below the last line there is no entry: nothing changes.
    QPoint below = rowPoint(4) + QPoint(0, 60);
    // Guards the clicks below: the point must miss every row, so they land on empty space.
    ASSERT_FALSE(f().LBContents->indexAt(below).isValid());
    QTest::mouseClick(viewport(), Qt::LeftButton, Qt::NoModifier, below);
    QTest::mouseClick(viewport(), Qt::LeftButton, Qt::ControlModifier, below);
    EXPECT_EQ(shows(), expected(4));
}

TEST_F(MouseSelection, KeysMoveTheSelectionAsAClickDoes)
{
    struct Step {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int row;
    } steps[] = {
        {Qt::Key_Down, Qt::NoModifier, 1},       {Qt::Key_End, Qt::NoModifier, 4},
        {Qt::Key_Home, Qt::NoModifier, 0},       {Qt::Key_PageDown, Qt::NoModifier, 4},
        {Qt::Key_PageUp, Qt::NoModifier, 0},     {Qt::Key_D, Qt::NoModifier, 3},
        {Qt::Key_Down, Qt::ControlModifier, 4},  {Qt::Key_Space, Qt::ControlModifier, 4},
        {Qt::Key_Up, Qt::ControlModifier, 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.row);
        if (s.key == Qt::Key_D)
            QTest::keyClicks(f().LBContents, "d"); // typing the start of a name
        else
            QTest::keyClick(f().LBContents, s.key, s.modifiers);
        EXPECT_EQ(shows(), expected(s.row));
    }
}

// An archive the user may not write to is opened all the same: the window
// only reads it. (A file without write permission is read-only for root as
// well, so this shows it without changing user.)
TEST(Open, ReadOnlyArchiveOpensAndPreviews)
{
    TempDir dir;
    std::string path =
        ArchiveBuilder().addImage("A.BMP", 2, 2).add("B.RAW", "raw bytes").writeTo(dir.file("GAME.MAS"));
    ::chmod(path.c_str(), 0444);
    FormHarness h;
    h.open(path);
    // The open reports no error, and the first image is previewed at 2x2.
    EXPECT_TRUE(h.dialogs.errors().empty());
    EXPECT_EQ(listed(*h.form), (QStringList{"A.BMP", "B.RAW"}));
    EXPECT_TRUE(h.form->IPreview->hasPicture());
    EXPECT_EQ(h.form->EStartpos->text(), "2x2");
}

// Open undoes a change that was stopped halfway and says so; the entry is
// as it was before that change.
TEST(Open, UndoesAnInterruptedChangeAndSaysSo)
{
    TempDir dir;
    const std::string path = ArchiveBuilder().addImage("SKY.BMP", 8, 8).writeTo(dir.file("CARS.MAS"));
    const std::string original = kdtest::readFile(path);
    const std::string pixels = kdtest::patternPixels(8, 8, 4);
    // A write stopped in its middle, as a kill stops it: the first stop
    // that leaves the entry half-written and its journal complete.
    bool interrupted = false;
    // Each pass stops a child process's write at stop point n, for n up to 99, until a stop leaves
    // the file changed with a journal beside it.
    for (uint64_t n = 1; n < 100 && !interrupted; ++n) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // 20 + 256 is where the only entry's data starts, behind the header and its one
            // record; the child ends with kStoppedStatus when the write is stopped.
            kd::faults::StopAt(n, true);
            kd::WriteRawImage(path, 20 + 256, 8, 8, reinterpret_cast<const unsigned char*>(pixels.data()), "SKY.BMP");
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Any other ending means n lies past the write's last stop point, so the loop ends and the
        // assertion below fails.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != kd::faults::kStoppedStatus)
            break;
        interrupted = kdtest::readFile(path) != original && kdtest::fileExists(path + "-journal");
        // A stop that changed the file without a journal, or left it unchanged, is not the case
        // wanted; the original bytes are put back and the journal removed before the next n.
        if (!interrupted) {
            kdtest::writeFile(path, original);
            ::unlink((path + "-journal").c_str());
        }
    }
    ASSERT_TRUE(interrupted);

    FormHarness h;
    h.open(path);
    EXPECT_TRUE(h.dialogs.errors().empty());
    // The undo is reported in a box naming the entry and the archive, not as an error.
    EXPECT_EQ(h.dialogs.boxes(),
              std::vector<QString>{"An interrupted change to SKY.BMP in CARS.MAS was undone: the entry is as it was "
                                   "before that change."});
    // After the open the archive is byte for byte as built and the journal is gone.
    EXPECT_EQ(kdtest::readFile(path), original);
    EXPECT_FALSE(kdtest::fileExists(path + "-journal"));
    EXPECT_EQ(listed(*h.form), QStringList{"SKY.BMP"});
}
