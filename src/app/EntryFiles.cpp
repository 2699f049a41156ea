// Dragging entries out of the list, Edit Picture in the user's image editor,
// and the entry list's context menu.
#include "app/EntryFiles.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDrag>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/LogoMain.h"
#include "archive/MasArchive.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "app/QtText.h"
#include "transfer/ExportAll.h"

namespace {

// Names a program that edits pictures; it is run with the bitmap file as its one argument.
const char* const kEditorVariable = "KELVARO_IMAGE_EDITOR";

const char* const kLoadEditedPicture =
    "%1 was saved in the image editor.\r\nDo you want to load the changed picture into %1?";

const char* const kNoPictureEditor =
    "No picture editor was found: no program is registered for BMP pictures, and KELVARO_IMAGE_EDITOR is not set.\n"
    "To name one, choose a program for BMP pictures in the desktop's settings, or start Kelvaro with the editor's "
    "program in KELVARO_IMAGE_EDITOR, for example: KELVARO_IMAGE_EDITOR=gimp kelvaro";

// Whether the desktop has a program that opens `file`, asked as its opener
// asks: the file's type, then the program set for that type. The opener
// starts without one all the same and fails on its own, unseen. When the
// registry cannot be asked, the opener is left to try.
bool desktopOpens(const QString& file)
{
    const QString query = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (query.isEmpty())
        return true;
    auto ask = [&query](const QStringList& args, QString& answer) {
        QProcess process;
        process.start(query, args);
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(1000);
            return false;
        }
        answer = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
        return process.exitStatus() == QProcess::NormalExit;
    };
    QString type, program;
    if (!ask({QStringLiteral("query"), QStringLiteral("filetype"), file}, type))
        return true;
    type = type.section(QLatin1Char(';'), 0, 0).trimmed();
    if (type.isEmpty())
        type = QStringLiteral("image/bmp");
    if (!ask({QStringLiteral("query"), QStringLiteral("default"), type}, program))
        return true;
    return !program.isEmpty();
}

// The file an entry becomes on the desktop is named after it; a name with a
// folder part in it (GFX\SKY.BMP) drops as its last part (SKY.BMP).
std::string desktopFileName(const std::string& entryName)
{
    const size_t slash = entryName.find_last_of("/\\");
    return slash == std::string::npos ? entryName : entryName.substr(slash + 1);
}

} // namespace

// ---- TEntryFiles -----------------------------------------------------------------

TEntryFiles::TEntryFiles(TLogoAppForm* form) : QObject(form), form_(form)
{
    settle_.setSingleShot(true);
    connect(&settle_, &QTimer::timeout, this, &TEntryFiles::askAboutSaves);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &TEntryFiles::changed);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &TEntryFiles::changed);
}

TEntryFiles::~TEntryFiles()
{
    StopWatching();
    root_.reset();
    if (rootLock_ >= 0)
        ::close(rootLock_);
}

QString TEntryFiles::TempFolder()
{
    // Qt gives no temporary folder at all when TMPDIR names one that does
    // not exist; the folder is then made there, and fails, rather than in '/'.
    QString base = QDir::tempPath();
    if (base.isEmpty())
        base = qEnvironmentVariable("TMPDIR", QStringLiteral("/tmp"));
    return base;
}

int TEntryFiles::RemoveLeftovers(const QString& tempFolder)
{
    static const QRegularExpression kName(QStringLiteral("^kelvaro-([0-9]+)-[A-Za-z0-9]+$"));
    int removed = 0;
    const QStringList names = QDir(tempFolder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot |
                                                         QDir::NoSymLinks | QDir::System);
    for (const QString& name : names) {
        const QRegularExpressionMatch m = kName.match(name);
        if (!m.hasMatch())
            continue;
        bool number = false;
        const long pid = m.captured(1).toLong(&number);
        // Only this user's own folders, never a link, and only when the
        // program that made it is gone.
        if (!number || pid <= 0 || pid == long(::getpid()) || (::kill(pid_t(pid), 0) == 0 || errno != ESRCH))
            continue;
        const QString path = tempFolder + QLatin1Char('/') + name;
        const int fd = ::open(kd::EncodeHostPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        // A program of the same number in another process space still holds its lock.
        if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            QDir(path).removeRecursively())
            ++removed;
        ::close(fd);
    }
    return removed;
}

QString TEntryFiles::Root() const
{
    return root_ ? root_->path() : QString();
}

QString TEntryFiles::NewFolder()
{
    if (!root_) {
        // Made with the owner's rights only, and removed with all it holds
        // when the window goes. Its name carries the program's process
        // number, so a later run can tell whether it was left behind.
        const QString base = TempFolder();
        auto root = std::make_unique<QTemporaryDir>(base + QStringLiteral("/kelvaro-%1-XXXXXX").arg(::getpid()));
        if (!root->isValid())
            throw kd::Exception("Cannot create a temporary folder in " + base.toStdString() + ": " +
                                root->errorString().toStdString());
        const int lock =
            ::open(kd::EncodeHostPath(root->path()).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (lock >= 0)
            ::flock(lock, LOCK_EX | LOCK_NB);
        root_ = std::move(root);
        rootLock_ = lock;
    }
    // One folder per file, so that two entries of the same name, or a file
    // that a drop target or an editor still holds, never meet.
    const QString folder = root_->filePath(QString::number(++folders_));
    kd::MkDir(kd::EncodeHostPath(folder));
    return folder;
}

void TEntryFiles::WatchPicture(int index, const std::string& entryName, const QString& file)
{
    Picture picture{index, entryName, file, QFileInfo(file).absolutePath(), stampOf(file)};
    pictures_.push_back(picture);
    // The folder too: an editor that saves by renaming a new file over the
    // old one ends the watch of the old file.
    watcher_.addPath(picture.folder);
    watcher_.addPath(file);
}

void TEntryFiles::ForgetPicture(const QString& file)
{
    for (auto it = pictures_.begin(); it != pictures_.end(); ++it) {
        if (it->file == file) {
            watcher_.removePaths({it->file, it->folder});
            pictures_.erase(it);
            return;
        }
    }
}

void TEntryFiles::StopWatching()
{
    ++generation_;
    settle_.stop();
    const QStringList watched = watcher_.files() + watcher_.directories();
    if (!watched.isEmpty())
        watcher_.removePaths(watched);
    pictures_.clear();
}

TEntryFiles::Stamp TEntryFiles::stampOf(const QString& file)
{
    Stamp s;
    struct stat st {};
    if (::stat(kd::EncodeHostPath(file).c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = uint64_t(st.st_size);
    s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

void TEntryFiles::changed(const QString& path)
{
    bool ours = false;
    for (Picture& p : pictures_) {
        if (p.file != path && p.folder != path)
            continue;
        ours = true;
        p.touched = true;
        if (!watcher_.files().contains(p.file) && QFileInfo::exists(p.file))
            watcher_.addPath(p.file);
    }
    // An editor may write a file in several steps: ask once it has settled.
    if (ours)
        settle_.start(kSettleMs);
}

bool TEntryFiles::canAskNow() const
{
    // Never in the middle of another command, a dialog, a menu or a drag.
    return !form_->commandRunning() && QApplication::activeModalWidget() == nullptr &&
           QApplication::activePopupWidget() == nullptr && form_->isEnabled() && form_->LBContents->isEnabled();
}

void TEntryFiles::askAboutSaves()
{
    if (!canAskNow()) {
        settle_.start(kSettleMs);
        return;
    }
    const uint64_t generation = generation_;
    for (size_t i = 0; i < pictures_.size(); ++i) {
        Picture& p = pictures_[i];
        if (!p.touched)
            continue;
        p.touched = false;
        const Stamp now = stampOf(p.file);
        // Gone for a moment while an editor replaces it: the new file brings its own notice.
        if (!now.exists || now == p.stamp)
            continue;
        p.stamp = now;
        const Picture saved = p;
        form_->guarded([&] { form_->EditedPictureSaved(saved.index, saved.entryName, saved.file); });
        // Another archive was opened meanwhile: nothing more is asked.
        if (generation != generation_)
            return;
    }
}

// ---- the form's commands ------------------------------------------------------------

void TLogoAppForm::buildContentsMenu()
{
    EntryFiles = new TEntryFiles(this);
    // While the drag runs the window takes no drop, so the entry never comes
    // back as an archive to open.
    connect(LBContents, &TListBox::DragOut, this, [this](int row) { guarded([this, row] { LBContentsDragOut(row); }); });

    LBContentsMenu = new QMenu(this);
    LBContentsMenu->setObjectName(QStringLiteral("LBContentsMenu"));
    EditPictureItem = LBContentsMenu->addAction(QStringLiteral("Edit Picture..."));
    LBContentsMenu->addSeparator();
    ExportItem = LBContentsMenu->addAction(QStringLiteral("Export..."));
    ImportItem = LBContentsMenu->addAction(QStringLiteral("Import..."));
    SaveBmpItem = LBContentsMenu->addAction(QStringLiteral("Save BMP..."));
    LoadBmpItem = LBContentsMenu->addAction(QStringLiteral("Load BMP..."));

    connect(EditPictureItem, &QAction::triggered, this, [this] { guarded([this] { EditPictureClick(); }); });
    // The same as clicking the button, which is enabled whenever the item is.
    connect(ExportItem, &QAction::triggered, BExport, &QPushButton::click);
    connect(ImportItem, &QAction::triggered, BImport, &QPushButton::click);
    connect(SaveBmpItem, &QAction::triggered, BSave, &QPushButton::click);
    connect(LoadBmpItem, &QAction::triggered, BLoad, &QPushButton::click);

    LBContents->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(LBContents, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { guarded([this, pos] { LBContentsContextPopup(pos); }); });
}

void TLogoAppForm::LBContentsContextPopup(const QPoint& pos)
{
    // The line under the cursor is selected first, as a click selects it; the
    // menu key opens the menu for the selected line.
    const QModelIndex under = LBContents->indexAt(pos);
    if (under.isValid() && under.row() != ItemIndex()) {
        SetItemIndex(under.row());
        LBContentsClick();
    }
    const int i = ItemIndex();
    if (i < 0 || static_cast<size_t>(i) >= Entries.size())
        return;

    EditPictureItem->setEnabled(kd::IsImageEntry(Entries[static_cast<size_t>(i)].Name));
    ExportItem->setEnabled(BExport->isEnabled());
    ImportItem->setEnabled(BImport->isEnabled());
    SaveBmpItem->setEnabled(BSave->isEnabled());
    LoadBmpItem->setEnabled(BLoad->isEnabled());

    const QPoint at = under.isValid() ? pos : LBContents->visualRect(LBContents->currentIndex()).center();
    dialogs().PopupMenu(*LBContentsMenu, LBContents->viewport()->mapToGlobal(at));
}

QString TLogoAppForm::WriteEntryFile(int index)
{
    const kd::TMasEntry entry = Entries.at(static_cast<size_t>(index));
    const std::string name = desktopFileName(kd::Cp1252ToUtf8(entry.Name));
    if (!kd::IsPlainFileName(name))
        throw kd::Exception(kd::Cp1252ToUtf8(entry.Name) + ": " + kd::kNotPlainFileName);
    // Refused before any folder is made.
    kd::CheckedDataPosition(DirectorySize, entry);

    const QString folder = EntryFiles->NewFolder();
    const QString file = folder + QLatin1Char('/') + QString::fromStdString(name);
    bool written = false;
    try {
        // Made inside the folder just created, whatever its path names meanwhile.
        const kd::TFolder held(kd::EncodeHostPath(folder));
        if (kd::IsImageEntry(entry.Name)) {
            written = SaveEntryAsBitmap(index, file, held.Handle());
        } else {
            HeaderSkip = 0;
            written = ExtractEntry(index, file, held.Handle());
        }
    } catch (...) {
        ::rmdir(kd::EncodeHostPath(folder).c_str());
        throw;
    }
    if (!written) {
        ::rmdir(kd::EncodeHostPath(folder).c_str());
        return {};
    }
    return file;
}

void TLogoAppForm::LBContentsDragOut(int row)
{
    if (row < 0 || static_cast<size_t>(row) >= Entries.size())
        return;
    // The line dragged is the one selected, with its name and preview shown.
    if (ItemIndex() != row) {
        SetItemIndex(row);
        LBContentsClick();
    }
    const int i = row;
    const QString file = WriteEntryFile(i);
    if (file.isEmpty())
        return;
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(file)});
    auto* drag = new QDrag(LBContents);
    drag->setMimeData(data);
    // The line itself goes along under the cursor.
    const QRect line = LBContents->visualRect(LBContents->model()->index(i, 0));
    drag->setPixmap(LBContents->viewport()->grab(line));
    drag->setHotSpot(QPoint(0, line.height() / 2));
    dialogs().ExecuteDrag(drag);
}

void TLogoAppForm::EditPictureClick()
{
    const int i = ItemIndex();
    if (i < 0 || static_cast<size_t>(i) >= Entries.size())
        return;
    const kd::TMasEntry entry = Entries[static_cast<size_t>(i)];
    if (!kd::IsImageEntry(entry.Name))
        return;
    const QString editor = qEnvironmentVariable(kEditorVariable);
    const QString file = WriteEntryFile(i);
    if (file.isEmpty())
        return;
    if (editor.isEmpty() && !desktopOpens(file)) {
        QFile::remove(file);
        ::rmdir(kd::EncodeHostPath(QFileInfo(file).absolutePath()).c_str());
        throw kd::Exception(kNoPictureEditor);
    }

    // Watched before the editor starts, so that not even its first save is missed.
    EntryFiles->WatchPicture(i, entry.Name, file);
    const bool started = editor.isEmpty() ? QDesktopServices::openUrl(QUrl::fromLocalFile(file))
                                          : QProcess::startDetached(editor, {file});
    if (!started) {
        EntryFiles->ForgetPicture(file);
        throw kd::Exception(editor.isEmpty() ? "No program could be started to edit " + file.toStdString()
                                             : "The image editor " + editor.toStdString() + " could not be started");
    }
}

void TLogoAppForm::EditedPictureSaved(int index, const std::string& entryName, const QString& file)
{
    // The watch ends when another archive is opened; the name is checked all
    // the same, so a picture never lands in any other entry.
    if (index < 0 || static_cast<size_t>(index) >= Entries.size() ||
        Entries[static_cast<size_t>(index)].Name != entryName)
        return;
    const QString name = kd::DecodeCp1252(entryName);
    if (dialogs().MessageDlg(QString::fromLatin1(kLoadEditedPicture).arg(name), TMsgDlgType::mtConfirmation,
                             mbYes | mbNo) != mrYes)
        return;
    // As Load BMP does it for the selected line.
    if (ItemIndex() != index) {
        SetItemIndex(index);
        LBContentsClick();
    }
    LoadEntryFromBitmap(index, file);
}
