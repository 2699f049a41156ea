// Import All as a user runs it from the window.
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/DetailsBox.h"
#include "image/BmpFiles.h"
#include "support/ArchiveBuilder.h"
#include "support/ScriptedDialogs.h"

using namespace kdtest;
namespace fs = std::filesystem;

namespace {

// Each test starts from CARS.MAS opened in the window with three entries (an 8-pixel picture, a
// 300-byte data file and a text file) that Export All has already written through its button into
// out/CARS, so Import All finds real exported files to compare.
class ImportAllWindow : public ArchiveWindowTest {
protected:
    const std::string sky = patternPixels(4, 2, 1);
    const std::string road = std::string(300, 'r');

    // The assertions here are fatal, so a failed Export All keeps the test body from running
    // against a folder that was never filled.
    void SetUp() override
    {
        open(ArchiveBuilder().addImage("SKY.BMP", 4, 2, sky).add("ROAD.VRL", road).add("NOTES.TXT", "notes"),
             "CARS.MAS");
        // Export All, as the user starts the round trip.
        fs::create_directory(dir.file("out"));
        // The scripted dialogs answer the folder picker from this list; Export All adds the CARS
        // sub-folder inside the picked folder itself.
        dialogs().folders = {QString::fromStdString(dir.file("out"))};
        QTest::mouseClick(f().BExportAll, Qt::LeftButton);
        // No box at all means the export went through without a failure list or error message.
        ASSERT_TRUE(dialogs().boxes().empty());
        // Forgets what the export showed, so each test counts only the dialogs of its own Import
        // All.
        dialogs().clear();
    }

    // File > Import All... with the mouse.
    void clickImportAll()
    {
        // The menu is opened with a real click on the File title of the menu bar, so the same path
        // a user takes is checked, not a direct call.
        QMenuBar* bar = f().MainMenu1;
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(f().File1->menuAction()).center());
        QElapsedTimer waited;
        waited.start();
        // The popup appears asynchronously; events are pumped for up to 5 seconds until it is
        // visible before its item can be clicked.
        while (!f().File1->isVisible() && waited.elapsed() < 5000)
            QApplication::processEvents();
        ASSERT_TRUE(f().File1->isVisible());
        ASSERT_TRUE(f().ImportAllItem->isEnabled());
        QTest::mouseClick(f().File1, Qt::LeftButton, {}, f().File1->actionGeometry(f().ImportAllItem).center());
    }

    // Reads SKY.BMP's stored bytes straight from the archive file at a fixed offset and a length
    // that grows with the pixel bytes; both are tied to the three entries SetUp builds, so
    // changing those entries moves them.
    std::string skyPayload() const
    {
        const std::string bytes = readFile(archive);
        return bytes.substr(20 + 3 * 256, 16 + sky.size());
    }
};

} // namespace

// Runs Import All twice: first refusing the question, then agreeing, with one edited picture and
// one data file of the wrong size.
TEST_F(ImportAllWindow, FromTheFileMenuAsksBeforeImportingTheFilesThatFit)
{
    const std::string before = readFile(archive);
    // 2×4 holds the same 8 pixels as 4×2, so the picture is accepted and goes in with its new
    // dimensions.
    const std::string edited = patternPixels(2, 4, 9); // the same pixel count, other dimensions
    writeBmp(dir.file("out/CARS/SKY.BMP"), 2, 4, edited);
    // 9 bytes for a 300-byte entry: the check refuses this file, which is what makes the
    // confirmation question appear.
    writeFile(dir.file("out/CARS/ROAD.VRL"), "too short");

    // No: nothing is written.
    dialogs().folders = {QString::fromStdString(dir.file("out"))};
    dialogs().answers = {mrNo};
    clickImportAll();
    std::vector<Shown> folder;
    for (const Shown& s : dialogs().shown)
        if (s.kind == Shown::Kind::Folder)
            folder.push_back(s);
    ASSERT_EQ(folder.size(), 1u);
    // The folder picker starts where Export All wrote, the parent of CARS.
    EXPECT_EQ(folder[0].selection, QString::fromStdString(dir.file("out"))); // where Export All wrote
    EXPECT_EQ(folder[0].text, "Import All: Select Directory");
    ASSERT_EQ(dialogs().dlgs().size(), 1u);
    const Shown& question = dialogs().shown.back();
    EXPECT_EQ(question.text, "1 of the files cannot be imported (see the details). Import the 1 that fit?");
    EXPECT_EQ(question.type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(question.details, "Refused:\n    ROAD.VRL: Filesize is not right: 9 bytes for an entry of 300. "
                                "Import failed.\n");
    EXPECT_EQ(readFile(archive), before);
    // Answering No leaves the archive byte for byte as it was and the status bar reads as a
    // cancel.
    EXPECT_EQ(f().status(), "Cancelled ...");
    EXPECT_TRUE(f().BExportAll->isEnabled());

    // Yes: the picture goes in, and the result tells what was refused.
    dialogs().clear();
    // This time the CARS folder itself is picked, which Import All accepts as well as its parent.
    dialogs().folders = {QString::fromStdString(dir.file("out/CARS"))};
    dialogs().answers = {mrYes};
    clickImportAll();
    ASSERT_EQ(dialogs().dlgs().size(), 2u);
    const Shown& result = dialogs().shown.back();
    EXPECT_EQ(result.text, "Import All: 1 changed, 1 unchanged, 1 refused, 0 missing");
    // The result box is an error box because one file was refused, even though the picture went
    // in.
    EXPECT_EQ(result.type, TMsgDlgType::mtError);
    EXPECT_NE(result.details.indexOf("ROAD.VRL: Filesize is not right"), -1);
    EXPECT_EQ(f().status(), "Import All: 1 changed, 1 unchanged, 1 refused, 0 missing");
    EXPECT_EQ(skyPayload(), rawImagePayload(2, 4, edited));
    EXPECT_TRUE(f().BExportAll->isEnabled());
    EXPECT_TRUE(f().ImportAllItem->isEnabled());
}

// The context menu path: a right click on the first row selects SKY.BMP and the scripted menu
// chooses Import All; no confirmation is asked, and a deleted file only counts as missing.
TEST_F(ImportAllWindow, FromTheContextMenuImportsWithoutAQuestionAndShowsTheNewPicture)
{
    const std::string edited = patternPixels(4, 2, 5);
    writeBmp(dir.file("out/CARS/SKY.BMP"), 4, 2, edited);
    fs::remove(dir.file("out/CARS/NOTES.TXT"));

    dialogs().menuChoices = {QStringLiteral("Import All...")};
    dialogs().folders = {QString::fromStdString(dir.file("out"))};
    // The row's centre is mapped from the list's viewport to the window, since the click is sent
    // to the window handle.
    const QPoint at = f().LBContents->viewport()->mapTo(&f(), f().LBContents->visualRect(f().LBContents->model()->index(0, 0)).center());
    QTest::mouseClick(f().windowHandle(), Qt::RightButton, {}, at);

    EXPECT_EQ(f().status(), "Import All: 1 changed, 1 unchanged, 0 refused, 1 missing");
    ASSERT_EQ(dialogs().dlgs().size(), 1u); // the result, for the missing file
    // With nothing refused, the only box is an information box that lists the missing file.
    EXPECT_EQ(dialogs().shown.back().type, TMsgDlgType::mtInformation);
    EXPECT_EQ(dialogs().shown.back().details, "Missing (left as they are):\n    NOTES.TXT\n");
    EXPECT_EQ(skyPayload(), rawImagePayload(4, 2, edited));
    // SKY.BMP was selected by the right click: its preview shows what went in.
    EXPECT_EQ(bgrRowsOf(f().IPreview->picture()), edited);
}

// 5,000 long detail lines must not push the box beyond the available screen area, once the details
// are shown.
TEST(ImportAllBox, KeepsWithinTheScreenWhateverTheDetails)
{
    ensureApplication();
    QString details;
    for (int i = 0; i < 5000; ++i)
        details += QStringLiteral("ENTRY%1.BMP: Size is different: (original/new) 12304/12316 Bitmap is not loaded.\n").arg(i);
    TDetailsBox box(nullptr, QStringLiteral("Import All: 0 changed, 0 unchanged, 5,000 refused, 0 missing"), details,
                    TMsgDlgType::mtError, mbOK);
    box.show();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_NE(box.detailsButton(), nullptr);
    EXPECT_FALSE(box.details()->isVisible());
    // The details start hidden; clicking the button shows them in full and relabels the button.
    QTest::mouseClick(box.detailsButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(box.details()->isVisible());
    EXPECT_EQ(box.details()->toPlainText().trimmed(), details.trimmed());
    EXPECT_LE(box.frameGeometry().width(), screen.width());
    EXPECT_LE(box.frameGeometry().height(), screen.height());
    EXPECT_EQ(box.detailsButton()->text(), "Hide Details...");
    QTest::mouseClick(box.button(mbOK), Qt::LeftButton);
    EXPECT_EQ(box.result(), mrOk);
}
