// The window grows: its controls follow their edges, it comes back where it
// was, the preview scrolls or fits a large picture, and cut-off names show
// whole.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>

#include <string>

#include "app/LogoMain.h"
#include "support/ArchiveBuilder.h"
#include "support/ScriptedDialogs.h"

using kdtest::ArchiveBuilder;
using kdtest::FormHarness;

namespace {

QRect availableScreen()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Resizes the window by its size, as a window manager does, and lets the layout follow.
void resizeBy(TLogoAppForm& f, QSize more)
{
    f.resize(f.size() + more);
    QCoreApplication::processEvents();
}

} // namespace

TEST(WindowGrows, ControlsFollowTheirEdgesAndTheLayoutIsTheLeast)
{
    FormHarness h;
    TLogoAppForm& f = *h.form;
    EXPECT_EQ(f.centralWidget()->size(), QSize(443, 380));
    EXPECT_EQ(f.minimumSize(), f.size());
    EXPECT_TRUE(f.windowFlags() & Qt::WindowMaximizeButtonHint);

    // 300 wider and 200 higher: the list takes 100 of the width.
    struct Place {
        QWidget* w;
        QRect at;
    };
    const std::vector<Place> grown = {
        {f.Bevel1, {0, 0, 743, 4}},           {f.GroupBox2, {4, 8, 213, 77}},
        {f.EFileName, {84, 20, 117, 21}},     {f.BExport, {528, 20, 100, 21}},
        {f.BImport, {636, 20, 100, 21}},      {f.BSave, {528, 52, 100, 21}},
        {f.BLoad, {636, 52, 100, 21}},        {f.LBContents, {4, 92, 261, 437}},
        {f.BExportAll, {4, 536, 261, 21}},    {f.BCancelExportAll, {4, 536, 261, 21}},
        {f.Panel1, {272, 92, 465, 465}},      {f.IPreview, {4, 4, 456, 456}},
        {f.StatusBar1, {0, 561, 743, 19}},
    };
    resizeBy(f, QSize(300, 200));
    EXPECT_EQ(f.centralWidget()->size(), QSize(743, 580));
    for (const Place& p : grown)
        EXPECT_EQ(p.w->geometry(), p.at) << p.w->objectName().toStdString();

    // Smaller than the layout it does not go: everything is back in its first place.
    f.resize(100, 100);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.centralWidget()->size(), QSize(443, 380));
    EXPECT_EQ(f.BImport->geometry(), QRect(336, 20, 100, 21));
    EXPECT_EQ(f.LBContents->geometry(), QRect(4, 92, 161, 237));
    EXPECT_EQ(f.IPreview->geometry(), QRect(4, 4, 256, 256));

    // Maximised, the buttons stay at the right edge and the status line at the bottom.
    f.showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.isMaximized() && f.width() > 443; }));
    const QSize client = f.centralWidget()->size();
    EXPECT_GT(client.width(), 700);
    EXPECT_EQ(f.BImport->geometry().right(), client.width() - 8);
    EXPECT_EQ(f.StatusBar1->geometry().bottom(), client.height() - 1);
    EXPECT_EQ(f.IPreview->width(), client.width() - 187 - std::min((client.width() - 443) / 3, 240));
}

TEST(WindowGrows, SizePlaceAndMaximisedAreRememberedAndAPlaceOffEveryScreenIgnored)
{
    kdtest::forgetWindowPlacement();
    const QRect screen = availableScreen();
    const QRect placed(screen.left() + 40, screen.top() + 50, 600, 450);
    {
        FormHarness h;
        h.form->setGeometry(placed);
        QCoreApplication::processEvents();
        h.form->FileExitItem->trigger();
    }
    {
        TLogoAppForm again;
        again.show();
        EXPECT_EQ(again.geometry(), placed);
        EXPECT_EQ(again.centralWidget()->width(), 600);
        again.showMaximized();
        ASSERT_TRUE(QTest::qWaitFor([&] { return again.isMaximized(); }));
        again.close();
    }
    {
        // Maximised again, and back at the size it had before when made normal.
        TLogoAppForm third;
        third.show();
        EXPECT_TRUE(third.isMaximized());
        third.showNormal();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !third.isMaximized(); }));
        EXPECT_EQ(third.size(), placed.size());
    }

    // A place on a screen that is there no more (or a size larger than the
    // screens): the window comes up centred, and no larger than they hold.
    struct Case {
        QRect saved;
        QSize size;
    } cases[] = {
        {QRect(screen.right() + 500, screen.top() + 100, 600, 450), QSize(600, 450)},
        {QRect(screen.left() + 100, screen.bottom() + 400, 600, 450), QSize(600, 450)},
        {QRect(-5000, -5000, 600, 450), QSize(600, 450)},
        {QRect(screen.left(), screen.top() + 30, 9000, 9000), screen.size()},
    };
    for (const Case& c : cases) {
        kdtest::forgetWindowPlacement();
        WindowSettings()->setValue(QStringLiteral("window/geometry"), c.saved);
        TLogoAppForm f;
        f.show();
        EXPECT_EQ(f.size(), c.size) << c.saved.x() << "," << c.saved.y();
        EXPECT_TRUE(screen.contains(f.frameGeometry().center())) << c.saved.x() << "," << c.saved.y();
        EXPECT_LE(std::abs(f.frameGeometry().center().x() - screen.center().x()), 1);
    }
    kdtest::forgetWindowPlacement();
}

// ---- The preview ------------------------------------------------------------------

namespace {

// One pixel as BGR bytes.
std::string bgr(uint8_t b, uint8_t g, uint8_t r)
{
    return std::string{char(b), char(g), char(r)};
}

// A picture whose left part is blue (the colour of its bottom-left pixel,
// which transparency clears) and whose right part alternates black and white
// in single pixels.
std::string blueAndCheckers(int width, int height)
{
    std::string pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels += x < width / 2 ? bgr(255, 0, 0) : ((x + y) % 2 ? bgr(255, 255, 255) : bgr(0, 0, 0));
    return pixels;
}

class Preview : public kdtest::ArchiveWindowTest {
protected:
    TImage& preview() { return *f().IPreview; }
    QImage drawn() { return preview().viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    QPoint scroll() { return {preview().horizontalScrollBar()->value(), preview().verticalScrollBar()->value()}; }
};

} // namespace

TEST_F(Preview, ALargePictureScrollsByBarsWheelAndDraggingASmallOneIsCentred)
{
    open(ArchiveBuilder().addImage("SMALL.BMP", 64, 48).addImage("BIG.BMP", 600, 400));
    // The small one: centred, unscaled, no bars.
    EXPECT_EQ(preview().pictureRect(), QRect(96, 104, 64, 48));
    EXPECT_FALSE(preview().horizontalScrollBar()->isVisible());
    EXPECT_FALSE(preview().verticalScrollBar()->isVisible());

    h.select(1);
    ASSERT_EQ(f().EFileName->text(), "BIG.BMP");
    ASSERT_TRUE(preview().horizontalScrollBar()->isVisible());
    ASSERT_TRUE(preview().verticalScrollBar()->isVisible());
    const QSize area = preview().viewport()->size();
    EXPECT_EQ(preview().horizontalScrollBar()->maximum(), 600 - area.width());
    EXPECT_EQ(preview().verticalScrollBar()->maximum(), 400 - area.height());
    // It comes up showing its middle, as before it could scroll.
    EXPECT_EQ(scroll(), QPoint((600 - area.width()) / 2, (400 - area.height()) / 2));

    // What is on screen is the picture's own pixels from the scrolled place on.
    const QImage picture = preview().shownImage().convertToFormat(QImage::Format_RGB32);
    auto showsFrom = [&](QPoint from) {
        const QImage seen = drawn();
        for (QPoint at : {QPoint(0, 0), QPoint(area.width() - 1, 0), QPoint(17, 23),
                          QPoint(area.width() - 1, area.height() - 1)})
            if (seen.pixel(at) != picture.pixel(at + from))
                return false;
        return true;
    };
    EXPECT_TRUE(showsFrom(scroll()));

    // Dragged with the mouse: the picture follows the pointer.
    const QPoint before = scroll();
    QTest::mousePress(preview().viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(150, 150));
    QTest::mouseMove(preview().viewport(), QPoint(110, 130));
    QTest::mouseRelease(preview().viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(110, 130));
    EXPECT_EQ(scroll(), before + QPoint(40, 20));
    EXPECT_TRUE(showsFrom(scroll()));

    // Dragged far past the corner: the bottom-right of the picture is reached.
    QTest::mousePress(preview().viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 200));
    QTest::mouseMove(preview().viewport(), QPoint(-900, -900));
    QTest::mouseRelease(preview().viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(-900, -900));
    EXPECT_EQ(scroll(), QPoint(600 - area.width(), 400 - area.height()));
    EXPECT_TRUE(showsFrom(scroll()));

    // The wheel scrolls up to the top edge.
    QWheelEvent up(QPointF(50, 50), preview().viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120 * 50),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(preview().viewport(), &up);
    EXPECT_EQ(scroll().y(), 0);
    EXPECT_TRUE(showsFrom(scroll()));

    // A window grown past the picture shows it whole and centred, without bars.
    f().resize(f().size() + QSize(600, 300));
    QCoreApplication::processEvents();
    EXPECT_FALSE(preview().horizontalScrollBar()->isVisible());
    EXPECT_FALSE(preview().verticalScrollBar()->isVisible());
    const QSize big = preview().viewport()->size();
    EXPECT_EQ(preview().pictureRect(), QRect((big.width() - 600) / 2, (big.height() - 400) / 2, 600, 400));
}

TEST_F(Preview, FitLargePicturesScalesDownSmoothlyKeepingProportionsAndTransparency)
{
    open(ArchiveBuilder().addImage("WIDE.BMP", 600, 300, blueAndCheckers(600, 300)).addImage("SMALL.BMP", 64, 48));
    f().Transparent->trigger();
    f().FitLarge->trigger();
    ASSERT_TRUE(f().FitLarge->isChecked());
    EXPECT_EQ(f().FitLarge->text(), "&Fit Large Pictures");

    // 600 x 300 into 256 x 256: 256 x 128, in the middle, no bars.
    EXPECT_EQ(preview().pictureRect(), QRect(0, 64, 256, 128));
    EXPECT_FALSE(preview().horizontalScrollBar()->isVisible());
    EXPECT_FALSE(preview().verticalScrollBar()->isVisible());
    const QImage scaled = preview().drawnImage();
    ASSERT_EQ(scaled.size(), QSize(256, 128));
    // The blue half is see-through, the checkers average to grey.
    EXPECT_EQ(qAlpha(scaled.pixel(20, 60)), 0);
    const QRgb grey = scaled.pixel(200, 60);
    EXPECT_EQ(qAlpha(grey), 255);
    EXPECT_NEAR(qRed(grey), 128, 24);
    EXPECT_NEAR(qGreen(grey), 128, 24);
    // On screen the panel's own colour shows through, not a field's white.
    const QImage seen = drawn();
    EXPECT_EQ(seen.pixel(20, 100), preview().viewport()->palette().color(QPalette::Window).rgb());
    EXPECT_EQ(seen.pixel(20, 10), preview().viewport()->palette().color(QPalette::Window).rgb());

    // The picture itself, and what Save BMP writes, stay full size.
    EXPECT_EQ(preview().picture().Width(), 600u);
    dialogs().files.push_back(QString::fromStdString(dir.file("wide.bmp")));
    f().BSave->click();
    EXPECT_EQ(kdtest::readFile(dir.file("wide.bmp")).size(), 54u + 600u * 300u * 3u);

    // A picture that fits is never scaled up.
    h.select(1);
    EXPECT_EQ(preview().pictureRect(), QRect(96, 104, 64, 48));

    // Switched off, the large one scrolls again.
    h.select(0);
    f().FitLarge->trigger();
    EXPECT_EQ(preview().pictureRect().size(), QSize(600, 300));
    EXPECT_TRUE(preview().horizontalScrollBar()->isVisible());
}

// ---- Whole names ------------------------------------------------------------------

TEST_F(Preview, ACutOffNameShowsWholeInATooltipAndInTheFocusedNameField)
{
    // Too long for the list and the field, not for the window.
    const QString longName = QStringLiteral("TRACK_SUNSET_PANORAMA_WITH_LIGHTS.VRL");
    const std::string endless(200, 'N');
    open(ArchiveBuilder().add("SHORT.VRL", "s").add(longName.toStdString(), "l").add(endless, "e"));
    QApplication::setActiveWindow(&f());
    QListView* list = f().LBContents;

    // The pointer rests on a line: the long one shows its whole name, the short one nothing.
    auto hover = [&](int row) {
        const QRect line = list->visualRect(list->model()->index(row, 0));
        QTest::mouseMove(list->viewport(), line.center());
        return QTest::qWaitFor([] { return QToolTip::isVisible(); }, 1500) ? QToolTip::text() : QString();
    };
    EXPECT_EQ(hover(1), longName);
    QTest::mouseMove(list->viewport(), list->visualRect(list->model()->index(0, 0)).center());
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 1500));
    EXPECT_EQ(hover(0), QString());

    // The Name field: a tooltip when cut off, and the whole name when clicked.
    h.select(1);
    ASSERT_EQ(f().EFileName->text(), longName);
    EXPECT_EQ(f().EFileName->toolTip(), longName);
    EXPECT_EQ(f().EFileName->cursorPosition(), 0); // its beginning shows, as in the list
    QTest::mouseClick(f().EFileName, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
    ASSERT_TRUE(f().ENameWhole->isVisible());
    EXPECT_EQ(f().ENameWhole->text(), longName);
    EXPECT_GT(f().ENameWhole->width(), f().ENameWhole->fontMetrics().horizontalAdvance(longName));
    EXPECT_EQ(f().ENameWhole->geometry().topLeft(), f().EFileName->mapTo(f().centralWidget(), QPoint(0, 0)));
    EXPECT_EQ(QApplication::focusWidget(), f().ENameWhole);
    // A display only: typing changes nothing.
    QTest::keyClicks(f().ENameWhole, "XYZ");
    QTest::keyClick(f().ENameWhole, Qt::Key_Backspace);
    EXPECT_EQ(f().ENameWhole->text(), longName);
    EXPECT_EQ(f().EFileName->text(), longName);

    // Clicking the list again puts it back.
    h.select(0);
    EXPECT_FALSE(f().ENameWhole->isVisible());
    EXPECT_TRUE(f().EFileName->toolTip().isEmpty());
    // A name that fits keeps its field.
    QTest::mouseClick(f().EFileName, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
    EXPECT_FALSE(f().ENameWhole->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), f().EFileName);

    // Longer than the window: the whole width, and the keys reach its end.
    h.select(2);
    QTest::mouseClick(f().EFileName, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
    ASSERT_TRUE(f().ENameWhole->isVisible());
    EXPECT_EQ(f().ENameWhole->geometry(), QRect(4, f().ENameWhole->y(), f().centralWidget()->width() - 8, 21));
    QTest::keyClick(f().ENameWhole, Qt::Key_End);
    EXPECT_EQ(f().ENameWhole->cursorPosition(), 200);
    EXPECT_EQ(f().ENameWhole->text(), QString::fromStdString(endless));
}
