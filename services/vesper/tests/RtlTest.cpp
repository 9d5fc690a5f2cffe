/*
 * Checks how VesperContext follows the application's layout direction. setRtl and toggleRtl change
 * the direction of the application, and the context's own rtl value moves when a layout-direction
 * event is delivered to some object. One change can therefore emit rtlChanged several times, or
 * not at all, depending on the number of top-level windows.
 */
#include "VesperTestSupport.h"

#include <vel/vesper/VesperContext.h>
#include <vel/vesper/VesperContextWrapper.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace vel::vesper;

class Rtl : public vespertest::VesperTest {
protected:
    // The direction is reset before the context is remade, because a new context takes its
    // starting value from the application. The pointer is fetched after that, when it refers to
    // the new context.
    void SetUp() override {
        VesperTest::SetUp();
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        vespertest::remakeContext();
        context = VesperContext::instance();
        QObject::connect(context, &VesperContext::rtlChanged, [this](bool rtl) { emitted.push_back(rtl); });
    }
    // The direction belongs to the whole application, so it is put back for the tests that follow.
    void TearDown() override { QGuiApplication::setLayoutDirection(Qt::LeftToRight); }

    VesperContext* context = nullptr;
    std::vector<bool> emitted;
};

// Counts the layout-direction events that reach it.
struct Receiver : QObject {
    int seen = 0;
    bool event(QEvent* event) override {
        if (event->type() == QEvent::ApplicationLayoutDirectionChange) ++seen;
        return QObject::event(event);
    }
};

TEST_F(Rtl, DirectionChangesReachTheContextThroughEachTopLevelWindow) {
    // The windows are never shown; existing as top-level windows is enough for them to receive the
    // event.
    QWindow one;
    QWindow two;
    VesperContextWrapper first;
    VesperContextWrapper second;
    int firstEmitted = 0;
    int secondEmitted = 0;
    QObject::connect(&first, &VesperContextWrapper::rtlChanged, [&] { ++firstEmitted; });
    QObject::connect(&second, &VesperContextWrapper::rtlChanged, [&] { ++secondEmitted; });
    ASSERT_FALSE(context->rtl());

    context->setRtl(false);
    // The direction is already left to right, so no event is sent.
    EXPECT_TRUE(emitted.empty());

    context->setRtl(true);
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_TRUE(context->rtl());
    // One event per window, so two emissions of the same value: the second is announced although
    // rtl is already true. Both wrappers pass each of them on.
    EXPECT_EQ(emitted, (std::vector<bool>{true, true}));
    EXPECT_EQ(firstEmitted, 2);
    EXPECT_EQ(secondEmitted, 2);
    EXPECT_TRUE(first.rtl());

    emitted.clear();
    context->setRtl(true);
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);

    first.toggleRtl();
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    EXPECT_FALSE(context->rtl());
    second.toggleRtl();
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_TRUE(context->rtl());
    // Two toggles with two windows each give four entries. Either wrapper acts on the shared
    // direction, so the second undoes what the first did.
    EXPECT_EQ(emitted, (std::vector<bool>{false, false, true, true}));
}

TEST_F(Rtl, EveryLayoutDirectionEventIsFollowedAndPassedOn) {
    // With no window, a change of direction reaches no object: rtl waits for an event.
    context->setRtl(true);
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_FALSE(context->rtl());
    EXPECT_TRUE(emitted.empty());

    // Each event is followed, changed or not, and still reaches its receiver.
    Receiver receiver;
    QEvent event(QEvent::ApplicationLayoutDirectionChange);
    // sendEvent delivers before it returns, so the counts can be read straight after. The
    // application is already right to left from setRtl above, and both events therefore report
    // true.
    QCoreApplication::sendEvent(&receiver, &event);
    QCoreApplication::sendEvent(&receiver, &event);
    // The context watches the events without consuming them, or the receiver would have seen none.
    EXPECT_EQ(receiver.seen, 2);
    EXPECT_EQ(emitted, (std::vector<bool>{true, true}));
    EXPECT_TRUE(context->rtl());
}

TEST_F(Rtl, ANewContextStartsFromTheApplicationsDirection) {
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    vespertest::remakeContext();
    // No window exists and no event was sent, so the value can only come from reading the
    // direction at construction.
    EXPECT_TRUE(VesperContext::instance()->rtl());
}

}  // namespace
