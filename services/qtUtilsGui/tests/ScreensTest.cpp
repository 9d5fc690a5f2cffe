/*
 * Checks the arithmetic that places windows on a screen, and the predicates that sort events by
 * type. Fitting and centring are tested on plain rectangles; the functions that take a screen run
 * on the offscreen platform's 800 × 600 one, and one test reruns under Xvfb at 1920 × 1080, where
 * the margins do not come out as whole pixels. AssertRecorder collects assertion reports, so tests
 * can require that there were none or look at exactly the one expected.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/qtUtils/EventPredicates.h>
#include <vel/services/qtUtils/Screens.h>

#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/Xvfb.h>

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vel::services::qtUtils {
// GoogleTest finds PrintTo by the namespace of its argument, so this one has to sit beside
// FitResult, and those for the Qt types in the global namespace. A filled area prints as {100, 50,
// 800 x 600, maximized}.
inline void PrintTo(const FitResult& r, std::ostream* out) {
    *out << "{" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << (r.maximized ? ", maximized}" : "}");
}
}  // namespace vel::services::qtUtils

inline void PrintTo(const QPoint& p, std::ostream* out) { *out << "(" << p.x() << ", " << p.y() << ")"; }
inline void PrintTo(const QSize& s, std::ostream* out) { *out << s.width() << " x " << s.height(); }

namespace {

using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;
using namespace vel::services::qtUtils;

class Screens : public Quarn::Test::QtGuiTest {
protected:
    // The offscreen platform's one screen, 800 × 600 at (0, 0).
    QScreen& screen() {
        QScreen* s = QGuiApplication::primaryScreen();
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(s->geometry(), QRect(0, 0, 800, 600));
        EXPECT_EQ(s->availableGeometry(), QRect(0, 0, 800, 600));
        return *s;
    }

    AssertRecorder asserts;
};

TEST(FitGeometry, MovesAndCutsTheRequestToTheArea) {
    // Left 100, top 50, right 899, bottom 649.
    const QRect area(100, 50, 800, 600);
    const QSize minimum(100, 80);
    // Too large a size is cut first, then the position is moved in: x 800 with width 300 would end
    // at 1100, past the area's end at 900, so x becomes 600. If the minimum exceeds the area on
    // one axis, the result sits at the area's corner with the minimum on both axes and counts as
    // maximized: 801 × 80, although a height of 200 was asked for.
    const struct {
        const char* what;
        QRect requested;
        FitConstraints constraints;
        FitResult expected;
    } cases[] = {
            {"inside", {200, 100, 300, 200}, {minimum, false}, {200, 100, 300, 200, false}},
            {"left of the area", {40, 100, 300, 200}, {minimum, false}, {100, 100, 300, 200, false}},
            {"above the area", {200, 10, 300, 200}, {minimum, false}, {200, 50, 300, 200, false}},
            {"past the right edge", {800, 100, 300, 200}, {minimum, false}, {600, 100, 300, 200, false}},
            {"past the bottom edge", {200, 600, 300, 200}, {minimum, false}, {200, 450, 300, 200, false}},
            {"wider than the area", {150, 100, 1000, 200}, {minimum, false}, {100, 100, 800, 200, false}},
            {"taller than the area", {200, 0, 300, 700}, {minimum, false}, {200, 50, 300, 600, false}},
            {"smaller than the minimum", {200, 100, 50, 40}, {minimum, false}, {200, 100, 100, 80, false}},
            {"minimum wider than the area", {200, 100, 300, 200}, {{801, 80}, false}, {100, 50, 801, 80, true}},
            {"minimum taller than the area", {200, 100, 300, 200}, {{100, 601}, false}, {100, 50, 100, 601, true}},
            {"fill", {200, 100, 300, 200}, {minimum, true}, {100, 50, 800, 600, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(fitGeometry(c.requested, area, c.constraints), c.expected) << c.what;
}

// Half pixels are dropped: for 401 × 301 the rests are 399 and 299, giving 100 + 199 and 50 + 149.
// Each axis is held at the area's edge on its own, so a window 1000 wide and 300 high starts at x
// 100 but is still centred down the screen, at 50 + 150.
TEST(CenteredPosition, NeverLeftOfOrAboveTheArea) {
    EXPECT_EQ(centeredPosition(QRect(0, 0, 800, 600), 400, 300), QPoint(200, 150));
    EXPECT_EQ(centeredPosition(QRect(100, 50, 800, 600), 401, 301), QPoint(299, 199));
    EXPECT_EQ(centeredPosition(QRect(100, 50, 800, 600), 1000, 700), QPoint(100, 50));
    EXPECT_EQ(centeredPosition(QRect(100, 50, 800, 600), 1000, 300), QPoint(100, 200));
}

TEST_F(Screens, ThePrimaryScreenIsTheOneAtTheOrigin) {
    EXPECT_EQ(getPrimaryScreen(), &screen());
    // The extent is width and height, not QRect's bottomRight(), which would be (799, 599).
    EXPECT_EQ(getPrimaryScreenExtent(), QPoint(800, 600));
    EXPECT_TRUE(asserts.reports().empty());
}

// Each axis has its own limit, and a size within it stays as it is: 700 × 590 loses height alone,
// and 782 × 576, exactly at the limit, is unchanged.
TEST_F(Screens, ShrinkTakesTheMarginOfTheOtherAxis) {
    // 800 − 600 × 3 % and 600 − 800 × 3 %.
    const struct {
        QSize size;
        QSize expected;
    } cases[] = {
            {{1000, 1000}, {782, 576}}, {{700, 590}, {700, 576}}, {{790, 500}, {782, 500}},
            {{782, 576}, {782, 576}},   {{300, 200}, {300, 200}},
    };
    for (const auto& c : cases) {
        QWindow window;
        window.resize(c.size);
        shrinkToScreen(screen(), window, 3);
        EXPECT_EQ(window.size(), c.expected) << c.size.width() << " x " << c.size.height();
    }
}

TEST_F(Screens, CenterOnScreenShrinksOnlyWhenAsked) {
    QWindow window;
    window.resize(1000, 700);
    centerOnScreen(screen(), window, false);
    EXPECT_EQ(window.size(), QSize(1000, 700));
    // Larger than the screen, so centring would give (-100, -50); the position is held at the
    // corner.
    EXPECT_EQ(window.position(), QPoint(0, 0));

    centerOnScreen(screen(), window, true);
    EXPECT_EQ(window.size(), QSize(782, 576));
    // Worked out from the shrunken size: (800 − 782) / 2 = 9 and (600 − 576) / 2 = 12. Centring
    // before shrinking would have left the window at (0, 0).
    EXPECT_EQ(window.position(), QPoint(9, 12));
}

TEST_F(Screens, MoveToBottomRightMeetsTheAreasCorner) {
    QWindow window;
    window.setGeometry(10, 20, 200, 100);
    moveToBottomRight(window);
    // 800 − 200 and 600 − 100: the size is kept and the old position plays no part.
    EXPECT_EQ(window.geometry(), QRect(600, 500, 200, 100));
    window.setGeometry(-50, -50, 300, 150);
    moveToBottomRight(window, screen());
    // QRect counts its last pixel as inside, so the corner of an 800 × 600 screen is (799, 599).
    EXPECT_EQ(window.geometry().bottomRight(), QPoint(799, 599));
}

// The tolerance itself is still inside. At x 780 the window ends at 880, which is 800 + 80, and
// passes; one pixel more is out. Down the screen the same happens at y 560, ending at 660.
TEST_F(Screens, OutOfBoundsBeyondTheToleranceOnEachSide) {
    // A tenth of 800 × 600: 80 pixels across, 60 down; the window is 100 × 100.
    const struct {
        QPoint at;
        bool out;
    } cases[] = {
            {{0, 0}, false},   {{-80, 0}, false}, {{-81, 0}, true},  {{780, 0}, false}, {{781, 0}, true},
            {{0, -60}, false}, {{0, -61}, true},  {{0, 560}, false}, {{0, 561}, true},  {{-81, 561}, true},
    };
    for (const auto& c : cases) {
        QWindow window;
        window.setGeometry(QRect(c.at, QSize(100, 100)));
        EXPECT_EQ(isOutOfScreenBounds(screen(), window, 0.1), c.out) << c.at.x() << ", " << c.at.y();
    }
}

TEST_F(Screens, OnAFullHdScreenTheMarginsCrossUnderXvfb) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off, "-screen 0 1920x1080x24");
    QScreen* primary = getPrimaryScreen();
    ASSERT_NE(primary, nullptr);
    ASSERT_EQ(primary->availableGeometry(), QRect(0, 0, 1920, 1080));
    QWindow window;
    window.resize(2000, 2000);
    shrinkToScreen(*primary, window, 3);
    // The margins are cut to whole pixels: 3 % of 1080 is 32.4, taken as 32, and 3 % of 1920 is
    // 57.6, taken as 57 and not rounded to 58. That leaves 1920 − 32 and 1080 − 57.
    EXPECT_EQ(window.size(), QSize(1888, 1023));
    EXPECT_EQ(getPrimaryScreenExtent(), QPoint(1920, 1080));
    EXPECT_TRUE(asserts.reports().empty());
}

// The predicates are narrower than Qt's families of events: a double click is not a mouse event
// here, nor is ShortcutOverride a key event, although Qt delivers them as QMouseEvent and
// QKeyEvent.
TEST_F(Screens, EventPredicatesByType) {
    const struct {
        QEvent::Type type;
        bool wheel, mouse, key;
    } cases[] = {
            {QEvent::Wheel, true, false, false},
            {QEvent::MouseButtonPress, false, true, false},
            {QEvent::MouseButtonRelease, false, true, false},
            {QEvent::MouseMove, false, true, false},
            {QEvent::MouseButtonDblClick, false, false, false},
            {QEvent::KeyPress, false, false, true},
            {QEvent::KeyRelease, false, false, true},
            {QEvent::ShortcutOverride, false, false, false},
            {QEvent::TouchBegin, false, false, false},
    };
    for (const auto& c : cases) {
        const QEvent event(c.type);
        EXPECT_EQ(isWheelEvent(&event), c.wheel) << c.type;
        EXPECT_EQ(isMouseEvent(&event), c.mouse) << c.type;
        EXPECT_EQ(isKeyEvent(&event), c.key) << c.type;
    }
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(Screens, ANullEventIsReportedOnceAndIsNoEvent) {
    const struct {
        bool (*predicate)(const QEvent*);
        const char* function;
    } cases[] = {{isWheelEvent, "isWheelEvent"}, {isMouseEvent, "isMouseEvent"}, {isKeyEvent, "isKeyEvent"}};
    for (const auto& c : cases) {
        // Cleared for each predicate, so that the single report checked below belongs to this
        // call.
        asserts.clear();
        EXPECT_FALSE(c.predicate(nullptr)) << c.function;
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u) << c.function;
        // The level is Fatal, yet under the recorder the call returns, and its answer must then be
        // false. The report names the predicate itself, so a helper shared by all three would fail
        // the last check if it reported its own name.
        EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
        EXPECT_EQ(reports[0].condition, "event");
        EXPECT_EQ(reports[0].function, c.function);
    }
}

}  // namespace
