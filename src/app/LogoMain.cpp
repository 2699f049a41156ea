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
#include <QUrl>
#include <QStatusBar>

#include "app/About.h"
#include "app/BitmapImage.h"
#include "app/QtText.h"
#include "platform/Exceptions.h"
#include "platform/Paths.h"

const char* const WindowTitle = "Kelvaro Drennath 0.51";
const char* const ApplicationTitle = "Kelvaro Drennath";

TLogoAppForm* LogoAppForm = nullptr;

// ---- EntryListModel ------------------------------------------------------------

int EntryListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows_;
}

QVariant EntryListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rows_)
        return {};
    if (role == Qt::DisplayRole)
        return kd::DecodeCp1252((*entries_)[static_cast<size_t>(index.row())].Name);
    if (role == Qt::SizeHintRole)
        return QSize(0, 13);
    return {};
}

void EntryListModel::showRows(int rows)
{
    beginResetModel();
    rows_ = rows;
    endResetModel();
}

// ---- TListBox ------------------------------------------------------------------

TListBox::TListBox(QWidget* parent) : QListView(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
}

QItemSelectionModel::SelectionFlags TListBox::selectionCommand(const QModelIndex& index, const QEvent* event) const
{
    // A line is only ever replaced by another: a click below the lines, a
    // Ctrl+click or Ctrl+Space never leaves the list without one, and the
    // Ctrl+arrows move it like the plain arrows.
    if (!index.isValid() || (event && event->type() == QEvent::MouseButtonRelease))
        return QItemSelectionModel::NoUpdate;
    return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
}

void TListBox::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QListView::selectionChanged(selected, deselected);
    if (selected.isEmpty())
        return;
    // The press now selected another line: its release is no second click.
    pressedSelected_ = QPersistentModelIndex();
    if (!fromCode_)
        emit Click();
}

void TListBox::mousePressEvent(QMouseEvent* event)
{
    QModelIndex at = indexAt(event->position().toPoint());
    dragFrom_ = event->button() == Qt::LeftButton && at.isValid() ? QPersistentModelIndex(at) : QPersistentModelIndex();
    pressedSelected_ = event->button() == Qt::LeftButton && at.isValid() && selectionModel()->isSelected(at)
                           ? QPersistentModelIndex(at)
                           : QPersistentModelIndex();
    QListView::mousePressEvent(event);
}

void TListBox::mouseReleaseEvent(QMouseEvent* event)
{
    dragFrom_ = QPersistentModelIndex();
    QPersistentModelIndex pressed = pressedSelected_;
    pressedSelected_ = QPersistentModelIndex();
    QListView::mouseReleaseEvent(event);
    // A click on the selected line selects it again.
    if (event->button() == Qt::LeftButton && pressed.isValid() &&
        indexAt(event->position().toPoint()) == QModelIndex(pressed) && selectionModel()->isSelected(pressed))
        emit Click();
}

void TListBox::mouseMoveEvent(QMouseEvent* event)
{
    // Out of the list with the button held: the line pressed goes along as
    // a file, even when a diagonal move crossed other lines on its way out.
    // The list does not see this move, and the release ends the drag; inside
    // the list a drag over the lines selects as it always did.
    if (dragFrom_.isValid() && (event->buttons() & Qt::LeftButton) &&
        !viewport()->rect().contains(event->position().toPoint())) {
        const int row = dragFrom_.row();
        dragFrom_ = QPersistentModelIndex();
        emit DragOut(row);
        return;
    }
    QListView::mouseMoveEvent(event);
}

int TListBox::ItemIndex() const
{
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void TListBox::SetItemIndex(int index)
{
    QScopedValueRollback<bool> quiet(fromCode_, true);
    if (index < 0) {
        selectionModel()->clear();
        return;
    }
    // The current line (the focus frame, where the arrow keys start) goes with it.
    selectionModel()->setCurrentIndex(model()->index(index, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// ---- TImage ----------------------------------------------------------------------

void TImage::setPicture(const kd::TBitmap& bitmap)
{
    // The image drawn is made first, so a failure leaves the old picture whole.
    QImage shown = shownFor(bitmap);
    picture_ = bitmap;
    hasPicture_ = true;
    shown_ = shown;
    update();
}

void TImage::clearPicture()
{
    picture_ = kd::TBitmap();
    hasPicture_ = false;
    refresh();
}

void TImage::setTransparent(bool on)
{
    // The image drawn is made first, so a failure changes nothing.
    bool was = transparent_;
    transparent_ = on;
    try {
        refresh();
    } catch (...) {
        transparent_ = was;
        throw;
    }
}

QImage TImage::shownFor(const kd::TBitmap& bitmap) const
{
    if (!bitmap.HasPixels())
        return QImage();
    return transparent_ ? kd::ToTransparentQImage(bitmap) : kd::ToQImage(bitmap);
}

void TImage::refresh()
{
    shown_ = hasPicture_ ? shownFor(picture_) : QImage();
    update();
}

void TImage::paintEvent(QPaintEvent*)
{
    if (shown_.isNull())
        return;
    QPainter p(this);
    // Centred and never scaled: a larger picture shows its middle part.
    int x = (width() - shown_.width()) / 2;
    int y = (height() - shown_.height()) / 2;
    p.drawImage(QPoint(x, y), shown_);
}

// ---- TStatusBar ------------------------------------------------------------------

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    bar_ = new QStatusBar(this);
    bar_->setSizeGripEnabled(false);
    label_ = new QLabel(bar_);
    label_->setObjectName(QStringLiteral("SimpleText"));
    bar_->addWidget(label_, 1);
    layout->addWidget(bar_);
}

QString TStatusBar::SimpleText() const
{
    return label_->text();
}

void TStatusBar::setSimpleText(const QString& text)
{
    label_->setText(text);
}

// ---- TLogoAppForm ----------------------------------------------------------------

TLogoAppForm::TLogoAppForm(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowCloseButtonHint)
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

    Help1 = MainMenu1->addMenu(QStringLiteral("&Help"));
    HelpAboutItem = Help1->addAction(QStringLiteral("&About..."));

    // Each check item keeps its own mark: Qt toggles it before the handler runs.
    connect(FileOpenItem, &QAction::triggered, this, [this] { guarded([this] { FileOpen1Execute(); }); });
    connect(FileExitItem, &QAction::triggered, this, [this] { guarded([this] { FileExit1Execute(); }); });
    connect(Transparent, &QAction::triggered, this, [this] { guarded([this] { TransparentClick(); }); });
    connect(NoPreview, &QAction::triggered, this, [this] { guarded([this] { NoPreviewClick(); }); });
    connect(HelpAboutItem, &QAction::triggered, this, [this] { guarded([this] { HelpAboutItemClick(); }); });
}

void TLogoAppForm::buildLayout()
{
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    client->setFixedSize(443, 380);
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
    // Disabled for the whole run, so its fields are displays only; it keeps
    // the colours of an enabled box.
    GroupBox2->setEnabled(false);
    QPalette pal = GroupBox2->palette();
    for (int r = 0; r < QPalette::NColorRoles; ++r) {
        auto role = static_cast<QPalette::ColorRole>(r);
        pal.setColor(QPalette::Disabled, role, pal.color(QPalette::Active, role));
    }
    GroupBox2->setPalette(pal);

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

    Panel1 = new QFrame(client);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(172, 92, 265, 265);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(2);
    IPreview = new TImage(Panel1);
    IPreview->setObjectName(QStringLiteral("IPreview"));
    IPreview->setGeometry(4, 4, 256, 256);

    StatusBar1 = new TStatusBar(client);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setGeometry(0, 361, 443, 19);

    connect(BExport, &QPushButton::clicked, this, [this] { guarded([this] { BExportClick(); }); });
    connect(BImport, &QPushButton::clicked, this, [this] { guarded([this] { BImportClick(); }); });
    connect(BSave, &QPushButton::clicked, this, [this] { guarded([this] { BSaveClick(); }); });
    connect(BLoad, &QPushButton::clicked, this, [this] { guarded([this] { BLoadClick(); }); });
    connect(BExportAll, &QPushButton::clicked, this, [this] { guarded([this] { BExportAllClick(); }); });

    setTabOrder(LBContents, BExport);
    setTabOrder(BExport, BImport);
    setTabOrder(BImport, BSave);
    setTabOrder(BSave, BLoad);
    setTabOrder(BLoad, BExportAll);

    setFocusPolicy(Qt::NoFocus);
    adjustSize();
    setFixedSize(sizeHint());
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
        if (QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - frameGeometry().center() + pos());
    }
    QMainWindow::showEvent(event);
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
