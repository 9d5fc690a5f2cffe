#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/AppEvent.h>
#include <vel/foundation/utilities/TelemetryEvent.h>

#include <gtest/gtest.h>

namespace {

using vel::foundation::AppEvent;
using vel::foundation::AssertLevel;
using vel::foundation::ITelemetry;
using vel::foundation::TelemetryEvent;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

TEST(TelemetryEvent, ParamsReplaceAndRefuseNull) {
    AssertRecorder recorder;
    TelemetryEvent event("assert.report.fatal");
    EXPECT_EQ(event.getWeight(), 1.0f);
    EXPECT_TRUE(event.getParams().is_object());
    EXPECT_TRUE(event.getParams().empty());

    event.setParam("a", 3).setParam("b", std::string("x")).setParam("a", "text");
    EXPECT_EQ(event.getParams()["a"], "text");
    EXPECT_EQ(event.getParams()["b"], "x");
    event.setParam("c", static_cast<const char*>(nullptr));
    EXPECT_FALSE(event.getParams().contains("c"));
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].condition, "value");

    TelemetryEvent empty("");
    EXPECT_EQ(recorder.count("taxonomy may not be empty"), 1u);
}

TEST(AppEvent, NamesAndInvalidValue) {
    AssertRecorder recorder;
    EXPECT_STREQ(toString(AppEvent::FatalAssert), "FatalAssert");
    EXPECT_STREQ(toString(AppEvent::HasBeenOffline), "HasBeenOffline");
    EXPECT_STREQ(toString(static_cast<AppEvent>(9)), "Invalid");
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].message, "Invalid AppEvent value[9]");
    EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Error);
}

TEST(AppEvent, SendStateEventNeedsAnInstance) {
    ITelemetry::sendStateEvent(AppEvent::HasSlept);  // nothing installed: no effect
    RecordingServices services;
    ITelemetry::sendStateEvent(AppEvent::HasSlept);
    EXPECT_EQ(services.telemetry.appEvents(), std::vector<AppEvent>{AppEvent::HasSlept});
}

}  // namespace
