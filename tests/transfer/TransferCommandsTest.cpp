// Export, Import and Export All as a user runs them from the window.
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <QLabel>
#include <QListView>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "app/TerminationSignals.h"
#include "platform/Files.h"
#include "support/ArchiveBuilder.h"
#include "support/Failures.h"
#include "support/ScriptedDialogs.h"

using namespace kdtest;
namespace fs = std::filesystem;

using kdtest::AddressSpaceCap;

namespace {

// Drives the archive window's Export, Import and Export All commands through a FormHarness whose
// scripted dialogs answer file, folder and question prompts from queues and record every box
// shown. Each test builds an archive with ArchiveBuilder and hands it to load, which writes it
// into a temporary folder, opens it and keeps its bytes in original. The test then queues answers
// in h.dialogs and clicks a button. Afterwards it checks the recorded boxes, the status line, the
// files written, the archive bytes and the dialogs' starting folders. Answers must be queued
// before the click that consumes them, and the fixture restores the working directory that Export
// All changes.
const QString kTooSmall = QStringLiteral("This entry is too small to be an image. Export failed.");
// Expected when an imported file's length differs from the entry's payload, or when the payload is
// shorter than its image header.
const QString kWrongSize = QStringLiteral("Filesize is not right. Import failed.");
const QString kFolderQuestion = QStringLiteral("Directory already exists. Do you want to continue anyway?");
// The three allocation texts differ only in their last words; each test expects the one for the
// command it ran, including the embedded CR LF.
const QString kNoMemoryExport = QStringLiteral(
    "Failed to allocate the needed memory for this operation. \r\nAttempt at exporting the file has been cancelled");
const QString kNoMemoryImport = QStringLiteral(
    "Failed to allocate the needed memory for this operation. \r\nAttempt at importing the file has been cancelled");
const QString kNoMemorySaveImage = QStringLiteral(
    "Failed to allocate the needed memory for this operation. \r\nAttempt at saving the image has been cancelled");
// Shown for any entry whose payload position passes what the format's offsets can reach.
const QString kBeyondLimit = QStringLiteral("Entry lies beyond the 4 GB limit of the archive format.");
// Kept as std::string because it is concatenated with std::string entry names to build the
// expected Export All summary.
const std::string kNotPlain = "The name is not a plain file name.";

// Converts paths and expected texts to QString, reading the bytes as UTF-8, so they compare with
// dialog and status strings.
QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// 5000 bytes that are not all alike.
std::string roadPayload()
{
    // 40 × 40 pixels at three bytes each give 4800 bytes, plus 200 'r' bytes, which makes the 5000
    // that the round-trip case asserts.
    return patternPixels(40, 40, 3) + std::string(200, 'r');
}

// Every path below `root`, links not followed.
std::set<std::string> tree(const std::string& root)
{
    // A sorted set makes tree comparisons independent of the order in which the iterator visits
    // entries.
    std::set<std::string> names;
    // Paths are made relative to root, so expected sets read like "out/KEEP.VRL"; a missing root
    // makes the iterator throw.
    for (const auto& e : fs::recursive_directory_iterator(root))
        names.insert(fs::relative(e.path(), root).string());
    return names;
}


// Calls back whenever the watched widget is painted.
class PaintWatch : public QObject {
public:
    // The callback runs on every paint of the watched object, so it must be cheap unless a test
    // slows painting on purpose.
    explicit PaintWatch(std::function<void()> onPaint) : onPaint_(std::move(onPaint)) {}
    // As an event filter it runs before the widget draws, so the callback sees the state that is
    // about to be shown.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            onPaint_();
        // Returning false lets the paint go through, so installing the watch never changes what
        // appears on screen.
        return false;
    }

private:
    std::function<void()> onPaint_;
};

// Each test owns a fresh temporary folder, harness and archive; the fields below carry the loaded
// archive's path and bytes between the helpers.
class TransferCommands : public ::testing::Test {
protected:
    // Recorded so TearDown and the Export All tests can compare against and return to the
    // directory the test started in.
    void SetUp() override { startDir = kd::GetCurrentDir(); }
    // Export All moves the process's current directory.
    void TearDown() override { kd::ChDir(startDir); }

    void load(const ArchiveBuilder& b, const std::string& name = "CARS.MAS") { loadBytes(b.bytes(), name); }
    // Stores the archive under `name` because Export All derives its folder from that name, such
    // as "TRACK" from "TRACK.V2.MAS".
    void loadBytes(const std::string& bytes, const std::string& name = "CARS.MAS")
    {
        archive = dir.file(name);
        writeFile(archive, bytes);
        // Every later "archive unchanged" check compares the file on disk with this copy.
        original = bytes;
        h.open(archive);
        // Opening must raise no error box; the record is then cleared so each test sees only what
        // its own commands show.
        ASSERT_TRUE(h.dialogs.errors().empty());
        h.dialogs.clear();
        // Snapshot of the enabled states right after opening; controlsBack compares against it.
        afterOpen = controlStates();
    }
    // The payload of line `row` in the archive as it was written, less `skip` bytes.
    std::string payload(int row, uint64_t skip = 0) const
    {
        const kd::TMasEntry& e = h.form->Entries.at(size_t(row));
        return original.substr(kd::DataPosition(h.form->DirectorySize, e) + skip, e.StoredSize - skip);
    }
    void selectQuietly(int row)
    {
        // Selecting may preview the entry and record boxes; clearing keeps those out of the
        // assertions that follow.
        h.select(row);
        h.dialogs.clear();
    }
    // Clicks a button of line `row`, answering its file dialog with `file`;
    // only what the click shows stays recorded.
    void run(QPushButton* button, int row, std::optional<std::string> file)
    {
        // A click on the line already selected would preview it again.
        if (h.form->ItemIndex() != row)
            h.select(row);
        // Cleared after the selection so a preview's boxes are not counted as the command's.
        h.dialogs.clear();
        // Exactly one answer is queued; nullopt makes the file dialog come back cancelled.
        h.dialogs.files.push_back(file ? std::optional<QString>(q(*file)) : std::nullopt);
        button->click();
    }
    void exportRow(int row, std::optional<std::string> file) { run(h.form->BExport, row, file); }
    void importRow(int row, std::optional<std::string> file) { run(h.form->BImport, row, file); }
    // Only the folder picker's answer is queued here; a test that expects the existing-folder
    // question pushes its answer first.
    void exportAll(const std::string& folder)
    {
        h.dialogs.folders.push_back(q(folder));
        h.form->BExportAll->click();
    }
    // Whether each of the six archive controls is enabled.
    std::vector<bool> controlStates() const
    {
        std::vector<bool> states;
        for (QWidget* w : {static_cast<QWidget*>(h.form->BExport), static_cast<QWidget*>(h.form->BExportAll),
                           static_cast<QWidget*>(h.form->BImport), static_cast<QWidget*>(h.form->LBContents),
                           static_cast<QWidget*>(h.form->BSave), static_cast<QWidget*>(h.form->BLoad)})
            states.push_back(w->isEnabled());
        return states;
    }
    // True only when all six controls share the given state, as they do while Export All runs.
    bool controls(bool enabled) const { return controlStates() == std::vector<bool>(6, enabled); }
    // The controls are as the open left them: the four of the archive
    // enabled, Save BMP and Load BMP as the selected entry has them.
    bool controlsBack() const
    {
        const std::vector<bool> states = controlStates();
        // Save BMP and Load BMP may be off for some entries, so only the first four are required
        // to be on, besides matching afterOpen.
        return states == afterOpen && states[0] && states[1] && states[2] && states[3];
    }
    std::vector<bool> afterOpen;

    std::string startDir;
    // Declared before h, so the harness is destroyed before the temporary folder it may still hold
    // files in.
    TempDir dir;
    FormHarness h;
    std::string archive;
    std::string original;
};

// ---- Export and Import of one entry -----------------------------------------

TEST_F(TransferCommands, DialogsArePresetForTheEntryKindAndCancelChangesNothing)
{
    // The names cover an upper- and a lower-case image, no extension, a byte 0xC9 in the name and
    // a backslash after the full stop.
    ArchiveBuilder b;
    b.addImage("SKY.BMP", 2, 2);
    b.addImage("sky.bmp", 2, 2);
    b.add("ROAD.VRL", "road");
    b.add("README", "no extension");
    b.addImage("CAF\xC9.BMP", 1, 1);
    b.add("TEX.D\\FILE", "the extension ends at a backslash");
    load(b);

    struct Case {
        int row;
        QString exportName;
        int exportFilter;
        int32_t skip;
        QString importName;
        int importFilter;
    };
    // Image entries are offered for export as ".raw" with filter 1 and a 16-byte header skip, and
    // for import as ".RAW". Every other entry keeps its name and gets filter 2, so "SKY.BMP"
    // becomes "SKY.raw" and "SKY.RAW".
    const Case cases[] = {
        {0, "SKY.raw", 1, 16, "SKY.RAW", 1},
        {1, "sky.raw", 1, 16, "sky.RAW", 1},
        {2, "ROAD.VRL", 2, 0, "ROAD.VRL", 2},
        {3, "README", 2, 0, "README", 2},
        {4, QStringLiteral("CAF\u00C9.raw"), 1, 16, QStringLiteral("CAF\u00C9.RAW"), 1},
        {5, "TEX.D\\FILE", 2, 0, "TEX.D\\FILE", 2},
    };
    // Captured so the test can show that cancelled dialogs leave their starting folders where they
    // were.
    const QString exportDir = h.form->SaveDialog1->InitialDir;
    const QString importDir = h.form->OpenDialogRAW->InitialDir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exportName.toStdString());
        // Cancelled at once; the dialog's preset name and filter are still recorded.
        exportRow(c.row, std::nullopt);
        ASSERT_EQ(h.dialogs.shown.size(), 1u);
        EXPECT_EQ(h.dialogs.shown[0].fileName, c.exportName);
        EXPECT_EQ(h.dialogs.shown[0].filterIndex, c.exportFilter);
        // HeaderSkip is set when the dialog is prepared, before the answer is known.
        EXPECT_EQ(h.form->HeaderSkip, c.skip);

        importRow(c.row, std::nullopt);
        ASSERT_EQ(h.dialogs.shown.size(), 1u);
        EXPECT_EQ(h.dialogs.shown[0].fileName, c.importName);
        EXPECT_EQ(h.dialogs.shown[0].filterIndex, c.importFilter);
    }
    EXPECT_EQ(h.form->SaveDialog1->InitialDir, exportDir);
    EXPECT_EQ(h.form->OpenDialogRAW->InitialDir, importDir);
    // Six cancelled exports and imports created no file beside the archive.
    EXPECT_EQ(tree(dir.path()), std::set<std::string>{"CARS.MAS"});
    EXPECT_EQ(readFile(archive), original);
}

// The raw file holds exactly the entry's bytes (an image without its header);
// importing it back leaves the archive byte for byte as it was.
TEST_F(TransferCommands, ExportAndImportRoundTripLeavesTheArchiveUnchanged)
{
    ArchiveBuilder b;
    b.add("FIRST.VRL", "before");
    b.addImage("SKY.BMP", 64, 64);
    b.add("ROAD.VRL", roadPayload());
    b.add("LAST.VRL", "after");
    load(b);
    // Exports go into a subfolder so the dialogs' starting folder visibly moves there.
    fs::create_directory(dir.file("out"));

    struct Case {
        int row;
        std::string file;
        uint64_t skip;
        size_t size;
    };
    // SKY's 64 × 64 pixels make 12288 bytes after its 16-byte header; ROAD has no header and all
    // 5000 bytes are exported.
    for (const Case& c : {Case{1, "out/SKY.raw", 16, 12288}, Case{2, "out/ROAD.VRL", 0, 5000}}) {
        SCOPED_TRACE(c.file);
        const std::string target = dir.file(c.file);
        exportRow(c.row, target);
        EXPECT_TRUE(h.dialogs.boxes().empty());
        ASSERT_EQ(readFile(target).size(), c.size);
        EXPECT_EQ(readFile(target), payload(c.row, c.skip));

        // The exported file is imported straight back, so the archive must come out byte for byte
        // the same.
        importRow(c.row, target);
        EXPECT_EQ(readFile(archive), original);
        EXPECT_TRUE(h.dialogs.boxes().empty());
    }
    // Both dialogs now start where the last file was.
    EXPECT_EQ(h.form->SaveDialog1->InitialDir, q(dir.file("out/")));
    EXPECT_EQ(h.form->OpenDialogRAW->InitialDir, q(dir.file("out/")));
    // A cancelled export still shows its dialog, which records the folder it started in.
    exportRow(3, std::nullopt);
    EXPECT_EQ(h.dialogs.shown.at(0).initialDir, q(dir.file("out/")));
}

// New pixels go over the 12288 bytes after the header, which stays, and the
// preview shows them although No Preview is on.
TEST_F(TransferCommands, ImportWritesInPlaceAndRefreshesThePreview)
{
    ArchiveBuilder b;
    // Only the 64 × 64 size matters here; the import replaces the pixels and must keep the 16-byte
    // header.
    b.addImage("SKY.BMP", 64, 64, {}, 0x1111, 0x2222);
    b.add("ROAD.VRL", roadPayload());
    load(b);
    // Triggering the action turns No Preview on; the assert confirms the toggle took effect.
    h.form->NoPreview->trigger();
    ASSERT_TRUE(h.form->NoPreview->isChecked());
    selectQuietly(0);
    // Clearing the picture proves that any picture seen later was drawn by the import itself.
    h.form->IPreview->clearPicture();

    const std::string pixels = patternPixels(64, 64, 99);
    const std::string raw = dir.file("new/SKY.RAW");
    fs::create_directory(dir.file("new"));
    writeFile(raw, pixels);
    importRow(0, raw);

    EXPECT_TRUE(h.dialogs.boxes().empty());
    const uint64_t at = kd::DataPosition(h.form->DirectorySize, h.form->Entries[0]);
    std::string expected = original;
    // The expected archive keeps the 16 header bytes and has only the pixel bytes after them
    // replaced.
    expected.replace(at + 16, pixels.size(), pixels);
    EXPECT_EQ(readFile(archive), expected);
    EXPECT_EQ(h.form->OpenDialogRAW->InitialDir, q(dir.file("new/")));

    ASSERT_TRUE(h.form->IPreview->hasPicture());
    const kd::TBitmap& shown = h.form->IPreview->picture();
    ASSERT_EQ(shown.Width(), 64u);
    std::string bgr(pixels.size(), '\0');
    // Copying the shown bitmap back into BGR rows and matching the raw file shows that the preview
    // displays exactly the imported pixels.
    shown.CopyBgrRows(reinterpret_cast<unsigned char*>(bgr.data()));
    EXPECT_EQ(bgr, pixels);

    // A cancelled import refreshes the preview too.
    h.form->IPreview->clearPicture();
    // Cancelled, yet the preview is redrawn; the starting folder stays at "new/" because nothing
    // was chosen.
    importRow(0, std::nullopt);
    EXPECT_TRUE(h.form->IPreview->hasPicture());
    EXPECT_EQ(h.form->OpenDialogRAW->InitialDir, q(dir.file("new/")));
}

TEST_F(TransferCommands, ImportRefusesAFileOfTheWrongLength)
{
    ArchiveBuilder b;
    b.addImage("SKY.BMP", 64, 64);
    // Ten bytes under an image name, fewer than the 16-byte header.
    b.add(FixtureEntry{"TINY.BMP", std::string(10, 't'), {}, {}, {}, 0});
    load(b);
    const QString importDir = h.form->OpenDialogRAW->InitialDir;

    struct Case {
        int row;
        size_t length;
    };
    // An image entry shorter than its header accepts no file at all.
    for (const Case& c : {Case{0, 12287}, Case{0, 12289}, Case{1, 0}, Case{1, 10}}) {
        SCOPED_TRACE(c.length);
        const std::string raw = dir.file("in.raw");
        writeFile(raw, std::string(c.length, 'x'));
        selectQuietly(c.row);
        h.form->IPreview->clearPicture();
        importRow(c.row, raw);
        EXPECT_EQ(h.dialogs.boxes(), std::vector<QString>{kWrongSize});
        // The refusal is a message box, not an error box.
        EXPECT_EQ(h.dialogs.texts(Shown::Kind::Message), std::vector<QString>{kWrongSize});
        EXPECT_FALSE(h.form->IPreview->hasPicture()) << "preview refreshed after a refused import";
        EXPECT_EQ(readFile(archive), original);
    }
    // Refused imports do not move the dialog's starting folder.
    EXPECT_EQ(h.form->OpenDialogRAW->InitialDir, importDir);
}

TEST_F(TransferCommands, ZeroLengthPayloadsGiveAndTakeEmptyFiles)
{
    ArchiveBuilder b;
    // A 0 × 0 image is all header, so both rows export as empty files.
    b.addImage("BLANK.BMP", 0, 0); // the header only
    b.add("EMPTY.VRL", "");
    b.add("NEXT.VRL", "neighbour");
    load(b);

    for (int row : {0, 1}) {
        SCOPED_TRACE(row);
        const std::string target = dir.file("zero" + std::to_string(row));
        // Content already in the target shows that the export truncates it.
        writeFile(target, "old content is cut");
        exportRow(row, target);
        EXPECT_EQ(readFile(target), "");

        importRow(row, target);
        EXPECT_TRUE(h.dialogs.boxes().empty());
        // The starting folder moves only when an import completes, so its new value shows that the
        // empty import went through.
        EXPECT_EQ(h.form->OpenDialogRAW->InitialDir, q(dir.path() + "/")) << "import not completed";
        EXPECT_EQ(readFile(archive), original);
    }
}

TEST_F(TransferCommands, AnImageEntrySmallerThanItsHeaderIsNotExported)
{
    ArchiveBuilder b;
    b.add("FIRST.VRL", "first");
    b.add(FixtureEntry{"TINY.BMP", std::string(15, 't'), {}, {}, {}, 0});
    load(b);
    // The file answer is queued, but the size check runs first.
    exportRow(1, dir.file("never.raw"));

    EXPECT_EQ(h.dialogs.boxes(), std::vector<QString>{kTooSmall});
    EXPECT_EQ(h.dialogs.messages(), std::vector<QString>{kTooSmall});
    // The queued answer is still unconsumed, which shows the file dialog never opened.
    EXPECT_EQ(h.dialogs.files.size(), 1u) << "no file should have been asked for";
    EXPECT_EQ(tree(dir.path()), std::set<std::string>{"CARS.MAS"});
}

// The archive is read before the target is touched: a failure leaves an
// existing target as it was and the dialog's folder where it was.
TEST_F(TransferCommands, ExportFailuresAreReportedAndLeaveTheTargetAlone)
{
    ArchiveBuilder b;
    b.add("ROAD.VRL", roadPayload());
    // Five stored bytes against a declared 9000, so reading the payload hits the end of the
    // archive.
    b.add(FixtureEntry{"LONG.VRL", "short", {}, {}, 9000, 0}); // promises more than the file holds
    load(b);
    fs::create_directory(dir.file("out"));
    const std::string existing = dir.file("out/KEEP.VRL");
    writeFile(existing, "precious");
    const QString exportDir = h.form->SaveDialog1->InitialDir;

    // Holds a file open exclusively in the cases that need it; Close is called after every case.
    kd::TFile holder;
    struct Case {
        const char* what;
        int row;
        std::string target;
        std::function<void()> setup;
        QString error;
    };
    // Each case prepares one failure and gives the exact error text expected; the last two fail
    // only at creating the target.
    const Case cases[] = {
        {"archive held without sharing", 0, existing,
         [&] { holder.Reset(archive, kd::ShareMode::Exclusive); }, "I/O error 32."},
        {"archive gone", 0, existing, [&] { fs::rename(archive, archive + ".away"); }, "File not found."},
        {"archive too short", 1, existing, [] {}, "Read beyond end of file."},
        {"no such folder", 0, dir.file("none/ROAD.VRL"), [] {}, q("Cannot create file " + dir.file("none/ROAD.VRL") + ".")},
        {"the archive itself", 0, archive, [] {}, q("Cannot create file " + archive + ".")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The setup runs before the click, so the failure is present while the command executes.
        c.setup();
        exportRow(c.row, c.target);
        holder.Close();
        ::chmod(archive.c_str(), 0644);
        // Puts back the archive that the "archive gone" case renamed.
        if (!fileExists(archive))
            fs::rename(archive + ".away", archive);

        EXPECT_EQ(h.dialogs.boxes(), std::vector<QString>{c.error});
        EXPECT_EQ(h.dialogs.errors(), std::vector<QString>{c.error});
        EXPECT_EQ(readFile(existing), "precious");
        EXPECT_EQ(readFile(archive), original);
        // A failed export leaves the save dialog's starting folder unchanged.
        EXPECT_EQ(h.form->SaveDialog1->InitialDir, exportDir);
    }
    // No failed case left a stray or partial file anywhere.
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"CARS.MAS", "out", "out/KEEP.VRL"}));

    // Afterwards the same export works.
    exportRow(0, existing);
    EXPECT_TRUE(h.dialogs.boxes().empty());
    EXPECT_EQ(readFile(existing), roadPayload());
}

// A write that runs out of room is reported; neither an existing target nor
// a half-written new one is left behind.
TEST_F(TransferCommands, ExportThatRunsOutOfRoomLeavesNoPartialFile)
{
    ArchiveBuilder b;
    b.add("ROAD.VRL", roadPayload());
    load(b);
    const std::string existing = dir.file("KEEP.VRL");
    writeFile(existing, "precious");

    // The saved limits are restored after the loop, before any assertion runs.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    // 1000 bytes is below ROAD's 5000, so every write of the export exceeds the file-size limit.
    small.rlim_cur = 1000;
    // With SIGXFSZ ignored, an oversized write fails with an error instead of ending the process.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<QString> errors;
    // One target already exists and one is new; neither may end up truncated or partial.
    for (const std::string& target : {existing, dir.file("NEW.VRL")}) {
        exportRow(0, target);
        // run clears the record before each click, so the errors are gathered per export.
        for (const QString& e : h.dialogs.errors())
            errors.push_back(e);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);

    // Each export reports the failed write once, as "Disk full.".
    EXPECT_EQ(errors, (std::vector<QString>{"Disk full.", "Disk full."}));
    // NEW.VRL is absent, so the partly written new file was removed.
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"CARS.MAS", "KEEP.VRL"}));
    EXPECT_EQ(readFile(existing), "precious");
}

TEST_F(TransferCommands, ImportFailuresAreReportedAndChangeNothing)
{
    ArchiveBuilder b;
    b.addImage("SKY.BMP", 4, 4);
    load(b);
    const std::string raw = dir.file("SKY.RAW");
    writeFile(raw, patternPixels(4, 4, 5));
    const QString importDir = h.form->OpenDialogRAW->InitialDir;

    kd::TFile holder;
    struct Case {
        const char* what;
        std::string file;
        std::function<void()> setup;
        QString error;
    };
    // Each case prepares one failure and gives the error text the import must report.
    const Case cases[] = {
        {"raw file read-only", raw, [&] { ::chmod(raw.c_str(), 0444); }, "File access denied."},
        {"raw file missing", dir.file("NONE.RAW"), [] {}, "File not found."},
        {"archive held without sharing", raw, [&] { holder.Reset(archive, kd::ShareMode::Exclusive); },
         "I/O error 32."},
        {"raw file held without sharing", raw, [&] { holder.Reset(raw, kd::ShareMode::Exclusive); }, "I/O error 32."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        selectQuietly(0);
        h.form->IPreview->clearPicture();
        importRow(0, c.file);
        // Releases any hold and restores the raw file's mode before the next case.
        holder.Close();
        ::chmod(raw.c_str(), 0644);

        EXPECT_EQ(h.dialogs.boxes(), std::vector<QString>{c.error});
        EXPECT_EQ(h.dialogs.errors(), std::vector<QString>{c.error});
        // Unlike a cancel, a failed import does not redraw the preview.
        EXPECT_FALSE(h.form->IPreview->hasPicture()) << "preview refreshed after a failed import";
        EXPECT_EQ(readFile(archive), original);
        EXPECT_EQ(h.form->OpenDialogRAW->InitialDir, importDir);
        // The archive was released: an export works at once.
        exportRow(0, dir.file("check.raw"));
        EXPECT_TRUE(h.dialogs.boxes().empty());
    }
}

// A directory that promises more than the file holds: the import writes the
// bytes all the same and the archive grows to end with them.
TEST_F(TransferCommands, ImportPastTheEndGrowsTheArchive)
{
    ArchiveBuilder b;
    b.add("A.VRL", "abc");
    b.add(FixtureEntry{"FAR.VRL", "", 100, {}, 50, 0});
    load(b);
    const uint64_t at = kd::DataPosition(h.form->DirectorySize, h.form->Entries[1]);
    // The payload start equals the archive's length, so writing there appends.
    ASSERT_EQ(original.size(), at);

    const std::string raw = dir.file("FAR.VRL");
    writeFile(raw, std::string(50, 'z'));
    importRow(1, raw);

    EXPECT_TRUE(h.dialogs.boxes().empty());
    // All 50 bytes are written at the position the directory gives, and the archive grows by
    // exactly that much.
    EXPECT_EQ(readFile(archive), original + std::string(50, 'z'));
}

TEST_F(TransferCommands, NothingHappensWithoutASelection)
{
    // An empty archive leaves no selection.
    load(ArchiveBuilder{});
    // Calling the handlers directly skips any disabled-button check, so the handlers themselves
    // must refuse to act.
    h.form->BExportClick();
    h.form->BImportClick();
    EXPECT_TRUE(h.dialogs.shown.empty());
}

// ---- Refusals that protect the archive format and memory --------------------

// An entry whose payload starts beyond 4 GB is refused by every command.
TEST_F(TransferCommands, EntriesBeyondTheFormatLimitAreRefused)
{
    ArchiveBuilder b;
    b.add("FAR.VRL", "far");
    b.add("NEAR.VRL", "near");
    std::string bytes = b.bytes();
    // Overwrites that four-byte field of FAR.VRL with a little-endian value just below 2^32.
    bytes.replace(20 + 240, 4, le32(0xFFFFFFF0)); // FAR.VRL's Offset
    loadBytes(bytes);

    writeFile(dir.file("far.raw"), "far");
    // Export and Import both refuse before asking for a file.
    for (QPushButton* button : {h.form->BExport, h.form->BImport}) {
        SCOPED_TRACE(button->text().toStdString());
        h.form->IPreview->clearPicture();
        run(button, 0, dir.file("far.raw"));
        EXPECT_EQ(h.dialogs.boxes(), std::vector<QString>{kBeyondLimit});
        EXPECT_EQ(h.dialogs.errors(), std::vector<QString>{kBeyondLimit});
        EXPECT_EQ(h.dialogs.files.size(), 1u) << "no file should have been asked for";
        // The unused answer is dropped so it cannot be taken by a later dialog.
        h.dialogs.files.clear();
        EXPECT_EQ(readFile(dir.file("far.raw")), "far");
    }
    // Removed so the Export All tree check sees only the exported folder.
    fs::remove(dir.file("far.raw"));

    fs::create_directory(dir.file("out"));
    exportAll(dir.file("out"));
    // Export All reports the refused entry as "name: text" in one summary box and goes on with the
    // rest.
    EXPECT_EQ(h.dialogs.dlgs(), std::vector<QString>{q("FAR.VRL: " + kBeyondLimit.toStdString())});
    EXPECT_EQ(h.status(), q("Done : 1 files exported to " + dir.file("out") + "/CARS"));
    // Only NEAR.VRL is written; FAR.VRL is skipped.
    EXPECT_EQ(tree(dir.file("out")), (std::set<std::string>{"CARS", "CARS/NEAR.VRL"}));
    EXPECT_EQ(readFile(archive), original);
}

TEST_F(TransferCommands, BuffersThatCannotBeHadShowTheAllocationBox)
{
    KDTEST_SKIP_UNDER_ADDRESS_SANITIZER();
    ArchiveBuilder b;
    // A declared size of 0xF0000000 bytes, about 3.75 GiB, is what the buffer asks for.
    b.add(FixtureEntry{"HUGE.VRL", "h", {}, {}, 0xF0000000u, 0});
    // 30000 × 30000 pixels at three bytes each is 2.7 billion bytes for the saved image.
    b.addImage("BIG.BMP", 30000, 30000, "px");
    b.add("OK.VRL", "fine");
    load(b);
    const std::string raw = dir.file("HUGE.VRL");
    {
        // A sparse file of the entry's length, so the import gets as far as the buffer.
        int fd = ::open(raw.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 0xF0000000), 0);
        ::close(fd);
    }
    fs::create_directory(dir.file("out"));

    // A 512 MiB address-space cap makes both large buffers impossible while small ones still
    // succeed.
    AddressSpaceCap cap(512ull << 20);
    if (!cap.ok())
        GTEST_SKIP() << "cannot limit the address space here";

    const std::string target = dir.file("out/HUGE.VRL");
    exportRow(0, target);
    EXPECT_EQ(h.dialogs.boxes(), std::vector<QString>{kNoMemoryExport});
    // Two records: the save dialog, then the error box.
    ASSERT_EQ(h.dialogs.shown.size(), 2u);
    EXPECT_EQ(h.dialogs.shown[1].type, TMsgDlgType::mtError);
    EXPECT_EQ(h.dialogs.shown[1].buttons, int(mbOK));
    // The target was not created.
    EXPECT_FALSE(fileExists(target));
    // The dialog was confirmed, so its folder moves all the same.
    EXPECT_EQ(h.form->SaveDialog1->InitialDir, q(dir.file("out/")));

    h.form->IPreview->clearPicture();
    importRow(0, raw);
    EXPECT_EQ(h.dialogs.boxes(), std::vector<QString>{kNoMemoryImport});
    // The failed import does not redraw the preview, and the archive is unchanged.
    EXPECT_FALSE(h.form->IPreview->hasPicture());
    EXPECT_EQ(readFile(archive), original);

    h.dialogs.clear();
    exportAll(dir.file("out"));
    // The first two boxes come from the single-entry paths; the summary then lists both entries as
    // out of memory.
    EXPECT_EQ(h.dialogs.boxes(),
              (std::vector<QString>{kNoMemoryExport, kNoMemorySaveImage,
                                    "HUGE.VRL: Out of memory.\nBIG.BMP: Out of memory."}));
    EXPECT_EQ(h.status(), q("Done : 1 files exported to " + dir.file("out") + "/CARS"));
    // Only OK.VRL made it into the folder.
    EXPECT_EQ(tree(dir.file("out/CARS")), std::set<std::string>{"OK.VRL"});
}

// ---- Export All ------------------------------------------------------------

// 120 entries into a new folder named after the archive up to its first full
// stop; the progress shows on screen before each entry is written.
TEST_F(TransferCommands, ExportAllWritesEveryEntryIntoANewFolder)
{
    ArchiveBuilder b;
    b.add("E001.VRL", "first");
    b.add("E002.VRL", "second");
    b.addImage("SKY.BMP", 64, 64);
    b.add("ROAD.VRL", roadPayload());
    // Large enough to stay on screen a while, however soon it follows the last drawn one.
    const std::string large(4u << 20, 'L');
    // Names run E005 to E120: to_string(1000 + i).substr(1) turns 5 into "005".
    for (int i = 5; i <= 120; ++i)
        b.add("E" + std::to_string(1000 + i).substr(1) + ".VRL", i == 60 ? large : "entry " + std::to_string(i));
    // The folder is named after the archive up to its first full stop, so it is "TRACK".
    load(b, "TRACK.V2.MAS");
    const std::string out = dir.file("out");
    fs::create_directory(out);
    const std::string made = out + "/TRACK";

    struct Painted {
        QString text;
        bool controlsDisabled;
        bool skyWritten;
        bool roadWritten;
        bool secondWritten;
    };
    std::vector<Painted> painted;
    // Each paint records the text being drawn, whether the controls are off and which files
    // already exist.
    PaintWatch watch([&] {
        painted.push_back({h.status(), controls(false), fileExists(made + "/SKY.BMP"),
                           fileExists(made + "/ROAD.VRL"), fileExists(made + "/E002.VRL")});
        // The first three entries are drawn slowly, so a frame has passed before each next one.
        for (const char* slow : {"Exporting 1/", "Exporting 2/", "Exporting 3/"})
            if (h.status().startsWith(QLatin1String(slow)))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    // The text is drawn by the status line's label.
    QLabel* label = h.form->StatusBar1->findChild<QLabel*>(QStringLiteral("SimpleText"));
    ASSERT_NE(label, nullptr);
    // Let the window appear on its screen first: only an exposed window paints.
    QCoreApplication::processEvents();
    ASSERT_TRUE(h.form->windowHandle() && h.form->windowHandle()->isExposed());
    label->installEventFilter(&watch);
    exportAll(out);
    label->removeEventFilter(&watch);

    EXPECT_TRUE(h.dialogs.boxes().empty());
    EXPECT_EQ(h.status(), q("Done : 120 files exported to " + out + "/TRACK"));
    EXPECT_TRUE(controlsBack());
    // Export All leaves the working directory inside the folder it made.
    EXPECT_EQ(kd::GetCurrentDir(), made);

    // What the status line showed, in order, each repainted while the controls
    // were off: at most once a frame, so entries that follow a drawn one within
    // a frame may be left out, but not the first, the last or a large one.
    std::vector<QString> texts;
    for (const Painted& p : painted) {
        EXPECT_TRUE(p.controlsDisabled) << p.text.toStdString();
        // Repeated paints of the same text are collapsed.
        if (texts.empty() || texts.back() != p.text)
            texts.push_back(p.text);
    }
    // At least seven texts: "Exporting ...", the first four entries, entry 60 and entry 120. At
    // most 121: the initial text plus one per entry.
    ASSERT_GE(texts.size(), 7u);
    ASSERT_LE(texts.size(), 121u);
    EXPECT_EQ(texts[0], "Exporting ...");
    EXPECT_EQ(texts[1], "Exporting 1/120 - E001.VRL");
    EXPECT_EQ(texts[2], "Exporting 2/120 - E002.VRL");
    EXPECT_EQ(texts[3], "Exporting 3/120 - SKY.BMP");
    EXPECT_EQ(texts[4], "Exporting 4/120 - ROAD.VRL");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Exporting 60/120 - E060.VRL"), texts.end());
    EXPECT_EQ(texts.back(), "Exporting 120/120 - E120.VRL");
    // Every drawn text is a later entry than the one before.
    for (size_t k = 2; k < texts.size(); ++k)
        EXPECT_GT(texts[k].section(QLatin1Char('/'), 0, 0).mid(10).toInt(),
                  texts[k - 1].section(QLatin1Char('/'), 0, 0).mid(10).toInt())
            << texts[k].toStdString();
    for (const Painted& p : painted) {
        // When SKY's progress was painted, E002 was already written but SKY and ROAD were not, so
        // progress is drawn before each entry is written.
        if (p.text == "Exporting 3/120 - SKY.BMP") {
            EXPECT_TRUE(p.secondWritten && !p.skyWritten && !p.roadWritten);
        }
    }

    std::set<std::string> files = tree(made);
    EXPECT_EQ(files.size(), 120u);
    const std::string sky = readFile(made + "/SKY.BMP");
    // 12342 bytes is the 12288 pixel bytes plus a 54-byte BMP header, so images are exported as
    // full bitmaps.
    EXPECT_EQ(sky.size(), 12342u);
    EXPECT_EQ(sky.substr(0, 2), "BM");
    EXPECT_EQ(readFile(made + "/ROAD.VRL"), roadPayload());
    EXPECT_EQ(readFile(made + "/E120.VRL"), "entry 120");
    // Export All only reads the archive.
    EXPECT_EQ(readFile(archive), original);
}

TEST_F(TransferCommands, ExportAllAsksBeforeUsingAnExistingFolder)
{
    ArchiveBuilder b;
    b.add("ROAD.VRL", roadPayload());
    b.add("B.VRL", "b");
    load(b);
    const std::string out = dir.file("out");

    struct Case {
        const char* what;
        int answer;
        bool goesOn;
    };
    // Closing the box answers mrCancel, which goes on like Yes; only No stops.
    for (const Case& c : {Case{"No", mrNo, false}, Case{"Yes", mrYes, true}, Case{"close button", mrCancel, true}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        // A stale file to be overwritten and an unrelated file that must survive.
        fs::create_directories(out + "/CARS");
        writeFile(out + "/CARS/ROAD.VRL", "stale");
        writeFile(out + "/CARS/OTHER.TXT", "stays");
        h.dialogs.clear();
        h.dialogs.answers.push_back(c.answer);
        bool disabledWhileAsked = false;
        // Records whether all controls were off while the question was shown.
        h.dialogs.onShow = [&](const Shown& s) {
            if (s.kind == Shown::Kind::Dlg)
                disabledWhileAsked = controls(false);
        };
        exportAll(out);
        h.dialogs.onShow = nullptr;

        ASSERT_EQ(h.dialogs.boxes(), std::vector<QString>{kFolderQuestion});
        EXPECT_EQ(h.dialogs.shown.back().type, TMsgDlgType::mtConfirmation);
        EXPECT_EQ(h.dialogs.shown.back().buttons, mbYes | mbNo);
        EXPECT_TRUE(disabledWhileAsked);
        EXPECT_TRUE(controlsBack());
        // Using an existing folder never removes files that have no entry.
        EXPECT_EQ(readFile(out + "/CARS/OTHER.TXT"), "stays");
        if (c.goesOn) {
            EXPECT_EQ(h.status(), q("Done : 2 files exported to " + out + "/CARS"));
            EXPECT_EQ(readFile(out + "/CARS/ROAD.VRL"), roadPayload());
            EXPECT_EQ(readFile(out + "/CARS/B.VRL"), "b");
            EXPECT_EQ(kd::GetCurrentDir(), out + "/CARS");
        } else {
            EXPECT_EQ(h.status(), "Cancelled ...");
            EXPECT_EQ(readFile(out + "/CARS/ROAD.VRL"), "stale");
            EXPECT_FALSE(fileExists(out + "/CARS/B.VRL"));
            // After No, the working directory is the picked folder, not the one made from the
            // archive name.
            EXPECT_EQ(kd::GetCurrentDir(), out);
        }
    }
}

TEST_F(TransferCommands, ExportAllPickerCancelledChangesOnlyTheStatus)
{
    ArchiveBuilder b;
    b.add("A.VRL", "a");
    load(b);
    const QString before = h.form->SelDirDialog->Selection;
    // The picker starts with a non-empty selection, which the cancelled picker must show.
    ASSERT_FALSE(before.isEmpty());
    const std::vector<bool> states = controlStates();

    // nullopt cancels the folder picker.
    h.dialogs.folders.push_back(std::nullopt);
    h.form->BExportAll->click();
    EXPECT_EQ(h.status(), "Cancelled ...");
    EXPECT_EQ(controlStates(), states);
    // A cancelled picker neither changes the working directory nor touches any control.
    EXPECT_EQ(kd::GetCurrentDir(), startDir);
    EXPECT_TRUE(h.dialogs.boxes().empty());
    ASSERT_EQ(h.dialogs.shown.size(), 1u);
    EXPECT_EQ(h.dialogs.shown[0].selection, before);

    // The next picker starts with nothing selected.
    h.dialogs.folders.push_back(std::nullopt);
    h.form->BExportAll->click();
    // After a cancel, the next picker opens with an empty selection.
    EXPECT_EQ(h.dialogs.shown.at(1).selection, QString());
}

TEST_F(TransferCommands, ExportAllOfAnEmptyArchiveMakesAnEmptyFolder)
{
    load(ArchiveBuilder{}, "NONE.MAS");
    // Export All stays enabled with zero entries.
    ASSERT_TRUE(h.form->BExportAll->isEnabled());
    exportAll(dir.path());

    EXPECT_TRUE(h.dialogs.boxes().empty());
    EXPECT_EQ(h.status(), q("Done : 0 files exported to " + dir.path() + "/NONE"));
    EXPECT_TRUE(tree(dir.file("NONE")).empty());
    EXPECT_EQ(kd::GetCurrentDir(), dir.file("NONE"));
    // Export and Import have no entry to act on.
    h.form->BExport->click();
    h.form->BImport->click();
    // The one record is Export All's picker; the Export and Import clicks added no dialog.
    EXPECT_EQ(h.dialogs.shown.size(), 1u);
}

TEST_F(TransferCommands, ExportAllWritesDuplicateNamesInTurn)
{
    ArchiveBuilder b;
    b.add("DUP.VRL", "the first, longer one");
    b.add("DUP.VRL", "the second");
    load(b);
    exportAll(dir.path());
    // The second entry overwrites the first, longer file, and the result is truncated to its own
    // length.
    EXPECT_EQ(readFile(dir.file("CARS/DUP.VRL")), "the second");
    EXPECT_EQ(h.status(), q("Done : 2 files exported to " + dir.path() + "/CARS"));
    EXPECT_TRUE(h.dialogs.boxes().empty());
}

// Names that are no plain file name and a link planted in the existing folder
// write nothing outside it; the count and the error box say what happened.
TEST_F(TransferCommands, ExportAllOfAHostileArchiveStaysInItsFolder)
{
    const std::string outsideFile = dir.file("outside.txt");
    ArchiveBuilder b;
    // The names cover empty, parent-relative, absolute, a subfolder, the parent itself and a
    // backslash escape.
    b.add("", "no name at all");
    b.add("../evil", "escape upwards");
    b.add(outsideFile, "absolute name");
    b.add("a/b", "into a sub-folder");
    b.add("..", "the parent itself");
    b.add("..\\evil2", "backslash escape");
    b.add("LINK.VRL", "through the link");
    b.add("OK.VRL", "fine");
    load(b);
    const std::string out = dir.file("out");
    fs::create_directories(out + "/CARS");
    const std::string linked = dir.file("linked.txt");
    writeFile(linked, "keep");
    // A link where LINK.VRL would be written points outside the export folder.
    fs::create_symlink(linked, out + "/CARS/LINK.VRL");
    const std::set<std::string> before = tree(dir.path());

    // CARS already exists, so the folder question comes first and Yes lets the run go on.
    h.dialogs.answers.push_back(mrYes);
    exportAll(out);

    std::set<std::string> added;
    for (const std::string& p : tree(dir.path()))
        if (!before.count(p))
            added.insert(p);
    // Of all the paths, only OK.VRL was added; the link was neither followed nor replaced.
    EXPECT_EQ(added, std::set<std::string>{"out/CARS/OK.VRL"});
    EXPECT_EQ(readFile(linked), "keep");
    EXPECT_TRUE(fs::is_symlink(out + "/CARS/LINK.VRL"));

    EXPECT_EQ(h.status(), q("Done : 1 files exported to " + out + "/CARS"));
    // Errors are listed in archive order, one line per entry, separated by "\n" with no newline at
    // the end.
    const std::string expected = ": " + kNotPlain + "\n" + "../evil: " + kNotPlain + "\n" + outsideFile + ": " + kNotPlain + "\n" + "a/b: " +
                                 kNotPlain + "\n" + "..: " + kNotPlain + "\n" + "..\\evil2: " + kNotPlain + "\n" +
                                 "LINK.VRL: Cannot create file " + out + "/CARS/LINK.VRL.";
    ASSERT_EQ(h.dialogs.boxes(), (std::vector<QString>{kFolderQuestion, q(expected)}));
    EXPECT_EQ(h.dialogs.shown.back().type, TMsgDlgType::mtError);
    EXPECT_EQ(h.dialogs.shown.back().buttons, int(mbOK));
    EXPECT_TRUE(controlsBack());
}

// Failures that end the command give the controls back, say in the status
// line where the command stopped, and leave the current directory there.
TEST_F(TransferCommands, ExportAllFailuresEndTheCommandWithControlsBack)
{
    ArchiveBuilder b;
    b.add("A.VRL", "a");
    b.addImage("SKY.BMP", 2, 2);
    b.add("C.VRL", "c");
    load(b);

    // The picked folder is gone.
    exportAll(dir.file("gone"));
    EXPECT_EQ(h.dialogs.boxes(), std::vector<QString>{"File not found."});
    EXPECT_EQ(h.status(), "Export All stopped before the first file");
    EXPECT_TRUE(controlsBack());
    EXPECT_EQ(kd::GetCurrentDir(), startDir);

    // A bitmap file that cannot be created ends the run at that entry.
    const std::string out = dir.file("out");
    fs::create_directories(out + "/CARS");
    // A link at SKY.BMP's place points to a file that does not exist.
    fs::create_symlink(dir.file("elsewhere.bmp"), out + "/CARS/SKY.BMP");
    h.dialogs.clear();
    h.dialogs.answers.push_back(mrYes);
    exportAll(out);
    EXPECT_EQ(h.dialogs.boxes(),
              (std::vector<QString>{kFolderQuestion, q("Cannot create file " + out + "/CARS/SKY.BMP.")}));
    // A.VRL was written, and the run ended at entry 2 of 3, so C.VRL is never written.
    EXPECT_EQ(h.status(), "Export All stopped at 2/3 - SKY.BMP");
    EXPECT_TRUE(controlsBack());
    // SKY.BMP in the tree is the planted link itself.
    EXPECT_EQ(tree(out + "/CARS"), (std::set<std::string>{"A.VRL", "SKY.BMP"}));
    EXPECT_FALSE(fileExists(dir.file("elsewhere.bmp")));
    EXPECT_EQ(kd::GetCurrentDir(), out + "/CARS");
}

// An archive name without a full stop gives no folder name: after Yes there
// is no folder to enter.
TEST_F(TransferCommands, ExportAllWithoutAFolderNameStopsAfterTheQuestion)
{
    ArchiveBuilder b;
    b.add("A.VRL", "a");
    // The name "NODOT" gives an empty folder name.
    load(b, "NODOT");
    h.dialogs.answers.push_back(mrYes);
    exportAll(dir.path());
    // The question is asked, and after Yes entering the folder fails with "File not found.".
    EXPECT_EQ(h.dialogs.boxes(), (std::vector<QString>{kFolderQuestion, "File not found."}));
    EXPECT_TRUE(controlsBack());
    EXPECT_EQ(kd::GetCurrentDir(), dir.path());
    // Nothing was created beside the archive.
    EXPECT_EQ(tree(dir.path()), std::set<std::string>{"NODOT"});
}

} // namespace

TEST_F(TransferCommands, ExportAllStopsAfterTheFileBeingWrittenByCancelEscClosingOrASignal)
{
    // CloseYes, CloseNo and Signal differ in whether the close question is asked and what answers
    // it.
    enum class Stop { Button, Esc, CloseYes, CloseNo, Signal };
    struct Case {
        const char* what;
        Stop stop;
    } cases[] = {{"the Cancel button", Stop::Button}, {"Esc", Stop::Esc},
                 {"closing, answered Yes", Stop::CloseYes}, {"closing, answered No", Stop::CloseNo},
                 {"SIGTERM", Stop::Signal}};
    ArchiveBuilder b;
    const int count = 40;
    // Names run E01 to E40; each entry is 3000 + i bytes of one letter, so every payload differs
    // from its neighbours.
    for (int i = 1; i <= count; ++i)
        b.add("E" + std::to_string(100 + i).substr(1) + ".VRL", std::string(3000 + i, char('a' + i % 26)));
    load(b);
    // Makes the form the active window so the Esc key press reaches it.
    QApplication::setActiveWindow(h.form.get());
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Shown again on each pass because the CloseYes and Signal cases hide the window.
        h.form->show();
        // A separate output folder per case keeps each count independent.
        const std::string out = dir.file("out" + std::to_string(run++));
        fs::create_directory(out);
        const std::string made = out + "/CARS";

        // Scoped to one pass, so its connection to EndWithoutAsking ends with the case.
        TerminationSignals endSignals;
        QObject::connect(&endSignals, &TerminationSignals::Received, h.form.get(), &TLogoAppForm::EndWithoutAsking);
        // Answers the close question: Yes only for CloseYes. Cases that are never asked clear the
        // unused answer later.
        h.dialogs.answers.push_back(c.stop == Stop::CloseYes ? mrYes : mrNo);

        // Each entry is drawn slowly, so the window answers before every one;
        // when the fifth shows, the user stops the run.
        struct During {
            bool cancelShown, exportAllHidden, menusOff, controlsOff;
        };
        std::vector<During> during;
        PaintWatch watch([&] {
            // A 20 ms delay on every paint lets the window process events between entries.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Only the first paint of entry 5 records state and schedules the stop.
            if (!h.status().startsWith(QLatin1String("Exporting 5/")) || !during.empty())
                return;
            during.push_back({h.form->BCancelExportAll->isVisible() && h.form->BCancelExportAll->isEnabled(),
                              !h.form->BExportAll->isVisible(),
                              !h.form->FileOpenItem->isEnabled() && !h.form->ImportAllItem->isEnabled() &&
                                  !h.form->Options1->menuAction()->isEnabled() && !h.form->LBContentsMenu->isEnabled(),
                              controls(false)});
            // A zero-delay timer performs the stop from the event loop rather than from inside the
            // paint.
            QTimer::singleShot(0, h.form.get(), [&] {
                switch (c.stop) {
                case Stop::Button:
                    QTest::mouseClick(h.form->BCancelExportAll, Qt::LeftButton);
                    break;
                case Stop::Esc:
                    QTest::keyClick(h.form.get(), Qt::Key_Escape);
                    break;
                case Stop::CloseYes:
                case Stop::CloseNo:
                    h.form->close();
                    break;
                case Stop::Signal:
                    ::raise(SIGTERM);
                    break;
                }
            });
        });
        QLabel* label = h.form->StatusBar1->findChild<QLabel*>(QStringLiteral("SimpleText"));
        label->installEventFilter(&watch);
        exportAll(out);
        label->removeEventFilter(&watch);

        // Exactly one snapshot, taken while entry 5 was showing.
        ASSERT_EQ(during.size(), 1u);
        EXPECT_TRUE(during[0].cancelShown);
        EXPECT_TRUE(during[0].exportAllHidden);
        EXPECT_TRUE(during[0].menusOff);
        EXPECT_TRUE(during[0].controlsOff);

        // Whatever was written is whole and in the order of the list, and
        // the status line counts it; nothing half-written is left.
        const std::set<std::string> files = tree(made);
        size_t written = 0;
        for (int i = 0; i < count; ++i) {
            const kd::TMasEntry& e = h.form->Entries[size_t(i)];
            if (!files.count(e.Name))
                break;
            EXPECT_EQ(readFile(made + "/" + e.Name), payload(i)) << e.Name;
            ++written;
        }
        // Any file outside that prefix would be out of order or a leftover temporary file.
        EXPECT_EQ(files.size(), written) << "a file out of order or a temporary one";
        // Answering No to the close question lets the run finish.
        const bool stops = c.stop != Stop::CloseNo;
        if (stops) {
            // The fifth entry was not begun (a signal may come a frame later).
            EXPECT_GE(written, 4u);
            // A signal may be handled a frame later, so up to five entries can be written.
            EXPECT_LE(written, c.stop == Stop::Signal ? 5u : 4u);
            // The status line counts exactly what was written, e.g. "Cancelled : 4 of 40 files
            // exported to …/CARS".
            EXPECT_EQ(h.status(), q("Cancelled : " + std::to_string(written) + " of 40 files exported to " + made));
        } else {
            EXPECT_EQ(written, 40u);
            EXPECT_EQ(h.status(), q("Done : 40 files exported to " + made));
        }
        // Only the user's closing is asked about.
        const bool asked = c.stop == Stop::CloseYes || c.stop == Stop::CloseNo;
        EXPECT_EQ(h.dialogs.dlgs(),
                  asked ? std::vector<QString>{"Export All is running. Stop it and close the window?"}
                        : std::vector<QString>{});
        // The window ends hidden after CloseYes and the signal, and stays shown otherwise.
        EXPECT_EQ(h.form->isVisible(), c.stop != Stop::CloseYes && c.stop != Stop::Signal);
        // The queued answer was never used, so it is dropped before the next case.
        if (!asked)
            h.dialogs.answers.clear();

        // Everything is back as before the run.
        EXPECT_TRUE(controlsBack());
        // isVisibleTo is used because the window itself may be hidden.
        EXPECT_TRUE(h.form->BExportAll->isVisibleTo(h.form.get()));
        EXPECT_FALSE(h.form->BCancelExportAll->isVisibleTo(h.form.get()));
        EXPECT_TRUE(h.form->FileOpenItem->isEnabled() && h.form->ImportAllItem->isEnabled() &&
                    h.form->Options1->menuAction()->isEnabled() && h.form->LBContentsMenu->isEnabled());
        // Stopping leaves the archive unchanged.
        EXPECT_EQ(readFile(archive), original);
        h.dialogs.clear();
        // Back to the starting directory so the next case begins where this one did.
        kd::ChDir(startDir);
    }
}
