// The preview, its options, Save BMP and Load BMP, driven through the window.
#include <gtest/gtest.h>

#include <QAction>
#include <QEvent>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/LogoMain.h"
#include "platform/Bitmap.h"
#include "platform/Files.h"
#include "platform/Memory.h"
#include "image/BmpFiles.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"
#include "support/ScriptedDialogs.h"

using kdtest::ArchiveBuilder;
using kdtest::bgrRowsOf;
using kdtest::writeBmp;
using kdtest::Shown;

namespace {

// Records every change of a widget's enabled state, as it happens.
class EnabledLog : public QObject {
public:
    // Installs itself as an event filter on the widget, and the destructor removes it again. A log
    // must therefore not outlive the widget it watches. Each test creates its log just before one
    // action, so it records only the changes that action causes.
    explicit EnabledLog(QWidget* widget) : widget_(widget) { widget_->installEventFilter(this); }
    ~EnabledLog() override { widget_->removeEventFilter(this); }
    // One entry per EnabledChange event, holding the state after the change. {false, true} means
    // the widget was disabled once and then enabled again.
    std::vector<bool> changes;

protected:
    // Only EnabledChange events sent to the watched widget are recorded. Returning false lets
    // every event go on to the widget unchanged.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == widget_ && event->type() == QEvent::EnabledChange)
            changes.push_back(widget_->isEnabled());
        return false;
    }

private:
    QWidget* widget_;
};

// Masks off the alpha byte so that colours compare equal whatever their transparency. The expected
// qRgb value is masked the same way, because qRgb sets alpha to 0xFF.
QRgb rgbAt(const QImage& image, int x, int y)
{
    return image.pixel(x, y) & 0xFFFFFFu;
}

// 3 x 2: red, green, blue / white, black, red.
const std::string kPixels3x2 = std::string("\x00\x00\xFF", 3) + std::string("\x00\xFF\x00", 3) +
                               std::string("\xFF\x00\x00", 3) + std::string("\xFF\xFF\xFF", 3) +
                               std::string("\x00\x00\x00", 3) + std::string("\x00\x00\xFF", 3);

// A run-length bitmap that claims a row far wider than any picture can be,
// in a file of about a kilobyte.
std::string tooWideBitmap()
{
    const std::string planesAndBits("\x01\x00\x08\x00", 4);
    // The fields follow the 40-byte BITMAPINFOHEADER order: header size, width, height, planes and
    // bit count, compression, image size, then 16 zero bytes for the resolution and colour-count
    // fields.
    const std::string info = kdtest::le32(40) + kdtest::le32(0x7FFFFFFF) + kdtest::le32(1) + planesAndBits +
                             kdtest::le32(1) + kdtest::le32(2) + std::string(16, '\0');
    // A 256-entry palette of 4-byte entries, all zero, which the 8-bit header needs before the
    // pixel data.
    const std::string palette(256 * 4, '\0');
    // 14-byte file header + 40-byte info header + 1024-byte palette = 1078, where the pixel data
    // starts.
    const uint32_t offBits = 14 + 40 + 256 * 4;
    // The file-size field is offBits + 2 because only two pixel bytes follow the palette. The
    // header claims a huge width while the whole file stays near 1 KB.
    return "BM" + kdtest::le32(offBits + 2) + kdtest::le32(0) + kdtest::le32(offBits) + info + palette +
           std::string("\x00\x01", 2);
}

// A file without write permission is read-only for the program, root included.
class ReadOnlyFile {
public:
    // Mode 0444 drops every write bit. The destructor puts back 0644 so the temporary directory
    // can still be cleaned up. Failures of chmod are not checked.
    explicit ReadOnlyFile(std::string path) : path_(std::move(path)) { ::chmod(path_.c_str(), 0444); }
    ~ReadOnlyFile() { ::chmod(path_.c_str(), 0644); }

private:
    std::string path_;
};

// Must match the box text character for character, including the space before the \r\n.
const QString kNoPreviewMemory = QStringLiteral(
    "Failed to allocate the needed memory for this operation. \r\nAttempt at showing the preview has been cancelled");

// Same wording as the preview message except for the action named in its second line.
const QString kNoLoadMemory = QStringLiteral(
    "Failed to allocate the needed memory for this operation. \r\nAttempt at loading the image has been cancelled");

class ImageWindow : public kdtest::ArchiveWindowTest {
protected:
    // trigger() on a checkable action flips its check mark and runs its handler, just as a menu
    // click would.
    void toggle(QAction* item) { item->trigger(); }
    // Not the negation of buttonsDisabled: a state with only one of the two buttons enabled fails
    // both checks.
    bool buttonsEnabled() { return f().BSave->isEnabled() && f().BLoad->isEnabled(); }
    bool buttonsDisabled() { return !f().BSave->isEnabled() && !f().BLoad->isEnabled(); }
    // Compares the preview's picture as BGR rows, the same layout the expected pixel strings use.
    std::string shownPixels() { return bgrRowsOf(f().IPreview->picture()); }
    // Reads the archive from disk on every call and cuts StoredSize bytes at the entry's data
    // position. It therefore sees what was actually written, not what the window holds in memory.
    // at() throws on a row that does not exist.
    std::string payload(int row)
    {
        const kd::TMasEntry& e = f().Entries.at(size_t(row));
        return kdtest::readFile(archive).substr(size_t(kd::DataPosition(f().DirectorySize, e)), e.StoredSize);
    }
    // The last file dialog shown.
    const Shown& lastFileDialog()
    {
        // Searches from the newest record backwards, so a later dialog of another kind does not
        // hide the file dialog.
        for (auto it = dialogs().shown.rbegin(); it != dialogs().shown.rend(); ++it)
            if (it->kind == Shown::Kind::FileDialog)
                return *it;
        // The exception fails the calling test instead of returning a dangling reference.
        throw std::runtime_error("no file dialog shown");
    }
    void clickLoad(const std::optional<std::string>& file)
    {
        // The scripted answer must be queued before the click, because the click shows the file
        // dialog at once. A nullopt answers the dialog as cancelled.
        dialogs().files.push_back(file ? std::optional<QString>(QString::fromStdString(*file)) : std::nullopt);
        f().BLoad->click();
    }
    void clickSave(const std::optional<std::string>& file)
    {
        // Same scripting as clickLoad: one queued answer per click, nullopt for a cancel.
        dialogs().files.push_back(file ? std::optional<QString>(QString::fromStdString(*file)) : std::nullopt);
        f().BSave->click();
    }
    // The context menu's items for a line, opened by a right click on it and closed again.
    std::vector<QString> menuOf(int row)
    {
        // The row's centre is taken in the list's viewport coordinates and mapped into the window.
        // QTest::mouseClick on the window handle expects window coordinates.
        const QModelIndex index = f().LBContents->model()->index(row, 0);
        const QPoint at = f().LBContents->viewport()->mapTo(&f(), f().LBContents->visualRect(index).center());
        // A single nullopt choice closes the menu without picking an item, so opening it runs no
        // command.
        dialogs().menuChoices = {std::nullopt};
        QTest::mouseClick(f().windowHandle(), Qt::RightButton, {}, at);
        // The newest menu record is the one this click opened. An empty result means no menu was
        // shown.
        for (auto it = dialogs().shown.rbegin(); it != dialogs().shown.rend(); ++it)
            if (it->kind == Shown::Kind::Menu)
                return it->items;
        return {};
    }
};

// The scripted dialogs record a disabled item with the suffix " (disabled)". This list has every
// item enabled.
const std::vector<QString> kImageMenu = {"Edit Picture...", "Export...", "Import...", "Save BMP...", "Load BMP...",
                                         "Import All..."};
// For a non-image entry both the picture commands and Save BMP and Load BMP are off.
const std::vector<QString> kDataMenu = {"Edit Picture... (disabled)", "Export...", "Import...",
                                        "Save BMP... (disabled)", "Load BMP... (disabled)", "Import All..."};
// An image entry that failed to read keeps Edit Picture enabled, but Save BMP and Load BMP are
// off.
const std::vector<QString> kUnreadableMenu = {"Edit Picture...", "Export...", "Import...", "Save BMP... (disabled)",
                                              "Load BMP... (disabled)", "Import All..."};

// ---- preview -------------------------------------------------------------------------

TEST_F(ImageWindow, PreviewFollowsTheSelectedEntry)
{
    // The last entry promises two rows but holds one: the missing row reads as black.
    open(ArchiveBuilder()
             .addImage("A.BMP", 3, 2, kPixels3x2)
             .add("B.RAW", "raw bytes")
             .addImage("c.bmp", 0, 0)
             .add("D.BMP", kdtest::rawImagePayload(4294967295u, 0, {}))
             .add("SHORT.BMP", kdtest::rawImagePayload(1, 2, std::string("\x10\x20\x30", 3))));

    // Opening previews the first entry.
    EXPECT_EQ(f().EStartpos->text(), "3x2");
    // Opening the archive selects and previews row 0 without any call to select.
    EXPECT_EQ(shownPixels(), kPixels3x2);

    // One selection step: the row, the expected dimensions text, whether both buttons are on, the
    // picture's BGR rows, and the sequence of the window's enabled changes during the selection.
    struct Case {
        int row;
        const char* text;
        bool buttons;
        std::string pixels; // what the preview holds
        std::vector<bool> windowEnabled;
    } cases[] = {
        {1, "not available", false, "", {}},
        {0, "3x2", true, kPixels3x2, {false, true}},
        {2, "0x0", true, "", {false, true}},
        {1, "not available", false, "", {}},
        {3, "4294967295x0", true, "", {false, true}},
        {4, "1x2", true, std::string("\x10\x20\x30\x00\x00\x00", 6), {false, true}},
    };
    // Row 1 is visited twice, the second time right after an image was shown, to check that a
    // non-image selection clears that picture. A non-image row reads nothing, so its windowEnabled
    // list is empty. Row 3 declares a height of 0, so its huge width needs no pixel memory and
    // shows an empty picture.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // A fresh log for each step, so only the changes caused by this selection are compared.
        EnabledLog log(&f());
        h.select(c.row);
        EXPECT_EQ(f().EStartpos->text(), c.text);
        EXPECT_EQ(f().BSave->isEnabled(), c.buttons);
        EXPECT_EQ(f().BLoad->isEnabled(), c.buttons);
        EXPECT_EQ(shownPixels(), c.pixels);
        EXPECT_EQ(f().IPreview->shownImage().isNull(), c.pixels.empty());
        // Disabled while an image entry is read, and enabled again after it.
        EXPECT_EQ(log.changes, c.windowEnabled);
        EXPECT_TRUE(f().isEnabled());
        // The list keeps the keyboard, so the arrow keys go on working.
        EXPECT_EQ(f().focusWidget(), f().LBContents);
    }
    // The last step leaves the 1 x 2 entry shown.
    EXPECT_EQ(f().IPreview->picture().Width(), 1u);
    EXPECT_TRUE(dialogs().boxes().empty());
}

TEST_F(ImageWindow, HugeHeaderShowsTheAllocationBoxAndChangesNothing)
{
    struct Case {
        uint32_t width, height;
    } cases[] = {{100000, 100000}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // The payload is 3 bytes per pixel, so the first case needs 100000 × 100000 × 3 =
        // 30,000,000,000 bytes. A machine reporting more free memory than that skips the case.
        if (kd::AvailableMemory() > uint64_t(c.width) * c.height * 3)
            continue; // this machine could hold it
        // Cleared for each case so that the single box counted below belongs to this case alone.
        dialogs().clear();
        open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels3x2).add("HUGE.BMP", kdtest::rawImagePayload(c.width, c.height, "xyz")));
        h.select(1);
        ASSERT_EQ(dialogs().boxes().size(), 1u);
        // The box is recorded with the window disabled, and the window is enabled again once the
        // box is gone.
        const Shown& box = dialogs().shown.back();
        EXPECT_EQ(box.kind, Shown::Kind::Dlg);
        EXPECT_EQ(box.text, "Failed to allocate the needed memory for this operation. \r\n"
                            "Attempt at showing the preview has been cancelled");
        EXPECT_EQ(box.type, TMsgDlgType::mtError);
        EXPECT_EQ(box.buttons, mbOK);
        EXPECT_FALSE(box.windowEnabled);
        EXPECT_TRUE(f().isEnabled());
        // The failed selection leaves the previous entry's dimensions, picture and buttons in
        // place.
        EXPECT_EQ(f().EStartpos->text(), "3x2");
        EXPECT_EQ(shownPixels(), kPixels3x2);
        EXPECT_TRUE(buttonsEnabled());

        // Save BMP of the same entry: its own box, no file, the folder stays.
        QString folder = f().SaveDialogBMP->InitialDir;
        std::string target = dir.file("out/HUGE.BMP");
        ::mkdir(dir.file("out").c_str(), 0755);
        clickSave(target);
        EXPECT_EQ(dialogs().boxes().back(), "Failed to allocate the needed memory for this operation. \r\n"
                                            "Attempt at saving the image has been cancelled");
        // One box from the preview attempt and one from Save BMP.
        EXPECT_EQ(dialogs().boxes().size(), 2u);
        EXPECT_FALSE(kdtest::fileExists(target));
        EXPECT_EQ(f().SaveDialogBMP->InitialDir, folder);
    }
}

TEST_F(ImageWindow, ShortageForTheTransparentCopyCancelsThePreviewAndChangesNothing)
{
    // The address-space cap used below cannot coexist with the sanitizer's large memory
    // reservations.
    KDTEST_SKIP_UNDER_ADDRESS_SANITIZER();
    // 2000 x 2000: 12 MB of pixels read, 16 MB more for the copy drawn transparent.
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels3x2).addImage("BIG.BMP", 2000, 2000, std::string(12000000, 'b')));
    toggle(f().Transparent);
    const std::string small = shownPixels();
    {
        // 20 << 20 = 20,971,520 bytes leaves room for the 12 MB read but not for the 16 MB copy as
        // well. The cap is lifted at the closing brace, before the checks run. GTEST_SKIP inside
        // the block ends the test.
        kdtest::AddressSpaceCap cap(20ull << 20);
        if (!cap.ok())
            GTEST_SKIP() << "cannot limit the address space here";
        h.select(1);
    }
    EXPECT_EQ(dialogs().boxes(), std::vector<QString>{kNoPreviewMemory});
    EXPECT_EQ(f().EStartpos->text(), "3x2");
    EXPECT_EQ(shownPixels(), small);
    EXPECT_TRUE(buttonsEnabled());
    EXPECT_TRUE(f().isEnabled());

    // The big picture drawn as it is; switching transparency on cannot redraw it.
    toggle(f().Transparent);
    h.select(1);
    ASSERT_EQ(f().EStartpos->text(), "2000x2000");
    dialogs().clear();
    {
        kdtest::AddressSpaceCap cap(8ull << 20);
        toggle(f().Transparent);
    }
    EXPECT_EQ(dialogs().boxes(), std::vector<QString>{kNoPreviewMemory});
    // The option falls back to unchecked when its redraw fails, so the menu and the preview agree.
    EXPECT_FALSE(f().Transparent->isChecked());
    EXPECT_FALSE(f().IPreview->Transparent());
    // Without transparency the shown image uses the picture's own buffer, with no copy made.
    EXPECT_EQ(f().IPreview->shownImage().constBits(), f().IPreview->picture().Bits());
}

TEST_F(ImageWindow, UnreadableEntryEndsThePreviewWithTheErrorReport)
{
    // The directory claims a whole header; the file ends five bytes into it.
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels3x2).add({"CUT.BMP", std::string("\x01\x00\x00\x00\x01", 5), {}, {}, 16}));
    h.select(1);
    EXPECT_EQ(dialogs().errors(), std::vector<QString>{"Read beyond end of file."});
    EXPECT_TRUE(f().isEnabled());
    // Nothing of the entry shown before stays beside the new name.
    EXPECT_EQ(f().EFileName->text(), "CUT.BMP");
    // The dimensions field is emptied rather than left at the previous entry's "3x2".
    EXPECT_EQ(f().EStartpos->text(), "");
    EXPECT_FALSE(f().IPreview->hasPicture());
    EXPECT_TRUE(buttonsDisabled());
    dialogs().clear();
    // Opening the context menu does not read the entry again, so no second error report appears.
    EXPECT_EQ(menuOf(1), kUnreadableMenu);
    EXPECT_EQ(dialogs().errors(), std::vector<QString>{});

    // Another opener holds the archive without sharing.
    dialogs().clear();
    // Row 0 is selected first so that selecting row 1 again is a real change of selection.
    h.select(0);
    {
        kd::TFile holder;
        // The exclusive share mode keeps the window from opening the archive until the holder is
        // destroyed at the brace.
        holder.Reset(archive, kd::ShareMode::Exclusive);
        h.select(1);
    }
    EXPECT_EQ(dialogs().errors(), std::vector<QString>{"I/O error 32."});
    EXPECT_TRUE(f().isEnabled());
    EXPECT_FALSE(f().IPreview->hasPicture());
    EXPECT_EQ(f().EStartpos->text(), "");
    EXPECT_TRUE(buttonsDisabled());
    // Readable again: the next selection shows it whole.
    dialogs().clear();
    // With the holder gone the archive reads normally, so the failure left no lasting state
    // behind.
    h.select(0);
    EXPECT_EQ(f().EStartpos->text(), "3x2");
    EXPECT_EQ(shownPixels(), kPixels3x2);
    EXPECT_TRUE(buttonsEnabled());
}

// Its header would be the next entry's bytes (a width of 1,852,730,990 here).
TEST_F(ImageWindow, EntryShorterThanItsHeaderIsTooSmallToBeAnImage)
{
    // TINY.BMP holds 10 bytes, fewer than the 16-byte payload header (width, height and two zero
    // words), so it is refused without being read as a picture.
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels3x2).add("TINY.BMP", "0123456789").add("NEXT.DAT",
                                                                                                std::string(64, 'n')));
    h.select(1);
    EXPECT_EQ(f().EStartpos->text(), "too small to be an image");
    EXPECT_TRUE(buttonsDisabled());
    EXPECT_EQ(shownPixels(), "");
    EXPECT_TRUE(dialogs().boxes().empty());

    // With No Preview the buttons stay enabled: Save BMP tells the reason and writes nothing.
    h.select(0);
    // No Preview is switched on while row 0 is shown, so selecting row 1 afterwards skips the read
    // and the size check.
    toggle(f().NoPreview);
    h.select(1);
    const std::string target = dir.file("tiny.bmp");
    clickSave(target);
    EXPECT_EQ(dialogs().errors(), std::vector<QString>{"This entry is too small to be an image."});
    EXPECT_FALSE(kdtest::fileExists(target));
}

TEST_F(ImageWindow, EntryBeyondTheFormatLimitIsRefusedByEveryCommand)
{
    ArchiveBuilder b;
    b.addImage("A.BMP", 3, 2, kPixels3x2).addImage("FAR.BMP", 1, 1);
    std::string bytes = b.bytes();
    // The second record's Offset, placed so that its payload would start past 4 GB.
    bytes.replace(20 + 256 + 240, 4, kdtest::le32(0xFFFFFFF0u));
    archive = dir.file("FAR.MAS");
    kdtest::writeFile(archive, bytes);
    // The archive member is reassigned first, so payload() and the before/after comparison use the
    // patched file.
    h.open(archive);
    // A byte-for-byte snapshot used to show that neither refused command writes anything.
    const std::string before = kdtest::readFile(archive);
    const QString message = "Entry lies beyond the 4 GB limit of the archive format.";

    h.select(1);
    EXPECT_EQ(dialogs().errors(), std::vector<QString>{message});
    EXPECT_TRUE(f().isEnabled());
    EXPECT_EQ(f().EStartpos->text(), "");
    EXPECT_FALSE(f().IPreview->hasPicture());
    EXPECT_TRUE(buttonsDisabled());

    // With No Preview the buttons go by the kind of entry: Save BMP and Load BMP refuse it themselves.
    toggle(f().NoPreview);
    // Row 0 and then row 1, so the selection changes while No Preview is on and nothing is read.
    h.select(0);
    h.select(1);
    ASSERT_TRUE(buttonsEnabled());
    dialogs().clear();
    QString saveFolder = f().SaveDialogBMP->InitialDir;
    std::string target = dir.file("FAR.BMP");
    clickSave(target);
    EXPECT_EQ(dialogs().errors(), std::vector<QString>{message});
    EXPECT_FALSE(kdtest::fileExists(target));
    EXPECT_EQ(f().SaveDialogBMP->InitialDir, saveFolder);

    dialogs().clear();
    QString loadFolder = f().LoadBitmapDialog->InitialDir;
    // writeBmp returns the path it wrote, which becomes the file dialog's scripted answer: a valid
    // 1 x 1 bitmap with three pixel bytes.
    clickLoad(writeBmp(dir.file("ONE.BMP"), 1, 1, "abc"));
    EXPECT_EQ(dialogs().errors(), std::vector<QString>{message});
    EXPECT_EQ(f().LoadBitmapDialog->InitialDir, loadFolder);
    EXPECT_TRUE(f().isEnabled());
    EXPECT_EQ(kdtest::readFile(archive), before);
}

// ---- the two options --------------------------------------------------------------------

TEST_F(ImageWindow, NoPreviewBeforeAnyArchiveOnlyMovesTheCheckMark)
{
    // With no archive open, checking and unchecking only move the check mark; nothing is read and
    // no box appears.
    toggle(f().NoPreview);
    EXPECT_TRUE(f().NoPreview->isChecked());
    EXPECT_FALSE(f().Transparent->isChecked());
    toggle(f().NoPreview);
    EXPECT_FALSE(f().NoPreview->isChecked());
    EXPECT_FALSE(f().IPreview->hasPicture());
    EXPECT_TRUE(f().EStartpos->text().isEmpty());
    EXPECT_TRUE(buttonsDisabled());
    EXPECT_TRUE(dialogs().boxes().empty());

    // After a cancelled open the list is empty: unchecking has nothing to show.
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels3x2));
    // The open dialog is answered with a cancel. After that the list is empty, so unchecking No
    // Preview has no entry to show.
    dialogs().files.push_back(std::nullopt);
    f().FileOpenItem->trigger();
    toggle(f().NoPreview);
    toggle(f().NoPreview);
    EXPECT_FALSE(f().IPreview->hasPicture());
    EXPECT_TRUE(buttonsDisabled());
    EXPECT_TRUE(dialogs().boxes().empty());
}

TEST_F(ImageWindow, NoPreviewFreezesThePreviewUntilUnchecked)
{
    // The last picture's payload lies past the end of the archive: without a
    // preview nothing of it is read.
    ArchiveBuilder b;
    b.addImage("A.BMP", 3, 2, kPixels3x2).add("B.RAW", "raw").addImage("FAR.BMP", 1, 1);
    std::string bytes = b.bytes();
    // The patch moves the last picture's data position to 1u << 20 = 1,048,576, far past the end
    // of this small archive. Reading that entry would therefore fail, so no error report proves
    // that nothing was read.
    bytes.replace(20 + 2 * 256 + 240, 4, kdtest::le32(1u << 20));
    archive = dir.file("NOPREVIEW.MAS");
    kdtest::writeFile(archive, bytes);
    h.open(archive);
    // Checked while row 0 is shown: the picture goes, but the dimensions text and buttons stay.
    toggle(f().NoPreview);
    // Checking clears the picture only.
    EXPECT_FALSE(f().IPreview->hasPicture());
    EXPECT_EQ(f().EStartpos->text(), "3x2");
    EXPECT_TRUE(buttonsEnabled());

    // Selecting shows no dimensions, and Save BMP and Load BMP follow the kind of entry.
    h.select(1);
    EXPECT_EQ(f().EFileName->text(), "B.RAW");
    EXPECT_EQ(f().EStartpos->text(), "");
    EXPECT_TRUE(buttonsDisabled());
    EXPECT_FALSE(f().IPreview->hasPicture());
    // Under No Preview the menu of a non-image entry matches kDataMenu.
    EXPECT_EQ(menuOf(1), kDataMenu);
    h.select(2);
    EXPECT_EQ(f().EFileName->text(), "FAR.BMP");
    EXPECT_EQ(f().EStartpos->text(), "");
    EXPECT_TRUE(buttonsEnabled());
    // The unread image entry gets the fully enabled menu, unlike kUnreadableMenu, because nothing
    // has failed yet.
    EXPECT_EQ(menuOf(2), kImageMenu);
    EXPECT_TRUE(dialogs().boxes().empty());
    // Row 1 is selected again so that the next uncheck happens with a non-image entry selected.
    h.select(1);

    // Unchecking reads the current selection at once, as a fresh selection would.
    toggle(f().NoPreview); // unchecked with the non-image entry selected
    EXPECT_EQ(f().EStartpos->text(), "not available");
    EXPECT_TRUE(buttonsDisabled());

    toggle(f().NoPreview);
    h.select(0);
    EXPECT_EQ(f().EStartpos->text(), "");
    EXPECT_TRUE(buttonsEnabled());
    // Unchecking with an image selected reads and shows it.
    toggle(f().NoPreview); // unchecked with the image entry selected
    EXPECT_EQ(f().EStartpos->text(), "3x2");
    EXPECT_EQ(shownPixels(), kPixels3x2);
    EXPECT_TRUE(buttonsEnabled());
    EXPECT_TRUE(dialogs().boxes().empty());
}

TEST_F(ImageWindow, GuessTransparancyClearsTheBottomLeftColour)
{
    // Bottom-left is blue; blue also sits top-right.
    const std::string blue("\xFF\x00\x00", 3), red("\x00\x00\xFF", 3), green("\x00\xFF\x00", 3);
    // B.RAW comes first, so the window opens with nothing shown. The picture's rows run top-down,
    // so its bottom-left pixel, (0, 1), is blue.
    open(ArchiveBuilder().add("B.RAW", "raw").addImage("A.BMP", 2, 2, red + blue + blue + green));

    // Switched on while nothing is shown: the next picture comes up with it.
    toggle(f().Transparent);
    // The option is stored on the preview even while nothing is shown.
    EXPECT_TRUE(f().IPreview->Transparent());
    EXPECT_FALSE(f().NoPreview->isChecked());
    h.select(1);
    QImage shown = f().IPreview->shownImage();
    ASSERT_EQ(shown.size(), QSize(2, 2));
    EXPECT_EQ(qAlpha(shown.pixel(0, 0)), 255);
    // Both blue pixels, (1, 0) and (0, 1), are cleared; red and green stay opaque.
    EXPECT_EQ(qAlpha(shown.pixel(1, 0)), 0);
    EXPECT_EQ(qAlpha(shown.pixel(0, 1)), 0);
    EXPECT_EQ(qAlpha(shown.pixel(1, 1)), 255);

    toggle(f().Transparent);
    EXPECT_FALSE(f().IPreview->Transparent());
    shown = f().IPreview->shownImage();
    EXPECT_EQ(qAlpha(shown.pixel(1, 0)), 255);
    // qRgb(0, 0, 255) is blue. After switching off, the pixel is opaque again with its colour
    // intact.
    EXPECT_EQ(rgbAt(shown, 1, 0), qRgb(0, 0, 255) & 0xFFFFFFu);
}

// ---- Save BMP ---------------------------------------------------------------------------

TEST_F(ImageWindow, SaveBmpWritesTheEntryAndMovesTheFolderOnlyOnSuccess)
{
    open(ArchiveBuilder().addImage("LOGO.BMP", 3, 2, kPixels3x2, 7, 9));
    const QString startFolder = f().SaveDialogBMP->InitialDir;

    // Cancelled: nothing changes.
    clickSave(std::nullopt);
    // The save dialog proposes the entry's own name.
    EXPECT_EQ(lastFileDialog().fileName, "LOGO.BMP");
    EXPECT_EQ(f().SaveDialogBMP->InitialDir, startFolder);
    // The dialog asks before it replaces a file, from the button and from
    // the context menu alike.
    EXPECT_TRUE(lastFileDialog().overwritePrompt);
    // The menu is scripted to pick Save BMP... and the file dialog that follows to be cancelled.
    dialogs().menuChoices = {QStringLiteral("Save BMP...")};
    dialogs().files = {std::nullopt};
    // Same mapping as menuOf: from the viewport into window coordinates for a right click on row
    // 0.
    const QPoint at = f().LBContents->viewport()->mapTo(
        &f(), f().LBContents->visualRect(f().LBContents->model()->index(0, 0)).center());
    QTest::mouseClick(f().windowHandle(), Qt::RightButton, {}, at);
    EXPECT_TRUE(lastFileDialog().overwritePrompt);
    EXPECT_EQ(lastFileDialog().filter, "Bitmaps (*.BMP)|*.BMP|All Files (*)|*");

    // An existing file the user confirmed replacing is replaced.
    ::mkdir(dir.file("out").c_str(), 0755);
    std::string target = dir.file("out/LOGO.BMP");
    kdtest::writeFile(target, "old content");
    clickSave(target);
    EXPECT_EQ(lastFileDialog().initialDir, startFolder);
    EXPECT_TRUE(dialogs().boxes().empty());
    const std::string file = kdtest::readFile(target);
    // 14 + 40 + 2 × 12 = 78 bytes. Each row of 3 pixels × 3 bytes = 9 is padded to 12, a multiple
    // of 4, with no palette in between.
    ASSERT_EQ(file.size(), 14u + 40u + 2 * 12u);
    // Rows bottom-up, 9 pixel bytes and 3 padding bytes each.
    EXPECT_EQ(file.substr(54, 12), kPixels3x2.substr(9, 9) + std::string(3, '\0'));
    EXPECT_EQ(file.substr(66, 12), kPixels3x2.substr(0, 9) + std::string(3, '\0'));
    // The starting folder moves to the saved file's directory, with a trailing slash.
    EXPECT_EQ(f().SaveDialogBMP->InitialDir, QString::fromStdString(dir.file("out/")));

    // A file that cannot be created: the error report, the folder stays.
    const QString folder = f().SaveDialogBMP->InitialDir;
    // The folder "missing" is never created, so the file cannot be created.
    std::string nowhere = dir.file("missing/LOGO.BMP");
    clickSave(nowhere);
    EXPECT_EQ(dialogs().errors(), std::vector<QString>{QString::fromStdString("Cannot create file " + nowhere + ".")});
    EXPECT_EQ(f().SaveDialogBMP->InitialDir, folder);
    EXPECT_TRUE(f().isEnabled());
}

TEST_F(ImageWindow, SaveBmpNeverReplacesTheOpenArchive)
{
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels3x2));
    const std::string before = kdtest::readFile(archive);
    const QString folder = f().SaveDialogBMP->InitialDir;
    // Picking the open archive itself is refused as uncreatable, and the archive keeps its bytes.
    clickSave(archive);
    EXPECT_EQ(dialogs().errors(), std::vector<QString>{QString::fromStdString("Cannot create file " + archive + ".")});
    EXPECT_EQ(kdtest::readFile(archive), before);
    EXPECT_EQ(f().SaveDialogBMP->InitialDir, folder);
}

TEST_F(ImageWindow, SaveBmpAndLoadBmpAreOffForANonImageEntryWithNoPreview)
{
    open(ArchiveBuilder().addImage("A.BMP", 3, 2, kPixels3x2).add("B.RAW", "raw"));
    toggle(f().NoPreview);
    h.select(1);
    ASSERT_TRUE(buttonsDisabled());
    dialogs().clear();
    // Clicks on disabled buttons do nothing, so no dialog of any kind is recorded.
    QTest::mouseClick(f().BSave, Qt::LeftButton);
    QTest::mouseClick(f().BLoad, Qt::LeftButton);
    EXPECT_TRUE(dialogs().shown.empty());
}

// ---- Load BMP ---------------------------------------------------------------------------

TEST_F(ImageWindow, LoadBmpAcceptsEveryShapeOfTheSamePixelCount)
{
    struct Case {
        uint32_t width, height;
    } cases[] = {{4, 2}, {2, 4}, {8, 1}, {1, 8}};
    // PIC.BMP is 4 × 2 = 8 pixels, so every case below has the same 8 pixels in another shape and
    // fits the stored size exactly.
    open(ArchiveBuilder().add("FIRST.RAW", "0123456789").addImage("PIC.BMP", 4, 2, {}, 7, 9).add("LAST.RAW", "abcdef"));
    h.select(1);
    // A copy of the directory, to show that loading changes no entry's offset or stored size.
    const std::vector<kd::TMasEntry> table = f().Entries.ToVector();
    // The neighbouring payloads are captured to show that the write stays inside its own entry.
    const std::string first = payload(0), last = payload(2);
    ::mkdir(dir.file("in").c_str(), 0755);

    // A new seed for each case, so each load writes bytes that differ from the previous ones.
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string pixels = kdtest::patternPixels(c.width, c.height, ++seed);
        const std::string bmp = writeBmp(dir.file("in/NEW.BMP"), c.width, c.height, pixels);
        EnabledLog log(&f());
        clickLoad(bmp);
        EXPECT_TRUE(dialogs().boxes().empty());
        EXPECT_EQ(lastFileDialog().fileName, "PIC.BMP");

        const std::string stored = payload(1);
        // The 16-byte header: width, height, then two zero words, with the pixels after it.
        EXPECT_EQ(kdtest::readLe32(stored, 0), c.width);
        EXPECT_EQ(kdtest::readLe32(stored, 4), c.height);
        EXPECT_EQ(kdtest::readLe32(stored, 8), 0u);
        EXPECT_EQ(kdtest::readLe32(stored, 12), 0u);
        EXPECT_EQ(stored.substr(16), pixels);
        EXPECT_EQ(payload(0), first);
        EXPECT_EQ(payload(2), last);
        EXPECT_EQ(f().Entries.size(), table.size());
        EXPECT_EQ(f().Entries[1].Offset, table[1].Offset);
        EXPECT_EQ(f().Entries[1].StoredSize, table[1].StoredSize);

        // Shown as loaded; the dimensions field keeps the entry's old text.
        EXPECT_EQ(f().IPreview->picture().Width(), c.width);
        EXPECT_EQ(shownPixels(), pixels);
        // The dimensions field keeps "4x2" from the selection even after an 8 x 1 picture is
        // loaded.
        EXPECT_EQ(f().EStartpos->text(), "4x2");
        // The window is disabled once during the load and enabled once after it.
        EXPECT_EQ(log.changes, (std::vector<bool>{false, true}));
        EXPECT_EQ(f().LoadBitmapDialog->InitialDir, QString::fromStdString(dir.file("in/")));
    }
}

TEST_F(ImageWindow, LoadBmpShortageBeforeTheWriteCancelsAfterItOnlyThePreview)
{
    KDTEST_SKIP_UNDER_ADDRESS_SANITIZER();
    // A monochrome bitmap is small on disk and in memory, while its payload
    // takes 3 bytes a pixel and its transparent copy 4: a cap can let the
    // payload be made and written and leave no room for the copy.
    const uint32_t w = 2000, hgt = 2000;
    // 2000 / 8 = 250 bytes a row, rounded up to a multiple of 4: (250 + 3) & ~3 = 252.
    const uint32_t stride = (w / 8 + 3) & ~3u;
    std::string rows;
    std::string bgr;
    for (uint32_t y = 0; y < hgt; ++y) {
        std::string row(stride, '\0');
        for (uint32_t x = 0; x < w; ++x)
            if ((x / 8 + y) % 3 == 0)
                row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        rows += row;
    }
    // Stored bottom-up; the payload is top-down.
    for (uint32_t y = hgt; y-- > 0;)
        for (uint32_t x = 0; x < w; ++x)
            bgr += (rows[size_t(y) * stride + x / 8] & (0x80 >> (x % 8))) ? std::string(3, '\xFF') : std::string(3, '\0');
    kdtest::BmpLayout layout;
    layout.width = int32_t(w);
    layout.height = int32_t(hgt);
    layout.bits = 1;
    layout.palette = {0x000000, 0xFFFFFF};
    layout.pixels = rows;
    ::mkdir(dir.file("in").c_str(), 0755);
    const std::string bmp = dir.file("in/MONO.BMP");
    kdtest::writeFile(bmp, kdtest::buildBmp(layout));

    // BIG.BMP has exactly 2000 × 2000 × 3 bytes, so the monochrome file fits its size. LAST.RAW
    // follows to catch any write past the entry.
    open(ArchiveBuilder().addImage("BIG.BMP", w, hgt, std::string(size_t(w) * hgt * 3, 'b')).add("LAST.RAW", "abc"));
    // With transparency on, showing the loaded picture needs the 4-byte-per-pixel copy as well.
    toggle(f().Transparent);
    const std::string before = kdtest::readFile(archive);
    const QString folder = f().LoadBitmapDialog->InitialDir;
    ASSERT_TRUE(dialogs().boxes().empty());

    // No room for the 12 MB payload: nothing is written.
    {
        // 4 << 20 = 4,194,304 bytes, too little for the 12 MB payload, so the load stops before
        // writing.
        kdtest::AddressSpaceCap cap(4ull << 20);
        if (!cap.ok())
            GTEST_SKIP() << "cannot limit the address space here";
        clickLoad(bmp);
    }
    EXPECT_EQ(dialogs().boxes(), std::vector<QString>{kNoLoadMemory});
    // EXPECT_TRUE with == keeps a failure from printing two 12 MB strings.
    EXPECT_TRUE(kdtest::readFile(archive) == before) << "the archive changed";
    EXPECT_EQ(f().LoadBitmapDialog->InitialDir, folder);
    EXPECT_TRUE(f().IPreview->hasPicture());

    // Room for the payload but not for the transparent copy: the load is done.
    dialogs().clear();
    {
        // Room for the 12 MB payload but not for the 16 MB copy as well, so only the preview
        // fails.
        kdtest::AddressSpaceCap cap(20ull << 20);
        clickLoad(bmp);
    }
    EXPECT_EQ(dialogs().boxes(), std::vector<QString>{kNoPreviewMemory});
    EXPECT_TRUE(payload(0) == kdtest::rawImagePayload(w, hgt, bgr)) << "the payload was not written";
    EXPECT_EQ(payload(1), "abc");
    // The preview is left empty, not at the old picture, once its copy fails.
    EXPECT_FALSE(f().IPreview->hasPicture());
    EXPECT_TRUE(f().isEnabled());
    EXPECT_EQ(f().LoadBitmapDialog->InitialDir, QString::fromStdString(dir.file("in/")));
}

TEST_F(ImageWindow, LoadBmpRefusalsChangeNothing)
{
    // PIC.BMP's payload is 16 + 2 × 2 × 3 = 28 bytes. RAW28.RAW matches that size but is not an
    // image.
    open(ArchiveBuilder().addImage("PIC.BMP", 2, 2).add("RAW28.RAW", std::string(28, 'r')).addImage("EMPTY.BMP", 0, 0));
    const std::string before = kdtest::readFile(archive);
    const std::string picture = shownPixels();
    const QString folder = f().LoadBitmapDialog->InitialDir;
    ::mkdir(dir.file("in").c_str(), 0755);
    const std::string bmp3x1 = writeBmp(dir.file("in/W3.BMP"), 3, 1, "abcdefghi");
    const std::string bmp2x2 = writeBmp(dir.file("in/W2.BMP"), 2, 2, std::string(12, 'q'));
    const std::string zero = dir.file("in/ZERO.BMP");
    kdtest::writeFile(zero, "");
    const std::string missing = dir.file("in/NONE.BMP");
    const std::string tooWide = dir.file("in/WIDE.BMP");
    kdtest::writeFile(tooWide, tooWideBitmap());
    const QString outOfMemory =
        "Failed to allocate the needed memory for this operation. \r\nAttempt at loading the image has been cancelled";

    struct Case {
        std::optional<std::string> file;
        std::vector<QString> messages;
        std::vector<QString> errors;
        std::vector<QString> dlgs;
    } cases[] = {
        {std::nullopt, {}, {}, {}},
        {bmp3x1, {"Size is different: (original/new) 28/25\n\r\n\rBitmap is not loaded"}, {}, {}},
        {zero, {"Size is different: (original/new) 28/16\n\r\n\rBitmap is not loaded"}, {}, {}},
        {missing, {}, {QString::fromStdString("Cannot open file " + missing + ".")}, {}},
        {tooWide, {}, {}, {outOfMemory}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("(cancelled)"));
        // Each case starts again from PIC.BMP.
        h.select(0);
        dialogs().clear();
        EnabledLog log(&f());
        clickLoad(c.file);
        // The 3 x 1 bitmap gives 16 + 9 = 25 bytes against 28. The empty file gives 16, the header
        // alone, against 28. A file too wide to allocate gets the loading box instead.
        EXPECT_EQ(dialogs().messages(), c.messages);
        EXPECT_EQ(dialogs().errors(), c.errors);
        EXPECT_EQ(dialogs().dlgs(), c.dlgs);
        // Refusals happen before the window is disabled, so no enabled change occurs.
        EXPECT_TRUE(log.changes.empty());
        EXPECT_EQ(kdtest::readFile(archive), before);
        EXPECT_EQ(f().LoadBitmapDialog->InitialDir, folder);
        EXPECT_EQ(shownPixels(), picture);
    }

    // A zero-length file fits an entry of 0 x 0 exactly.
    toggle(f().NoPreview);
    // EMPTY.BMP is 0 x 0, so its payload is exactly 16 bytes and the empty file's 16 bytes match
    // it.
    h.select(2);
    dialogs().clear();
    clickLoad(zero);
    EXPECT_TRUE(dialogs().boxes().empty());
    // All 16 bytes are zero: width 0, height 0 and the two zero words.
    EXPECT_EQ(payload(2), std::string(16, '\0'));
}

TEST_F(ImageWindow, LoadBmpWithNoPreviewStillShowsTheLoadedPicture)
{
    open(ArchiveBuilder().addImage("PIC.BMP", 3, 2).add("B.RAW", "raw"));
    toggle(f().NoPreview);
    EXPECT_FALSE(f().IPreview->hasPicture());
    // Even with No Preview on, the loaded bitmap replaces the empty preview.
    clickLoad(writeBmp(dir.file("NEW.BMP"), 3, 2, kPixels3x2));
    EXPECT_TRUE(dialogs().boxes().empty());
    EXPECT_EQ(shownPixels(), kPixels3x2);
    EXPECT_EQ(payload(0).substr(16), kPixels3x2);
}

TEST_F(ImageWindow, LoadBmpShowsThePayloadItWrote)
{
    // The preview takes over the buffer that was written (raw rows, no
    // second decoding of the file); a 1-bit picture keeps white as its
    // transparent colour.
    open(ArchiveBuilder().addImage("PIC.BMP", 3, 2, kPixels3x2));
    kdtest::BmpLayout eight;
    eight.width = 3;
    eight.height = 2;
    eight.bits = 8;
    eight.palette = {0x0000FF, 0x00FF00, 0xFF0000};
    // padRow pads each row of three palette indices to 4 bytes; the rows are stored bottom-up.
    eight.pixels = kdtest::padRow(kdtest::bytes({2, 1, 0})) + kdtest::padRow(kdtest::bytes({0, 0, 1}));
    // Top row blue, blue, green; bottom row red, green, blue.
    const std::string expected = std::string("\xFF\x00\x00\xFF\x00\x00\x00\xFF\x00", 9) +
                                 std::string("\x00\x00\xFF\x00\xFF\x00\xFF\x00\x00", 9);
    kdtest::writeFile(dir.file("EIGHT.BMP"), kdtest::buildBmp(eight));
    clickLoad(dir.file("EIGHT.BMP"));
    EXPECT_TRUE(dialogs().boxes().empty());
    EXPECT_EQ(payload(0).substr(16), expected);
    EXPECT_EQ(shownPixels(), expected);
    // Rows of 9 bytes, as written; a decoded picture pads them to 12.
    EXPECT_EQ(f().IPreview->picture().PixelFormat(), kd::TBitmap::Format::Bgr24);
    EXPECT_EQ(f().IPreview->picture().RowBytes(), 9u);

    kdtest::BmpLayout mono;
    mono.width = 3;
    mono.height = 2;
    mono.bits = 1;
    mono.palette = {0x000000, 0xFFFFFF};
    mono.pixels = kdtest::padRow(kdtest::bytes({0x40})) + kdtest::padRow(kdtest::bytes({0xA0})); // bottom: 010, top: 101
    kdtest::writeFile(dir.file("MONO.BMP"), kdtest::buildBmp(mono));
    // Transparency goes on before the load, so the loaded picture is shown through the transparent
    // copy.
    toggle(f().Transparent);
    clickLoad(dir.file("MONO.BMP"));
    EXPECT_TRUE(dialogs().boxes().empty());
    // The picture keeps its 1-bit origin, which decides which colour is cleared.
    EXPECT_TRUE(f().IPreview->picture().IsMonochrome());
    const QImage& shown = f().IPreview->shownImage();
    ASSERT_EQ(shown.size(), QSize(3, 2));
    // White is clear, black stays, wherever the bottom-left pixel is black.
    EXPECT_EQ(qAlpha(shown.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(shown.pixel(1, 0)), 255);
    EXPECT_EQ(qAlpha(shown.pixel(0, 1)), 255);
}

TEST_F(ImageWindow, LoadBmpThatCannotWriteShowsNothingNew)
{
    open(ArchiveBuilder().addImage("PIC.BMP", 3, 2, kPixels3x2));
    const std::string before = kdtest::readFile(archive);
    const QString folder = f().LoadBitmapDialog->InitialDir;
    ::mkdir(dir.file("in").c_str(), 0755);
    const std::string bmp = writeBmp(dir.file("in/NEW.BMP"), 3, 2, std::string(18, '\x44'));

    // Each write failure must report once and leave the window enabled, the preview, the starting
    // folder and the archive bytes all as before.
    auto expectUnchanged = [&](const QString& error) {
        EXPECT_EQ(dialogs().errors(), std::vector<QString>{error});
        EXPECT_TRUE(f().isEnabled());
        EXPECT_EQ(shownPixels(), kPixels3x2);
        EXPECT_EQ(f().LoadBitmapDialog->InitialDir, folder);
        EXPECT_EQ(kdtest::readFile(archive), before);
    };
    {
        kd::TFile holder;
        // The exclusive holder keeps the window from opening the archive for writing until the
        // brace.
        holder.Reset(archive, kd::ShareMode::Exclusive);
        clickLoad(bmp);
    }
    expectUnchanged("I/O error 32.");

    dialogs().clear();
    // The archive stays read-only until the end of the test, when the destructor restores write
    // permission.
    ReadOnlyFile readOnly(archive);
    clickLoad(bmp);
    expectUnchanged("File access denied.");
}

} // namespace
