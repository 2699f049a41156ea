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

namespace {

// The client area of the layout, below the menu bar.
constexpr QSize kClientSize(443, 380);

} // namespace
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

void TLogoAppForm::buildMenu()
{
    MainMenu1 = menuBar();
    File1 = MainMenu1->addMenu(QStringLiteral("&File"));
    FileOpenItem = File1->addAction(QStringLiteral("&Open"));
    FileOpenItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    // Ctrl+O works wherever the keyboard is in this window.
    FileOpenItem->setShortcutContext(Qt::WindowShortcut);
    N1 = File1->addSeparator();
    FileExitItem = File1->addAction(QStringLiteral("E&xit"));

    Options1 = MainMenu1->addMenu(QStringLiteral("&Options"));
    Transparent = Options1->addAction(QStringLiteral("&Guess Transparancy"));
    Transparent->setCheckable(true);
    NoPreview = Options1->addAction(QStringLiteral("&No Preview"));
    NoPreview->setCheckable(true);
    FitLarge = Options1->addAction(QStringLiteral("&Fit Large Pictures"));
    FitLarge->setCheckable(true);

    Help1 = MainMenu1->addMenu(QStringLiteral("&Help"));
    HelpAboutItem = Help1->addAction(QStringLiteral("&About..."));

    // Each check item keeps its own mark: Qt toggles it before the handler runs.
    connect(FileOpenItem, &QAction::triggered, this, [this] { guarded([this] { FileOpen1Execute(); }); });
    connect(FileExitItem, &QAction::triggered, this, [this] { guarded([this] { FileExit1Execute(); }); });
    connect(Transparent, &QAction::triggered, this, [this] { guarded([this] { TransparentClick(); }); });
    connect(NoPreview, &QAction::triggered, this, [this] { guarded([this] { NoPreviewClick(); }); });
    connect(FitLarge, &QAction::triggered, this, [this] { guarded([this] { FitLargeClick(); }); });
    connect(HelpAboutItem, &QAction::triggered, this, [this] { guarded([this] { HelpAboutItemClick(); }); });
}

void TLogoAppForm::buildLayout()
{
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    // The layout's own size is the least: the controls are placed for it.
    client->setMinimumSize(kClientSize);
    client->resize(kClientSize);
    client->installEventFilter(this);
    setCentralWidget(client);

    Bevel1 = new QFrame(client);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setGeometry(0, 0, 443, 4);
    Bevel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);

    GroupBox2 = new QGroupBox(QStringLiteral(" File info "), client);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    GroupBox2->setGeometry(4, 8, 213, 77);
    Label1 = new QLabel(QStringLiteral("Name : "), GroupBox2);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(12, 24, 37, 13);
    Label2 = new QLabel(QStringLiteral("Dimensions : "), GroupBox2);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(12, 48, 63, 13);
    // Labels size themselves to their text.
    Label1->adjustSize();
    Label2->adjustSize();
    EFileName = new QLineEdit(GroupBox2);
    EFileName->setObjectName(QStringLiteral("EFileName"));
    EFileName->setGeometry(84, 20, 117, 21);
    EStartpos = new QLineEdit(GroupBox2);
    EStartpos->setObjectName(QStringLiteral("EStartpos"));
    EStartpos->setGeometry(84, 44, 117, 21);
    // Displays only: a file dropped on them goes to the window, which opens it.
    EFileName->setAcceptDrops(false);
    EStartpos->setAcceptDrops(false);
    // Displays only: neither can be typed into, and the Tab key passes them
    // by. A click puts the focus on the Name field, which then shows a name
    // too long for it whole.
    EFileName->setReadOnly(true);
    EStartpos->setReadOnly(true);
    EFileName->setFocusPolicy(Qt::ClickFocus);
    EStartpos->setFocusPolicy(Qt::NoFocus);
    EFileName->installEventFilter(this);
    connect(EFileName, &QLineEdit::textChanged, this, [this](const QString& text) {
        // A name cut off shows its beginning, as the list does.
        EFileName->setCursorPosition(0);
        const int room = EFileName->width() - 8;
        EFileName->setToolTip(EFileName->fontMetrics().horizontalAdvance(text) > room ? text : QString());
        if (ENameWhole->isVisible())
            showWholeName();
    });

    auto button = [client](const char* name, const char* text, int x, int y, int w, int h) {
        auto* b = new QPushButton(QString::fromLatin1(text), client);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(x, y, w, h);
        // Enter clicks a focused button; the window has no default button.
        b->setAutoDefault(true);
        b->setEnabled(false);
        return b;
    };
    BExport = button("BExport", "Export", 228, 20, 100, 21);
    BImport = button("BImport", "Import", 336, 20, 100, 21);
    BSave = button("BSave", "Save BMP", 228, 52, 100, 21);
    BLoad = button("BLoad", "Load BMP", 336, 52, 100, 21);

    LBContents = new TListBox(client);
    LBContents->setObjectName(QStringLiteral("LBContents"));
    LBContents->setGeometry(4, 92, 161, 237);
    LBContents->setUniformItemSizes(true);
    LBContents->setEditTriggers(QAbstractItemView::NoEditTriggers);
    model_ = new EntryListModel(&Entries, LBContents);
    LBContents->setModel(model_);
    LBContents->setEnabled(false);
    connect(LBContents, &TListBox::Click, this, [this] { guarded([this] { LBContentsClick(); }); });

    BExportAll = button("BExportAll", "Export All", 4, 336, 161, 21);
    BCancelExportAll = button("BCancelExportAll", "Cancel", 4, 336, 161, 21);
    BCancelExportAll->setEnabled(true);
    BCancelExportAll->hide();
    // Esc works wherever the keyboard is in this window while Export All
    // runs, and at once (a button's own shortcut clicks it a moment later).
    CancelExportAllKey = new QAction(this);
    CancelExportAllKey->setShortcut(QKeySequence(Qt::Key_Escape));
    CancelExportAllKey->setShortcutContext(Qt::WindowShortcut);
    CancelExportAllKey->setEnabled(false);
    addAction(CancelExportAllKey);
    connect(CancelExportAllKey, &QAction::triggered, this, [this] { CancelExportAllClick(); });

    Panel1 = new QFrame(client);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(172, 92, 265, 265);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(2);
    IPreview = new TImage(Panel1);
    IPreview->setObjectName(QStringLiteral("IPreview"));
    // Scrolled by mouse and wheel only: the Tab key passes it by.
    IPreview->setFocusPolicy(Qt::NoFocus);
    IPreview->setGeometry(4, 4, 256, 256);

    StatusBar1 = new TStatusBar(client);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setGeometry(0, 361, 443, 19);

    ENameWhole = new QLineEdit(client);
    ENameWhole->setObjectName(QStringLiteral("ENameWhole"));
    ENameWhole->setReadOnly(true);
    ENameWhole->setAcceptDrops(false);
    ENameWhole->setFocusPolicy(Qt::ClickFocus);
    ENameWhole->hide();
    ENameWhole->installEventFilter(this);

    connect(BExport, &QPushButton::clicked, this, [this] { guarded([this] { BExportClick(); }); });
    connect(BImport, &QPushButton::clicked, this, [this] { guarded([this] { BImportClick(); }); });
    connect(BSave, &QPushButton::clicked, this, [this] { guarded([this] { BSaveClick(); }); });
    connect(BLoad, &QPushButton::clicked, this, [this] { guarded([this] { BLoadClick(); }); });
    connect(BExportAll, &QPushButton::clicked, this, [this] { guarded([this] { BExportAllClick(); }); });
    // Not guarded: it only notes the wish, and runs inside Export All's own handler.
    connect(BCancelExportAll, &QPushButton::clicked, this, [this] { CancelExportAllClick(); });

    setTabOrder(LBContents, BExport);
    setTabOrder(BExport, BImport);
    setTabOrder(BImport, BSave);
    setTabOrder(BSave, BLoad);
    setTabOrder(BLoad, BExportAll);

    setFocusPolicy(Qt::NoFocus);
    adjustSize();
    // The first start shows the layout's own size; the window can then grow.
    setMinimumSize(sizeHint());
    resize(sizeHint());
}

void TLogoAppForm::layOut(QSize client)
{
    // What the client area has beyond the layout's own size. The list takes
    // a third of the added width (names are read there, up to a point), the
    // preview the rest and all of the added height.
    const int dx = std::max(0, client.width() - kClientSize.width());
    const int dy = std::max(0, client.height() - kClientSize.height());
    const int list = std::min(dx / 3, 240);

    Bevel1->setGeometry(0, 0, 443 + dx, 4);
    // The buttons belong to the right edge, the file info to the left.
    BExport->move(228 + dx, 20);
    BImport->move(336 + dx, 20);
    BSave->move(228 + dx, 52);
    BLoad->move(336 + dx, 52);
    LBContents->setGeometry(4, 92, 161 + list, 237 + dy);
    // Export All and Cancel belong to the bottom edge, under the list.
    BExportAll->setGeometry(4, 336 + dy, 161 + list, 21);
    BCancelExportAll->setGeometry(BExportAll->geometry());
    Panel1->setGeometry(172 + list, 92, 265 + dx - list, 265 + dy);
    IPreview->setGeometry(4, 4, 256 + dx - list, 256 + dy);
    StatusBar1->setGeometry(0, 361 + dy, 443 + dx, 19);
    if (ENameWhole->isVisible())
        showWholeName();
}

void TLogoAppForm::showWholeName()
{
    QWidget* client = centralWidget();
    const QString text = EFileName->text();
    // The line edit's frame and margins around the text.
    const int needed = EFileName->fontMetrics().horizontalAdvance(text) + 10;
    if (needed <= EFileName->width()) {
        ENameWhole->hide();
        return;
    }
    // Over the field and on to the right, moved left when the window is too
    // narrow; a name longer than the window is still read to its end with
    // the arrow keys.
    const QPoint at = EFileName->mapTo(client, QPoint(0, 0));
    const int width = std::min(needed, client->width() - 8);
    const int x = std::max(4, std::min(at.x(), client->width() - 4 - width));
    ENameWhole->setText(text);
    ENameWhole->setGeometry(x, at.y(), width, EFileName->height());
    ENameWhole->setCursorPosition(0);
    ENameWhole->raise();
    ENameWhole->show();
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
