/*
 * Tests the main window and its dialogs. FormHarness builds the form with scripted dialogs that
 * record each dialog shown and answer from queues, so most tests read widget state, geometry,
 * menus and dialog settings directly. Other tests hand the form or a TFileDialog a QtUserDialogs,
 * which opens real Qt modal dialogs. Those dialogs block, so each such test first schedules a
 * QTimer::singleShot(0, ...) lambda, which then runs inside the dialog's own event loop, inspects
 * it and accepts, rejects or closes it. Tests that swap in real dialogs put the scripted ones back
 * before the harness goes away.
 */
#include <gtest/gtest.h>

#include <QAbstractProxyModel>
#include <QAction>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <functional>

#include "app/About.h"
#include "app/LogoMain.h"
#include "platform/Bitmap.h"
#include "platform/Paths.h"
#include "image/BmpFiles.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"
#include "support/ScriptedDialogs.h"

using kdtest::FormHarness;

namespace {

// Searches every descendant of root by objectName and returns nullptr when none matches, which
// each caller asserts against before it reads the widget.
QWidget* byName(QWidget* root, const char* name)
{
    return root->findChild<QWidget*>(QString::fromLatin1(name));
}

} // namespace

// Checks a form as built, before anything is opened or chosen.
TEST(Shell, StartUpState)
{
    FormHarness h;
    TLogoAppForm& f = *h.form;
    EXPECT_EQ(f.windowTitle(), "Kelvaro Drennath 0.51");
    // 443 x 380 agrees with the status bar placed in ControlsTextAndPlaces: it starts at y 361 and
    // is 19 high, and 361 + 19 = 380.
    EXPECT_EQ(f.centralWidget()->size(), QSize(443, 380));
    // The layout's own size first; it can grow from there (WindowGrowsTest).
    EXPECT_EQ(f.size(), f.minimumSize());
    // Without this hint the window could not be maximized, and growing it would then be left to
    // dragging alone.
    EXPECT_TRUE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
    // Each control that acts on an open archive starts disabled; the streamed object name tells
    // which one failed.
    for (QWidget* w : {static_cast<QWidget*>(f.BExport), static_cast<QWidget*>(f.BExportAll),
                       static_cast<QWidget*>(f.BImport), static_cast<QWidget*>(f.LBContents),
                       static_cast<QWidget*>(f.BSave), static_cast<QWidget*>(f.BLoad)})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    // Its fields are displays: neither takes typing.
    EXPECT_TRUE(f.EFileName->isReadOnly());
    EXPECT_TRUE(f.EStartpos->isReadOnly());
    EXPECT_FALSE(f.Transparent->isChecked());
    EXPECT_FALSE(f.NoPreview->isChecked());
    EXPECT_FALSE(f.FitLarge->isChecked());
    EXPECT_FALSE(f.BCancelExportAll->isVisible());
    // The status text starts empty and holds nothing until some action reports.
    EXPECT_TRUE(f.status().isEmpty());
    EXPECT_TRUE(f.EFileName->text().isEmpty());
    EXPECT_TRUE(f.EStartpos->text().isEmpty());
    EXPECT_FALSE(f.IPreview->hasPicture());
    EXPECT_TRUE(f.ArchiveFileName.isEmpty());
    // Focus may rest nowhere, on a disabled control or on the form itself. gtest streams the
    // message only on failure, and focus is never null then.
    QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus == nullptr || !focus->isEnabled() || focus == &f) << focus->objectName().toStdString();
}

// Each row gives an object name, the text shown and the geometry, which Qt measures relative to
// the widget's parent.
TEST(Shell, ControlsTextAndPlaces)
{
    FormHarness h;
    struct Case {
        const char* name;
        const char* text;
        QRect geometry;
    } cases[] = {
        {"GroupBox2", " File info ", {4, 8, 213, 77}},  {"BExport", "Export", {228, 20, 100, 21}},
        {"BImport", "Import", {336, 20, 100, 21}},       {"BSave", "Save BMP", {228, 52, 100, 21}},
        {"BLoad", "Load BMP", {336, 52, 100, 21}},       {"LBContents", "", {4, 92, 161, 237}},
        {"BExportAll", "Export All", {4, 336, 161, 21}}, {"Panel1", "", {172, 92, 265, 265}},
        {"IPreview", "", {4, 4, 256, 256}},               {"StatusBar1", "", {0, 361, 443, 19}},
        {"Label1", "Name : ", {12, 24, 37, 13}},          {"Label2", "Dimensions : ", {12, 48, 63, 13}},
        {"EFileName", "", {84, 20, 117, 21}},             {"EStartpos", "", {84, 44, 117, 21}},
        {"Bevel1", "", {0, 0, 443, 4}},
    };
    for (const auto& c : cases) {
        // A missing name stops only this iteration's checks, through ASSERT, before the pointer is
        // used.
        QWidget* w = byName(h.form.get(), c.name);
        ASSERT_NE(w, nullptr) << c.name;
        // Labels size themselves to their text in the font at hand; only their place is fixed.
        if (qobject_cast<QLabel*>(w))
            EXPECT_EQ(w->pos(), c.geometry.topLeft()) << c.name;
        else
            EXPECT_EQ(w->geometry(), c.geometry) << c.name;
        // Widgets that are not buttons, group boxes or labels leave text empty, so the panel,
        // list, status bar, fields and bevel must have "" in the table.
        QString text;
        if (auto* b = qobject_cast<QPushButton*>(w))
            text = b->text();
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            text = g->title();
        else if (auto* l = qobject_cast<QLabel*>(w))
            text = l->text();
        EXPECT_EQ(text, QString::fromLatin1(c.text)) << c.name;
    }
}

// Checks the menu bar, the option items and the settings of each file dialog the form owns.
TEST(Shell, MenuDialogsAndFolders)
{
    FormHarness h;
    TLogoAppForm& f = *h.form;
    QStringList menus;
    for (QAction* a : f.MainMenu1->actions())
        menus << a->text();
    // The ampersands mark the Alt mnemonics, so they are part of the expected texts.
    EXPECT_EQ(menus, QStringList({"&File", "&Options", "&Help"}));
    EXPECT_EQ(f.FileOpenItem->text(), "&Open");
    EXPECT_EQ(f.FileOpenItem->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    EXPECT_TRUE(f.N1->isSeparator());
    EXPECT_EQ(f.FileExitItem->text(), "E&xit");
    EXPECT_EQ(f.Transparent->text(), "&Guess Transparancy");
    EXPECT_EQ(f.NoPreview->text(), "&No Preview");
    EXPECT_EQ(f.FitLarge->text(), "&Fit Large Pictures");
    EXPECT_TRUE(f.FitLarge->isCheckable());
    EXPECT_EQ(f.HelpAboutItem->text(), "&About...");

    // The two options are independent check items.
    f.Transparent->trigger();
    // A trigger toggles a checkable action: turning Transparent on leaves NoPreview as it was.
    EXPECT_TRUE(f.Transparent->isChecked());
    EXPECT_FALSE(f.NoPreview->isChecked());
    f.NoPreview->trigger();
    EXPECT_TRUE(f.Transparent->isChecked());
    EXPECT_TRUE(f.NoPreview->isChecked());
    // A second trigger turns NoPreview off again, with Transparent still on.
    f.NoPreview->trigger();
    EXPECT_FALSE(f.NoPreview->isChecked());

    // filter holds "description|pattern" pairs joined by bars, ext the default extension and
    // overwrite whether saving asks before it replaces a file.
    struct Case {
        TFileDialog* d;
        const char* filter;
        const char* ext;
        bool overwrite;
    } cases[] = {
        // Each keeps its own filters first and offers every file last; both
        // save dialogs ask before they replace a file.
        {f.OpenDialog, "MAS Files (*.MAS)|*.MAS|All Files (*)|*", "MAS", false},
        {f.SaveDialog1, "RAW Files (*.RAW)|*.RAW|VRL Files (*.VRL)|*.VRL|All Files (*)|*", "RAW", true},
        {f.OpenDialogRAW, "RAW Files (*.RAW)|*.RAW|VRL Files (*.VRL)|*.VRL|All Files (*)|*", "RAW", false},
        {f.LoadBitmapDialog, "Bitmaps (*.BMP)|*.BMP|All Files (*)|*", "BMP", false},
        {f.SaveDialogBMP, "Bitmaps (*.BMP)|*.BMP|All Files (*)|*", "BMP", true},
    };
    // Every dialog starts in the program's folder, not in the current directory.
    QString programDir = QString::fromStdString(kd::ProgramDirectory());
    for (const auto& c : cases) {
        EXPECT_EQ(c.d->Filter, c.filter);
        EXPECT_EQ(c.d->DefaultExt, c.ext);
        EXPECT_EQ(c.d->OverwritePrompt, c.overwrite);
        // The test expects ProgramDirectory() to end in a slash, since the folder picker's
        // Selection needs one added to match it.
        EXPECT_EQ(c.d->InitialDir, programDir);
        // FilterIndex counts from one: 1 is the first filter, and after All Files is chosen the
        // import test below reads back 3.
        EXPECT_EQ(c.d->FilterIndex, 1);
    }
    EXPECT_EQ(f.LoadBitmapDialog->kind(), TFileDialog::Kind::OpenPicture);
    // NameFilters keeps only the descriptions. Three pairs in the filter string give three
    // entries.
    EXPECT_EQ(f.SaveDialog1->NameFilters(), QStringList({"RAW Files (*.RAW)", "VRL Files (*.VRL)", "All Files (*)"}));
    EXPECT_EQ(f.SelDirDialog->Title, "Select Directory");
    // Selection is kept without the trailing slash, so "/" is appended before the comparison.
    EXPECT_EQ(f.SelDirDialog->Selection + "/", programDir);
}

// Ctrl+O must still reach the Open item while every button is disabled, and Exit must close
// without asking anything.
TEST(Shell, CtrlOOpensWhileEverythingIsDisabledAndExitCloses)
{
    FormHarness h;
    // The key goes through a window shortcut, and Qt delivers those only to the active window.
    QApplication::setActiveWindow(h.form.get());
    // Queues one empty answer for the single file dialog the shortcut should bring up.
    h.dialogs.files.push_back(std::nullopt);
    QTest::keyClick(h.form.get(), Qt::Key_O, Qt::ControlModifier);
    // Exactly one dialog was recorded; a second would show the shortcut acting more than once.
    ASSERT_EQ(h.dialogs.shown.size(), 1u);
    EXPECT_EQ(h.dialogs.shown[0].kind, kdtest::Shown::Kind::FileDialog);
    EXPECT_EQ(h.dialogs.shown[0].filter, "MAS Files (*.MAS)|*.MAS|All Files (*)|*");

    h.form->FileExitItem->trigger();
    EXPECT_FALSE(h.form->isVisible());
    // No message box means Exit asks no question and reports nothing.
    EXPECT_TRUE(h.dialogs.boxes().empty());
}

TEST(Shell, TabMovesAmongEnabledControlsInOrder)
{
    FormHarness h;
    kdtest::TempDir dir;
    // A temporary archive with one image and one other entry, so the controls that need an open
    // archive become enabled.
    std::string path = kdtest::ArchiveBuilder().addImage("A.BMP", 1, 1).add("B.RAW", "b").writeTo(dir.file("t.mas"));
    h.form->NoPreview->trigger();
    h.open(path);
    QApplication::setActiveWindow(h.form.get());
    // A disabled BSave must drop out of the Tab cycle.
    h.form->BSave->setEnabled(false); // skipped while disabled
    h.form->LBContents->setFocus();
    // After BExportAll the cycle comes back to LBContents, so it has five stops and neither field
    // is one of them.
    std::vector<QWidget*> expected = {h.form->BExport, h.form->BImport, h.form->BLoad, h.form->BExportAll,
                                      h.form->LBContents};
    for (QWidget* next : expected) {
        // Each Tab is sent to whichever widget holds focus now, so the steps follow one another as
        // typed keys would.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
    // The Name field takes the focus only from a click; the dimensions never.
    EXPECT_EQ(h.form->EFileName->focusPolicy(), Qt::ClickFocus);
    EXPECT_EQ(h.form->EStartpos->focusPolicy(), Qt::NoFocus);
}

// guarded catches the kd::Exception and reports its text. A full stop is added when the text lacks
// one, and a text that already ends in one is left as it is.
TEST(Shell, GeneralErrorReportUsesTheFullStopRule)
{
    FormHarness h;
    h.form->guarded([] { throw kd::Exception("Cannot open file /x/y.bmp"); });
    h.form->guarded([] { throw kd::Exception("Already ends."); });
    EXPECT_EQ(h.dialogs.errors(), (std::vector<QString>{"Cannot open file /x/y.bmp.", "Already ends."}));
}

// Builds the About box alone. It is checked for its title, size and text, and for which ways of
// closing it answer what.
TEST(AboutBox, TextSizeAndClosing)
{
    kdtest::ensureApplication();
    TAboutBox box;
    EXPECT_EQ(box.windowTitle(), "About");
    EXPECT_EQ(box.size(), QSize(298, 168));
    EXPECT_EQ(box.Label2->text(), "Kelvaro 0.51 for Ostrel Drennath\n\nComments:\n\n"
                                  "This is an early version, so things might not work.\n"
                                  "If there's something wrong, feel free to contact me.");
    EXPECT_TRUE(box.OKButton->isDefault());
    EXPECT_EQ(box.OKButton->geometry(), QRect(118, 138, 65, 21));

    box.show();
    QTest::keyClick(&box, Qt::Key_Escape);
    // Escape must not close the box, though a plain QDialog would reject on it.
    EXPECT_TRUE(box.isVisible()) << "Esc closed the box";
    // The box is moved by 37, 21 first, so reopening at the same place proves that the position is
    // kept and not reset.
    box.move(box.pos() + QPoint(37, 21));
    QPoint placed = box.pos();
    box.close(); // the title-bar close
    EXPECT_FALSE(box.isVisible());
    // The title-bar close counts as Rejected.
    EXPECT_EQ(box.result(), QDialog::Rejected);

    box.show();
    EXPECT_EQ(box.pos(), placed);
    // Return on the default OK button accepts the box.
    QTest::keyClick(box.OKButton, Qt::Key_Return);
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(box.result(), QDialog::Accepted);
}

TEST(AboutBox, HelpMenuShowsItModally)
{
    FormHarness h;
    // Declared after the harness, so this stack box is destroyed before its parent form. Qt then
    // detaches it, and the form never deletes it a second time.
    TAboutBox box(h.form.get());
    h.form->AboutBox = &box;
    h.form->HelpAboutItem->trigger();
    h.form->HelpAboutItem->trigger();
    // Each trigger runs the box modally, so two triggers record two modal showings titled About.
    EXPECT_EQ(h.dialogs.texts(kdtest::Shown::Kind::Modal), (std::vector<QString>{"About", "About"}));
}

// Checks which answer each key or the title-bar close yields for each set of buttons.
TEST(MessageBoxes, EscAndCloseAnswers)
{
    kdtest::ensureApplication();
    struct Case {
        int buttons;
        int key; // 0: the title-bar close
        int result;
    } cases[] = {
        {mbYes | mbNo, Qt::Key_Escape, mrNo}, {mbYes | mbNo, 0, mrCancel}, {mbYes | mbNo, Qt::Key_Return, mrYes},
        {mbOK, Qt::Key_Escape, mrOk},         {mbOK, Qt::Key_Return, mrOk},
    };
    for (const auto& c : cases) {
        TMessageBox box(nullptr, "Confirm", "Directory already exists. Do you want to continue anyway?",
                        TMessageBox::Icon::Question, c.buttons);
        box.show();
        // The table keeps keys as int so that 0 can mean the close, so they are cast back to
        // Qt::Key here.
        if (c.key)
            QTest::keyClick(&box, static_cast<Qt::Key>(c.key));
        else
            box.close();
        EXPECT_FALSE(box.isVisible());
        EXPECT_EQ(box.result(), c.result) << c.buttons << " " << c.key;
    }
    TMessageBox box(nullptr, "Confirm", "q", TMessageBox::Icon::Question, mbYes | mbNo);
    EXPECT_EQ(box.button(mbYes)->text(), "&Yes");
    EXPECT_EQ(box.button(mbNo)->text(), "&No");
    // button() returns nullptr for a button the box was not built with.
    EXPECT_EQ(box.button(mbOK), nullptr);
    // Line ends of the program's texts are shown as line breaks.
    TMessageBox info(nullptr, "Information", "a \r\nb\n\r\n\rc", TMessageBox::Icon::Information, mbOK);
    // CR LF becomes a single break, and the run LF CR LF CR between b and c yields two breaks, not
    // four.
    EXPECT_EQ(info.text(), "a \nb\n\nc");
    EXPECT_EQ(info.button(mbOK)->text(), "OK");
}

// Shows each real Qt box in turn, records its caption and checks that the box is wide enough to
// show that caption in full.
TEST(MessageBoxes, CaptionsOfTheQtBoxes)
{
    FormHarness h;
    QtUserDialogs qt(h.form.get());
    QStringList captions;
    // A title bar needs its caption, bold as most window managers draw it,
    // and room for the window icon and three buttons of some 20 pixels.
    QFont bold = QApplication::font("QMdiSubWindowTitleBar");
    bold.setBold(true);
    // Each MessageDlg or Show call blocks in its own modal loop, so the closing lambda must be
    // scheduled anew before each call.
    auto closeNext = [&] {
        QTimer::singleShot(0, [&] {
            if (QWidget* w = QApplication::activeModalWidget()) {
                captions << w->windowTitle();
                // The width must hold the bold caption plus 4 * 20 = 80 pixels for the icon and
                // three buttons.
                EXPECT_GE(w->width(), QFontMetrics(bold).horizontalAdvance(w->windowTitle()) + 4 * 20)
                    << w->windowTitle().toStdString();
                w->close();
            }
        });
    };
    closeNext();
    qt.MessageDlg("e", TMsgDlgType::mtError, mbOK);
    closeNext();
    qt.MessageDlg("i", TMsgDlgType::mtInformation, mbOK);
    closeNext();
    // Closing a Yes/No confirmation answers mrCancel, as in the key test above.
    EXPECT_EQ(qt.MessageDlg("c", TMsgDlgType::mtConfirmation, mbYes | mbNo), mrCancel);
    closeNext();
    qt.ShowMessage("plain");
    closeNext();
    qt.ShowErrorReport("report.");
    // Plain messages and error reports both carry the program's name as their caption.
    EXPECT_EQ(captions, QStringList({"Error", "Information", "Confirm", "Kelvaro Drennath", "Kelvaro Drennath"}));
}

// Presets are set on a TFileDialog, read back from the QFileDialog it opens, and the result is
// checked after both accepting and cancelling.
TEST(QtFileDialogs, TakeTheirSettingsAndReturnTheChoice)
{
    FormHarness h;
    kdtest::TempDir dir;
    QtUserDialogs qt(h.form.get());
    UserDialogs* dialogs = &qt;
    TFileDialog save(&dialogs, TFileDialog::Kind::Save, "RAW Files (*.RAW)|*.RAW|VRL Files (*.VRL)|*.VRL", "RAW",
                     true);
    // InitialDir carries a trailing slash, while the dialog reports its directory without one
    // (checked below).
    save.InitialDir = QString::fromStdString(dir.path() + "/");
    save.FileName = "ROAD.VRL";
    // Index 2 selects the VRL filter, since indices count from one.
    save.FilterIndex = 2;

    QString seenDir, seenFilter, seenSuffix;
    bool confirms = false;
    // Runs once the dialog's loop has started: it reads the settings, puts a name without an
    // extension into the dialog and accepts through the accept slot.
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        seenDir = d->directory().absolutePath();
        seenFilter = d->selectedNameFilter();
        seenSuffix = d->defaultSuffix();
        // The dialog asks before replacing a file when DontConfirmOverwrite is not set, which
        // follows from overwrite being true.
        confirms = !d->testOption(QFileDialog::DontConfirmOverwrite);
        d->selectFile("typed");
        QMetaObject::invokeMethod(d, "accept");
    });
    ASSERT_TRUE(save.Execute());
    EXPECT_EQ(seenDir, QString::fromStdString(dir.path()));
    EXPECT_EQ(seenFilter, "VRL Files (*.VRL)");
    // The default suffix stays RAW even though the VRL filter is selected.
    EXPECT_EQ(seenSuffix, "RAW");
    EXPECT_TRUE(confirms);
    // The default extension is added to a name typed without one.
    EXPECT_EQ(save.FileName, QString::fromStdString(dir.file("typed.RAW")));

    // Cancelling returns false and keeps the preset name.
    save.FileName = "ROAD.VRL";
    // Closing the dialog is how the user cancels it.
    QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
    EXPECT_FALSE(save.Execute());
    // A cancelled Execute leaves FileName as it was preset.
    EXPECT_EQ(save.FileName, "ROAD.VRL");
}

// The filter must match *.MAS in any letter case and nothing longer.
TEST(QtFileDialogs, FiltersShowTheirTextAndListNamesOfAnyCase)
{
    FormHarness h;
    kdtest::TempDir dir;
    // Six files, of which only a.MAS, b.mas and c.Mas end exactly in .mas. e.MASX and f.mas.bak
    // must stay out.
    for (const char* name : {"a.MAS", "b.mas", "c.Mas", "d.txt", "e.MASX", "f.mas.bak"})
        kdtest::writeFile(dir.file(name), "x");
    QtUserDialogs qt(h.form.get());
    UserDialogs* dialogs = &qt;
    TFileDialog open(&dialogs, TFileDialog::Kind::Open, "MAS Files (*.MAS)|*.MAS", "MAS", false);
    open.InitialDir = QString::fromStdString(dir.path() + "/");

    QStringList filters, listed;
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        filters = d->nameFilters();
        auto* model = d->findChild<QFileSystemModel*>();
        ASSERT_NE(model, nullptr);
        QModelIndex root = model->index(QString::fromStdString(dir.path()));
        // The folder is read in the background; give it time to list everything it would.
        EXPECT_TRUE(QTest::qWaitFor([&] { return model->rowCount(root) >= 3; }, 5000));
        // The extra 200 ms lets rows arrive that should not be there, so a wrong match has time to
        // show.
        QTest::qWait(200);
        for (int r = 0; r < model->rowCount(root); ++r)
            listed << model->index(r, 0, root).data().toString();
        d->reject();
    });
    EXPECT_FALSE(open.Execute());
    EXPECT_EQ(filters, QStringList({"MAS Files (*.MAS)"}));
    // Sorted because the background read lists names in no fixed order.
    listed.sort();
    EXPECT_EQ(listed, QStringList({"a.MAS", "b.mas", "c.Mas"}));
}

// The picture dialog gets a preview pane, and moving the cursor to a bitmap fills it.
TEST(QtFileDialogs, PictureDialogPreviewsTheBitmapUnderTheCursor)
{
    FormHarness h;
    kdtest::TempDir dir;
    // A 2 x 1 bitmap, 24 bits, rows padded to 4 bytes.
    std::string bmp = "BM" + kdtest::le32(14 + 40 + 8) + kdtest::le32(0) + kdtest::le32(54) + kdtest::le32(40) +
                      kdtest::le32(2) + kdtest::le32(1) + std::string("\x01\x00\x18\x00", 4) + kdtest::le32(0) +
                      kdtest::le32(8) + std::string(16, '\0') + std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8);
    // This file is the only one in the folder, written before the dialog opens.
    kdtest::writeFile(dir.file("PIC.BMP"), bmp);
    QtUserDialogs qt(h.form.get());
    UserDialogs* dialogs = &qt;
    TFileDialog load(&dialogs, TFileDialog::Kind::OpenPicture, "Bitmaps (*.BMP)|*.BMP", "BMP", false);
    load.InitialDir = QString::fromStdString(dir.path() + "/");

    QString tip;
    bool hadPicture = false;
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        // The pane is looked up by its objectName, so renaming it breaks the lookup.
        auto* pane = d->findChild<QLabel*>("PicturePreview");
        ASSERT_NE(pane, nullptr);
        // Emitting currentChanged by hand stands for the cursor landing on the file.
        emit d->currentChanged(QString::fromStdString(dir.file("PIC.BMP")));
        hadPicture = !pane->pixmap().isNull();
        // The tooltip gives the size as width x height, here "2x1".
        tip = pane->toolTip();
        d->reject();
    });
    EXPECT_FALSE(load.Execute());
    EXPECT_TRUE(hadPicture);
    EXPECT_EQ(tip, "2x1");
}

// A file whose header claims a picture too large to decode must still show its dimensions, with no
// picture and no crash.
TEST(QtFileDialogs, PicturePaneShowsOnlyTheDimensionsOfAHugePicture)
{
    // The address-space cap below cannot work alongside the address sanitizer's own large
    // reservations, so the test is skipped under it.
    KDTEST_SKIP_UNDER_ADDRESS_SANITIZER();
    FormHarness h;
    kdtest::TempDir dir;
    // 64 bytes of RLE8 that claim 20000 x 20000 pixels (1.6 GB decoded).
    std::string claim = "BM" + kdtest::le32(64) + kdtest::le32(0) + kdtest::le32(58) + kdtest::le32(40) +
                        kdtest::le32(20000) + kdtest::le32(20000) + std::string("\x01\x00\x08\x00", 4) +
                        kdtest::le32(1) + kdtest::le32(6) + std::string(8, '\0') + kdtest::le32(1) + kdtest::le32(0) +
                        kdtest::le32(0) + std::string("\x00\x00\x00\x00\x00\x01", 6);
    // Confirms that the pieces add up to the 64 bytes the comment above promises.
    ASSERT_EQ(claim.size(), 64u);
    kdtest::writeFile(dir.file("HUGE.BMP"), claim);
    QtUserDialogs qt(h.form.get());
    UserDialogs* dialogs = &qt;
    TFileDialog load(&dialogs, TFileDialog::Kind::OpenPicture, "Bitmaps (*.BMP)|*.BMP", "BMP", false);
    load.InitialDir = QString::fromStdString(dir.path() + "/");

    QString text, tip;
    bool hadPicture = true;
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        auto* pane = d->findChild<QLabel*>("PicturePreview");
        auto* view = d->findChild<QListView*>("listView");
        auto* model = d->findChild<QFileSystemModel*>();
        ASSERT_TRUE(pane && view && model);
        QModelIndex root = model->index(QString::fromStdString(dir.path()));
        // The click below needs the file's row to exist, so this waits up to 5 s for the folder
        // listing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount(root) >= 1; }, 5000));
        QModelIndex file = model->index(QString::fromStdString(dir.file("HUGE.BMP")));
        // The list view may show a proxy of the file system model, and mapFromSource turns the
        // source index into one the view can locate.
        QModelIndex row = qobject_cast<QAbstractProxyModel*>(view->model())
                              ? qobject_cast<QAbstractProxyModel*>(view->model())->mapFromSource(file)
                              : file;
        // Decoding the picture would need gigabytes: the cap makes it fail.
        kdtest::AddressSpaceCap cap(256u << 20);
        ASSERT_TRUE(cap.ok());
        // A real click at the row's centre makes the dialog change its current file in the usual
        // way.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(row).center());
        // No pixmap is shown, yet the text and tooltip still carry the claimed dimensions from the
        // header.
        hadPicture = !pane->pixmap().isNull();
        text = pane->text();
        tip = pane->toolTip();
        d->reject();
    });
    EXPECT_FALSE(load.Execute());
    EXPECT_FALSE(hadPicture);
    EXPECT_EQ(text, "20000x20000");
    EXPECT_EQ(tip, "20000x20000");
}

// The folder picker opens at Selection, keeps it when accepted and empties it when cancelled.
TEST(QtFileDialogs, FolderPickerStartsAtSelectionAndForgetsItOnCancel)
{
    FormHarness h;
    kdtest::TempDir dir;
    QtUserDialogs qt(h.form.get());
    UserDialogs* dialogs = &qt;
    TBrowseDirectoryDlg picker(&dialogs);
    picker.Selection = QString::fromStdString(dir.path());

    QString title, startedIn;
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        title = d->windowTitle();
        startedIn = d->directory().absolutePath();
        // Accepting without choosing another folder leaves Selection at the folder it started in.
        QMetaObject::invokeMethod(d, "accept");
    });
    ASSERT_TRUE(picker.Execute());
    EXPECT_EQ(title, "Select Directory");
    EXPECT_EQ(startedIn, QString::fromStdString(dir.path()));
    EXPECT_EQ(picker.Selection, QString::fromStdString(dir.path()));

    QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
    // Closing counts as cancelling, and afterwards Selection is empty, not the earlier folder.
    EXPECT_FALSE(picker.Execute());
    EXPECT_TRUE(picker.Selection.isEmpty());
}

// Each way of showing a long text must give a box that fits the available screen, shows a
// shortened text and keeps the whole text in a details pane and a tooltip.
TEST(MessageBoxes, LongTextsStayOnTheScreenAndStayReadable)
{
    FormHarness h;
    QtUserDialogs qt(h.form.get());
    // The available geometry leaves out desktop panels, so it is the room a box really has.
    const QRect screen = h.form->screen()->availableGeometry();
    // An Export All failure for a name far wider than the screen.
    const QString name = QString(400, QLatin1Char('A')) + QStringLiteral("Z.BMP");
    const QString full = name + QStringLiteral(": Cannot create file /home/user/out/CARS/") + name +
                         QStringLiteral(".\nROAD.VRL: The name is not a plain file name.");
    QStringList many;
    // 400 lines test height rather than width.
    for (int i = 0; i < 400; ++i)
        many << QStringLiteral("ENTRY%1.VRL: The name is too long for this file system.").arg(i);

    struct Case {
        QString text;
        std::function<void(const QString&)> show;
    } cases[] = {
        {full, [&](const QString& t) { qt.ShowErrorReport(t); }},
        {full, [&](const QString& t) { qt.MessageDlg(t, TMsgDlgType::mtError, mbOK); }},
        {full, [&](const QString& t) { qt.ShowMessage(t); }},
        {many.join(QLatin1Char('\n')), [&](const QString& t) { qt.MessageDlg(t, TMsgDlgType::mtError, mbOK); }},
    };
    for (const Case& c : cases) {
        QString shown, tip, details, caption;
        QSize size, withDetails;
        bool detailsHidden = false;
        QTimer::singleShot(0, [&] {
            // All three calls, ShowErrorReport, MessageDlg and ShowMessage, must bring up a
            // TMessageBox.
            auto* box = qobject_cast<TMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            size = box->frameGeometry().size();
            caption = box->windowTitle();
            shown = box->text();
            // The label named "text" keeps the whole original text as its tooltip.
            tip = box->findChild<QLabel*>("text")->toolTip();
            ASSERT_NE(box->detailsButton(), nullptr);
            detailsHidden = !box->details()->isVisible();
            // The details stay hidden until the button is clicked, and the size read after the
            // click must still fit the screen.
            QTest::mouseClick(box->detailsButton(), Qt::LeftButton);
            details = box->details()->isVisible() ? box->details()->toPlainText() : QString();
            withDetails = box->frameGeometry().size();
            box->close();
        });
        c.show(c.text);
        // Labels the failures with the caption, since the cases share one text.
        SCOPED_TRACE(caption.toStdString());
        EXPECT_LE(size.width(), screen.width());
        EXPECT_LE(size.height(), screen.height());
        EXPECT_LE(withDetails.width(), screen.width());
        EXPECT_LE(withDetails.height(), screen.height());
        // The box names what it is about: the start and the end of a long
        // name are shown, and the whole text is a click away.
        EXPECT_NE(shown, c.text);
        // The first 20 characters must survive shortening.
        EXPECT_TRUE(shown.startsWith(c.text.left(20))) << shown.toStdString();
        EXPECT_TRUE(detailsHidden);
        EXPECT_EQ(details, c.text);
        EXPECT_EQ(tip, c.text);
        QFont bold = QApplication::font("QMdiSubWindowTitleBar");
        bold.setBold(true);
        // The same title-bar rule as CaptionsOfTheQtBoxes, here for long texts.
        EXPECT_GE(size.width(), QFontMetrics(bold).horizontalAdvance(caption) + 4 * 20);
    }
    // Where a name fits, the box is as before: the whole text, no details.
    QString shown;
    bool noDetails = false;
    // A short text must come through whole, and the box is then built with no details button.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<TMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        shown = box->text();
        noDetails = box->detailsButton() == nullptr;
        box->close();
    });
    qt.ShowErrorReport("Cannot create file /home/user/out/CARS/SKY.BMP.");
    EXPECT_EQ(shown, "Cannot create file /home/user/out/CARS/SKY.BMP.");
    EXPECT_TRUE(noDetails);
}

// FitText breaks lines at blanks and shortens only what a break cannot fit, or what exceeds the
// line limit.
TEST(FitText, WrapsAtBlanksAndShortensOnlyWhatCannotWrap)
{
    kdtest::ensureApplication();
    const QFontMetrics m(QApplication::font());
    // Three copies of the word fill the width exactly, so three words plus two blanks cannot fit
    // and a line holds at most two.
    const int width = m.horizontalAdvance(QStringLiteral("0123456789")) * 3;
    const QString word = QStringLiteral("0123456789");
    // The limit 0 leaves the line count open: 12 words spread over six or more lines come back
    // unshortened.
    FittedText wrapped = FitText(QStringList(12, word).join(QLatin1Char(' ')), m, width, 0);
    EXPECT_FALSE(wrapped.shortened);
    // Once breaks and blanks are removed, the 12 words are left intact, so wrapping drops no
    // character.
    EXPECT_EQ(wrapped.text.remove(QLatin1Char('\n')).remove(QLatin1Char(' ')), QString(word).repeated(12));
    // FitText is called again because remove() above changed wrapped.text in place.
    for (const QString& line : FitText(QStringList(12, word).join(QLatin1Char(' ')), m, width, 0).text.split('\n'))
        EXPECT_LE(m.horizontalAdvance(line), width) << line.toStdString();

    const QString path = QStringLiteral("/home/user/") + QString(200, QLatin1Char('x')) + QStringLiteral("/END.BMP");
    // The path has no blank and is wider than the width, so it cannot wrap. Its middle becomes an
    // ellipsis while "/home" and END.BMP stay.
    FittedText shortened = FitText(QStringLiteral("Cannot create file ") + path, m, width, 0);
    EXPECT_TRUE(shortened.shortened);
    // The blank after "file" turns into the line break.
    EXPECT_TRUE(shortened.text.startsWith(QStringLiteral("Cannot create file\n/home")));
    EXPECT_TRUE(shortened.text.endsWith(QStringLiteral("END.BMP")));
    EXPECT_TRUE(shortened.text.contains(QChar(0x2026)));

    // Limit 3 with five lines keeps two of them and puts "..." in the third.
    FittedText cut = FitText(QStringLiteral("a\nb\nc\nd\ne"), m, width, 3);
    EXPECT_TRUE(cut.shortened);
    EXPECT_EQ(cut.text, "a\nb\n...");
    // Three lines exactly meet the limit of 3, so nothing is cut.
    EXPECT_FALSE(FitText(QStringLiteral("a\nb\nc"), m, width, 3).shortened);
}

// Import must be able to take a file whose name matches neither RAW nor VRL once All Files is
// chosen.
TEST(QtFileDialogs, AllFilesShowsAFileOfAnyNameAndImportTakesIt)
{
    FormHarness h;
    kdtest::TempDir dir;
    // The archive holds one entry, DATA00.DAT, whose contents "old!" the import should replace.
    const std::string archive = kdtest::ArchiveBuilder().add("DATA00.DAT", "old!").writeTo(dir.file("D.MAS"));
    h.open(archive);
    // The entry exported and edited under a name of the user's.
    kdtest::writeFile(dir.file("EDITED.DAT"), "new!");
    kdtest::writeFile(dir.file("OTHER.VRL"), "x");
    QtUserDialogs qt(h.form.get());
    // Real dialogs for Import; the scripted ones come back after the click.
    h.form->setDialogs(&qt);
    h.form->OpenDialogRAW->InitialDir = QString::fromStdString(dir.path() + "/");

    QStringList filters, listedFirst, listedAll;
    // Lists the names under the view's root, through the model the view shows. It returns an empty
    // list when the model or view is missing.
    auto listed = [&](QFileDialog* d) {
        auto* model = d->findChild<QFileSystemModel*>();
        auto* view = d->findChild<QListView*>("listView");
        QStringList names;
        if (!model || !view)
            return names;
        QModelIndex root = model->index(QString::fromStdString(dir.path()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return model->rowCount(root) >= 1; }, 5000));
        QTest::qWait(200);
        for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r)
            names << view->model()->index(r, 0, view->rootIndex()).data().toString();
        names.sort();
        return names;
    };
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        filters = d->nameFilters();
        listedFirst = listed(d);
        // The third filter, whose choice should be written back as FilterIndex 3.
        d->selectNameFilter("All Files (*)");
        listedAll = listed(d);
        // Typed in, as a user picks it.
        auto* name = d->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->selectAll();
        // Types the name into the file-name field, as a user would, so the dialog takes the typed
        // name.
        QTest::keyClicks(name, "EDITED.DAT");
        QMetaObject::invokeMethod(d, "accept");
    });
    // Should anything else come up, it is noted and closed.
    QStringList unexpected;
    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            auto* box = qobject_cast<TMessageBox*>(w);
            unexpected << (box ? box->text() : w->windowTitle());
            w->close();
        }
    });
    // The watchdog repeats every 3 s until it is destroyed when the test ends, so any unexpected
    // box is closed in time.
    watchdog.start(3000);
    // The click opens OpenDialogRAW and blocks until the import is done.
    QTest::mouseClick(h.form->BImport, Qt::LeftButton);
    h.form->setDialogs(&h.dialogs);
    EXPECT_EQ(unexpected, QStringList()) << h.form->OpenDialogRAW->FileName.toStdString();
    EXPECT_EQ(filters, QStringList({"RAW Files (*.RAW)", "VRL Files (*.VRL)", "All Files (*)"}));
    // Under the first filter EDITED.DAT is absent while OTHER.VRL is listed. After the switch both
    // EDITED.DAT and D.MAS are listed.
    EXPECT_FALSE(listedFirst.contains("EDITED.DAT"));
    EXPECT_TRUE(listedFirst.contains("OTHER.VRL"));
    EXPECT_TRUE(listedAll.contains("EDITED.DAT"));
    EXPECT_TRUE(listedAll.contains("D.MAS"));
    EXPECT_EQ(h.form->OpenDialogRAW->FilterIndex, 3);
    // "new!" found in the archive proves that the typed file was imported.
    EXPECT_NE(kdtest::readFile(archive).find("new!"), std::string::npos);
    EXPECT_TRUE(h.dialogs.boxes().empty());
}

// A slip of a name must not cost a file: Save BMP's dialog asks before it
// replaces one, as Export's does.
TEST(QtFileDialogs, SaveBmpAsksBeforeReplacingAFile)
{
    FormHarness h;
    TLogoAppForm& f = *h.form;
    kdtest::TempDir dir;
    // Pixel bytes of the 3 x 2 image, kept to compare with what Save BMP writes over the file.
    const std::string pixels = kdtest::patternPixels(3, 2, 5);
    h.open(kdtest::ArchiveBuilder().addImage("A.BMP", 3, 2, pixels).writeTo(dir.file("A.MAS")));
    const std::string precious = dir.file("precious.txt");
    // A file that is not a bitmap, whose contents show whether No left it alone.
    kdtest::writeFile(precious, "the user's notes");
    QtUserDialogs qt(&f);
    f.setDialogs(&qt);
    f.SaveDialogBMP->InitialDir = QString::fromStdString(dir.path() + "/");

    // No runs first, so the file can be checked untouched before the Yes round replaces it.
    for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
        SCOPED_TRACE(answer == QMessageBox::No ? "No" : "Yes");
        QString question;
        QTimer::singleShot(0, [&] {
            auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(d, nullptr);
            auto* name = d->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->selectAll();
            QTest::keyClicks(name, "precious.txt");
            // The question comes up inside the dialog's accept.
            QTimer::singleShot(0, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                ASSERT_NE(box, nullptr);
                question = box->text();
                QTest::mouseClick(box->button(answer), Qt::LeftButton);
            });
            QMetaObject::invokeMethod(d, "accept");
            // After No the dialog is still up: the user gives up.
            if (QApplication::activeModalWidget() == d)
                d->reject();
        });
        // The click blocks until the save dialog, and any question it raises, has closed.
        QTest::mouseClick(f.BSave, Qt::LeftButton);
        // The question names the file it would replace.
        EXPECT_TRUE(question.contains("precious.txt")) << question.toStdString();
        if (answer == QMessageBox::No) {
            EXPECT_EQ(kdtest::readFile(precious), "the user's notes");
        }
    }
    f.setDialogs(&h.dialogs);
    // Yes replaced it with the picture.
    kd::TBitmap saved;
    // After Yes the file holds a bitmap whose rows equal the pixels saved from the archive.
    saved.LoadFromFile(precious);
    EXPECT_EQ(kdtest::bgrRowsOf(saved), pixels);
}
