#include <vel/services/cefQtUtils/BrowserCreation.h>

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/cefUtils/CefRuntime.h>

#include "RecordingCefApi.h"

#include <cef/CefRequestContext.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::foundation::AssertLevel;
using vel::foundation::TelemetryEvent;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
using vel::services::cefQtUtils::CefQmlCommon;
using vel::services::cefQtUtils::classifyUrl;
using vel::services::cefQtUtils::createBrowserSyncWithRetry;
using vel::services::cefQtUtils::setMakerWebDomains;
using vel::services::cefUtils::CefQuarnClient;

// What the first failed attempt logs while a test leaves the state as the fixture made it: the
// unset address is classed as blank, and the shared context reports itself not ready.
constexpr const char* kNullWarn =
        "CEF CreateBrowserSync returned null, render-mode:[onscreen], popup-owned:[false], url-class:[blank], "
        "request-context-ready:[false]";

class BrowserCreationTest : public ::testing::Test {
protected:
    void SetUp() override {
        cefstandin::reset();
        auto recording = std::make_unique<cefqtutilstest::RecordingCefApi>();
        api = recording.get();
        api->sharedContext = cefstandin::createRequestContext();
        context = api->sharedContext.get();
        common = std::make_unique<CefQmlCommon>(std::move(recording), client);
        window.windowless_rendering_enabled = 0;
        // The values only have to be recognisable: the first test looks for 77 and 24 in the
        // recorded creation to see that window and settings arrive there.
        window.parent_view = 77;
        settings.windowless_frame_rate = 24;
    }
    void TearDown() override {
        // The domains and the initialised flag are process-wide, so a value left behind would
        // change the url_class or cef_initialized seen by a later test.
        setMakerWebDomains({});
        vel::services::cefUtils::detail::setInitialized(false);
        common.reset();
        cefstandin::shutdown();
    }

    CefRefPtr<CefBrowser> create(std::string_view mode = "onscreen") {
        // The API passed in is the one owned by the same common that supplies the client and the
        // address, so a test sets up both through api and common before calling this.
        return createBrowserSyncWithRetry(*common->mCefApi, *common, window, settings, mode);
    }

    std::vector<TelemetryEvent> events() const {
        std::vector<TelemetryEvent> out;
        for (const TelemetryEvent& event : services.telemetry.events()) {
            if (event.getTaxonomy() == "cef.browser.create") out.push_back(event);
        }
        return out;
    }

    // Folds an event into its status and attempt number, such as "null 1" and then "retry_success
    // 2", so that one comparison checks count, order and numbering.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const TelemetryEvent& event : events()) {
            out.push_back(event.getParams()["status"].get<std::string>() + " " +
                          std::to_string(event.getParams()["retry_attempt"].get<int>()));
        }
        return out;
    }

    // Looks at WARN lines alone; the fatal report of a second failure is found in asserts instead.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == LogSeverity::WARN) out.push_back(line.message);
        }
        return out;
    }

    RecordingServices services;
    AssertRecorder asserts;
    // Held by the seam only, so that its count shows what creation kept.
    CefRequestContext* context = nullptr;
    CefRefPtr<CefQuarnClient> client =
            new CefQuarnClient(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    cefqtutilstest::RecordingCefApi* api = nullptr;
    std::unique_ptr<CefQmlCommon> common;
    CefWindowInfo window;
    CefBrowserSettings settings;
};

TEST_F(BrowserCreationTest, FirstSuccessPumpsOnceAndReportsOneEvent) {
    CefRefPtr<CefBrowser> made = cefstandin::createBrowser(nullptr);
    // An attempt takes the next entry of this list, so a lone browser makes the first attempt
    // succeed.
    api->browsers = {made};
    common->mUrl = "https://store.test/";

    EXPECT_EQ(create(), made);
    EXPECT_EQ(statuses(), std::vector<std::string>{"success 1"});
    EXPECT_TRUE(warnings().empty());
    EXPECT_TRUE(asserts.reports().empty());
    // A success at the first attempt is followed by a single pump of 1; the pump of 100 belongs to
    // the retry path.
    EXPECT_EQ(api->pumps, std::vector<int64_t>{1});

    ASSERT_EQ(api->creations.size(), 1u);
    const auto& c = api->creations[0];
    EXPECT_EQ(c.client, CefRefPtr<CefClient>(client));
    EXPECT_EQ(c.url, "https://store.test/");
    EXPECT_EQ(c.context, context);
    EXPECT_FALSE(c.extraInfo);
    EXPECT_EQ(c.windowInfo.parent_view, 77u);
    EXPECT_EQ(c.settings.windowless_frame_rate, 24);
    EXPECT_TRUE(context->HasOneRef());
}

TEST_F(BrowserCreationTest, OneRetryAfterTheWaitAndThePump) {
    CefRefPtr<CefBrowser> made = cefstandin::createBrowser(nullptr);
    api->browsers = {nullptr, made};
    common->mUrl = "";
    // The second attempt reads the URL again.
    api->onCreate = [this] { common->mUrl = "qrc:///retry.html"; };

    EXPECT_EQ(create(), made);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"null 1", "retry_success 2"}));
    // The log names the class of the URL the state holds by then.
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"CEF CreateBrowserSync returned null, render-mode:[onscreen], "
                                       "popup-owned:[false], url-class:[qrc], request-context-ready:[false]"});
    EXPECT_TRUE(asserts.reports().empty());
    ASSERT_EQ(api->creations.size(), 2u);
    // The first call went out with the empty address, since the hook changes it only during that
    // call. The warning is written after the call and therefore says qrc, not blank.
    EXPECT_EQ(api->creations[0].url, "");
    EXPECT_EQ(api->creations[1].url, "qrc:///retry.html");
    EXPECT_EQ(api->creations[1].context, context);
    EXPECT_EQ(api->creations[1].client, CefRefPtr<CefClient>(client));

    // No further pump after a browser from the retry.
    const std::vector<std::string> steps(api->calls.begin(), api->calls.end());
    // The context is fetched once and serves both attempts. Readiness is asked twice after the
    // failure, as the warning and the event both state it, and once more for the event of the
    // retry. The wait and the pump must come before the second createBrowserSync, or the retry
    // would not give the context time to become ready.
    const std::vector<std::string> expected = {"getSharedRequestContext",
                                               "createBrowserSync",
                                               "isSharedRequestContextReady",
                                               "isSharedRequestContextReady",
                                               "wait 1000",
                                               "pump 100",
                                               "createBrowserSync",
                                               "isSharedRequestContextReady"};
    EXPECT_EQ(steps, expected);
    EXPECT_TRUE(context->HasOneRef());
}

TEST_F(BrowserCreationTest, FailedWaitIsOnlyLogged) {
    CefRefPtr<CefBrowser> made = cefstandin::createBrowser(nullptr);
    api->browsers = {nullptr, made};
    // Makes the wait fail with this text. The retry must go ahead all the same, with one more
    // warning as the only trace.
    api->waitError = "not initialised in time";

    EXPECT_EQ(create(), made);
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                                  kNullWarn,
                                  "Shared CEF request context was not ready before CreateBrowserSync retry, error:[not "
                                  "initialised in time]"}));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"null 1", "retry_success 2"}));
}

TEST_F(BrowserCreationTest, TwoFailuresAreFatalAndEmpty) {
    common->mIsInBrowserOwnedPopup = true;
    common->mUrl = "https://x.test/";
    api->contextReady = true;

    // No browsers were scripted, so both attempts get null.
    EXPECT_FALSE(create("offscreen"));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"null 1", "retry_failed 2"}));
    // The first failure alone is a warning; the second shows up as the fatal assert below, with
    // the same details.
    EXPECT_EQ(warnings(), std::vector<std::string>{"CEF CreateBrowserSync returned null, render-mode:[offscreen], "
                                                   "popup-owned:[true], url-class:[external_https], "
                                                   "request-context-ready:[true]"});
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "browser");
    EXPECT_EQ(reports[0].message,
              "CEF CreateBrowserSync retry failed, render-mode:[offscreen], popup-owned:[true], "
              "url-class:[external_https], request-context-ready:[true]");
    EXPECT_EQ(api->creations.size(), 2u);
    EXPECT_EQ(api->pumps, std::vector<int64_t>{100});
    EXPECT_TRUE(context->HasOneRef());
}

TEST_F(BrowserCreationTest, WithoutASharedContextBothAttemptsUseNone) {
    // Drops the last reference, so the fixture's context pointer is dead from here on and must not
    // be used in this test.
    api->sharedContext = nullptr;
    EXPECT_FALSE(create());
    const auto reports = asserts.reports();
    // The missing context is reported first, and creation still goes on without one; the second
    // report is for the retry that also gave no browser.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "sharedContext");
    EXPECT_EQ(reports[0].message, "");
    EXPECT_EQ(reports[1].condition, "browser");
    ASSERT_EQ(api->creations.size(), 2u);
    EXPECT_EQ(api->creations[0].context, nullptr);
    EXPECT_EQ(api->creations[1].context, nullptr);
}

TEST_F(BrowserCreationTest, EventCarriesTheRuntimeAndTheState) {
    vel::services::cefUtils::detail::setInitialized(true);
    common->mIsInBrowserOwnedPopup = true;
    common->mUrl = "quarnlogin://login/a";
    api->contextReady = true;
    api->browsers = {cefstandin::createBrowser(nullptr)};
    ASSERT_TRUE(create("offscreen"));

    const auto all = events();
    ASSERT_EQ(all.size(), 1u);
    // The whole object is compared, so an extra or missing parameter fails as well. Flags must be
    // the numbers 0 and 1, because nlohmann::json holds true and 1 to be unequal. cef_started is
    // read from the runtime, as this test does not set it.
    const nlohmann::json expected = {
            {"status", "success"},
            {"render_mode", "offscreen"},
            {"popup_owned", 1},
            {"cef_major", 128},
            {"cef_minor", 4},
            {"cef_build", 13},
            {"cef_initialized", 1},
            {"cef_started", vel::services::cefUtils::isMessagePumpStarted() ? 1 : 0},
            {"request_context_initialized", 1},
            {"retry_attempt", 1},
            {"url_class", "quarnlogin"},
    };
    EXPECT_EQ(all[0].getParams(), expected) << all[0].getParams().dump();
}

TEST(ClassifyUrl, ClassesOfUrls) {
    struct Case {
        const char* url;
        const char* cls;
    };
    // These results hold only while no maker domain is set. Blank means empty or the spelling with
    // two colons, so about:blank is other, and the scheme is matched without regard to case.
    const Case plain[] = {
            {"", "blank"},
            {"about::blank", "blank"},
            {"about:blank", "other"},
            {"qrc:///a", "qrc"},
            {"QRC:///a", "qrc"},
            {"quarnlogin://login/a", "quarnlogin"},
            {"http://x.test", "other"},
            {"file:///etc/hosts", "other"},
            {"no scheme at all", "other"},
            {"https://signin.example.test/p", "https_signin"},
            {"https://www.example.test/", "external_https"},
            {"https://other.test/", "external_https"},
    };
    for (const Case& c : plain) EXPECT_EQ(classifyUrl(c.url), c.cls) << c.url;

    setMakerWebDomains({"example.test", ""});
    const Case withDomains[] = {
            {"https://signin.example.test", "https_signin"}, {"https://SignIn.other.test", "https_signin"},
            {"https://www.EXAMPLE.test", "https_pc"},        {"https://www.example.test:8443/a?b", "https_pc"},
            {"https://other.test", "external_https"},        {"http://www.example.test", "other"},
    };
    for (const Case& c : withDomains) EXPECT_EQ(classifyUrl(c.url), c.cls) << c.url;
    // No fixture clears the domains for this test. The check after it shows that clearing takes
    // effect, as the host that was https_pc is external again.
    setMakerWebDomains({});
    EXPECT_EQ(classifyUrl("https://www.example.test"), "external_https");
}

}  // namespace
