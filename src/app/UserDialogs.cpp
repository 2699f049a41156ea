#include "app/UserDialogs.h"

#include "platform/Bitmap.h"
#include "app/BitmapImage.h"
#include "app/QtText.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QDir>
#include <QDrag>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QPixmap>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QStyle>
#include <QVBoxLayout>

bool TFileDialog::Execute()
{
    return (*dialogs_)->ExecuteFileDialog(*this);
}

QStringList TFileDialog::NameFilters() const
{
    // "MAS Files (*.MAS)|*.MAS": descriptions at even places, patterns at odd
    // ones. A description that already shows its patterns is shown as it
    // stands; the dialog matches names without regard to case.
    QStringList parts = Filter.split(QLatin1Char('|'));
    QStringList result;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts).join(QLatin1Char(' '));
        QString shown = QStringLiteral("(") + patterns + QLatin1Char(')');
        result << (parts[i].endsWith(shown) ? parts[i] : parts[i] + QLatin1Char(' ') + shown);
    }
    return result;
}

bool TBrowseDirectoryDlg::Execute()
{
    bool ok = (*dialogs_)->ExecuteBrowseDirectory(*this);
    if (!ok)
        Selection.clear();
    return ok;
}

QString DisplayText(const QString& text)
{
    QString s = text;
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.remove(QLatin1Char('\r'));
    return s;
}

// ---- TMessageBox -------------------------------------------------------------

int TMessageBox::CaptionWidth(const QString& caption)
{
    // Title bars mostly draw their caption bold; room for the window icon
    // and three buttons (each about as wide as the bar is high) and margins.
    QFont title = QApplication::font("QMdiSubWindowTitleBar");
    title.setBold(true);
    QFontMetrics metrics(title);
    return metrics.horizontalAdvance(caption) + 6 * metrics.height();
}

FittedText FitText(const QString& text, const QFontMetrics& metrics, int maxWidth, int maxLines)
{
    FittedText fitted;
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (metrics.horizontalAdvance(line) <= maxWidth) {
            lines << line;
            continue;
        }
        // Wrapped at the blanks; a word wider than the box (a path, a long
        // name) keeps its start and its end.
        QString current;
        for (QString word : line.split(QLatin1Char(' '))) {
            if (metrics.horizontalAdvance(word) > maxWidth) {
                word = metrics.elidedText(word, Qt::ElideMiddle, maxWidth);
                fitted.shortened = true;
            }
            const QString joined = current.isEmpty() ? word : current + QLatin1Char(' ') + word;
            if (!current.isEmpty() && metrics.horizontalAdvance(joined) > maxWidth) {
                lines << current;
                current = word;
            } else {
                current = joined;
            }
        }
        lines << current;
    }
    if (maxLines > 0 && lines.size() > maxLines) {
        lines = lines.mid(0, maxLines - 1);
        lines << QStringLiteral("...");
        fitted.shortened = true;
    }
    fitted.text = lines.join(QLatin1Char('\n'));
    return fitted;
}

TMessageBox::TMessageBox(QWidget* parent, const QString& caption, const QString& text, Icon icon, int buttons)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      buttons_(buttons)
{
    setWindowTitle(caption);
    setModal(true);
    auto* outer = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    int iconWidth = 0;
    if (icon != Icon::None) {
        QStyle::StandardPixmap sp = icon == Icon::Error         ? QStyle::SP_MessageBoxCritical
                                    : icon == Icon::Information ? QStyle::SP_MessageBoxInformation
                                                                : QStyle::SP_MessageBoxQuestion;
        auto* iconLabel = new QLabel(this);
        iconLabel->setObjectName(QStringLiteral("icon"));
        int extent = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
        iconLabel->setPixmap(style()->standardIcon(sp, nullptr, this).pixmap(extent, extent));
        iconLabel->setAlignment(Qt::AlignTop);
        row->addWidget(iconLabel);
        iconWidth = extent + row->spacing();
    }
    // The box stays on the screen: the text takes what the screen leaves
    // beside the icon, the margins and a window manager's frame.
    const QScreen* screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QMargins margins = outer->contentsMargins();
    constexpr int kFrame = 32;
    const int textWidth = std::max(available.width() - kFrame - margins.left() - margins.right() - iconWidth, 100);
    const QString full = DisplayText(text);
    const QFontMetrics metrics(font());
    const int textLines = std::max((available.height() / 2) / std::max(metrics.lineSpacing(), 1), 3);
    const FittedText fitted = FitText(full, metrics, textWidth, textLines);
    label_ = new QLabel(fitted.text, this);
    label_->setObjectName(QStringLiteral("text"));
    label_->setTextFormat(Qt::PlainText);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(label_, 1);
    outer->addLayout(row);
    if (fitted.shortened) {
        // The whole text stays readable: in the tooltip, and in a details
        // pane that wraps anywhere and scrolls.
        label_->setToolTip(full);
        details_ = new QPlainTextEdit(full, this);
        details_->setObjectName(QStringLiteral("details"));
        details_->setReadOnly(true);
        details_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        details_->setFixedSize(std::min(textWidth + iconWidth, std::max(label_->sizeHint().width() + iconWidth, 300)),
                               std::min(10 * metrics.lineSpacing() + 12, available.height() / 3));
        details_->hide();
    }

    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    auto make = [&](const QString& caption, int result) {
        auto* b = new QPushButton(caption, this);
        connect(b, &QPushButton::clicked, this, [this, result] { done(result); });
        buttonRow->addWidget(b);
        return b;
    };
    if (buttons & mbYes)
        yes_ = make(QStringLiteral("&Yes"), mrYes);
    if (buttons & mbNo)
        no_ = make(QStringLiteral("&No"), mrNo);
    if (buttons & mbOK)
        ok_ = make(QStringLiteral("OK"), mrOk);
    buttonRow->addStretch();
    if (details_) {
        detailsButton_ = new QPushButton(QStringLiteral("Show Details..."), this);
        detailsButton_->setAutoDefault(false);
        connect(detailsButton_, &QPushButton::clicked, this, [this] {
            details_->setVisible(!details_->isVisible());
            detailsButton_->setText(details_->isVisible() ? QStringLiteral("Hide Details...")
                                                          : QStringLiteral("Show Details..."));
        });
        buttonRow->addWidget(detailsButton_);
    }
    outer->addLayout(buttonRow);
    if (details_)
        outer->addWidget(details_);
    // A window manager shortens a caption its title bar cannot hold ("K..."),
    // so the box is at least as wide as its whole caption and the title bar's
    // icon and buttons, however short its text.
    outer->addItem(new QSpacerItem(CaptionWidth(caption), 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    outer->setSizeConstraint(QLayout::SetFixedSize);

    // Enter chooses OK if there is one, else Yes.
    if (QPushButton* def = ok_ ? ok_ : yes_) {
        def->setDefault(true);
        def->setFocus();
    }
}

QPushButton* TMessageBox::button(int which) const
{
    return which == mbOK ? ok_ : which == mbYes ? yes_ : which == mbNo ? no_ : nullptr;
}

QString TMessageBox::text() const
{
    return label_->text();
}

void TMessageBox::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Esc answers No in a Yes/No box and OK in a box that has only OK.
        if (no_)
            done(mrNo);
        else if (ok_ && !yes_)
            done(mrOk);
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TMessageBox::closeEvent(QCloseEvent* event)
{
    // The title-bar button is neither Yes nor No.
    done(ok_ && !yes_ ? mrOk : mrCancel);
    event->accept();
}

// ---- QtUserDialogs -----------------------------------------------------------

namespace {

// Above this the pane shows a picture's dimensions only, so that hovering
// over any file is instant.
constexpr uint64_t kPreviewPixelLimit = 4u << 20;

// The picture dialog shows the picture under the cursor beside the list.
void addPicturePane(QFileDialog& dlg)
{
    auto* grid = qobject_cast<QGridLayout*>(dlg.layout());
    if (!grid)
        return;
    auto* pane = new QLabel(&dlg);
    pane->setObjectName(QStringLiteral("PicturePreview"));
    pane->setFixedSize(160, 160);
    pane->setAlignment(Qt::AlignCenter);
    pane->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    grid->addWidget(pane, 0, grid->columnCount(), grid->rowCount(), 1, Qt::AlignTop);
    QObject::connect(&dlg, &QFileDialog::currentChanged, pane, [pane](const QString& path) {
        pane->clear();
        pane->setToolTip({});
        QFileInfo info(path);
        // A preview is a courtesy: very large files are not read for it.
        if (!info.isFile() || info.size() > (64 << 20))
            return;
        try {
            // Nor are large pictures decoded: a small compressed file can
            // claim gigabytes of pixels. The headers alone give the size.
            {
                const kd::TBitmapFile headers(kd::EncodeHostPath(path));
                const QString size = QStringLiteral("%1x%2").arg(headers.Width()).arg(headers.Height());
                if (uint64_t(headers.Width()) * headers.Height() > kPreviewPixelLimit) {
                    pane->setText(size);
                    pane->setToolTip(size);
                    return;
                }
            }
            kd::TBitmap bitmap;
            bitmap.LoadFromFile(kd::EncodeHostPath(path));
            if (!bitmap.HasPixels())
                return;
            QPixmap picture = QPixmap::fromImage(kd::ToQImage(bitmap));
            if (picture.width() > pane->width() - 4 || picture.height() > pane->height() - 4)
                picture = picture.scaled(pane->size() - QSize(4, 4), Qt::KeepAspectRatio, Qt::SmoothTransformation);
            pane->setPixmap(picture);
            pane->setToolTip(QStringLiteral("%1x%2").arg(bitmap.Width()).arg(bitmap.Height()));
        } catch (const std::exception&) {
            // Not a picture we can read: the pane stays empty.
        }
    });
}

} // namespace

bool QtUserDialogs::ExecuteFileDialog(TFileDialog& d)
{
    if (ending_)
        return false;
    QFileDialog dlg(parent_);
    // Qt's own dialog shows each filter's text as it stands and matches
    // names without regard to case, so "*.MAS" lists "cars.mas" too; the
    // desktop's dialogs differ in both.
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setFilter(dlg.filter() & ~QDir::CaseSensitive);
    bool save = d.kind() == TFileDialog::Kind::Save;
    dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // The dialog returns names that do not exist; the command then reports them.
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setOption(QFileDialog::DontConfirmOverwrite, !d.OverwritePrompt);
    QStringList filters = d.NameFilters();
    dlg.setNameFilters(filters);
    if (d.FilterIndex >= 1 && d.FilterIndex <= filters.size())
        dlg.selectNameFilter(filters[d.FilterIndex - 1]);
    dlg.setDefaultSuffix(d.DefaultExt);
    if (d.kind() == TFileDialog::Kind::OpenPicture)
        addPicturePane(dlg);
    QString dir = d.InitialDir;
    QString name = d.FileName;
    if (name.contains(QLatin1Char('/'))) {
        dir = name.left(name.lastIndexOf(QLatin1Char('/')) + 1);
        name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    }
    if (!dir.isEmpty())
        dlg.setDirectory(dir);
    if (!name.isEmpty())
        dlg.selectFile(name);
    if (dlg.exec() != QDialog::Accepted || ending_ || dlg.selectedFiles().isEmpty())
        return false;
    d.FileName = dlg.selectedFiles().first();
    int idx = filters.indexOf(dlg.selectedNameFilter());
    if (idx >= 0)
        d.FilterIndex = idx + 1;
    return true;
}

bool QtUserDialogs::ExecuteBrowseDirectory(TBrowseDirectoryDlg& d)
{
    if (ending_)
        return false;
    QString chosen = QFileDialog::getExistingDirectory(parent_, d.Title, d.Selection, QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty() || ending_)
        return false;
    // A full path without a trailing separator, except for the root.
    while (chosen.size() > 1 && chosen.endsWith(QLatin1Char('/')))
        chosen.chop(1);
    d.Selection = chosen;
    return true;
}

void QtUserDialogs::ShowMessage(const QString& text)
{
    if (ending_)
        return;
    TMessageBox box(parent_, QApplication::applicationName(), text, TMessageBox::Icon::None, mbOK);
    box.exec();
}

int QtUserDialogs::MessageDlg(const QString& text, TMsgDlgType type, int buttons)
{
    // A question cut short by the end of the program is answered No.
    const int unchanged = (buttons & mbNo) ? mrNo : mrOk;
    if (ending_)
        return unchanged;
    QString caption = type == TMsgDlgType::mtError         ? QStringLiteral("Error")
                      : type == TMsgDlgType::mtInformation ? QStringLiteral("Information")
                                                           : QStringLiteral("Confirm");
    TMessageBox::Icon icon = type == TMsgDlgType::mtError         ? TMessageBox::Icon::Error
                             : type == TMsgDlgType::mtInformation ? TMessageBox::Icon::Information
                                                                  : TMessageBox::Icon::Question;
    TMessageBox box(parent_, caption, text, icon, buttons);
    const int result = box.exec();
    return ending_ ? unchanged : result;
}

void QtUserDialogs::ShowErrorReport(const QString& text)
{
    if (ending_)
        return;
    TMessageBox box(parent_, QApplication::applicationName(), text, TMessageBox::Icon::Error, mbOK);
    box.exec();
}

int QtUserDialogs::ShowModal(QDialog& dialog)
{
    if (ending_)
        return mrCancel;
    const int result = dialog.exec();
    return ending_ ? int(mrCancel) : result;
}

QAction* QtUserDialogs::PopupMenu(QMenu& menu, const QPoint& globalPos)
{
    if (ending_)
        return nullptr;
    return menu.exec(globalPos);
}

Qt::DropAction QtUserDialogs::ExecuteDrag(QDrag* drag)
{
    if (ending_) {
        drag->deleteLater();
        return Qt::IgnoreAction;
    }
    // Qt deletes the drag object once it is over.
    return drag->exec(Qt::CopyAction);
}
