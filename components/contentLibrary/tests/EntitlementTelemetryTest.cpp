// The "entl" events: each report's id and attributes with their JSON kinds, the processing
// errors' texts, and silence without an installed telemetry instance.

#include <vel/components/contentLibrary/EntitlementTelemetry.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vel::components::contentLibrary;
using Trigger = vel::domain::model::content::EntitlementLoadTrigger;

enum class Kind { Signed, Unsigned, String };

struct Attribute {
    std::string key;
    Kind kind;
    nlohmann::json value;
};

struct ReportCase {
    const char* name;
    std::function<void()> report;
    std::string event;
    std::vector<Attribute> attributes;  // in the order they are sent
};

Kind kindOf(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return Kind::Unsigned;
    if (value.is_number_integer()) return Kind::Signed;
    return Kind::String;
}

const std::vector<ReportCase>& reportCases() {
    static const std::vector<ReportCase> cases = {
            {"reportOstrelLoadSuccess",
             [] { reportOstrelLoadSuccess(42, Trigger::UserLogin, int64_t{1234}); },
             "entl.load.succ",
             {{"size", Kind::Signed, 42},
              {"command", Kind::String, "ostrel-welk"},
              {"trigger", Kind::String, "UserLogin"},
              {"dura", Kind::Signed, 1234}}},
            {"reportEntitlementNotification",
             [] { reportEntitlementNotification(Trigger::SubscriptionEvent); },
             "entl.notif.received",
             {{"size", Kind::Signed, 1},
              {"command", Kind::String, "ostrel-welk"},
              {"trigger", Kind::String, "SubscriptionEvent"}}},
            {"reportOstrelCriticalError",
             [] { reportOstrelCriticalError(503u, "gateway down", Trigger::AutoRefresh, "corr-1", "ab:cd"); },
             "entl.erro.crit",
             {{"code", Kind::Unsigned, 503},
              {"estr", Kind::String, "gateway down"},
              {"command", Kind::String, "ostrel-welk"},
              {"trigger", Kind::String, "AutoRefresh"},
              {"correlation_id", Kind::String, "corr-1"},
              {"certfp", Kind::String, "ab:cd"}}},
            {"reportCatalogQueryError",
             [] { reportCatalogQueryError(7u, "timed out", "corr-2", int64_t{-5}, "ef01"); },
             "entl.erro.msg",
             {{"code", Kind::Unsigned, 7},
              {"estr", Kind::String, "timed out"},
              {"command", Kind::String, "catalog-welk"},
              {"correlation_id", Kind::String, "corr-2"},
              {"dura", Kind::Signed, -5},
              {"certfp", Kind::String, "ef01"}}},
            {"reportCatalogLoadSuccess",
             [] { reportCatalogLoadSuccess(300, int64_t{9000000000}); },
             "entl.load.succ",
             {{"size", Kind::Signed, 300},
              {"dura", Kind::Signed, 9000000000},
              {"command", Kind::String, "catalog-welk"}}},
            {"reportEntitlementProcessingError",
             [] {
                 reportEntitlementProcessingError(EntitlementProcessingError::ParallelRefreshRequests,
                                                  "multiple refreshes at once", Trigger::Spa);
             },
             "entl.erro.msg",
             {{"command", Kind::String, "ParallelRefreshRequests"},
              {"estr", Kind::String, "multiple refreshes at once"},
              {"trigger", Kind::String, "Spa"}}},
            {"reportExternalRefreshError",
             [] { reportExternalRefreshError(4000000000u, "refused", Trigger::CacheTooOld, -1, 12u, "corr-3", ""); },
             "entl.erro.msg",
             {{"code", Kind::Unsigned, 4000000000u},
              {"estr", Kind::String, "refused"},
              {"command", Kind::String, "external-ents"},
              {"trigger", Kind::String, "CacheTooOld"},
              {"dura", Kind::Signed, -1},
              {"error_ext_code", Kind::Unsigned, 12},
              {"correlation_id", Kind::String, "corr-3"},
              {"certfp", Kind::String, ""}}},
    };
    return cases;
}

TEST(EntitlementTelemetry, EachReportIsOneEventWithItsAttributes) {
    for (const ReportCase& c : reportCases()) {
        SCOPED_TRACE(c.name);
        vel::foundation::testing::RecordingServices services;
        c.report();
        const auto events = services.telemetry.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].getTaxonomy(), c.event);
        const nlohmann::json& params = events[0].getParams();
        // The event keeps its parameters by key, so the set is compared whole: nothing more.
        EXPECT_EQ(params.size(), c.attributes.size()) << params.dump();
        for (const Attribute& attribute : c.attributes) {
            SCOPED_TRACE(attribute.key);
            ASSERT_TRUE(params.contains(attribute.key)) << params.dump();
            EXPECT_EQ(params[attribute.key], attribute.value);
            EXPECT_EQ(kindOf(params[attribute.key]), attribute.kind);
        }
    }
}

TEST(EntitlementTelemetry, ANotificationIsOfSizeOneWhateverTheTrigger) {
    vel::foundation::testing::RecordingServices services;
    for (int trigger = 0; trigger <= 17; ++trigger) reportEntitlementNotification(static_cast<Trigger>(trigger));
    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 18u);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].getParams()["size"], 1);
        EXPECT_EQ(events[i].getParams()["trigger"],
                  vel::domain::model::content::getString(static_cast<Trigger>(static_cast<int>(i))));
    }
}

TEST(EntitlementTelemetry, AProcessingErrorCarriesItsTextAsTheCommandAndNoCode) {
    vel::foundation::testing::RecordingServices services;
    reportEntitlementProcessingError(EntitlementProcessingError::ParallelRefreshRequests, "x", Trigger::Unknown);
    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getTaxonomy(), "entl.erro.msg");
    EXPECT_EQ(events[0].getParams()["command"], "ParallelRefreshRequests");
    EXPECT_FALSE(events[0].getParams().contains("code"));
}

TEST(EntitlementTelemetry, ProcessingErrorTexts) {
    const std::vector<std::string> texts = {"OstrelStoreNotFound", "CatalogNotLoaded",      "InvalidUserSession",
                                            "LostEntitlement",     "FailedSoftwareDestage", "ParallelRefreshRequests",
                                            "SubscriptionError"};
    vel::foundation::testing::AssertRecorder asserts;
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(getString(static_cast<EntitlementProcessingError>(i)), texts[i]);
    }
    EXPECT_TRUE(asserts.reports().empty());
    EXPECT_EQ(getString(static_cast<EntitlementProcessingError>(7)), "Unknown");
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "unhandled EntitlementProcessingError");
    EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
    EXPECT_EQ(reports[0].function, "getString");
}

TEST(EntitlementTelemetry, WithoutAnInstanceNothingHappens) {
    ASSERT_EQ(vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked(), nullptr);
    vel::foundation::testing::AssertRecorder asserts;
    for (const ReportCase& c : reportCases()) c.report();
    reportEntitlementProcessingError(static_cast<EntitlementProcessingError>(7), "bad", Trigger::Unknown);
    EXPECT_TRUE(asserts.reports().empty());
    // An instance installed afterwards received nothing either.
    vel::foundation::testing::RecordingServices services;
    EXPECT_TRUE(services.telemetry.events().empty());
}

}  // namespace
