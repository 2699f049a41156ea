// Dragging entries out of the list, Edit Picture with an image editor, and the
// list's context menu, driven with the mouse as a user drives them.
#include <gtest/gtest.h>

#include <QAction>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QDir>
#include <QDirIterator>
#include <QLineEdit>
#include <QMimeData>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <map>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/EntryFiles.h"
#include "app/LogoMain.h"
#include "app/TerminationSignals.h"
#include "app/UserDialogs.h"
#include "platform/Bitmap.h"
#include "platform/Memory.h"
#include "platform/SysCalls.h"
#include "image/BmpFiles.h"
#include "support/ArchiveBuilder.h"
#include "support/ScriptedDialogs.h"

using kdtest::ArchiveBuilder;
using kdtest::bgrRowsOf;
using kdtest::writeBmp;
using kdtest::Shown;

namespace {

const QString kBeyondLimit = QStringLiteral("Entry lies beyond the 4 GB limit of the archive format.");
const QString kNoMemorySave = QStringLiteral(
    "Failed to allocate the needed memory for this operation. \r\nAttempt at saving the image has been cancelled");

// 3 x 2 pictures: what the archive holds, and two edits of it.
const std::string kPixels = kdtest::patternPixels(3, 2, 1);
const std::string kEdited = kdtest::patternPixels(3, 2, 7);
const std::string kEditedAgain = kdtest::patternPixels(3, 2, 9);

class EntryFilesWindow : public kdtest::ArchiveWindowTest {
protected:
    QWidget* viewport() { return f().LBContents->viewport(); }

    QPoint rowCenter(int row) { return f().LBContents->visualRect(f().LBContents->model()->index(row, 0)).center(); }
    // A press on a line, dragged sideways out of the list, as a user drags an entry to a file manager.
    void dragOut(int row)
    {
        const QPoint from = rowCenter(row);
        const QPoint outside(viewport()->width() + 40, from.y());
        QTest::mousePress(viewport(), Qt::LeftButton, {}, from);
        QTest::mouseMove(viewport(), from + QPoint(3, 0));
        QTest::mouseMove(viewport(), outside);
        // The release ends the drag where the drop is, not in the list.
        QTest::mouseRelease(&f(), Qt::LeftButton, {}, viewport()->mapTo(&f(), outside));
    }
    // A right click on a line, through the window as the platform delivers it.
    void rightClick(int row)
    {
        const QPoint at = viewport()->mapTo(&f(), rowCenter(row));
        QTest::mouseClick(f().windowHandle(), Qt::RightButton, {}, at);
    }
    std::vector<Shown> shownOf(Shown::Kind kind)
    {
        std::vector<Shown> r;
        for (const Shown& s : dialogs().shown)
            if (s.kind == kind)
                r.push_back(s);
        return r;
    }
    std::string payload(int row)
    {
        const kd::TMasEntry e = f().Entries.at(size_t(row));
        return kdtest::readFile(archive).substr(size_t(kd::DataPosition(f().DirectorySize, e)), e.StoredSize);
    }
};

// ---- drag out --------------------------------------------------------------------------

TEST_F(EntryFilesWindow, DraggedEntryDropsAsTheFileItsCommandWrites)
{
    const std::string road = kdtest::patternPixels(40, 40, 3) + "tail";
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels).add("ROAD.VRL", road).addImage("GFX\\SKY.BMP", 2, 1));
    // What Save BMP writes for the two pictures.
    dialogs().files = {QString::fromStdString(dir.file("A.BMP"))};
    f().BSave->click();
    h.select(2);
    dialogs().files = {QString::fromStdString(dir.file("SKY.BMP"))};
    f().BSave->click();

    struct Case {
        int row;
        const char* fileName;
        std::string bytes;
    } cases[] = {
        {0, "A.BMP", kdtest::readFile(dir.file("A.BMP"))},
        {1, "ROAD.VRL", road},
        // A folder part in the name is not a folder on the desktop.
        {2, "SKY.BMP", kdtest::readFile(dir.file("SKY.BMP"))},
    };
    // Dropped back onto the window it came from, the entry is not opened as an archive.
    bool dropTaken = false;
    dialogs().onShow = [&](const Shown& s) {
        if (s.kind != Shown::Kind::Drag)
            return;
        QMimeData data;
        data.setUrls(s.urls);
        const QPoint at = f().IPreview->mapTo(&f(), f().IPreview->rect().center());
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&f(), &enter);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&f(), &drop);
        dropTaken = dropTaken || enter.isAccepted() || drop.isAccepted();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        h.select(c.row);
        dialogs().clear();
        dragOut(c.row);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_FALSE(dropTaken);
        EXPECT_EQ(f().ArchiveFileName, QString::fromStdString(archive));
        const std::vector<Shown> drags = shownOf(Shown::Kind::Drag);
        ASSERT_EQ(drags.size(), 1u);
        EXPECT_TRUE(dialogs().boxes().empty());
        ASSERT_EQ(drags[0].urls.size(), 1);
        ASSERT_TRUE(drags[0].urls[0].isLocalFile());
        const QString file = drags[0].urls[0].toLocalFile();
        EXPECT_EQ(QFileInfo(file).fileName(), c.fileName);
        EXPECT_TRUE(file.startsWith(f().EntryFiles->Root() + QLatin1Char('/')));
        EXPECT_EQ(kdtest::readFile(file.toStdString()), c.bytes);
        // The line dragged stays the one selected.
        EXPECT_EQ(f().ItemIndex(), c.row);
    }

    // Private to the user, and gone with the window.
    const QString root = f().EntryFiles->Root();
    struct stat st {};
    ASSERT_EQ(::stat(root.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    h.form.reset();
    EXPECT_FALSE(QFileInfo::exists(root));
}

TEST_F(EntryFilesWindow, ClicksAndMovesInsideTheListSelectAsBefore)
{
    open(ArchiveBuilder().add("ONE.RAW", "1").add("TWO.RAW", "2").add("THREE.RAW", "3"));
    auto selected = [&](int row, const char* name) {
        EXPECT_EQ(f().ItemIndex(), row);
        EXPECT_EQ(f().EFileName->text(), name);
        EXPECT_EQ(f().status(), QStringLiteral("File %1/3 selected").arg(row + 1));
    };
    dialogs().clear();
    QTest::mouseClick(viewport(), Qt::LeftButton, {}, rowCenter(1));
    selected(1, "TWO.RAW");
    // A press dragged over the lines inside the list moves the selection.
    QTest::mousePress(viewport(), Qt::LeftButton, {}, rowCenter(2));
    QTest::mouseMove(viewport(), rowCenter(0));
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, rowCenter(0));
    selected(0, "ONE.RAW");
    // Leaving the list without the button held, or after a press below the lines.
    const QPoint below(5, viewport()->height() - 3), outside(viewport()->width() + 40, viewport()->height() - 3);
    QTest::mouseMove(viewport(), outside);
    QTest::mousePress(viewport(), Qt::LeftButton, {}, below);
    QTest::mouseMove(viewport(), outside);
    QTest::mouseRelease(viewport(), Qt::LeftButton, {}, outside);
    EXPECT_TRUE(shownOf(Shown::Kind::Drag).empty());
    EXPECT_TRUE(dialogs().boxes().empty());
    EXPECT_TRUE(f().EntryFiles->Root().isEmpty());
    selected(0, "ONE.RAW");

    // After a drag out, the next click selects as any click does.
    dragOut(0);
    EXPECT_EQ(shownOf(Shown::Kind::Drag).size(), 1u);
    selected(0, "ONE.RAW");
    QTest::mouseClick(viewport(), Qt::LeftButton, {}, rowCenter(2));
    selected(2, "THREE.RAW");
}

// Pressed on one line and moved diagonally toward a file manager, the pointer
// crosses the next line inside the list: the line pressed is the one dragged.
TEST_F(EntryFilesWindow, DiagonalDragOutTakesTheLinePressed)
{
    open(ArchiveBuilder().add("SKY.VRL", "sky").add("BIGVIEW.VRL", "bigview").add("ROAD.VRL", "road"));
    h.select(0);
    dialogs().clear();
    const QPoint from = rowCenter(0);
    const QPoint crossing(viewport()->width() - 4, rowCenter(1).y());
    const QPoint outside(viewport()->width() + 40, rowCenter(1).y() + 5);
    QTest::mousePress(viewport(), Qt::LeftButton, {}, from);
    QTest::mouseMove(viewport(), from + QPoint(3, 3));
    QTest::mouseMove(viewport(), crossing);
    QTest::mouseMove(viewport(), outside);
    QTest::mouseRelease(&f(), Qt::LeftButton, {}, viewport()->mapTo(&f(), outside));
    const std::vector<Shown> drags = shownOf(Shown::Kind::Drag);
    ASSERT_EQ(drags.size(), 1u);
    ASSERT_EQ(drags[0].urls.size(), 1);
    EXPECT_EQ(QFileInfo(drags[0].urls[0].toLocalFile()).fileName(), "SKY.VRL");
    EXPECT_EQ(kdtest::readFile(drags[0].urls[0].toLocalFile().toStdString()), "sky");
    // The line dragged is the one selected and shown.
    EXPECT_EQ(f().ItemIndex(), 0);
    EXPECT_EQ(f().EFileName->text(), "SKY.VRL");
    EXPECT_EQ(f().status(), "File 1/3 selected");

    // Up and down inside the list still select; the drag out then takes the line pressed last.
    dialogs().clear();
    QTest::mousePress(viewport(), Qt::LeftButton, {}, rowCenter(2));
    QTest::mouseMove(viewport(), rowCenter(1));
    EXPECT_EQ(f().ItemIndex(), 1);
    EXPECT_EQ(f().EFileName->text(), "BIGVIEW.VRL");
    QTest::mouseMove(viewport(), QPoint(viewport()->width() + 40, rowCenter(1).y()));
    QTest::mouseRelease(&f(), Qt::LeftButton, {}, viewport()->mapTo(&f(), QPoint(viewport()->width() + 40, 0)));
    ASSERT_EQ(shownOf(Shown::Kind::Drag).size(), 1u);
    EXPECT_EQ(QFileInfo(shownOf(Shown::Kind::Drag)[0].urls.at(0).toLocalFile()).fileName(), "ROAD.VRL");
    EXPECT_EQ(f().ItemIndex(), 2);
    EXPECT_EQ(f().EFileName->text(), "ROAD.VRL");
}

TEST_F(EntryFilesWindow, RefusedEntryStartsNoDragAndSaysWhy)
{
    ArchiveBuilder b;
    b.add("OK.RAW", "ok").addImage("FAR.BMP", 1, 1).add("..", "dots").add("HUGE.BMP",
                                                                          kdtest::rawImagePayload(0xFFFFFFFFu, 0xFFFFFFFFu, "xyz"));
    std::string bytes = b.bytes();
    // The second entry's payload would start past 4 GB.
    bytes.replace(20 + 256 + 240, 4, kdtest::le32(0xFFFFFFF0u));
    archive = dir.file("BAD.MAS");
    kdtest::writeFile(archive, bytes);
    f().NoPreview->trigger(); // the previews would refuse the same entries first
    h.open(archive);
    ASSERT_TRUE(dialogs().boxes().empty());

    struct Case {
        int row;
        std::vector<QString> errors;
        std::vector<QString> dlgs;
    } cases[] = {
        {1, {kBeyondLimit}, {}},
        {2, {"..: The name is not a plain file name."}, {}},
        {3, {}, {kNoMemorySave}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        h.select(c.row);
        dialogs().clear();
        dragOut(c.row);
        EXPECT_TRUE(shownOf(Shown::Kind::Drag).empty());
        EXPECT_EQ(dialogs().errors(), c.errors);
        EXPECT_EQ(dialogs().dlgs(), c.dlgs);
    }
    // Nothing was left behind for the refused entries.
    const QString root = f().EntryFiles->Root();
    EXPECT_TRUE(root.isEmpty() || QDir(root).isEmpty()) << root.toStdString();
}

TEST_F(EntryFilesWindow, PrivateFolderThatCannotBeMadeIsTold)
{
    open(ArchiveBuilder().add("OK.RAW", "ok"));
    const QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", QByteArray::fromStdString(dir.file("missing")));
    dialogs().clear();
    dragOut(0);
    if (saved.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", saved);
    EXPECT_TRUE(shownOf(Shown::Kind::Drag).empty());
    ASSERT_EQ(dialogs().errors().size(), 1u);
    EXPECT_TRUE(dialogs().errors()[0].startsWith("Cannot create a temporary folder in " +
                                                 QString::fromStdString(dir.file("missing"))))
        << dialogs().errors()[0].toStdString();
}

TEST_F(EntryFilesWindow, EveryFailingFileOperationOfADragIsToldAndLeavesNoPartialFile)
{
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels).add("ROAD.VRL", kdtest::patternPixels(20, 5, 4)));
    const std::string before = kdtest::readFile(archive);
    std::map<QString, std::string> complete; // file name -> the bytes of a drag without faults
    for (int row : {0, 1}) {
        SCOPED_TRACE(row);
        h.select(row);
        dialogs().clear();
        kd::faults::Count();
        dragOut(row);
        const uint64_t calls = kd::faults::Calls();
        kd::faults::Off();
        EXPECT_GT(calls, 3u); // the drag's file operations pass through the seam
        ASSERT_EQ(shownOf(Shown::Kind::Drag).size(), 1u);
        const QString clean = shownOf(Shown::Kind::Drag)[0].urls.at(0).toLocalFile();
        complete[QFileInfo(clean).fileName()] = kdtest::readFile(clean.toStdString());

        for (int error : {EIO, ENOSPC}) {
            for (uint64_t n = 1; n <= calls; ++n) {
                SCOPED_TRACE(testing::Message() << "operation " << n << " fails with " << error);
                dialogs().clear();
                kd::faults::FailAt(n, error);
                dragOut(row);
                const bool fired = kd::faults::Fired();
                kd::faults::Off();
                const std::vector<Shown> drags = shownOf(Shown::Kind::Drag);
                if (drags.empty()) {
                    EXPECT_TRUE(fired);
                    EXPECT_EQ(dialogs().boxes().size(), 1u);
                } else {
                    // A failure that does not matter (a close of a file only read) still gives the whole file.
                    EXPECT_TRUE(dialogs().boxes().empty());
                    const QString file = drags[0].urls.at(0).toLocalFile();
                    EXPECT_EQ(kdtest::readFile(file.toStdString()), complete[QFileInfo(file).fileName()]);
                }
                EXPECT_EQ(kdtest::readFile(archive), before);
            }
        }
    }
    // Whatever failed left no partial file behind.
    QDirIterator files(f().EntryFiles->Root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        EXPECT_EQ(kdtest::readFile(file.toStdString()), complete[QFileInfo(file).fileName()]) << file.toStdString();
    }
}

// ---- the context menu ---------------------------------------------------------------------

TEST_F(EntryFilesWindow, ContextMenuSelectsTheLineAndOffersItsCommands)
{
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels).add("ROAD.VRL", "road"));
    const std::vector<QString> imageItems = {"Edit Picture...", "Export...", "Import...", "Save BMP...",
                                             "Load BMP...", "Import All..."};
    const std::vector<QString> otherItems = {"Edit Picture... (disabled)", "Export...", "Import...",
                                             "Save BMP... (disabled)", "Load BMP... (disabled)", "Import All..."};

    // Export... of the line under the cursor, which is selected first.
    dialogs().clear();
    dialogs().menuChoices = {QStringLiteral("Export...")};
    dialogs().files = {QString::fromStdString(dir.file("ROAD.VRL"))};
    rightClick(1);
    std::vector<Shown> menus = shownOf(Shown::Kind::Menu);
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].items, otherItems);
    EXPECT_EQ(f().ItemIndex(), 1);
    EXPECT_EQ(f().EFileName->text(), "ROAD.VRL");
    EXPECT_EQ(shownOf(Shown::Kind::FileDialog).at(0).fileName, "ROAD.VRL");
    EXPECT_EQ(kdtest::readFile(dir.file("ROAD.VRL")), "road");

    // Save BMP... on the picture.
    dialogs().clear();
    dialogs().menuChoices = {QStringLiteral("Save BMP...")};
    dialogs().files = {QString::fromStdString(dir.file("OUT.BMP"))};
    rightClick(0);
    menus = shownOf(Shown::Kind::Menu);
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].items, imageItems);
    EXPECT_EQ(f().EFileName->text(), "A.BMP");
    EXPECT_EQ(shownOf(Shown::Kind::FileDialog).at(0).fileName, "A.BMP");
    kd::TBitmap saved;
    saved.LoadFromFile(dir.file("OUT.BMP"));
    EXPECT_EQ(bgrRowsOf(saved), kPixels);

    // The menu key opens it for the selected line; closing it runs nothing.
    dialogs().clear();
    dialogs().menuChoices = {std::nullopt};
    // The window sends the menu key's event to the list with the place of its current line.
    f().LBContents->setFocus();
    const QPoint current = f().LBContents->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, current, f().LBContents->mapToGlobal(current));
    QCoreApplication::sendEvent(f().LBContents, &menuKey);
    menus = shownOf(Shown::Kind::Menu);
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].items, imageItems);
    EXPECT_EQ(dialogs().shown.size(), 1u);
}

// ---- Edit Picture ----------------------------------------------------------------------------

class EditPicture : public EntryFilesWindow {
protected:
    std::string editorLog;
    std::string nextPicture;
    QByteArray savedEditor;

    void SetUp() override
    {
        // The editor: notes the file it was given, and saves a new picture
        // into it when the test has one ready.
        editorLog = dir.file("editor.log");
        nextPicture = dir.file("next.bmp");
        const std::string script = dir.file("editor.sh");
        kdtest::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + editorLog + "'\n[ -f '" + nextPicture +
                                      "' ] && cp '" + nextPicture + "' \"$1\"\nexit 0\n");
        ::chmod(script.c_str(), 0755);
        savedEditor = qgetenv("KELVARO_IMAGE_EDITOR");
        qputenv("KELVARO_IMAGE_EDITOR", QByteArray::fromStdString(script));
    }
    void TearDown() override
    {
        if (savedEditor.isNull())
            qunsetenv("KELVARO_IMAGE_EDITOR");
        else
            qputenv("KELVARO_IMAGE_EDITOR", savedEditor);
    }
    // Edit Picture... from the context menu of a line.
    void editPicture(int row)
    {
        dialogs().menuChoices = {QStringLiteral("Edit Picture...")};
        rightClick(row);
    }
    // The file the editor was given, once it has run.
    QString editedFile()
    {
        bool ran = QTest::qWaitFor([&] { return kdtest::fileExists(editorLog); }, 5000);
        EXPECT_TRUE(ran) << "the editor was not started";
        std::string log = ran ? kdtest::readFile(editorLog) : std::string();
        return QString::fromStdString(log.substr(0, log.find('\n')));
    }
    bool waitForQuestion(size_t count)
    {
        return QTest::qWaitFor([&] { return dialogs().dlgs().size() >= count; }, 5000);
    }
    // A save as many editors do it: a new file renamed over the old one.
    void saveByRename(const QString& file, const std::string& pixels)
    {
        const std::string temp = file.toStdString() + ".tmp";
        writeBmp(temp, 3, 2, pixels);
        ASSERT_EQ(::rename(temp.c_str(), file.toLocal8Bit().constData()), 0);
    }
    QString question(const char* name)
    {
        return QStringLiteral("%1 was saved in the image editor.\r\nDo you want to load the changed picture into %1?")
            .arg(QLatin1String(name));
    }
};

TEST_F(EditPicture, EverySaveAsksAndYesLoadsExactlyThePixels)
{
    open(ArchiveBuilder().add("FIRST.RAW", "first").addImage("A.BMP", 3, 2, kPixels).add("LAST.RAW", "last"));
    const std::string before = kdtest::readFile(archive);
    writeBmp(nextPicture, 3, 2, kEdited);
    editPicture(1);
    const QString file = editedFile();
    EXPECT_EQ(QFileInfo(file).fileName(), "A.BMP");
    EXPECT_TRUE(file.startsWith(f().EntryFiles->Root()));

    // The user went on to another line before saving in the editor.
    h.select(2);
    dialogs().answers = {mrYes};
    ASSERT_TRUE(waitForQuestion(1));
    EXPECT_EQ(dialogs().dlgs(), std::vector<QString>{question("A.BMP")});
    EXPECT_EQ(dialogs().shown.back().type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(dialogs().shown.back().buttons, mbYes | mbNo);
    // Only the picture's pixel bytes changed; the line it belongs to is shown with them.
    std::string expected = before;
    const size_t pixelsAt = size_t(kd::DataPosition(f().DirectorySize, f().Entries.at(1))) + 16;
    expected.replace(pixelsAt, kEdited.size(), kEdited);
    EXPECT_EQ(kdtest::readFile(archive), expected);
    EXPECT_EQ(f().ItemIndex(), 1);
    EXPECT_EQ(f().EFileName->text(), "A.BMP");
    EXPECT_EQ(bgrRowsOf(f().IPreview->picture()), kEdited);
    EXPECT_TRUE(dialogs().messages().empty());
    EXPECT_TRUE(dialogs().errors().empty());

    // A second save, by renaming a new file over the old one: asked again; No changes nothing.
    dialogs().clear();
    dialogs().answers = {mrNo};
    saveByRename(file, kEditedAgain);
    ASSERT_TRUE(waitForQuestion(1));
    EXPECT_EQ(dialogs().dlgs(), std::vector<QString>{question("A.BMP")});
    QTest::qWait(3 * TEntryFiles::kSettleMs);
    EXPECT_EQ(dialogs().dlgs().size(), 1u);
    EXPECT_EQ(kdtest::readFile(archive), expected);
    EXPECT_EQ(bgrRowsOf(f().IPreview->picture()), kEdited);

    // And a third save is still watched after a rename.
    dialogs().clear();
    dialogs().answers = {mrYes};
    saveByRename(file, kEditedAgain);
    ASSERT_TRUE(waitForQuestion(1));
    EXPECT_EQ(payload(1).substr(16), kEditedAgain);
}

TEST_F(EditPicture, PictureOfAnotherSizeGetsLoadBmpsMessage)
{
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels));
    const std::string before = kdtest::readFile(archive);
    writeBmp(nextPicture, 3, 1, kPixels.substr(0, 9));
    dialogs().answers = {mrYes};
    editPicture(0);
    editedFile();
    ASSERT_TRUE(waitForQuestion(1));
    EXPECT_EQ(dialogs().messages(),
              std::vector<QString>{"Size is different: (original/new) 34/25\n\r\n\rBitmap is not loaded"});
    EXPECT_EQ(kdtest::readFile(archive), before);
    EXPECT_EQ(bgrRowsOf(f().IPreview->picture()), kPixels);
}

TEST_F(EditPicture, SaveAfterAnotherArchiveWasOpenedWritesNothing)
{
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels));
    const std::string first = archive;
    const std::string firstBytes = kdtest::readFile(first);
    editPicture(0);
    const QString file = editedFile();
    EXPECT_EQ(f().EntryFiles->WatchedPictures(), 1);

    // The same layout under another name: a picture written into it would fit.
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels), "OTHER.MAS");
    const std::string secondBytes = kdtest::readFile(archive);
    EXPECT_EQ(f().EntryFiles->WatchedPictures(), 0);
    dialogs().clear();
    saveByRename(file, kEdited);
    writeBmp(file.toStdString(), 3, 2, kEdited);
    QTest::qWait(4 * TEntryFiles::kSettleMs);
    EXPECT_TRUE(dialogs().boxes().empty());
    EXPECT_EQ(kdtest::readFile(first), firstBytes);
    EXPECT_EQ(kdtest::readFile(archive), secondBytes);
}

// Without KELVARO_IMAGE_EDITOR and without a program for bitmaps on the
// desktop, the desktop's opener would fail unseen: the user is told instead.
TEST_F(EditPicture, NoPictureEditorAnywhereIsToldWithHowToNameOne)
{
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels));
    qunsetenv("KELVARO_IMAGE_EDITOR");
    // The desktop's registry of programs knows none for bitmaps.
    const std::string bin = dir.file("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    kdtest::writeFile(bin + "/xdg-mime", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir.file("asked.log") +
                                             "'\n[ \"$2\" = filetype ] && echo 'image/bmp; charset=binary'\nexit 0\n");
    ::chmod((bin + "/xdg-mime").c_str(), 0755);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(bin) + ":" + path);
    editPicture(0);
    qputenv("PATH", path);
    // Asked as the desktop's opener asks: the file's type, then its program.
    const std::string asked = kdtest::readFile(dir.file("asked.log"));
    EXPECT_TRUE(asked.starts_with("query filetype " + f().EntryFiles->Root().toStdString() + "/")) << asked;
    EXPECT_TRUE(asked.ends_with("/A.BMP\nquery default image/bmp\n")) << asked;
    EXPECT_EQ(dialogs().errors(),
              std::vector<QString>{
                  "No picture editor was found: no program is registered for BMP pictures, and "
                  "KELVARO_IMAGE_EDITOR is not set.\nTo name one, choose a program for BMP pictures in the "
                  "desktop's settings, or start Kelvaro with the editor's program in KELVARO_IMAGE_EDITOR, for "
                  "example: KELVARO_IMAGE_EDITOR=gimp kelvaro."});
    EXPECT_EQ(f().EntryFiles->WatchedPictures(), 0);
    // The picture written for the editor is gone again.
    EXPECT_TRUE(QDir(f().EntryFiles->Root()).isEmpty());
}

TEST_F(EditPicture, EditorThatCannotStartIsToldAndNotWatched)
{
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels));
    const std::string missing = dir.file("no-such-editor");
    qputenv("KELVARO_IMAGE_EDITOR", QByteArray::fromStdString(missing));
    editPicture(0);
    EXPECT_EQ(dialogs().errors(),
              std::vector<QString>{QString::fromStdString("The image editor " + missing + " could not be started.")});
    EXPECT_EQ(f().EntryFiles->WatchedPictures(), 0);
}

} // namespace

// ---- the end of the program and the private folders --------------------------------------

namespace {

// A process number that is not in use: a child that has ended.
pid_t goneProcess()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

} // namespace

TEST(EndOfProgram, SignalEndsTheWindowAsClosingItDoesAndItsFolderGoes)
{
    kdtest::TempDir dir;
    const std::string archive = ArchiveBuilder().add("A.RAW", "a").writeTo(dir.file("A.MAS"));
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        kdtest::FormHarness h;
        TLogoAppForm& f = *h.form;
        h.open(archive);
        // The program's own boxes, as it runs.
        f.setDialogs(nullptr);
        const QString folder = f.EntryFiles->NewFolder();
        const QString root = f.EntryFiles->Root();
        ASSERT_TRUE(QFileInfo::exists(folder));

        // As main wires it; the signal comes while a question is up.
        TerminationSignals endSignals;
        ASSERT_TRUE(endSignals.ok());
        QObject::connect(&endSignals, &TerminationSignals::Received, &f, &TLogoAppForm::EndWithoutAsking);
        int answer = -1, later = -1;
        bool boxWasUp = false;
        QTimer::singleShot(0, [&] {
            QTimer::singleShot(0, [&] {
                boxWasUp = qobject_cast<TMessageBox*>(QApplication::activeModalWidget()) != nullptr;
                ::raise(sig);
            });
            answer = f.dialogs().MessageDlg("Directory already exists. Do you want to continue anyway?",
                                            TMsgDlgType::mtConfirmation, mbYes | mbNo);
            // Nothing more is shown, and asked, once the program is ending.
            later = f.dialogs().MessageDlg("Another question?", TMsgDlgType::mtConfirmation, mbYes | mbNo);
        });
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_TRUE(boxWasUp);
        EXPECT_EQ(answer, mrNo);
        EXPECT_EQ(later, mrNo);
        EXPECT_FALSE(f.isVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        // The window goes as main's scope ends, and its private folder with it.
        h.form.reset();
        EXPECT_FALSE(QFileInfo::exists(root));
    }
}

TEST(EndOfProgram, FoldersLeftByEndedRunsOfThisUserAreRemovedAtStartUp)
{
    kdtest::ensureApplication();
    kdtest::TempDir tmp;
    auto make = [&](const std::string& name) {
        const std::string path = tmp.file(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(::mkdir((path + "/1").c_str(), 0700), 0);
        kdtest::writeFile(path + "/1/SKY.BMP", "picture");
        return path;
    };
    const pid_t gone = goneProcess();
    const std::string left = make("kelvaro-" + std::to_string(gone) + "-AbC123");
    const std::string leftToo = make("kelvaro-" + std::to_string(goneProcess()) + "-x9Y8z7");
    // A link inside points out of the folder: what it points to stays.
    kdtest::writeFile(tmp.file("outside.txt"), "keep");
    ASSERT_EQ(::symlink(tmp.file("outside.txt").c_str(), (left + "/1/link").c_str()), 0);
    // A running program's folder, by its number and by its lock.
    const std::string running = make("kelvaro-" + std::to_string(::getpid()) + "-QwErTy");
    const std::string locked = make("kelvaro-" + std::to_string(goneProcess()) + "-L0ck3d");
    const int lock = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // Not ours to touch: other names, and a link of the right name.
    const std::string other = make("kelvaro-notes");
    const std::string foreign = make("other-" + std::to_string(gone) + "-AbC123");
    const std::string target = make("target");
    ASSERT_EQ(::symlink(target.c_str(), tmp.file("kelvaro-" + std::to_string(gone) + "-L1nk00").c_str()), 0);

    EXPECT_EQ(TEntryFiles::RemoveLeftovers(QString::fromStdString(tmp.path())), 2);
    EXPECT_FALSE(kdtest::fileExists(left));
    EXPECT_FALSE(kdtest::fileExists(leftToo));
    EXPECT_EQ(kdtest::readFile(tmp.file("outside.txt")), "keep");
    for (const std::string& kept : {running, locked, other, foreign, target})
        EXPECT_TRUE(kdtest::fileExists(kept + "/1/SKY.BMP")) << kept;
    ::close(lock);

    // Another user's folder is not this user's to remove (root ignores the modes).
    if (::geteuid() == 0) {
        const std::string theirs = make("kelvaro-" + std::to_string(goneProcess()) + "-Th31rs");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_EQ(TEntryFiles::RemoveLeftovers(QString::fromStdString(tmp.path())), 1); // the one unlocked now
        EXPECT_TRUE(kdtest::fileExists(theirs + "/1/SKY.BMP"));
    }
}

// A folder the program makes carries its process number and is locked while
// it runs, so no other copy starting up takes it for a leftover.
TEST(EndOfProgram, ARunningProgramsFolderIsNeverALeftover)
{
    kdtest::FormHarness h;
    const QString folder = h.form->EntryFiles->NewFolder();
    const QString root = h.form->EntryFiles->Root();
    EXPECT_TRUE(QFileInfo(root).fileName().startsWith(QStringLiteral("kelvaro-%1-").arg(::getpid())))
        << root.toStdString();
    // Another copy of the program starting now, in another process.
    const QString base = QFileInfo(root).absolutePath();
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(TEntryFiles::RemoveLeftovers(base) == 0 && QFileInfo::exists(folder) ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(QFileInfo::exists(folder));
}
