#include "AxTestSupport.h"

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cefUtils/AccessibilityHandler.h>

#include <cef/Cef.h>
#include <cef/CefAccessibilityHandler.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace axtest;
using vel::config::ConfigSystem;
using vel::foundation::ITelemetry;
using vel::foundation::testing::RecordingTelemetry;
using vel::foundation::utils::Singleton;

class ThreadRecordingRoot : public RecordingRoot {
public:
    void notifyEvent(AxNode& node, AxEvent event) override {
        threads.push_back(std::this_thread::get_id());
        RecordingRoot::notifyEvent(node, event);
    }
    std::vector<std::thread::id> threads;
};

// The test thread is the browser's UI thread.
class AccessibilityHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Singleton<ConfigSystem>::create();
        Singleton<ITelemetry>::createDerived<RecordingTelemetry>();
        details::forgetReportedAccessibilityErrors();
        cefstandin::reset();
    }
    void TearDown() override {
        cefstandin::shutdown();
        Singleton<ITelemetry>::destroy();
        Singleton<ConfigSystem>::destroy();
    }
};

TEST_F(AccessibilityHandlerTest, NotificationsDeliveredOnTheUiThreadBuildTheSameTree) {
    const std::vector<std::string> treeSteps = {"page", "laterUpdate", "moveToThree", "events"};
    const std::vector<std::string> locationSteps = {"moveNodeFourFully", "moveElsewhere"};

    AxLayout direct;
    ThreadRecordingRoot directRoot;
    direct.setAccessibleRoot(&directRoot);
    for (const std::string& step : treeSteps) {
        handleAccessibilityTreeChange(direct, load("page.json", step, Numbers::Native)->GetDictionary());
    }
    for (const std::string& step : locationSteps) {
        handleAccessibilityLocationChange(direct, load("page.json", step, Numbers::Native)->GetList());
    }

    AxLayout delivered;
    ThreadRecordingRoot deliveredRoot;
    delivered.setAccessibleRoot(&deliveredRoot);
    CefRefPtr<AccessibilityHandler> handler = new AccessibilityHandler(&delivered);
    // The browser calls from its own threads' point of view; the stand-in queues onto the UI thread.
    std::thread browser([&] {
        for (const std::string& step : treeSteps) {
            EXPECT_TRUE(cefstandin::deliverAccessibilityTreeChange(handler, load("page.json", step, Numbers::Native)));
        }
        for (const std::string& step : locationSteps) {
            EXPECT_TRUE(
                    cefstandin::deliverAccessibilityLocationChange(handler, load("page.json", step, Numbers::Native)));
        }
        // Values of the other shape, and none at all, are ignored.
        EXPECT_TRUE(cefstandin::deliverAccessibilityTreeChange(handler,
                                                               load("page.json", "moveElsewhere", Numbers::Native)));
        EXPECT_TRUE(
                cefstandin::deliverAccessibilityLocationChange(handler, load("page.json", "page", Numbers::Native)));
        EXPECT_TRUE(cefstandin::deliverAccessibilityTreeChange(handler, nullptr));
        EXPECT_TRUE(cefstandin::deliverAccessibilityLocationChange(handler, nullptr));
        EXPECT_FALSE(cefstandin::deliverAccessibilityTreeChange(nullptr, CefValue::Create()));
    });
    browser.join();
    EXPECT_TRUE(delivered.rootTreeId().empty());

    CefDoMessageLoopWork();
    EXPECT_EQ(dump(delivered, {"T", "X"}), dump(direct, {"T", "X"}));
    // Node 5 left with the move, so only the event of node 4 has a node.
    const std::vector<std::pair<int32_t, AxEvent>> events = {{4, AxEvent::ValueChanged}};
    EXPECT_EQ(directRoot.events, events);
    EXPECT_EQ(deliveredRoot.events, events);
    EXPECT_EQ(deliveredRoot.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_TRUE(handler->HasOneRef());
}

}  // namespace
