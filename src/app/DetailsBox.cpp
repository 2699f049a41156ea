/*
 * Builds a modal message dialog with an icon, a plain-text summary, an optional read-only details
 * panel that a button shows and hides, and Yes, No and OK buttons that end the dialog with mrYes,
 * mrNo and mrOk. Widths and heights are bounded by the available area of the parent's screen. The
 * fixed-size layout makes the dialog grow and shrink as the details are toggled. Esc ends it with
 * No, or OK when there is no No button; the close button gives Cancel, or OK when there is no No
 * button.
 */
#include "app/DetailsBox.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QRect screenArea(QWidget* parent)
{
    // Falls back from the parent's screen to the primary screen, and then to a 1024×768 area.
    QScreen* screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

} // namespace

TDetailsBox::TDetailsBox(QWidget* parent, const QString& text, const QString& details, TMsgDlgType type, int buttons)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("DetailsBox"));
    // Any type other than error or information is titled "Confirm".
    setWindowTitle(type == TMsgDlgType::mtError         ? QStringLiteral("Error")
                   : type == TMsgDlgType::mtInformation ? QStringLiteral("Information")
                                                        : QStringLiteral("Confirm"));
    setModal(true);
    const QRect area = screenArea(parent);

    auto* outer = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    const QStyle::StandardPixmap sp = type == TMsgDlgType::mtError         ? QStyle::SP_MessageBoxCritical
                                      : type == TMsgDlgType::mtInformation ? QStyle::SP_MessageBoxInformation
                                                                           : QStyle::SP_MessageBoxQuestion;
    auto* icon = new QLabel(this);
    const int extent = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(sp, nullptr, this).pixmap(extent, extent));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon);
    label_ = new QLabel(DisplayText(text), this);
    label_->setObjectName(QStringLiteral("text"));
    // Plain text, so any markup in the message shows as typed.
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Wide enough for a summary on one or two lines, never wider than the screen.
    label_->setMinimumWidth(std::min(480, area.width() / 2));
    // On a 1920-pixel-wide screen the label is 480 to 1280 pixels wide; on an 800-pixel-wide
    // screen, 400 to 533.
    label_->setMaximumWidth(area.width() * 2 / 3);
    row->addWidget(label_, 1);
    outer->addLayout(row);

    details_ = new QPlainTextEdit(DisplayText(details), this);
    details_->setObjectName(QStringLiteral("details"));
    details_->setReadOnly(true);
    // Long lines scroll sideways rather than wrap.
    details_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The details scroll within a part of the screen, whatever their length.
    details_->setMinimumHeight(std::min(240, area.height() / 3));
    // On a screen 900 pixels high the details are 240 to 450 pixels tall.
    details_->setMaximumHeight(area.height() / 2);
    // As wide as its longest line where the screen has room, so few lines scroll sideways.
    int longest = 0;
    for (const QString& line : details_->toPlainText().split(QLatin1Char('\n')))
        longest = std::max(longest, details_->fontMetrics().horizontalAdvance(line));
    // Adds 40 pixels to the longest line: a 600-pixel line on a 1920-pixel screen gives a minimum
    // of 640, capped at 1280.
    details_->setMinimumWidth(std::min(longest + 40, area.width() * 2 / 3));
    details_->setMaximumWidth(area.width() * 2 / 3);
    details_->hide();
    outer->addWidget(details_, 1);

    auto* buttonRow = new QHBoxLayout;
    // The button exists only with details, and toggleDetails, which it alone triggers, relies on
    // it.
    if (!details.isEmpty()) {
        detailsButton_ = new QPushButton(QStringLiteral("Show Details..."), this);
        detailsButton_->setObjectName(QStringLiteral("showDetails"));
        // Not auto-default, so Enter never toggles the details instead of pressing the default
        // button.
        detailsButton_->setAutoDefault(false);
        connect(detailsButton_, &QPushButton::clicked, this, &TDetailsBox::toggleDetails);
        buttonRow->addWidget(detailsButton_);
    }
    buttonRow->addStretch();
    // Each button ends the dialog with the result captured for it, and exec returns that result.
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
    outer->addLayout(buttonRow);
    // The dialog takes its layout's size hint, so showing the details enlarges it and hiding them
    // shrinks it back.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    // A question defaults to No: its Yes writes to the archive.
    if (QPushButton* def = ok_ ? ok_ : no_) {
        def->setDefault(true);
        def->setFocus();
    }
}

QPushButton* TDetailsBox::button(int which) const
{
    // A button that was not asked for, or an unknown value, gives nullptr.
    return which == mbOK ? ok_ : which == mbYes ? yes_ : which == mbNo ? no_ : nullptr;
}

QString TDetailsBox::text() const
{
    return label_->text();
}

void TDetailsBox::toggleDetails()
{
    const bool show = details_->isHidden();
    details_->setVisible(show);
    detailsButton_->setText(show ? QStringLiteral("Hide Details...") : QStringLiteral("Show Details..."));
}

void TDetailsBox::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Accepting the event stops QDialog from also rejecting the dialog.
        done(no_ ? mrNo : mrOk);
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TDetailsBox::closeEvent(QCloseEvent* event)
{
    // The title-bar button is no Yes.
    done(no_ ? mrCancel : mrOk);
    event->accept();
}

int QtUserDialogs::MessageDlgWithDetails(const QString& text, const QString& details, TMsgDlgType type,
                                         int buttons)
{
    // Returns the value given to done by a button, Esc or the close button.
    TDetailsBox box(parent_, text, details, type, buttons);
    return box.exec();
}
