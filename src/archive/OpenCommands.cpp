// File > Open and the selection of an entry.
#include <QDir>
#include <QListView>
#include <QLineEdit>
#include <QPushButton>

#include "app/EntryFiles.h"
#include "app/LogoMain.h"
#include "archive/MasArchive.h"
#include "platform/Files.h"
#include "platform/Journal.h"
#include "platform/Paths.h"
#include "app/QtText.h"

namespace {

const char* const kCompressedWarning =
    "Kelvaro has detected that this file contains compressed images. \r\n"
    "These will show up as 'colorful snow' in the preview screen.\r\n\r\n"
    "Use Pallorin to uncompress the MAS file.";

} // namespace

void TLogoAppForm::unloadArchive()
{
    // A picture still in the image editor belongs to the archive that goes.
    EntryFiles->StopWatching();
    model_->showRows(0);
    Entries.clear();
    EntryCount = 0;
}

void TLogoAppForm::FileOpen1Execute()
{
    unloadArchive();
    IPreview->clearPicture();

    if (!OpenDialog->Execute()) {
        DisableControls();
        return;
    }
    openChosenArchive();
}

void TLogoAppForm::OpenArchive(const QString& fileName)
{
    unloadArchive();
    IPreview->clearPicture();
    // As the dialog returns it: a full path, so that a later change of the
    // current folder (Export All makes one) cannot change which file is meant.
    // The current folder's bytes, not QDir's: a name that is not UTF-8 stays whole.
    OpenDialog->FileName = fileName.isEmpty() || QDir::isAbsolutePath(fileName)
                               ? QDir::cleanPath(fileName)
                               : QDir::cleanPath(kd::DecodeHostPath(kd::CurrentDirectory()) + fileName);
    openChosenArchive();
}

void TLogoAppForm::OpenArchiveSoon(const QString& fileName)
{
    QMetaObject::invokeMethod(
        this, [this, fileName] { guarded([this, &fileName] { OpenArchive(fileName); }); }, Qt::QueuedConnection);
}

// The steps that follow a confirmed choice in the Open dialog.
void TLogoAppForm::openChosenArchive()
{
    repaint();
    ArchiveFileName = OpenDialog->FileName;

    kd::Recovery recovery;
    try {
        // A change that was stopped halfway is undone before anything is read.
        recovery = kd::RecoverInterruptedChange(archivePath());
        if (recovery.What == kd::Recovery::State::Waiting)
            throw kd::Exception(
                kd::WaitingMessage(kd::DecodeHostPath(kd::ExtractFileName(archivePath())).toStdString(),
                                   kd::DecodeCp1252(recovery.EntryName).toStdString()));
        kd::TFile archive;
        archive.ResetReadOnly(archivePath(), kd::ShareMode::DenyNone);
        DirectorySize = kd::ReadHeader(archive).DirectorySize;
        uint64_t fileSize = archive.FileSize();
        archive.Close();

        // A directory the file cannot hold is refused before anything is
        // reserved for it.
        kd::CheckDirectoryFits(fileSize, DirectorySize);
        EntryCount = kd::EntryCountFor(DirectorySize);

        setStatus(QStringLiteral("Files : %1").arg(EntryCount));
        ReadDirectory();
    } catch (...) {
        // What was not read completely is not kept, and nothing of the
        // archive shown before stays on screen: the window shows no archive.
        unloadArchive();
        DisableControls();
        showNoArchive();
        throw;
    }

    repaint();
    // The archive is open once its directory is read: the caption names it
    // even when the first entry's preview fails.
    OpenDialog->InitialDir = FolderOf(OpenDialog->FileName);
    setWindowTitle(QString::fromLatin1(WindowTitle) + QStringLiteral(" - ") +
                   kd::DecodeHostPath(kd::ExtractFileName(archivePath())));
    if (recovery.What == kd::Recovery::State::Undone)
        dialogs().MessageDlg(QString::fromStdString(kd::UndoneMessage(
                                 kd::DecodeHostPath(kd::ExtractFileName(archivePath())).toStdString(),
                                 kd::DecodeCp1252(recovery.EntryName).toStdString())),
                             TMsgDlgType::mtInformation, mbOK);
    if (EntryCount > 0) {
        EnableControls();
        SetItemIndex(0);
        LBContents->setFocus();
        LBContentsClick();
    } else {
        // Nothing to select: only the list and Export All (which makes the
        // empty folder) have something to work on.
        DisableControls();
        LBContents->setEnabled(true);
        BExportAll->setEnabled(true);
        LBContents->setFocus();
        EFileName->clear();
        EStartpos->clear();
    }
}

void TLogoAppForm::showNoArchive()
{
    IPreview->clearPicture();
    EFileName->clear();
    EStartpos->clear();
    setStatus(QString());
    setWindowTitle(QString::fromLatin1(WindowTitle));
}

void TLogoAppForm::ReadDirectory()
{
    kd::TFile archive;
    archive.ResetReadOnly(archivePath(), kd::ShareMode::DenyNone);
    archive.Seek(kd::kMasHeaderSize);
    uint32_t compressed = Entries.Load(archive, EntryCount);
    archive.Close();

    // Names are listed only once every record has been read.
    model_->showRows(static_cast<int>(Entries.size()));

    if (compressed != 0)
        dialogs().MessageDlg(QString::fromLatin1(kCompressedWarning), TMsgDlgType::mtInformation, mbOK);
}

void TLogoAppForm::LBContentsClick()
{
    int i = ItemIndex();
    if (i < 0 || static_cast<size_t>(i) >= Entries.size())
        return;
    const kd::TMasEntry& entry = Entries[static_cast<size_t>(i)];
    EFileName->setText(kd::DecodeCp1252(entry.Name));
    setStatus(QStringLiteral("File %1/%2 selected").arg(i + 1).arg(EntryCount));
    if (!NoPreview->isChecked()) {
        BImagePreviewClick();
        return;
    }
    // Without a preview nothing is read: the dimensions are not known, and
    // Save BMP and Load BMP go by the kind of entry alone.
    EStartpos->clear();
    const bool image = kd::IsImageEntry(entry.Name);
    BSave->setEnabled(image);
    BLoad->setEnabled(image);
}
