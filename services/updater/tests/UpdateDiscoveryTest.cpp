// Whole discoveries against the python stand-in of the discovery service: the requests, the
// signature checks, the update decisions and the failure events, and dropped discoveries.

#include "UpdateDiscoveryTestSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/foundation/file/Executable.h>

#include <map>

namespace {

using namespace discovery_test;
namespace update = vel::domain::messages::update;
using vel::config::ConfigScope;
using vel::foundation::file::VersionInfo;

constexpr const char* kUrl = "https://cdn.example.test/client/5.0.0.0.zip";

using UpdateDiscoveryRequests = DiscoveryFixture;

TEST_F(UpdateDiscoveryRequests, TwoQueriesWithExactlyTheirHeaders) {
    control({200, upgradeBody("4.0.0.0", "5.0.0.0")}, {200, versionsBody(kUrl)});
    auto delivered = std::make_shared<Delivered>();
    auto discoverer = make(VersionInfo(4, 5, 0, 0));
    discoverer->sendGrUpgradeQuery(recorder(delivered));
    ASSERT_TRUE(waitUntil([&] { return delivered->count() > 0; }));
    discoverer.reset();
    {
        std::lock_guard lock(delivered->mutex);
        ASSERT_EQ(delivered->infos.size(), 1u);
        EXPECT_EQ(delivered->threads, std::vector<std::string>{kQueueThread});
        const NewUpdateInfo& info = delivered->infos[0];
        EXPECT_TRUE(info.isValid());
        EXPECT_EQ(info.updateType, update::UpdateType::Recommended);
        EXPECT_EQ(info.version, VersionInfo(5, 0, 0, 0));
        EXPECT_EQ(info.downloadUrl, kUrl);
        EXPECT_EQ(info.signatureUrl, std::string(kUrl) + ".sig");
        EXPECT_EQ(info.hash, key.sign(kUrl));
        EXPECT_EQ(info.installerUrl, "");
    }
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["path"], "/rovan/upgrade/buckets/37");
    EXPECT_EQ(seen[1]["path"], "/rovan/versions/5.0.0.0?locale=en_US");
    const std::string agent = vel::foundation::getExecutableName() + "/4.5.0.0";
    EXPECT_EQ(UpdateDiscoverer::userAgent(), agent);
    for (const auto& request : seen) {
        std::map<std::string, std::string> headers;
        for (const auto& pair : request["headers"]) {
            std::string name = pair[0];
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The transport's own: what HTTP/1.1 needs, and the encodings its reader can undo.
            if (name == "host" || name == "connection" || name == "accept" || name == "accept-encoding") continue;
            headers[name] = pair[1];
        }
        EXPECT_EQ(headers, (std::map<std::string, std::string>{{"user-agent", agent},
                                                               {"x-ambrel-client-version", "4.5.0.0"},
                                                               {"x-ambrel-client-platform", "mac"}}))
                << request.dump();
    }
    // The agent keeps the first discoverer's version.
    control({200, upgradeBody("4.0.0.0", "5.0.0.0")});
    discover(VersionInfo(5, 0, 0, 0));
    EXPECT_EQ(requests().back()["headers"].dump().find(agent) != std::string::npos, true);
    EXPECT_EQ(requests().back()["headers"].dump().find("5.0.0.0") != std::string::npos, true);

    const auto results = events("updt.upgr.qry");
    ASSERT_GE(results.size(), 1u);
    EXPECT_EQ(results[0].getParams(),
              (nlohmann::json{{"http_status", "success"},
                              {"http_status_code", 200},
                              {"response", upgradeBody("4.0.0.0", "5.0.0.0")},
                              {"url", "http://127.0.0.1:" + std::to_string(port) + "/rovan/upgrade/buckets/37"},
                              {"network_error", 0},
                              {"update_bucket", "37"},
                              {"new_version_info", "5.0.0.0"}}));
    EXPECT_TRUE(events("updt.qry.erro").empty());
}

using UpdateDiscoverySignatures = DiscoveryFixture;

// Each row keeps the upgrade answer and varies only the versions answer, so a failure comes from
// the signature step. A bad signature must leave the info invalid, send one fatal event and raise
// the version error count, unless the skip setting applies; then the event is a warning, the info
// stays valid and the count stays at 0.
TEST_F(UpdateDiscoverySignatures, CheckedBeforeTheAnswerIsUsed) {
    std::string flipped = versionsBody(kUrl);
    {
        auto body = nlohmann::json::parse(flipped);
        std::string hash = body["hash"];
        // Swaps one character for another of the base64 alphabet, so the text stays well formed
        // but decodes to other bytes. Testing for 'A' first guarantees a change: 'A' becomes 'B',
        // and anything else becomes 'A'.
        hash[10] = hash[10] == 'A' ? 'B' : 'A';
        body["hash"] = hash;
        flipped = body.dump();
    }
    // Rows with good set expect no error event. In the others errorPrefix is matched against the
    // start of the message only, because the rest quotes the received body; the empty prefix of
    // the "no json" row accepts any start.
    struct Row {
        const char* name;
        std::string body;
        bool skip;  // "qa.skipRovanSignatureFailure"
        bool good;
        const char* errorPrefix;
    };
    const Row rows[] = {
            {"standard base64", versionsBody(kUrl), false, true, ""},
            {"url-safe base64", versionsBody(kUrl, true), false, true, ""},
            {"flipped byte", flipped, false, false, "Signature check failed at digest final; hash["},
            {"no hash", nlohmann::json{{"downloadURL", kUrl}}.dump(), false, false, "failed to find [hash]"},
            {"no json", "<html>", false, false, ""},
            {"not enforced", flipped, true, false, "Signature check failed at digest final; hash["},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row may have left the count at 1. Starting from 0 lets the ini checks below
        // tell a failure that was counted (1) from one that was not (0).
        config().set("machine.updaterErrorCount.vededuziv.version", 0, ConfigScope::Machine);
        config().set("qa.skipRovanSignatureFailure", row.skip, ConfigScope::App);
        const size_t from = services.telemetry.events().size();
        control({200, upgradeBody("4.0.0.0", "5.0.0.0")}, {200, row.body});
        const NewUpdateInfo info = discover(VersionInfo(4, 5, 0, 0));
        const auto errors = events("updt.qry.erro", from);
        const bool skipped = row.skip && vel::isConfigurableBuild;
        if (row.good) {
            EXPECT_TRUE(info.isValid());
            EXPECT_TRUE(errors.empty());
            EXPECT_NE(machineIni().find("machine.updatererrorcount.vededuziv.version=0"), std::string::npos);
            continue;
        }
        ASSERT_EQ(errors.size(), 1u);
        const auto& params = errors[0].getParams();
        EXPECT_EQ(params["estr"], "signature version");
        EXPECT_EQ(params["esev"], skipped ? "warning" : "fatal");
        EXPECT_EQ(params["new_version_info"], "5.0.0.0");
        const std::string message = params["emsg"];
        EXPECT_EQ(message.rfind(row.errorPrefix, 0), 0u) << message;
        // The 7 is the length of "; body=". What follows has to be the received body in full,
        // which relies on these bodies staying within the 1024 characters that the next test
        // covers.
        EXPECT_EQ(message.substr(message.find("; body=") + 7), row.body);
        EXPECT_EQ(info.isValid(), skipped);
        EXPECT_NE(machineIni().find(skipped ? "machine.updatererrorcount.vededuziv.version=0"
                                            : "machine.updatererrorcount.vededuziv.version=1"),
                  std::string::npos)
                << machineIni();
        EXPECT_EQ(events("updt.vers.qry", from).size(), 1u);
    }
}

// Neither body is JSON, so both discoveries fail and their error messages quote what was received.
// The two sizes sit on either side of the limit: 1024 characters are quoted whole, 1025 are
// shortened.
TEST_F(UpdateDiscoverySignatures, LongBodiesAreQuotedByTheirEnds) {
    for (const size_t size : {size_t{1024}, size_t{1025}}) {
        SCOPED_TRACE(size);
        std::string body(size, 'x');
        // Cycling through the alphabet makes the position of a cut visible, which a body of equal
        // letters would hide. With 1025 characters the head ends in 'r' (index 511), the tail
        // begins with 't' (index 513), and the single 's' at index 512 is left out.
        for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
        const size_t from = services.telemetry.events().size();
        control({200, upgradeBody("4.0.0.0", "5.0.0.0")}, {200, body});
        discover(VersionInfo(4, 5, 0, 0));
        const auto errors = events("updt.qry.erro", from);
        ASSERT_EQ(errors.size(), 1u);
        const std::string message = errors[0].getParams()["emsg"];
        const std::string quoted = message.substr(message.find("; body=") + 7);
        EXPECT_EQ(quoted, size <= 1024 ? body : body.substr(0, 512) + "..." + body.substr(size - 512));
    }
}

using UpdateDiscoveryDecisions = DiscoveryFixture;

// Runs one discovery per row and checks four things together: how many requests went out, what the
// handler got, which error event was sent and what the upgrade error count became. The rows share
// one fixture, so the loop first resets what an earlier row could have left behind.
TEST_F(UpdateDiscoveryDecisions, Table) {
    struct Row {
        const char* name;
        VersionInfo current;
        Answer upgrade;
        std::string versions;  // the version answer's body; signed when it names kUrl
        std::vector<std::pair<const char*, bool>> settings;
        bool repair;
        size_t requests;
        update::UpdateType type;
        bool valid;
        std::string errorStep;  // "" for none
        // Looked at only when errorStep is set. Empty then means that the event has no message
        // parameter at all, and "*" that the text is not compared.
        std::string errorMessage;
        int upgradeCount;       // "machine.updaterErrorCount.vededuziv.upgrade", -1 absent
        bool configurableOnly;  // rows whose outcome needs the "qa." settings
    };
    const std::string signedVersions = versionsBody(kUrl);
    const std::string repeated = [&] {
        auto body = nlohmann::json::parse(signedVersions);
        body["recommended"] = {{"version", "6.0.0.0"}};
        return body.dump();
    }();
    const std::vector<Row> rows = {
            {"none",
             {5, 0, 0, 0},
             {200, upgradeBody("4.0.0.0", "5.0.0.0")},
             "",
             {},
             false,
             1,
             update::UpdateType::None,
             true,
             "",
             "",
             0,
             false},
            {"recommended",
             {4, 5, 0, 0},
             {200, upgradeBody("4.0.0.0", "5.0.0.0")},
             signedVersions,
             {},
             false,
             2,
             update::UpdateType::Recommended,
             true,
             "",
             "",
             0,
             false},
            {"minimum 99",
             {1, 2, 3, 4},
             {200, upgradeBody("99.0.0.0", "5.0.0.0")},
             "",
             {},
             false,
             1,
             update::UpdateType::Unknown,
             false,
             "process upgrade",
             "Invalid version information retrieved from rovan: minimumVersion:[99.0.0.0] "
             "recommendedVersion:[5.0.0.0]",
             1,
             false},
            {"minimum 99 allowed",
             {1, 2, 3, 4},
             {200, upgradeBody("99.0.0.0", "99.1.0.0")},
             signedVersions,
             {{"qa.allowDevBuildUpdates", true}},
             false,
             2,
             update::UpdateType::Minimum,
             true,
             "",
             "",
             0,
             true},
            {"running 99",
             {99, 0, 0, 1},
             {200, upgradeBody("99.0.0.0", "99.1.0.0")},
             signedVersions,
             {},
             false,
             2,
             update::UpdateType::Recommended,
             true,
             "",
             "",
             0,
             false},
            {"empty answer",
             {4, 5, 0, 0},
             {200, "{}"},
             "",
             {},
             false,
             1,
             update::UpdateType::Unknown,
             false,
             "process upgrade",
             "Empty response",
             1,
             false},
            {"not json",
             {4, 5, 0, 0},
             {200, "[1]"},
             "",
             {},
             false,
             1,
             update::UpdateType::Unknown,
             false,
             "parse upgrade",
             "*",
             -1,
             false},
            {"503",
             {4, 5, 0, 0},
             {503, "busy"},
             "",
             {},
             false,
             1,
             update::UpdateType::Unknown,
             false,
             "http upgrade",
             "",
             -1,
             false},
            {"repeated recommended wins",
             {4, 5, 0, 0},
             {200, upgradeBody("4.0.0.0", "5.0.0.0")},
             repeated,
             {},
             false,
             2,
             update::UpdateType::Recommended,
             true,
             "",
             "",
             0,
             false},
            {"minimum without activation",
             {3, 0, 0, 0},
             {200, upgradeBody("4.0.0.0", "4.0.0.0", "")},
             signedVersions,
             {},
             false,
             2,
             update::UpdateType::Minimum,
             false,
             "",
             "",
             0,
             false},
            {"repair with none",
             {5, 0, 0, 0},
             {200, upgradeBody("4.0.0.0", "5.0.0.0")},
             signedVersions,
             {},
             true,
             2,
             update::UpdateType::None,
             true,
             "",
             "",
             0,
             false},
            {"recommended below minimum",
             {3, 0, 0, 0},
             {200, upgradeBody("4.0.0.0", "3.0.0.0")},
             "",
             {},
             false,
             1,
             update::UpdateType::Unknown,
             false,
             "process upgrade",
             "Recommended version [3.0.0.0] is below minimum version [4.0.0.0]",
             1,
             false},
    };
    for (const Row& row : rows) {
        if (row.configurableOnly && !vel::isConfigurableBuild) continue;
        SCOPED_TRACE(row.name);
        // Removes the keys instead of setting them to 0, because rows with -1 expect the key to be
        // absent after the discovery.
        Singleton<vel::config::ConfigSystem>::getMutable().removeScopeKeysWithPrefix(ConfigScope::Machine,
                                                                                     "machine.updatererrorcount");
        // App settings outlive a row, so the default is put back before the row's own settings are
        // applied on top.
        config().set("qa.allowDevBuildUpdates", false, ConfigScope::App);
        for (const auto& [name, value] : row.settings) config().set(name, value, ConfigScope::App);
        const size_t from = services.telemetry.events().size();
        const size_t before = requests().size();
        control(row.upgrade, {200, row.versions});
        const NewUpdateInfo info = discover(row.current, row.repair);
        EXPECT_EQ(requests().size() - before, row.requests);
        EXPECT_EQ(info.updateType, row.type);
        EXPECT_EQ(info.isValid(), row.valid);
        const auto errors = events("updt.qry.erro", from);
        if (row.errorStep.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            const auto& params = errors[0].getParams();
            EXPECT_EQ(params["estr"], row.errorStep);
            EXPECT_EQ(params["esev"], "fatal");
            EXPECT_EQ(params["http_status_code"], row.upgrade.status);
            EXPECT_EQ(params["update_bucket"], "37");
            EXPECT_EQ(params["new_version_info"], "");
            if (row.errorMessage.empty()) {
                EXPECT_FALSE(params.contains("emsg"));
            } else if (row.errorMessage != "*") {
                EXPECT_EQ(params["emsg"], row.errorMessage);
            }
            // The error event comes before the result event.
            const auto all = services.telemetry.events();
            // Both start at 0, so a missing result event leaves resultAt at 0 and fails the
            // comparison too.
            size_t errorAt = 0, resultAt = 0;
            for (size_t i = from; i < all.size(); ++i) {
                if (all[i].getTaxonomy() == "updt.qry.erro") errorAt = i;
                if (all[i].getTaxonomy() == "updt.upgr.qry") resultAt = i;
            }
            EXPECT_LT(errorAt, resultAt);
        }
        const std::string countKey = "machine.updaterErrorCount.vededuziv.upgrade";
        // A count of 0 and no count at all are different outcomes: a usable upgrade answer stores
        // 0, an HTTP or parse failure leaves the key unset.
        if (row.upgradeCount < 0) {
            EXPECT_FALSE(config().hasKey(countKey));
        } else {
            EXPECT_EQ(config().get<int32_t>(countKey, -1), row.upgradeCount);
        }
        // The checks from here on pick their row by its name, so a row renamed in the table must
        // be renamed here as well, or its check no longer runs.
        if (std::string(row.name) == "repeated recommended wins") {
            EXPECT_EQ(info.version, VersionInfo(6, 0, 0, 0));
        }
        if (std::string(row.name) == "repair with none") {
            EXPECT_EQ(info.downloadUrl, kUrl);
        }
        // upgradeBody does put an activation date on the minimum, but a Recommended update must
        // not take it over; its time stays the default.
        if (std::string(row.name) == "recommended") {
            EXPECT_EQ(info.activationTime, vel::SystemTimePoint());
        }
    }
}

TEST_F(UpdateDiscoveryDecisions, ActivationReadAsUtcAndInstallerFallback) {
    config().set("app.thininstaller.url", "https://cdn.example.test/installer", ConfigScope::App);
    control({200, upgradeBody("5.0.0.0", "5.0.0.0", "2030-01-02T03:04:05")}, {200, versionsBody(kUrl)});
    const NewUpdateInfo info = discover(VersionInfo(4, 0, 0, 0));
    EXPECT_TRUE(info.isValid());
    EXPECT_EQ(info.updateType, update::UpdateType::Minimum);
    // 2030-01-02 00:00 UTC is 1893542400 seconds after the epoch, and 03:04:05 adds 11045, giving
    // 1893553445. A date read as local time would miss this by the zone's offset.
    EXPECT_EQ(info.activationTime, vel::SystemTimePoint(std::chrono::seconds(1893553445)));
    EXPECT_EQ(info.installerUrl, "https://cdn.example.test/installer");

    config().set("qa.updateSignatureUrl", "https://sig.example.test/x.sig", ConfigScope::App);
    // Runs against the same control file as before; only the setting differs. It is honoured in
    // configurable builds, elsewhere the signature address stays the download URL plus ".sig".
    const NewUpdateInfo overridden = discover(VersionInfo(4, 0, 0, 0));
    EXPECT_EQ(overridden.signatureUrl,
              vel::isConfigurableBuild ? "https://sig.example.test/x.sig" : std::string(kUrl) + ".sig");
}

using UpdateDiscoveryLifetime = DiscoveryFixture;

TEST_F(UpdateDiscoveryLifetime, DroppedDiscoveriesNeverCallTheHandler) {
    // In flight: the answer comes after the discoverer is gone.
    control({200, upgradeBody("4.0.0.0", "5.0.0.0"), 500});
    auto delivered = std::make_shared<Delivered>();
    auto discoverer = make(VersionInfo(5, 0, 0, 0));
    discoverer->sendGrUpgradeQuery(recorder(delivered));
    ASSERT_TRUE(waitUntil([&] { return requests().size() == 1; }));
    discoverer.reset();

    // Queued: the answer waits on the response queue, which nobody serves, when the discoverer
    // goes; the test then runs the completion itself.
    control({200, upgradeBody("4.0.0.0", "5.0.0.0")});
    // The lock below is then granted once the loop ends its current turn, which takes about 20 ms
    // when the queue is empty.
    holdRequested = true;
    {
        std::unique_lock hold(gate);
        discoverer = make(VersionInfo(5, 0, 0, 0));
        discoverer->sendGrUpgradeQuery(recorder(delivered));
        vel::foundation::WorkItem completion;
        ASSERT_TRUE(waitUntil([&] {
            return vel::foundation::WorkQueueHandle(kQueue).pop(completion, std::chrono::milliseconds(20));
        }));
        // The order matters: the work item is run only after the discoverer is destroyed, so it
        // has to notice that by itself and neither use the discoverer nor call the handler.
        discoverer.reset();
        completion.execute();
    }
    // Without this the serving loop would go on idling and the discovery below would run into its
    // deadline.
    holdRequested = false;

    // A later discovery on the same queue is answered: everything before it has run.
    const NewUpdateInfo later = discover(VersionInfo(5, 0, 0, 0));
    EXPECT_TRUE(later.isValid());
    EXPECT_EQ(delivered->count(), 0u);
}

TEST_F(UpdateDiscoveryLifetime, EveryOfferedDiscoveryInARowIsAnswered) {
    // The upgrade answer may run on the response queue and send the versions query before the
    // sender has kept the upgrade request's handle: keeping it then must not cancel the query.
    // Answered at once, many in a row, so that the answer often comes first on a busy machine.
    control({200, upgradeBody("4.0.0.0", "5.0.0.0")}, {200, versionsBody(kUrl)});
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        auto delivered = std::make_shared<Delivered>();
        auto discoverer = make(VersionInfo(4, 5, 0, 0));
        discoverer->sendGrUpgradeQuery(recorder(delivered));
        ASSERT_TRUE(waitUntil([&] { return delivered->count() > 0; })) << "the answer of discovery " << round;
        discoverer.reset();
        std::lock_guard lock(delivered->mutex);
        ASSERT_EQ(delivered->infos.size(), 1u);
        // The URL comes from the versions answer alone, so it shows that the second query ran to
        // its end.
        EXPECT_EQ(delivered->infos[0].downloadUrl, kUrl);
    }
}

}  // namespace
