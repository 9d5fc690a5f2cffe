// The updater's start-up over a machine.ini the test writes, and whole update checks against the
// python stand-in of the discovery service: what is restored, reported and stored.

#include "UpdateDiscoveryTestSupport.h"
#include "UpdaterSigningKey.h"
#include "UpdaterTestHost.h"

#include <vel/apps/BuildVersion.h>
#include <vel/domain/settings/MachineSettings.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/fs/PathStrings.h>

#include <fmt/format.h>

namespace updater_test {
namespace {

using SM = UpdaterStateMachine;
using vel::config::ConfigScope;
using vel::foundation::file::VersionInfo;
namespace machine = vel::domain::settings::machine;

constexpr const char* kUrl = "https://cdn.example.test/client/update.zip";

std::string text(const VersionInfo& v) { return fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.rev); }

VersionInfo running() { return vel::apps::getBuildVersion(); }
VersionInfo newer(int32_t by) { return VersionInfo(running().major + by, 0, 0, 0); }

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}

// The machine store kept in machine.ini as the service keeps it.
class UpdaterStartup : public UpdaterFixture {
public:
    void SetUp() override {
        UpdaterFixture::SetUp();
        Singleton<vel::foundation::ResourceManager>::create();
        key.install();
    }
    void TearDown() override {
        UpdaterFixture::TearDown();
        Singleton<vel::foundation::ResourceManager>::destroy();
    }
    // A fresh store over machine.ini holding these pairs.
    void machineIni(const vel::KVPs& pairs) {
        resetConfig();
        machine::createMachineSettingsFile();
        machine::saveMachineSettingsToFile(pairs);
        machine::loadMachineSettingsToConfigSys();
        config().onChanged().addListener({machine::saveOnMachineScopeChange,
                                          vel::config::ConfigSystem::ChangedEvent::nextId(),
                                          {__FILE__, "test", __LINE__}});
    }
    // machine.ini as written, its keys as the store takes them (case-blind).
    vel::KVPs onDisk() const {
        vel::KVPs out;
        for (const auto& [key, value] : machine::loadMachineSettingsFromFile().pairs) {
            std::string lower = key;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.set(lower, value);
        }
        return out;
    }
    std::string cache(const std::string& type, const VersionInfo& version, int64_t receivedAgo,
                      const std::string& hash) const {
        vel::KVPs pairs{{"updateType", type},
                        {"version", text(version)},
                        {"receivedTime", std::to_string(nowSeconds() - receivedAgo)}};
        if (type != "none") {
            pairs.set("downloadUrl", kUrl);
            pairs.set("signatureUrl", std::string(kUrl) + ".sig");
            pairs.set("hash", hash);
        }
        if (type == "minimum") pairs.set("activationTime", std::to_string(nowSeconds() + 3600));
        return pairs.toJsonString();
    }
    // The events of this id sent since the mark.
    std::vector<vel::foundation::TelemetryEvent> events(const std::string& taxonomy) const {
        std::vector<vel::foundation::TelemetryEvent> out;
        const auto all = services.telemetry.events();
        for (size_t i = mark; i < all.size(); ++i) {
            if (all[i].getTaxonomy() == taxonomy) out.push_back(all[i]);
        }
        return out;
    }
    void markEvents() { mark = services.telemetry.events().size(); }

    size_t mark = 0;

    SigningKey key;
};

TEST_F(UpdaterStartup, TheCacheRestoredOrRejected) {
    const std::string signature = key.sign(kUrl);
    struct Row {
        const char* name;
        std::function<std::string(UpdaterStartup&)> stored;  // empty: no key
        bool enabled;
        std::optional<int32_t> code;  // the load's error, none: loaded
        update::UpdateInfoSource source;
        const char* debug;  // the start-up's DEBUG line, when any
    };
    const Row rows[] = {
            {"a signed recommended answer",
             [&](UpdaterStartup& t) { return t.cache("recommended", newer(1), 60, signature); }, true, std::nullopt,
             update::UpdateInfoSource::Cache, nullptr},
            {"already applied", [&](UpdaterStartup& t) { return t.cache("recommended", running(), 60, signature); },
             true, std::nullopt, update::UpdateInfoSource::Unknown, "Ignore update-info cache: already applied"},
            {"none, 12 h and 1 s old", [](UpdaterStartup& t) { return t.cache("none", running(), 43201, ""); }, true,
             std::nullopt, update::UpdateInfoSource::Unknown, "Ignore update-info cache: expired"},
            {"none, 11 h old", [](UpdaterStartup& t) { return t.cache("none", running(), 39600, ""); }, true,
             std::nullopt, update::UpdateInfoSource::Cache, nullptr},
            {"a minimum 2 days old", [&](UpdaterStartup& t) { return t.cache("minimum", newer(1), 172800, signature); },
             true, std::nullopt, update::UpdateInfoSource::Cache, nullptr},
            {"a bad hash", [&](UpdaterStartup& t) { return t.cache("recommended", newer(1), 60, key.sign("other")); },
             true, 4, update::UpdateInfoSource::Unknown, nullptr},
            {"disabled", [&](UpdaterStartup& t) { return t.cache("recommended", newer(1), 60, signature); }, false, 1,
             update::UpdateInfoSource::Unknown, "Failed to load update-info from cache, error:[Disabled]"},
            {"absent", nullptr, true, 2, update::UpdateInfoSource::Unknown,
             "Failed to load update-info from cache, error:[Empty or no update-info in config]"},
            {"not JSON", [](UpdaterStartup&) { return std::string("{\"updateType\":"); }, true, 0,
             update::UpdateInfoSource::Unknown, nullptr},
            {"no received time",
             [](UpdaterStartup&) { return std::string(R"({"updateType":"none","version":"1.0.0.0"})"); }, true, 3,
             update::UpdateInfoSource::Unknown,
             "Failed to load update-info from cache, error:[Invalid or incomplete update-info]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vel::KVPs pairs;
        if (row.stored) pairs.set("machine.updateInfo", row.stored(*this));
        machineIni(pairs);
        if (!row.enabled) config().set("updater.updateInfoCacheEnabled", false, ConfigScope::App);
        services.logger.clear();
        TestHost& h = makeHost();
        const auto loaded = h.loadUpdateInfoFromCache();
        ASSERT_EQ(loaded.isError(), row.code.has_value());
        if (row.code) {
            EXPECT_EQ(loaded.peekErrorUnchecked().code, *row.code);
        }
        h.holdCheckForTests();
        h.onInit(kernel());
        ASSERT_TRUE(waitForState(SM::kUpdateCheck));
        EXPECT_EQ(h.getUpdateInfo().source, row.source);
        if (row.debug != nullptr) {
            EXPECT_EQ(logged(vel::LogSeverity::DEBUG, row.debug), 1u);
        }
        if (!row.code) {
            EXPECT_EQ(logged(vel::LogSeverity::INFO,
                             "Cached update-info: [" + config().get<std::string>("machine.updateInfo", "") + "]"),
                      1u);
        }
        resetHost();
    }
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(UpdaterStartup, TheDestagersResultsAreReportedOnce) {
    const std::string good =
            vel::foundation::urlEncode("ecod=UPEC-2212&estr=" + vel::foundation::urlEncode("disk full & more"));
    const std::string bad = vel::foundation::urlEncode("=nothing");
    machineIni({{"machine.destageResult", "3"},
                {"machine.destageDuration", "41"},
                {"machine.destageErrors", good + "&" + bad}});
    makeHost();
    start();
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, "Destager Error State found [3]"), 1u);
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, "Invalid encoded event [" + bad + "]"), 1u);
    const vel::KVPs disk = onDisk();
    EXPECT_EQ(disk.get("machine.destageresult", "?"), "0");
    EXPECT_EQ(disk.get("machine.destageerrors", "?"), "");
    const auto result = events("updt.dstg.rslt");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].getParams(), (nlohmann::json{{"ecod", "3"}, {"dura", "41"}}));
    const auto errors = events("updt.dstg.erro");
    ASSERT_EQ(errors.size(), 1u);
    // No common attributes on the destager's own events.
    EXPECT_EQ(errors[0].getParams(), (nlohmann::json{{"ecod", "UPEC-2212"}, {"estr", "disk full & more"}}));
    resetHost();

    // A clean destage: the result is reported on every start, the key never rewritten.
    machineIni({});
    markEvents();
    makeHost();
    start();
    EXPECT_FALSE(onDisk().contains("machine.destageresult"));
    const auto clean = events("updt.dstg.rslt");
    ASSERT_EQ(clean.size(), 1u);
    EXPECT_EQ(clean[0].getParams()["ecod"], "0");
    EXPECT_TRUE(events("updt.dstg.erro").empty());
}

TEST_F(UpdaterStartup, UpdateEventsCarryTheCommonAttributes) {
    machineIni({{"machine.updateBucket", "12"}, {"machine.autoUpdate", "false"}});
    TestHost& h = makeHost();
    h.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
    // The callback's holder may ask for the update information meanwhile: the target's lock is
    // free while the callback runs.
    std::atomic<int> blocked{0};
    h.mCallbacks.hasPendingExternalActionCB = [&] {
        auto other = std::async(std::launch::async, [&] { return h.getUpdateInfo().type; });
        if (other.wait_for(kDeadline) != std::future_status::ready) ++blocked;
        return pendingExternalAction.load();
    };
    start();
    markEvents();
    onQueue([&] { h.sendUpdateTelemetry("updt.test", vel::KVPs{{"ctx", "mine"}, {"extra", "1"}}); });
    onQueue([&] { h.sendUpdateTelemetry("updt.test", {}); });
    pendingExternalAction.exchange(true);
    onQueue([&] { h.sendUpdateTelemetry("updt.test", {}); });
    pendingExternalAction.exchange(false);
    h.acceptUpdate();
    onQueue([&] { h.sendUpdateTelemetry("updt.test", {}); });
    EXPECT_EQ(blocked.load(), 0);
    const auto sent = events("updt.test");
    ASSERT_EQ(sent.size(), 4u);
    const nlohmann::json common{{"attempt", -1},
                                {"fvers", text(running())},
                                {"fvers_rev", running().rev},
                                {"tvers", "10.2.0.0"},
                                {"tvers_rev", 0},
                                {"ubkt", vel::services::updater::retrieveUpdateBucket()},
                                {"ctx", "background"},
                                {"shut", false}};
    nlohmann::json first = common;
    first["ctx"] = "mine";
    first["extra"] = "1";
    EXPECT_EQ(sent[0].getParams(), first);
    EXPECT_EQ(sent[1].getParams(), common);
    EXPECT_EQ(sent[2].getParams()["ctx"], "attended");
    EXPECT_EQ(sent[3].getParams()["ctx"], "attended");
}

// An update left pending with its staged copy in place goes from the first check to Destage; with
// nothing pending it is downloaded again.
TEST_F(UpdaterStartup, APendingUpdateResumesFromItsStagedCopy) {
    const std::string signature = key.sign(kUrl);
    for (const bool pending : {true, false}) {
        SCOPED_TRACE(pending);
        vel::KVPs pairs{{"machine.updateInfo", cache("recommended", newer(1), 60, signature)}};
        if (pending) pairs.set("machine.updatePending", "true");
        machineIni(pairs);
        TestHost& h = makeHost();
        h.realStagedCheck = true;
        h.holdDestageForTests();
        const std::string stagingParent = h.config().mStagingParentPath;
        const std::string folder = vel::fs::joinPath(stagingParent, text(newer(1)) + "-100") + "/Contents";
        std::filesystem::create_directories(folder);
        Quarn::Test::WriteFile(folder + "/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>CFBundleVersion</key><string>" +
                                       text(newer(1)) + "</string></dict></plist>\n");
        services.logger.clear();
        h.onInit(kernel());
        ASSERT_TRUE(waitForState(pending ? SM::kDestage : SM::kIdle));
        EXPECT_EQ(h.isUpdatePending(), pending);
        EXPECT_EQ(logged(vel::LogSeverity::ERROR, "Failed to start update download: UnknownError"), pending ? 0u : 1u);
        EXPECT_EQ(attempts(), 1);
        if (pending) {
            EXPECT_EQ(h.getUpdateInfo().state, update::State::Staged);
        }
        resetHost();
        std::filesystem::remove_all(stagingParent);
    }
}

// Whole checks through the real discoverer and HTTP client.
class UpdaterChecks : public UpdaterStartup {
public:
    void SetUp() override {
        UpdaterStartup::SetUp();
        ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
        ASSERT_EQ(NetSSLStartup(), 0);
        ASSERT_EQ(TolmCertCreate(), 0);
        ASSERT_EQ(TolmCertControl(TolmFourCc("snam"), 0, 0, "tests"), 0);
        const auto started =
                Quarn::Test::RunCommand({"sh", "-c", "\"$0\" -c \"$1\" \"$2\" </dev/null >/dev/null 2>&1 & echo $!",
                                         Quarn::Test::kPython, discovery_test::kServerScript, dir.path()});
        pid = std::atoi(started.out.c_str());
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir / "port"); }));
        port = std::atoi(Quarn::Test::ReadFile(dir / "port").c_str());
        ASSERT_GT(port, 0);
        Singleton<vel::services::IHttpClient>::createDerived<vel::services::tolmHttp::TolmHttpClient>(2);
    }
    void TearDown() override {
        resetHost();
        Singleton<vel::services::IHttpClient>::destroy();
        UpdaterStartup::TearDown();
        if (pid > 0) kill(pid, SIGTERM);
        TolmCertDestroy();
        NetSSLShutdown();
        SocketModuleDestroy();
    }
    void settings() {
        machineIni({{"machine.updateBucket", "37"}});
        config().set("updater.url", "http://127.0.0.1:" + std::to_string(port), ConfigScope::App);
        config().set("qa.updateBucket", "37", ConfigScope::App);
    }
    // The upgrade answer offering this type and version, and the versions answer signed.
    void answer(const std::string& type, const VersionInfo& version, int status = 200) {
        const std::string v = text(version);
        // The offered version is the recommended one; a minimum update raises the minimum to it.
        const nlohmann::json upgrade{
                {"recommended", {{"version", v}}},
                {"minimum",
                 {{"version", type == "minimum" ? v : text(running())}, {"activationDate", "2030-01-02T03:04:05"}}}};
        const nlohmann::json versions{{"downloadURL", kUrl}, {"hash", key.sign(kUrl)}};
        std::ofstream(dir / "control.json.tmp")
                << nlohmann::json{{"upgrade", {{"status", status}, {"body", upgrade.dump()}, {"delay_ms", 0}}},
                                  {"versions", {{"status", 200}, {"body", versions.dump()}, {"delay_ms", 0}}}}
                           .dump();
        std::filesystem::rename(dir / "control.json.tmp", dir / "control.json");
    }
    // One more check, to its end in Idle.
    void check(TestHost& h, int number) {
        h.wakeFromIdle();
        ASSERT_TRUE(waitUntil([&] { return checks.load() == number; }));
        ASSERT_TRUE(waitForState(SM::kIdle));
    }
    // The WARN and ERROR lines logged so far, for a failure's message.
    std::string warnings() const {
        std::string out;
        for (const auto& line : services.logger.lines()) {
            if (line.severity <= vel::LogSeverity::WARN) out += line.message + "\n";
        }
        return out;
    }
    size_t checkEvents(const std::string& upst) const {
        size_t n = 0;
        for (const auto& event : events("updt.dnld.chck")) n += event.getParams()["upst"] == upst;
        return n;
    }

    Quarn::Test::TempDir dir{"quarn-updater-discovery"};
    int pid = 0;
    int port = 0;
};

TEST_F(UpdaterChecks, AnswersStoredAndReported) {
    settings();
    answer("recommended", newer(1));
    TestHost& h = makeHost();
    h.realDiscovery = true;
    std::vector<bool> firsts;
    std::mutex firstsMutex;
    h.mCallbacks.updateCheckCompleteCB = [&](bool first) {
        std::lock_guard lock(firstsMutex);
        firsts.push_back(first);
        ++checks;
    };
    start();
    ASSERT_EQ(checks.load(), 1);
    ASSERT_EQ(h.getUpdateInfo().source, update::UpdateInfoSource::Network) << warnings();
    EXPECT_EQ(h.lastParams->locale, "en-US");
    EXPECT_EQ(h.lastParams->platform, "mac");
    const std::string stored = onDisk().get("machine.updateinfo", "");
    const auto python = Quarn::Test::RunCommand(
            {Quarn::Test::kPython, "-c",
             "import json,sys; d=json.loads(sys.argv[1]); assert all(isinstance(v, str) for v in d.values()); "
             "sys.stdout.write(json.dumps(d, separators=(',', ':'), sort_keys=True))",
             stored});
    ASSERT_TRUE(python.ok()) << python.err;
    EXPECT_EQ(python.out, stored);
    const auto kvps = vel::KVPs(nlohmann::json::parse(stored));
    EXPECT_EQ(kvps.get("updateType", ""), "recommended");
    EXPECT_EQ(kvps.get("version", ""), text(newer(1)));
    EXPECT_EQ(kvps.get("downloadUrl", ""), kUrl);
    EXPECT_EQ(h.downloadFailureCount(), 1u);  // the stand-in download refuses every start

    // The same answer within the tolerance leaves the cache, and the first discovery time.
    config().set("machine.updateInfo", "kept", ConfigScope::Machine);
    config().set("machine.telemetry.updateStats",
                 fmt::format(R"({{"version":"{}","versionDiscoveryTime":"1000"}})", text(newer(1))),
                 ConfigScope::Machine);
    check(h, 2);
    EXPECT_EQ(onDisk().get("machine.updateinfo", ""), "kept");
    EXPECT_EQ(onDisk().get("machine.telemetry.updatestats", ""),
              fmt::format(R"({{"version":"{}","versionDiscoveryTime":"1000"}})", text(newer(1))));
    EXPECT_EQ(h.downloadFailureCount(), 2u);
    EXPECT_FALSE(onDisk().contains("machine.updatepending"));

    // A minimum update of another version: stored, pending, its own check event, a new count.
    answer("minimum", newer(2));
    check(h, 3);
    EXPECT_EQ(vel::KVPs(nlohmann::json::parse(onDisk().get("machine.updateinfo", "{}"))).get("updateType", ""),
              "minimum");
    EXPECT_TRUE(onDisk().getBool("machine.updatepending", false));
    EXPECT_EQ(h.downloadFailureCount(), 1u);
    const auto stats = vel::services::updater::loadUpdateStats(config());
    ASSERT_TRUE(stats.isOk());
    EXPECT_EQ(stats.peekUnchecked().version, newer(2));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::seconds>(
                      stats.peekUnchecked().versionDiscoveryTime.time_since_epoch())
                      .count(),
              nowSeconds() - 60);

    answer("recommended", newer(1));
    check(h, 4);
    EXPECT_EQ(checkEvents("recommended"), 1u);
    EXPECT_EQ(checkEvents("minimum"), 1u);

    // A failed query keeps the target.
    answer("recommended", newer(1), 500);
    check(h, 5);
    EXPECT_EQ(h.getUpdateInfo().type, update::UpdateType::Recommended);
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "Update is NOT available"), 0u);
    {
        std::lock_guard lock(firstsMutex);
        EXPECT_EQ(firsts, (std::vector<bool>{true, false, false, false, false}));
    }
}

// In Idle a running status is reported as idle, the five final ones as they are.
TEST_F(UpdaterStartup, StepsReportedInIdle) {
    struct Row {
        const char* name;
        bool accepted;
        std::optional<DownloadResult> download;
        std::string step;
    };
    const Row rows[] = {
            {"a check that ends in Idle", false, std::nullopt, "step 0/3"},
            {"a paused download", true, DownloadResult::Paused, "step 1/2"},
            {"a failed download", true, DownloadResult::UnknownNetworkError, "step 1/0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        resetConfig();
        config().set("machine.autoUpdate", row.accepted, ConfigScope::Machine);
        TestHost& h = makeHost();
        h.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
        h.setDownloadStartForTests([](vel::services::StreamingDownloadManager&) {
            return vel::Result<vel::services::DownloadStart, DownloadResult>(
                    vel::makeOk(vel::services::DownloadStart{}));
        });
        probe->clear();
        h.onInit(kernel());
        if (row.download) {
            ASSERT_TRUE(waitForState(SM::kUpdateDownload));
            h.downloads->report(*row.download);
        }
        ASSERT_TRUE(waitForState(SM::kIdle));
        ASSERT_TRUE(waitUntil([&] {
            const auto seen = probe->seen();
            return std::find(seen.begin(), seen.end(), row.step) != seen.end();
        }));
        std::vector<std::string> steps;
        for (const auto& seen : probe->seen()) {
            if (seen.rfind("step ", 0) == 0) steps.push_back(seen);
        }
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back(), row.step);
        resetHost();
    }
}

}  // namespace
}  // namespace updater_test
