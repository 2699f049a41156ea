// The main window built: its menu, the layout of its controls as the first
// start shows them, how they follow the window's size, and the Name field
// that shows a long name whole.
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

namespace {

// The client area of the layout, below the menu bar.
constexpr QSize kClientSize(443, 380);

} // namespace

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
