// Export of one entry, Import of one entry, Export All.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>

#include <exception>
#include <utility>

#include "app/LogoMain.h"
#include "archive/MasArchive.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "app/QtText.h"
#include "transfer/ExportAll.h"
#include "transfer/PayloadCopy.h"

namespace {

constexpr uint32_t kImageHeaderSkip = 16;
// Export All's progress: one frame of a screen, and an entry that takes about
// that long to write.
constexpr qint64 kFrameMilliseconds = 16;
constexpr uint32_t kLongEntryBytes = 4u << 20;

const std::string kNoMemoryExport = kd::AllocationFailureMessage("exporting the file");
const std::string kNoMemoryImport = kd::AllocationFailureMessage("importing the file");
const std::string kNoMemorySaveImage = kd::AllocationFailureMessage("saving the image");
const char* const kFolderExists = "Directory already exists. Do you want to continue anyway?";

// Runs its action on every way out of a scope.
template <class F>
class OnExit {
public:
    explicit OnExit(F action) : action_(std::move(action)) {}
    ~OnExit() { action_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F action_;
};

} // namespace

void TLogoAppForm::BExportClick()
{
    int i = ItemIndex();
    if (i < 0 || static_cast<size_t>(i) >= Entries.size())
        return;
    const kd::TMasEntry entry = Entries[static_cast<size_t>(i)];

    if (kd::IsImageEntry(entry.Name)) {
        SaveDialog1->FileName = kd::DecodeCp1252(kd::ChangeEntryExt(entry.Name, ".raw"));
        SaveDialog1->FilterIndex = 1;
        HeaderSkip = kImageHeaderSkip;
    } else {
        SaveDialog1->FileName = kd::DecodeCp1252(entry.Name);
        SaveDialog1->FilterIndex = 2;
        HeaderSkip = 0;
    }

    // Refused before the user is asked for a file name: there is nothing to write.
    kd::CheckedDataPosition(DirectorySize, entry);
    if (entry.StoredSize < uint32_t(HeaderSkip)) {
        dialogs().ShowMessage(QString::fromLatin1(kd::kTooSmallToExport));
        return;
    }

    if (!SaveDialog1->Execute())
        return;
    ExtractEntry(i, SaveDialog1->FileName);
    SaveDialog1->InitialDir = FolderOf(SaveDialog1->FileName);
}

bool TLogoAppForm::ExtractEntry(int index, const QString& fileName, int folder)
{
    const kd::TMasEntry entry = Entries.at(static_cast<size_t>(index));
    uint32_t skip = uint32_t(HeaderSkip);
    if (entry.StoredSize < skip)
        throw kd::Exception(kd::kTooSmallToExport);
    uint64_t position = kd::CheckedDataPosition(DirectorySize, entry) + skip;
    uint64_t count = entry.StoredSize - skip;

    try {
        // The open archive is never a valid target: it would be destroyed.
        kd::ExtractPayload(archivePath(), position, count, kd::EncodeHostPath(fileName),
                           kd::SafeTarget::Options{.protect = archivePath(), .folder = folder});
    } catch (const kd::EOutOfMemory&) {
        dialogs().MessageDlg(QString::fromStdString(kNoMemoryExport), TMsgDlgType::mtError, mbOK);
        return false;
    }
    return true;
}

void TLogoAppForm::BImportClick()
{
    int i = ItemIndex();
    if (i < 0 || static_cast<size_t>(i) >= Entries.size())
        return;
    const kd::TMasEntry entry = Entries[static_cast<size_t>(i)];

    uint32_t skip = 0;
    if (kd::IsImageEntry(entry.Name)) {
        OpenDialogRAW->FileName = kd::DecodeCp1252(kd::ChangeEntryExt(entry.Name, ".RAW"));
        OpenDialogRAW->FilterIndex = 1;
        skip = kImageHeaderSkip;
    } else {
        OpenDialogRAW->FileName = kd::DecodeCp1252(entry.Name);
        OpenDialogRAW->FilterIndex = 2;
    }
    uint64_t position = kd::CheckedDataPosition(DirectorySize, entry) + skip;

    if (!OpenDialogRAW->Execute()) {
        BImagePreviewClick();
        return;
    }

    // An entry smaller than its header accepts no file at all.
    bool sizeOk = entry.StoredSize >= skip;
    uint64_t count = sizeOk ? entry.StoredSize - skip : 0;
    try {
        if (kd::ImportPayload(archivePath(), position, count, sizeOk, kd::EncodeHostPath(OpenDialogRAW->FileName),
                              entry.Name) == kd::ImportResult::WrongSize) {
            dialogs().ShowMessage(QString::fromLatin1(kd::kWrongImportSize));
            return;
        }
    } catch (const kd::EOutOfMemory&) {
        dialogs().MessageDlg(QString::fromStdString(kNoMemoryImport), TMsgDlgType::mtError, mbOK);
        return;
    }

    OpenDialogRAW->InitialDir = FolderOf(OpenDialogRAW->FileName);
    // Shown whatever No Preview says: the user wants to see what went in.
    BImagePreviewClick();
}

void TLogoAppForm::BExportAllClick()
{
    if (!SelDirDialog->Execute()) {
        setStatus(QStringLiteral("Cancelled ..."));
        return;
    }
    const QString selection = SelDirDialog->Selection;

    setStatus(QStringLiteral("Exporting ..."));
    // Save BMP and Load BMP come back as the selected entry had them.
    const bool saveOn = BSave->isEnabled(), loadOn = BLoad->isEnabled();
    auto controlsOn = [this, saveOn, loadOn] {
        EnableControls();
        BSave->setEnabled(saveOn);
        BLoad->setEnabled(loadOn);
    };
    DisableControls();
    OnExit controlsBack(controlsOn);
    repaint();

    const std::string folderName = kd::ExportFolderName(archivePath());
    // A failure that ends the run says where it stopped, once its box is closed.
    int64_t current = -1; // the entry being written
    OnExit stopped([this, &current, unwinding = std::uncaught_exceptions()] {
        if (std::uncaught_exceptions() <= unwinding)
            return;
        if (current < 0)
            setStatus(QStringLiteral("Export All stopped before the first file"));
        else
            setStatus(QStringLiteral("Export All stopped at %1/%2 - %3")
                          .arg(current + 1)
                          .arg(EntryCount)
                          .arg(kd::DecodeCp1252(Entries[size_t(current)].Name)));
    });
    kd::ChDir(kd::EncodeHostPath(selection));
    try {
        kd::MkDir(folderName);
    } catch (const kd::EInOutError&) {
        // Whatever the cause; only a plain No stops the export.
        if (dialogs().MessageDlg(QString::fromLatin1(kFolderExists), TMsgDlgType::mtConfirmation, mbYes | mbNo) ==
            mrNo) {
            controlsOn();
            setStatus(QStringLiteral("Cancelled ..."));
            return;
        }
    }
    kd::ChDir(folderName);

    // While the files are written the window takes no other command, so the
    // entry table cannot change under the run; Cancel stands in Export All's
    // place, and Esc and closing the window stop the run too.
    exportAll_ = ExportAllState::Running;
    setCommandsEnabled(false);
    BExportAll->hide();
    BCancelExportAll->show();
    CancelExportAllKey->setEnabled(true);
    OnExit running([this, unwinding = std::uncaught_exceptions()] {
        exportAll_ = ExportAllState::Idle;
        CancelExportAllKey->setEnabled(false);
        BCancelExportAll->hide();
        BExportAll->show();
        setCommandsEnabled(true);
        if (closeAfterExportAll_) {
            closeAfterExportAll_ = false;
            // A failure is reported first, over the window still open.
            if (std::uncaught_exceptions() <= unwinding)
                close();
        }
    });

    const QString shownFolder = selection + QStringLiteral("/") + kd::DecodeHostPath(folderName);
    // Files are named by full path so that failures say where they were to go.
    const std::string outputFolder =
        selection.startsWith(QLatin1Char('/')) ? kd::EncodeHostPath(selection) + "/" + folderName : ".";

    // The progress is drawn at most once a frame: laying out and drawing the
    // text cost more than writing a small entry, and no screen shows more.
    // The first and the last entry always show, as does one large enough to
    // stay on screen a while, and the one a box or a failure stops at.
    QElapsedTimer sinceShown;
    bool currentShown = false;
    auto show = [this, &sinceShown, &currentShown](uint32_t index, const kd::TMasEntry& entry) {
        setStatus(QStringLiteral("Exporting %1/%2 - %3").arg(index + 1).arg(EntryCount).arg(kd::DecodeCp1252(entry.Name)));
        sinceShown.start();
        StatusBar1->repaint();
        currentShown = true;
    };
    kd::ExportAllHooks hooks;
    hooks.progress = [&](uint32_t index, const kd::TMasEntry& entry) {
        current = index;
        currentShown = false;
        if (index == 0 || size_t(index) + 1 == Entries.size() || entry.StoredSize >= kLongEntryBytes ||
            sinceShown.elapsed() >= kFrameMilliseconds) {
            show(index, entry);
            // As often as the progress is drawn, the window answers: Cancel,
            // Esc, closing, a signal, moving and drawing it.
            QCoreApplication::processEvents();
        }
    };
    hooks.stopRequested = [this] { return exportAll_ == ExportAllState::Stopping; };
    hooks.outOfMemory = [&](const kd::TMasEntry& entry) {
        if (!currentShown)
            show(uint32_t(current), entry);
        const std::string& text = kd::IsImageEntry(entry.Name) ? kNoMemorySaveImage : kNoMemoryExport;
        dialogs().MessageDlg(QString::fromStdString(text), TMsgDlgType::mtError, mbOK);
    };
    kd::ExportAllResult result;
    try {
        result = kd::ExportAllEntries(archivePath(), DirectorySize, Entries, outputFolder, hooks);
    } catch (...) {
        // The run ends on this entry: the error report shows over its text.
        if (current >= 0 && !currentShown)
            show(uint32_t(current), Entries[size_t(current)]);
        throw;
    }

    controlsOn();
    if (result.Stopped)
        setStatus(QStringLiteral("Cancelled : %1 of %2 files exported to %3")
                      .arg(result.Written)
                      .arg(EntryCount)
                      .arg(shownFolder));
    else
        setStatus(QStringLiteral("Done : %1 files exported to %2").arg(result.Written).arg(shownFolder));
    // A window closing now says nothing more.
    if (closeAfterExportAll_)
        return;
    if (result.FolderMoved)
        dialogs().MessageDlg(QString::fromStdString(kd::FolderMovedMessage(kd::EncodeHostPath(shownFolder), result)),
                             TMsgDlgType::mtError, mbOK);
    if (!result.Failures.empty())
        dialogs().MessageDlg(QString::fromStdString(kd::FormatExportFailures(result.Failures)), TMsgDlgType::mtError,
                             mbOK);
}
