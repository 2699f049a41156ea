#pragma once
// The main window. Its handlers are defined beside the core they drive:
// src/archive/OpenCommands.cpp, src/image/ImageCommands.cpp and
// src/transfer/TransferCommands.cpp.
#include <QAbstractListModel>
#include <QAbstractScrollArea>
#include <QListView>
#include <QMainWindow>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/FormControls.h"
#include "app/UserDialogs.h"
#include "archive/MasArchive.h"
#include "platform/Bitmap.h"
#include "platform/Files.h"
#include "app/QtText.h"

class QAction;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QSettings;
class QStatusBar;
class TAboutBox;
class TEntryFiles;

// The main window's caption until an archive is opened.
extern const char* const WindowTitle;
extern const char* const ApplicationTitle;

class TLogoAppForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TLogoAppForm(QWidget* parent = nullptr);
    ~TLogoAppForm() override;

    // Tests install scripted dialogs; the program uses the Qt ones (nullptr
    // puts them back).
    void setDialogs(UserDialogs* dialogs) { dialogs_ = dialogs ? dialogs : ownDialogs_.get(); }
    UserDialogs& dialogs() { return *dialogs_; }

    // Components, in the order of the original layout.
    TFileDialog* OpenDialog;
    QMenuBar* MainMenu1;
    QMenu* File1;
    QAction* FileOpenItem;
    QAction* N1;
    QAction* FileExitItem;
    QMenu* Help1;
    QAction* HelpAboutItem;
    TFileDialog* SaveDialog1;
    QGroupBox* GroupBox2;
    QLineEdit* EFileName;
    QPushButton* BExport;
    QLineEdit* EStartpos;
    QFrame* Panel1;
    TImage* IPreview;
    QPushButton* BSave;
    QLabel* Label1;
    QLabel* Label2;
    QPushButton* BImport;
    TListBox* LBContents;
    QFrame* Bevel1;
    TStatusBar* StatusBar1;
    TFileDialog* OpenDialogRAW;
    QPushButton* BLoad;
    TFileDialog* LoadBitmapDialog;
    TFileDialog* SaveDialogBMP;
    QPushButton* BExportAll;
    TBrowseDirectoryDlg* SelDirDialog;
    QMenu* Options1;
    QAction* Transparent;
    QAction* NoPreview;
    // Options > Fit Large Pictures: a picture larger than the preview is
    // drawn scaled down to fit.
    QAction* FitLarge = nullptr;
    // In Export All's place while it runs; it and Esc stop the run.
    QPushButton* BCancelExportAll = nullptr;
    QAction* CancelExportAllKey = nullptr;
    // The Name field's whole text while it has the focus, over the field.
    QLineEdit* ENameWhole = nullptr;
    // The entry list's context menu.
    QMenu* LBContentsMenu;
    QAction* EditPictureItem;
    QAction* ExportItem;
    QAction* ImportItem;
    QAction* SaveBmpItem;
    QAction* LoadBmpItem;
    // File > Import All..., also in the entry list's context menu.
    QAction* ImportAllItem = nullptr;
    std::unique_ptr<TBrowseDirectoryDlg> ImportAllDirDialog;

    TAboutBox* AboutBox = nullptr;
    // Entries out on the desktop: dragged files and pictures in the image editor.
    TEntryFiles* EntryFiles = nullptr;

    // Event handlers.
    void FileOpen1Execute();
    void FileExit1Execute();
    // Ends the program as closing the window does, asking nothing: a dialog
    // or box that is up gives up unanswered (the end of a session, `kill`).
    void EndWithoutAsking();
    void BExportClick();
    void BImagePreviewClick();
    void BSaveClick();
    void BImportClick();
    void LBContentsClick();
    void HelpAboutItemClick();
    void FormShow();
    void BLoadClick();
    void BExportAllClick();
    void NoPreviewClick();
    void TransparentClick();
    void FormCreate();
    void FitLargeClick();
    // Stops Export All after the file being written.
    void CancelExportAllClick();
    void EditPictureClick();
    void ImportAllClick();
    // The context menu of the entry list at a place in its viewport.
    void LBContentsContextPopup(const QPoint& pos);
    // Drags an entry out of the window as a file; it becomes the selected one.
    void LBContentsDragOut(int row);
    // A picture out in the image editor was saved: asks whether to load it into its entry.
    void EditedPictureSaved(int index, const std::string& entryName, const QString& file);

    // The archive state of this window.
    QString ArchiveFileName;
    kd::TMasEntryTable Entries;
    uint32_t EntryCount = 0;
    uint32_t DirectorySize = 0;
    int32_t HeaderSkip = 0;

    // The selected line of the entry list, -1 when none.
    int ItemIndex() const;
    // Selects a line from code (raises no selection event).
    void SetItemIndex(int index);

    // Runs a handler inside the general error report. While one runs (its
    // boxes and dialogs included), nothing is dropped onto the window.
    template <class F>
    void guarded(F&& handler)
    {
        struct Running {
            int& count;
            explicit Running(int& c) : count(c) { ++count; }
            ~Running() { --count; }
        } running(running_);
        try {
            handler();
        } catch (const std::exception& e) {
            reportError(e);
        }
    }
    bool commandRunning() const { return running_ > 0; }
    bool exportAllRunning() const { return exportAll_ != ExportAllState::Idle; }

    // Opens an archive named on the command line or dropped onto the window,
    // with the steps, texts and failures of a choice in the Open dialog.
    void OpenArchive(const QString& fileName);
    // The same, once the event loop runs (after start-up, after a drop).
    void OpenArchiveSoon(const QString& fileName);
    void reportError(const std::exception& e);

    // The status line.
    void setStatus(const QString& text);
    QString status() const;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void EnableControls();
    void DisableControls();
    void setArchiveControlsEnabled(bool on);
    void ReadDirectory();
    void openChosenArchive();
    // The local file a drop would open, or empty when it is refused.
    QString dropTarget(const QMimeData* data) const;
    // Each is false when it wrote nothing and has said why.
    // With `folder` (a held folder's handle) the file is made there by its
    // last name, never through a link.
    bool ExtractEntry(int index, const QString& fileName, int folder = kd::kCurrentFolder);
    bool SaveEntryAsBitmap(int index, const QString& fileName, int folder = kd::kCurrentFolder);
    bool LoadEntryFromBitmap(int index, const QString& fileName);
    // Writes an entry as Save BMP (an image) or Export (any other) would,
    // into a folder of its own in the private folder; empty when nothing was written.
    QString WriteEntryFile(int index);
    void buildContentsMenu();
    void buildImportAll();

    void buildLayout();
    // Places the controls for the client area's size: each keeps its place
    // to the edge it belongs to, the list and the preview grow.
    void layOut(QSize client);
    // The Name field's text whole over the field, when it does not fit.
    void showWholeName();
    // The size, place and state of the window from the last run; a place off
    // every screen is ignored. True when a place was taken.
    bool restorePlacement();
    void savePlacement() const;
    // The menus and the context menu, off while Export All runs.
    void setCommandsEnabled(bool on);
    void buildMenu();
    void unloadArchive();
    // Caption, fields, preview and status line of a window without an archive.
    void showNoArchive();
    std::string archivePath() const { return kd::EncodeHostPath(ArchiveFileName); }

    EntryListModel* model_ = nullptr;
    std::unique_ptr<QtUserDialogs> ownDialogs_;
    UserDialogs* dialogs_ = nullptr;
    bool shown_ = false;
    bool placed_ = false;
    int running_ = 0;
    enum class ExportAllState { Idle, Running, Stopping };
    ExportAllState exportAll_ = ExportAllState::Idle;
    // The window was closed (or told to end) during Export All: it closes
    // once the run has stopped.
    bool closeAfterExportAll_ = false;
    bool ending_ = false;
};

// Where the window's size and place are kept: the user's configuration
// folder (tests point it elsewhere with QSettings::setPath).
std::unique_ptr<QSettings> WindowSettings();

// The folder of a file name, ending in '/', as the dialogs take it.
QString FolderOf(const QString& fileName);

// The one main window of the program.
extern TLogoAppForm* LogoAppForm;
