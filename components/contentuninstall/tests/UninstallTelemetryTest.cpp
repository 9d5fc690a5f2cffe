// The uninstall telemetry as the recording telemetry saw it, compared as JSON, with the log
// lines that go with it.

#include <vel/components/contentUninstall/UninstallTelemetry.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vel::components::contentUninstall;
using vel::domain::model::ownership::PlatformType;
using vel::domain::model::ownership::RequestSource;

// Fills the fields that the expected events read back, with distinct values so that a swapped
// field shows up in the comparison.
ContentUninstallDetails dlc() {
    ContentUninstallDetails details;
    details.offerId = "Quarn.dlc.1";
    details.softwareId = "sw1";
    details.slug = "game-dlc";
    details.contentId = "c1";
    details.masterTitleId = "mt1";
    details.requestOwner = PlatformType::Steam;
    details.requestSource = RequestSource::Client;
    details.isBaseGame = false;
    return details;
}

// The slug request that matched no installed game.
ContentUninstallDetails unmatchedSlug() {
    // offerId, contentId and masterTitleId stay unset, as nothing was matched. isBaseGame keeps
    // its default, which the table below expects to be reported as "base_game".
    ContentUninstallDetails details;
    details.slug = "no-such-game";
    details.requestOwner = PlatformType::Quarn;
    details.requestSource = RequestSource::Rtp;
    return details;
}

// nlohmann turns braces that hold only pairs starting with a string into an object. That is why
// the table below wraps its events in an explicit json::array.
nlohmann::json uninstall(const std::string& type, const std::string& offerId, const std::string& status) {
    return {{"taxonomy", "uninstall"},
            {"params",
             {{"installation_type", type},
              {"item_id", offerId},
              {"item_id_type", "offer_id"},
              {"status_code", ""},
              {"status", status}}}};
}

nlohmann::json title(const std::string& taxonomy, const ContentUninstallDetails& details, const std::string& type,
                     const std::string& owner, const std::string& source, const char* message = nullptr) {
    nlohmann::json event = {{"taxonomy", taxonomy},
                            {"params",
                             {{"ityp", type},
                              {"content_id", details.contentId},
                              {"offer_id", details.offerId},
                              {"mdm_mt_id", details.masterTitleId},
                              {"request_owner", owner},
                              {"request_source", source},
                              {"slug", details.slug}}}};
    // Without a message the key is left out, not set to empty text, so an event that carries an
    // unexpected emsg fails the comparison.
    if (message != nullptr) event["params"]["emsg"] = message;
    return event;
}

// Each row runs one operation and compares the complete list of events, so a missing, additional
// or reordered event fails as well as a wrong parameter.
TEST(UninstallTelemetry, EventsOfEachOperation) {
    // Differs from dlc() only in isBaseGame and keeps the offer "Quarn.dlc.1", so the type in the
    // events can only come from that flag.
    const ContentUninstallDetails game = [] {
        ContentUninstallDetails details = dlc();
        details.isBaseGame = true;
        return details;
    }();
    struct Row {
        const char* name;
        // Held as a function because it must run inside the loop, once the recording services of
        // its row exist.
        std::function<void()> call;
        nlohmann::json expected;
    };
    // The texts come from toString, so the table checks which owner and source are sent and not
    // how they are spelled.
    const std::string steam = vel::domain::model::ownership::toString(PlatformType::Steam);
    const std::string client = vel::domain::model::ownership::toString(RequestSource::Client);
    const std::string quarn = vel::domain::model::ownership::toString(PlatformType::Quarn);
    const std::string rtp = vel::domain::model::ownership::toString(RequestSource::Rtp);
    // Success and error each send the "uninstall" event first and a "title" event second. Start
    // sends only the former and a warning only the latter.
    const Row rows[] = {
            {"start", [] { telemetry::start(dlc()); },
             nlohmann::json::array({uninstall("dlc", "Quarn.dlc.1", "start")})},
            {"dlc success", [] { telemetry::success(dlc()); },
             nlohmann::json::array({uninstall("dlc", "Quarn.dlc.1", "finish"),
                                    title("title.uninst.succ", dlc(), "dlc", steam, client)})},
            {"base game success", [&] { telemetry::success(game); },
             nlohmann::json::array({uninstall("base_game", "Quarn.dlc.1", "finish"),
                                    title("title.uninst.succ", game, "base_game", steam, client)})},
            {"unmatched slug", [] { telemetry::error(unmatchedSlug(), "install info not found"); },
             nlohmann::json::array(
                     {uninstall("base_game", "", "error"),
                      title("title.uninst.erro", unmatchedSlug(), "base_game", quarn, rtp, "install info not found")})},
            {"warning", [] { telemetry::warning(dlc(), "Could not remove [/x]"); },
             nlohmann::json::array({title("title.uninst.warn", dlc(), "dlc", steam, client, "Could not remove [/x]")})},
    };
    for (const Row& row : rows) {
        // New services for each row, so the events of one row are not seen by the next.
        vel::foundation::testing::RecordingServices services;
        row.call();
        nlohmann::json seen = nlohmann::json::array();
        for (const auto& event : services.telemetry.events()) {
            seen.push_back({{"taxonomy", event.getTaxonomy()}, {"params", event.getParams()}});
        }
        EXPECT_EQ(seen, row.expected) << row.name;
    }
}

// Notes how many log lines were written when each event arrived.
class OrderProbe : public vel::foundation::testing::RecordingTelemetry {
public:
    // Keeps a reference and no copy, so the logger must outlive the probe, and each count is the
    // logger's state at that moment.
    explicit OrderProbe(const vel::foundation::testing::RecordingLogger& logger) : mLogger(logger) {}
    void logTelemetryEvent(const vel::foundation::TelemetryEvent& event) override {
        // The count is taken before the event is passed on. The base class still records the
        // event, so events() works on the probe too.
        linesAtEvent.push_back(mLogger.lines().size());
        RecordingTelemetry::logTelemetryEvent(event);
    }
    std::vector<size_t> linesAtEvent;

private:
    const vel::foundation::testing::RecordingLogger& mLogger;
};

using TelemetrySingleton = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>;

TEST(UninstallTelemetry, TheErrorLineComesBeforeItsEventsAndAWarningIsItsMessage) {
    vel::foundation::testing::RecordingServices services;
    // The current telemetry instance is destroyed first so that the probe is the one that receives
    // the events.
    TelemetrySingleton::destroy();
    auto& probe = TelemetrySingleton::createDerived<OrderProbe>(services.logger);
    telemetry::error(unmatchedSlug(), "install info not found");
    // This is a copy taken now, which is why the lines are read again after the warning.
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::ERROR);
    EXPECT_EQ(lines[0].message, "Attempting to uninstall offerId=[] error=[install info not found]");
    // Two events, each arriving when one line was already written. Had the first event been sent
    // before the line, its entry would be 0.
    EXPECT_EQ(probe.linesAtEvent, (std::vector<size_t>{1, 1}));

    telemetry::warning(dlc(), "Could not remove [/x]");
    const auto after = services.logger.lines();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].severity, vel::LogSeverity::WARN);
    EXPECT_EQ(after[1].message, "Could not remove [/x]");
    // Two events from the error and one from the warning.
    EXPECT_EQ(probe.events().size(), 3u);
}

// Logging does not depend on telemetry: with no instance the calls must neither crash nor lose the
// error line.
TEST(UninstallTelemetry, NoTelemetryInstanceDropsTheEventsAndKeepsTheLines) {
    vel::foundation::testing::RecordingServices services;
    TelemetrySingleton::destroy();
    telemetry::error(dlc(), "boom");
    telemetry::success(dlc());
    // The single line belongs to the error; success writes none.
    ASSERT_EQ(services.logger.lines().size(), 1u);
    EXPECT_EQ(services.logger.lines()[0].message, "Attempting to uninstall offerId=[Quarn.dlc.1] error=[boom]");
    // Put back for the services' own clean-up.
    TelemetrySingleton::createDerived<vel::foundation::testing::RecordingTelemetry>();
}

}  // namespace
