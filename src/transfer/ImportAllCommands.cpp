// Import All: the files of a folder Export All made back into their entries.
#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QStatusBar>

#include <algorithm>
#include <memory>

#include "app/LogoMain.h"
#include "archive/MasArchive.h"
#include "platform/Exceptions.h"
#include "app/QtText.h"
#include "transfer/ImportAll.h"

namespace {

// Progress is drawn at most once a frame, as Export All's is.
constexpr qint64 kFrameMilliseconds = 16;

} // namespace

// The one action sits both in the File menu, before N1, and at the end of the contents menu after
// a separator; it starts disabled, and a click runs ImportAllClick through guarded.
void TLogoAppForm::buildImportAll()
{
    ImportAllDirDialog = std::make_unique<TBrowseDirectoryDlg>(&dialogs_);
    ImportAllDirDialog->Title = QStringLiteral("Import All: Select Directory");
    ImportAllItem = new QAction(QStringLiteral("Import All..."), this);
    ImportAllItem->setObjectName(QStringLiteral("ImportAllItem"));
    ImportAllItem->setEnabled(false);
    File1->insertAction(N1, ImportAllItem);
    LBContentsMenu->addSeparator();
    LBContentsMenu->addAction(ImportAllItem);
    connect(ImportAllItem, &QAction::triggered, this, [this] { guarded([this] { ImportAllClick(); }); });
}

// Runs in this order: pick the folder, check every entry, ask when some files are refused, write,
// refresh the preview, then report. It does nothing while no archive is open.
void TLogoAppForm::ImportAllClick()
{
    if (ArchiveFileName.isEmpty())
        return;
    // The folder last given to Export All holds the one it made.
    if (ImportAllDirDialog->Selection.isEmpty())
        ImportAllDirDialog->Selection = SelDirDialog->Selection;
    if (!ImportAllDirDialog->Execute()) {
        setStatus(QStringLiteral("Cancelled ..."));
        return;
    }
    const QString picked = ImportAllDirDialog->Selection;

    setStatus(QStringLiteral("Importing ..."));
    // ControlsBack turns the controls back on however the method ends, including when the
    // ImportAll constructor or Check throws. The explicit EnableControls calls below turn them on
    // earlier, before a dialog is shown.
    DisableControls();
    struct ControlsBack {
        TLogoAppForm* form;
        ~ControlsBack() { form->EnableControls(); }
    } controlsBack{this};
    // The work below runs in this call, so the window is drawn now to show the status and the
    // disabled controls.
    repaint();

    // Held only while it reads and writes: the archive is free again for
    // the preview and whatever the user does next.
    auto run = std::make_unique<kd::ImportAll>(archivePath(), DirectorySize, Entries, kd::EncodeHostPath(picked));

    QElapsedTimer sinceShown;
    auto show = [&](const QString& text) {
        setStatus(text);
        sinceShown.start();
        StatusBar1->repaint();
    };
    kd::ImportAllHooks hooks;
    hooks.checking = [&](uint32_t index, const kd::TMasEntry& entry) {
        // The first and last entries are always drawn; others only once 16 ms have passed since
        // the last text. So with quick entries, roughly one name per frame appears, not one per
        // entry.
        if (index == 0 || size_t(index) + 1 == Entries.size() || !sinceShown.isValid() ||
            sinceShown.elapsed() >= kFrameMilliseconds)
            show(QStringLiteral("Checking %1/%2 - %3").arg(index + 1).arg(EntryCount).arg(kd::DecodeCp1252(entry.Name)));
    };
    hooks.writing = [&](size_t n, size_t total, const kd::TMasEntry& entry) {
        if (n == 0 || n + 1 == total || sinceShown.elapsed() >= kFrameMilliseconds)
            show(QStringLiteral("Importing %1/%2 - %3").arg(n + 1).arg(total).arg(kd::DecodeCp1252(entry.Name)));
    };
    // Check's result is copied: `run` is destroyed below while `check` is still used for the
    // summary and the details.
    const kd::ImportAllCheck check = run->Check(hooks);
    auto details = [&](const kd::ImportAllWrite* write) {
        return QString::fromStdString(kd::ImportAllDetails(check, write, Entries));
    };

    // Refused files write nothing unless the user wants the ones that fit.
    if (!check.Refused.empty()) {
        const QString summary = QString::fromStdString(kd::ImportAllSummary(check, nullptr, false));
        // When nothing fits, nothing is written and only the error box with the details is shown.
        if (check.Changed.empty()) {
            // The archive is released before the modal box is shown.
            run.reset();
            EnableControls();
            setStatus(summary);
            dialogs().MessageDlgWithDetails(summary, details(nullptr), TMsgDlgType::mtError, mbOK);
            return;
        }
        // For example, with 2 refused and 12 changed: "2 of the files cannot be imported (see the
        // details). Import the 12 that fit?"
        const QString question =
            QStringLiteral("%1 of the files cannot be imported (see the details). Import the %2 that fit?")
                .arg(QString::fromStdString(kd::GroupedNumber(check.Refused.size())))
                .arg(QString::fromStdString(kd::GroupedNumber(check.Changed.size())));
        if (dialogs().MessageDlgWithDetails(question, details(nullptr), TMsgDlgType::mtConfirmation, mbYes | mbNo) !=
            mrYes) {
            run.reset();
            EnableControls();
            setStatus(QStringLiteral("Cancelled ..."));
            return;
        }
    }

    const kd::ImportAllWrite write = run->Write(hooks);
    run.reset();
    EnableControls();
    const QString summary = QString::fromStdString(kd::ImportAllSummary(check, &write, false));
    setStatus(summary);
    // The entry on show changed: the preview shows what went in, also behind the box.
    const int selected = ItemIndex();
    // The preview is shown again only when the selected entry is among those written.
    if (selected >= 0 &&
        std::find(write.Written.begin(), write.Written.end(), uint32_t(selected)) != write.Written.end())
        BImagePreviewClick();
    // A run with nothing refused, missing, skipped, stray or failed ends with the status line
    // alone.
    if (write.Failure || !check.Refused.empty() || !check.Missing.empty() || !check.Skipped.empty() ||
        !check.NotInArchive.empty()) {
        QString text = summary;
        if (write.Failure)
            text += QStringLiteral("\n\nStopped at %1: %2")
                        .arg(QString::fromStdString(write.Failure->Name),
                             QString::fromStdString(kd::FullStopRule(write.Failure->Reason)));
        // The error icon is for a failure or refusals; missing, skipped and stray files alone give
        // an information box.
        const bool failed = write.Failure || !check.Refused.empty();
        dialogs().MessageDlgWithDetails(text, details(&write), failed ? TMsgDlgType::mtError : TMsgDlgType::mtInformation,
                                        mbOK);
    }
}
