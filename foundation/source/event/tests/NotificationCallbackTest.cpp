/*
 * Exercises the single-handler callback slot: assigning, replacing and invoking it with a trailing
 * SourceLocation. An AssertRecorder is created before the slot in each test, so that misuse shows
 * up as a recorded report the test can compare.
 */
#include <vel/foundation/event/NotificationCallback.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using vel::foundation::AssertLevel;
using vel::foundation::NotificationCallback;
using vel::foundation::SourceLocation;
using vel::foundation::testing::AssertRecorder;

TEST(NotificationCallback, CallsTheHandlerOnTheInvokingThread) {
    AssertRecorder recorder;
    NotificationCallback<int, const std::string&> slot;
    EXPECT_FALSE(slot);
    std::thread::id ranOn;
    std::string seen;
    slot = [&](int n, const std::string& text) {
        ranOn = std::this_thread::get_id();
        seen = std::to_string(n) + text;
    };
    EXPECT_TRUE(slot);
    std::thread([&] { slot(7, "x", SourceLocation{"", "caller", 3}); }).join();
    // This check proves the handler ran; the thread comparison below would also hold for the
    // default id that ranOn starts with. The join above makes both variables readable here without
    // a race.
    EXPECT_EQ(seen, "7x");
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(recorder.reports().empty());
}

TEST(NotificationCallback, ASecondAssignmentIsReportedAndStillTakesEffectReplaceIsQuiet) {
    AssertRecorder recorder;
    NotificationCallback<int> slot;
    int which = 0;
    slot = [&](int) { which = 1; };
    slot = [&](int) { which = 2; };
    // ASSERT stops the test here, since the lines below index the first report.
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Error);
    EXPECT_EQ(recorder.reports()[0].condition, "mCallback == nullptr");
    EXPECT_EQ(recorder.reports()[0].message,
              "`NotificationCallback` only supports one handler at a time, call `replace` to intentionally reassign");
    slot(0, SourceLocation{"", "f", 1});
    EXPECT_EQ(which, 2);
    slot.replace([&](int) { which = 3; });
    slot(0, SourceLocation{"", "f", 1});
    EXPECT_EQ(which, 3);
    // Still one report: neither replace nor the two calls added any.
    EXPECT_EQ(recorder.reports().size(), 1u);
}

TEST(NotificationCallback, InvokingWithoutAHandlerOnlyReportsTheCallSite) {
    AssertRecorder recorder;
    NotificationCallback<> slot;
    // The expected text keeps only the file name of the path, so "/src/dir/Caller.cpp" shows as
    // "Caller.cpp".
    slot(SourceLocation{"/src/dir/Caller.cpp", "finish", 42});
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Error);
    EXPECT_EQ(recorder.reports()[0].message,
              "`NotificationCallback` called before being set, callsite:[Caller.cpp:finish:42]");
}

}  // namespace
