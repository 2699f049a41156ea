// The preview and its two options, Save BMP and Load BMP.
#include <QAction>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <optional>
#include <utility>

#include "app/LogoMain.h"
#include "archive/MasArchive.h"
#include "image/RawImage.h"
#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "platform/Paths.h"
#include "app/QtText.h"

namespace {

const std::string kPreviewOutOfMemory = kd::AllocationFailureMessage("showing the preview");
const std::string kSaveOutOfMemory = kd::AllocationFailureMessage("saving the image");
const std::string kLoadOutOfMemory = kd::AllocationFailureMessage("loading the image");

// Keeps the whole window disabled while an entry's pixels are read or
// written, and enables it again on every way out. The control that had the
// focus gets it back, so the arrow keys go on moving through the list.
class WindowDisabled {
public:
    explicit WindowDisabled(QWidget* window) : window_(window), focus_(window->focusWidget())
    {
        window_->setEnabled(false);
    }
    ~WindowDisabled()
    {
        window_->setEnabled(true);
        if (focus_ && focus_->isEnabled())
            focus_->setFocus();
    }
    WindowDisabled(const WindowDisabled&) = delete;
    WindowDisabled& operator=(const WindowDisabled&) = delete;

private:
    QWidget* window_;
    QPointer<QWidget> focus_;
};

enum class SaveOutcome { Saved, NotAnImage, OutOfMemory };

} // namespace

void TLogoAppForm::BImagePreviewClick()
{
    int i = ItemIndex();
    if (i < 0 || static_cast<size_t>(i) >= Entries.size())
        return;
    const kd::TMasEntry entry = Entries[static_cast<size_t>(i)];

    if (!kd::IsImageEntry(entry.Name)) {
        IPreview->clearPicture();
        BSave->setEnabled(false);
        BLoad->setEnabled(false);
        EStartpos->setText(QStringLiteral("not available"));
        return;
    }

    // A picture that cannot be read leaves nothing of the entry shown before:
    // no picture, no dimensions, and no Save BMP or Load BMP for it.
    auto showUnreadable = [this] {
        IPreview->clearPicture();
        EStartpos->clear();
        BSave->setEnabled(false);
        BLoad->setEnabled(false);
    };
    uint64_t position = 0;
    try {
        position = kd::CheckedDataPosition(DirectorySize, entry);
    } catch (...) {
        showUnreadable();
        throw;
    }
    if (entry.StoredSize < kd::kRawImageHeaderSize) {
        // Its header would be the next entry's bytes: there is no picture.
        showUnreadable();
        EStartpos->setText(QStringLiteral("too small to be an image"));
        return;
    }
    WindowDisabled disabled(this);
    kd::TBitmap bitmap;
    try {
        {
            // The archive is closed again before the picture is drawn.
            kd::RawImageReader reader(archivePath(), position, entry.StoredSize);
            // The picture takes over the pixel buffer, so a large entry is held once.
            bitmap = kd::RawImageToBitmap(reader.Width(), reader.Height(), reader.ReadPixels());
        }
        // Shown first, with its transparent copy when that option is on: it
        // needs memory too, and nothing else may change if there is none.
        IPreview->setPicture(bitmap);
    } catch (const kd::EOutOfMemory&) {
        // Neither the picture, the dimensions nor the buttons change.
        dialogs().MessageDlg(QString::fromStdString(kPreviewOutOfMemory), TMsgDlgType::mtError, mbOK);
        return;
    } catch (...) {
        showUnreadable();
        throw;
    }
    EStartpos->setText(QStringLiteral("%1x%2").arg(bitmap.Width()).arg(bitmap.Height()));
    BSave->setEnabled(true);
    BLoad->setEnabled(true);
}

void TLogoAppForm::NoPreviewClick()
{
    // The menu item has already toggled its own check mark.
    if (ArchiveFileName.isEmpty())
        return;
    if (NoPreview->isChecked())
        IPreview->clearPicture();
    else
        BImagePreviewClick();
}

void TLogoAppForm::TransparentClick()
{
    try {
        IPreview->setTransparent(Transparent->isChecked());
    } catch (const kd::EOutOfMemory&) {
        // The picture shown cannot be redrawn: the option stays as it was.
        Transparent->setChecked(!Transparent->isChecked());
        dialogs().MessageDlg(QString::fromStdString(kPreviewOutOfMemory), TMsgDlgType::mtError, mbOK);
    }
}

namespace {

// Save BMP and Export All share this; only Save BMP needs to know whether
// the allocation failed, to leave its dialog's folder where it was.
SaveOutcome saveEntry(TLogoAppForm& form, int index, const QString& fileName, int folder = kd::kCurrentFolder)
{
    if (index < 0 || static_cast<size_t>(index) >= form.Entries.size())
        return SaveOutcome::NotAnImage;
    const kd::TMasEntry entry = form.Entries[static_cast<size_t>(index)];
    if (!kd::IsImageEntry(entry.Name))
        return SaveOutcome::NotAnImage;

    uint64_t position = kd::CheckedDataPosition(form.DirectorySize, entry);
    std::string archive = kd::EncodeHostPath(form.ArchiveFileName);
    kd::SafeTarget::Options options;
    // Choosing the open archive as the target must not replace it.
    options.protect = archive;
    options.folder = folder;
    try {
        kd::SaveRawImageAsBitmap(archive, position, entry.StoredSize, kd::EncodeHostPath(fileName), options);
    } catch (const kd::EOutOfMemory&) {
        form.dialogs().MessageDlg(QString::fromStdString(kSaveOutOfMemory), TMsgDlgType::mtError, mbOK);
        return SaveOutcome::OutOfMemory;
    }
    return SaveOutcome::Saved;
}

} // namespace

bool TLogoAppForm::SaveEntryAsBitmap(int index, const QString& fileName, int folder)
{
    return saveEntry(*this, index, fileName, folder) == SaveOutcome::Saved;
}

void TLogoAppForm::BSaveClick()
{
    int i = ItemIndex();
    if (i < 0 || static_cast<size_t>(i) >= Entries.size())
        return;
    SaveDialogBMP->FileName = kd::DecodeCp1252(Entries[static_cast<size_t>(i)].Name);
    if (!SaveDialogBMP->Execute())
        return;
    if (saveEntry(*this, i, SaveDialogBMP->FileName) == SaveOutcome::OutOfMemory)
        return;
    SaveDialogBMP->InitialDir = FolderOf(SaveDialogBMP->FileName);
}

void TLogoAppForm::BLoadClick()
{
    int i = ItemIndex();
    if (i < 0 || static_cast<size_t>(i) >= Entries.size())
        return;
    LoadBitmapDialog->FileName = kd::DecodeCp1252(Entries[static_cast<size_t>(i)].Name);
    if (!LoadBitmapDialog->Execute())
        return;
    if (LoadEntryFromBitmap(i, LoadBitmapDialog->FileName))
        LoadBitmapDialog->InitialDir = FolderOf(LoadBitmapDialog->FileName);
}

bool TLogoAppForm::LoadEntryFromBitmap(int index, const QString& fileName)
{
    const kd::TMasEntry entry = Entries.at(static_cast<size_t>(index));

    // The button can still be enabled with another entry selected (No
    // Preview checked): an image payload must never land in it.
    if (!kd::IsImageEntry(entry.Name)) {
        dialogs().ShowMessage(QString::fromLatin1(kd::kNotAnImageNotLoaded));
        return false;
    }
    uint64_t position = kd::CheckedDataPosition(DirectorySize, entry);

    // Only the headers are read before the size is checked: a small file
    // that claims a huge picture costs nothing.
    std::optional<kd::TBitmapFile> file;
    try {
        file.emplace(kd::EncodeHostPath(fileName));
        kd::CheckRawImageDimensions(file->Width(), file->Height());
    } catch (const kd::EOutOfMemory&) {
        dialogs().MessageDlg(QString::fromStdString(kLoadOutOfMemory), TMsgDlgType::mtError, mbOK);
        return false;
    }

    uint64_t newSize = kd::PayloadSizeFor(file->Width(), file->Height());
    if (entry.StoredSize != newSize) {
        dialogs().ShowMessage(QString::fromStdString(kd::SizeDifferentMessage(entry.StoredSize, newSize)));
        return false;
    }

    {
        WindowDisabled disabled(this);
        kd::RawImage raw;
        try {
            raw = kd::BitmapToRawImage(*file);
        } catch (const kd::EOutOfMemory&) {
            dialogs().MessageDlg(QString::fromStdString(kLoadOutOfMemory), TMsgDlgType::mtError, mbOK);
            return false;
        }
        const bool monochrome = file->IsMonochrome();
        file.reset();
        // Shown only once it is stored: a failed write leaves the preview as
        // it was. The preview then takes over the written buffer.
        kd::WriteRawImage(archivePath(), position, raw.Width, raw.Height, raw.Pixels.data(), entry.Name);
        try {
            IPreview->setPicture(
                kd::TBitmap::FromBgrBuffer(raw.Width, raw.Height, std::move(raw.Pixels), monochrome));
        } catch (const kd::EOutOfMemory&) {
            // The load is done; only its preview could not be shown.
            IPreview->clearPicture();
            dialogs().MessageDlg(QString::fromStdString(kPreviewOutOfMemory), TMsgDlgType::mtError, mbOK);
        }
    }
    return true;
}
