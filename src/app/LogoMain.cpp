#include "app/LogoMain.h"

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QToolTip>
#include <QUrl>

#include "app/About.h"
#include "app/BitmapImage.h"
#include "app/QtText.h"
#include "app/UserDialogs.h"
#include "platform/Exceptions.h"
#include "platform/Paths.h"

const char* const WindowTitle = "Kelvaro Drennath 0.51";

const char* const ApplicationTitle = "Kelvaro Drennath";

TLogoAppForm* LogoAppForm = nullptr;

// ---- TLogoAppForm ----------------------------------------------------------------

TLogoAppForm::TLogoAppForm(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("LogoAppForm"));
    ownDialogs_ = std::make_unique<QtUserDialogs>(this);
    dialogs_ = ownDialogs_.get();

    // Every dialog ends with "All Files (*)", so that a file of any name (an
    // exported DATA00.DAT, say) can be seen and chosen.
    OpenDialog = new TFileDialog(&dialogs_, TFileDialog::Kind::Open,
                                 QStringLiteral("MAS Files (*.MAS)|*.MAS|All Files (*)|*"), QStringLiteral("MAS"),
                                 false);
    SaveDialog1 = new TFileDialog(&dialogs_, TFileDialog::Kind::Save,
                                  QStringLiteral("RAW Files (*.RAW)|*.RAW|VRL Files (*.VRL)|*.VRL|All Files (*)|*"),
                                  QStringLiteral("RAW"), true);
    OpenDialogRAW = new TFileDialog(&dialogs_, TFileDialog::Kind::Open,
                                    QStringLiteral("RAW Files (*.RAW)|*.RAW|VRL Files (*.VRL)|*.VRL|All Files (*)|*"),
                                    QStringLiteral("RAW"), false);
    LoadBitmapDialog = new TFileDialog(&dialogs_, TFileDialog::Kind::OpenPicture,
                                       QStringLiteral("Bitmaps (*.BMP)|*.BMP|All Files (*)|*"), QStringLiteral("BMP"),
                                       false);
    // Save BMP asks before it replaces a file, as Export does: one slip of a
    // name must not cost the user a file.
    SaveDialogBMP = new TFileDialog(&dialogs_, TFileDialog::Kind::Save,
                                    QStringLiteral("Bitmaps (*.BMP)|*.BMP|All Files (*)|*"), QStringLiteral("BMP"),
                                    true);
    SelDirDialog = new TBrowseDirectoryDlg(&dialogs_);

    // The layout is measured for an 8-point sans serif at 96 dpi: 11 pixels.
    QFont small = font();
    small.setPixelSize(11);
    setFont(small);

    buildMenu();
    buildLayout();
    // An archive dropped anywhere on the window opens as if chosen in File > Open.
    setAcceptDrops(true);
    buildContentsMenu();
    buildImportAll();
    FormCreate();
    placed_ = restorePlacement();
}

TLogoAppForm::~TLogoAppForm()
{
    delete OpenDialog;
    delete SaveDialog1;
    delete OpenDialogRAW;
    delete LoadBitmapDialog;
    delete SaveDialogBMP;
    delete SelDirDialog;
}

bool TLogoAppForm::eventFilter(QObject* watched, QEvent* event)
{
    // These events come only once the window is built and shown.
    switch (event->type()) {
    case QEvent::Resize:
        if (watched == centralWidget())
            layOut(static_cast<QResizeEvent*>(event)->size());
        break;
    case QEvent::FocusIn:
        if (watched == EFileName) {
            showWholeName();
            if (ENameWhole->isVisible())
                ENameWhole->setFocus(static_cast<QFocusEvent*>(event)->reason());
        }
        break;
    case QEvent::FocusOut:
        if (watched == ENameWhole)
            ENameWhole->hide();
        break;
    case QEvent::KeyPress:
        if (watched == ENameWhole && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            ENameWhole->clearFocus();
            return true;
        }
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void TLogoAppForm::FormCreate()
{
    ArchiveFileName.clear();
}

void TLogoAppForm::showEvent(QShowEvent* event)
{
    if (!shown_) {
        shown_ = true;
        FormShow();
        if (!placed_)
            if (QScreen* screen = QGuiApplication::primaryScreen())
                move(screen->availableGeometry().center() - frameGeometry().center() + pos());
    }
    QMainWindow::showEvent(event);
}

std::unique_ptr<QSettings> WindowSettings()
{
    // $XDG_CONFIG_HOME/kelvaro/kelvaro.ini (~/.config/kelvaro/kelvaro.ini).
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("kelvaro"),
                                       QStringLiteral("kelvaro"));
}

bool TLogoAppForm::restorePlacement()
{
    const std::unique_ptr<QSettings> settings = WindowSettings();
    const QRect saved = settings->value(QStringLiteral("window/geometry")).toRect();
    const bool maximized = settings->value(QStringLiteral("window/maximized"), false).toBool();
    bool placed = false;
    if (saved.isValid()) {
        // Never smaller than the layout, never larger than the screens hold.
        QSize size = saved.size().expandedTo(minimumSize());
        QRect screens;
        for (QScreen* screen : QGuiApplication::screens())
            screens |= screen->availableGeometry();
        if (!screens.isEmpty())
            size = size.boundedTo(screens.size()).expandedTo(minimumSize());
        resize(size);
        // The place counts only where a part of the title bar, enough to take
        // it with the mouse, would be on a screen: a screen that has gone since
        // must not hide the window.
        const QRect grip(saved.topLeft() - QPoint(0, 20), QSize(size.width(), 20));
        for (QScreen* screen : QGuiApplication::screens()) {
            const QRect seen = grip.intersected(screen->availableGeometry());
            if (seen.width() >= 40 && seen.height() >= 10) {
                setGeometry(QRect(saved.topLeft(), size));
                placed = true;
                break;
            }
        }
    }
    if (maximized)
        setWindowState(windowState() | Qt::WindowMaximized);
    return placed;
}

void TLogoAppForm::savePlacement() const
{
    const std::unique_ptr<QSettings> settings = WindowSettings();
    const bool maximized = isMaximized();
    // A maximised window keeps the size it goes back to.
    settings->setValue(QStringLiteral("window/geometry"), maximized ? normalGeometry() : geometry());
    settings->setValue(QStringLiteral("window/maximized"), maximized);
    settings->sync();
}

void TLogoAppForm::closeEvent(QCloseEvent* event)
{
    if (exportAllRunning()) {
        // Closed during Export All: the run stops after the file it writes,
        // and the window closes then. Only the user is asked; the end of a
        // session or a kill does not wait for an answer.
        event->ignore();
        if (!ending_ && !closeAfterExportAll_ &&
            dialogs().MessageDlg(QStringLiteral("Export All is running. Stop it and close the window?"),
                                 TMsgDlgType::mtConfirmation, mbYes | mbNo) != mrYes)
            return;
        closeAfterExportAll_ = true;
        CancelExportAllClick();
        return;
    }
    savePlacement();
    QMainWindow::closeEvent(event);
}

void TLogoAppForm::FitLargeClick()
{
    IPreview->setFitLarge(FitLarge->isChecked());
}

void TLogoAppForm::CancelExportAllClick()
{
    if (exportAll_ == ExportAllState::Running)
        exportAll_ = ExportAllState::Stopping;
}

void TLogoAppForm::setCommandsEnabled(bool on)
{
    // Exit stays: closing asks whether to stop the run.
    for (QAction* a : {FileOpenItem, Options1->menuAction(), HelpAboutItem})
        a->setEnabled(on);
    if (ImportAllItem)
        ImportAllItem->setEnabled(on);
    LBContentsMenu->setEnabled(on);
}

QString TLogoAppForm::dropTarget(const QMimeData* data) const
{
    // Several files: the first is opened. Nothing while a command runs.
    if (commandRunning() || !isEnabled() || !data || !data->hasUrls())
        return {};
    const QList<QUrl> urls = data->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return {};
    // The URL's bytes, not toLocalFile(): a name that is not UTF-8 stays whole.
    return kd::DecodeHostPath(QByteArray::fromPercentEncoding(urls.first().path(QUrl::FullyEncoded).toLatin1()).toStdString());
}

void TLogoAppForm::dragEnterEvent(QDragEnterEvent* event)
{
    if (dropTarget(event->mimeData()).isEmpty())
        event->ignore();
    else
        event->acceptProposedAction();
}

void TLogoAppForm::dragMoveEvent(QDragMoveEvent* event)
{
    if (dropTarget(event->mimeData()).isEmpty())
        event->ignore();
    else
        event->acceptProposedAction();
}

void TLogoAppForm::dropEvent(QDropEvent* event)
{
    QString file = dropTarget(event->mimeData());
    if (file.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // Opened once the drop is over: the program the file came from is not
    // kept waiting while a box of ours is up.
    OpenArchiveSoon(file);
}

void TLogoAppForm::FormShow()
{
    // Every dialog starts in the program's own folder, whatever the current
    // directory, unless the program is installed: then in the folder the user
    // started it from, never in /usr/bin.
    QString dir = kd::DecodeHostPath(kd::DialogStartFolder(kd::ProgramDirectory(), KELVARO_INSTALL_BINDIR));
    OpenDialog->InitialDir = dir;
    OpenDialogRAW->InitialDir = dir;
    LoadBitmapDialog->InitialDir = dir;
    SaveDialog1->InitialDir = dir;
    SaveDialogBMP->InitialDir = dir;
    // The picker reports folders without a trailing separator.
    QString sel = dir;
    while (sel.size() > 1 && sel.endsWith(QLatin1Char('/')))
        sel.chop(1);
    SelDirDialog->Selection = sel;
    setWindowTitle(QString::fromLatin1(WindowTitle));
}

void TLogoAppForm::FileExit1Execute()
{
    close();
}

void TLogoAppForm::EndWithoutAsking()
{
    ending_ = true;
    ownDialogs_->End();
    // Every event loop ends, those of the dialogs up now too; the commands
    // they belong to go on as after Cancel or No, and nothing later is shown.
    QCoreApplication::exit(0);
    close();
}

void TLogoAppForm::HelpAboutItemClick()
{
    if (AboutBox)
        dialogs().ShowModal(*AboutBox);
}

void TLogoAppForm::EnableControls()
{
    setArchiveControlsEnabled(true);
}

void TLogoAppForm::DisableControls()
{
    setArchiveControlsEnabled(false);
}

void TLogoAppForm::setArchiveControlsEnabled(bool on)
{
    for (QWidget* w : {static_cast<QWidget*>(BExport), static_cast<QWidget*>(BExportAll),
                       static_cast<QWidget*>(BImport), static_cast<QWidget*>(LBContents),
                       static_cast<QWidget*>(BSave), static_cast<QWidget*>(BLoad)})
        w->setEnabled(on);
    if (ImportAllItem)
        ImportAllItem->setEnabled(on);
}

int TLogoAppForm::ItemIndex() const
{
    return LBContents->ItemIndex();
}

void TLogoAppForm::SetItemIndex(int index)
{
    LBContents->SetItemIndex(index);
}

void TLogoAppForm::reportError(const std::exception& e)
{
    dialogs().ShowErrorReport(QString::fromStdString(kd::FullStopRule(e.what())));
}

void TLogoAppForm::setStatus(const QString& text)
{
    StatusBar1->setSimpleText(text);
}

QString TLogoAppForm::status() const
{
    return StatusBar1->SimpleText();
}

QString FolderOf(const QString& fileName)
{
    return kd::DecodeHostPath(kd::ExtractFilePath(kd::EncodeHostPath(fileName)));
}
