/*
 * Builds a fixed-size About dialog: a sunken frame holding a centred, multi-line label, and a
 * default OK button that accepts the dialog. The constructor shrinks the label's font until its
 * widest line fits the label. The key and show handlers keep the box open on Esc, centre it on the
 * primary screen only on its first showing, and give OK the focus every time it appears.
 */
#include "app/About.h"

#include <QFontMetrics>
#include <QFrame>

#include <algorithm>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

// CustomizeWindowHint with only these hints gives a title bar with a menu and close button, but no
// minimise or maximise.
TAboutBox::TAboutBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About"));
    QFont small = font();
    small.setPixelSize(11);
    setFont(small);
    setFixedSize(298, 168);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(8, 8, 281, 117);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);

    Label2 = new QLabel(Panel1);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(1, 1, 279, 115);
    Label2->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label2->setWordWrap(false);
    Label2->setText(QStringLiteral("Kelvaro 0.51 for Ostrel Drennath\n"
                                   "\n"
                                   "Comments:\n"
                                   "\n"
                                   "This is an early version, so things might not work.\n"
                                   "If there's something wrong, feel free to contact me."));

    // The panel is measured for the original 8-point font; a wider system font
    // is stepped down until every line fits.
    QFont labelFont = font();
    // Starts at the 11 pixels set above and steps down one pixel at a time, trying 11, 10 and then
    // 9. Because the test is px > 8, 9 is the smallest size ever tried, even if nothing fits.
    for (int px = labelFont.pixelSize(); px > 8; --px) {
        labelFont.setPixelSize(px);
        QFontMetrics fm(labelFont);
        int widest = 0;
        for (const QString& line : Label2->text().split(QLatin1Char('\n')))
            widest = std::max(widest, fm.horizontalAdvance(line));
        // A line fits when it is at most 277 pixels wide, which is the label's 279 less 2.
        if (widest <= Label2->width() - 2)
            break;
    }
    // Applied even when the loop ends without a fit, which leaves the label at 9 pixels.
    Label2->setFont(labelFont);

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(118, 138, 65, 21);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

void TAboutBox::keyPressEvent(QKeyEvent* event)
{
    // No cancel button: Esc leaves the box open.
    if (event->key() == Qt::Key_Escape) {
        // Accepting the event stops it from reaching QDialog, whose handler would reject the box.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TAboutBox::showEvent(QShowEvent* event)
{
    // Centred the first time; afterwards it reappears where it was closed.
    if (!shownBefore_) {
        shownBefore_ = true;
        // When there is no primary screen, the position is left to Qt.
        if (QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    // Set on every showing, so Enter or Space presses OK.
    OKButton->setFocus();
    QDialog::showEvent(event);
}
