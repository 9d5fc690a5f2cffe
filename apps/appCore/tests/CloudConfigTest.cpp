// The signed cloud configuration end to end: a python3 server on 127.0.0.1 serves documents that
// openssl signed; the key reaches the resource manager in an rcc collection.

#include "CloudPeers.h"

#include <vel/apps/appConfig/AppConfigUtil.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/config/ConfigLibrary.h>
#include <vel/services/config/QaSettings.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/localStorage/LocalStorage.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <netsdk/core/Socket.h>
#include <netsdk/tls/NetSsl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace acu = vel::apps::AppConfigUtil;
using cloudtest::CloudServer;
using cloudtest::Signer;
using vel::config::ConfigSystem;
using vel::foundation::ResourceManager;
using vel::foundation::TelemetryEvent;
using vel::foundation::utils::Singleton;
using vel::services::config::ConfigLibrary;
using vel::services::config::ConfigStore;
using vel::services::config::UserId;

// Wall-clock seconds, the same unit and epoch as the cache's lastRefresh, so an age can be
// subtracted from it directly.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}

// The machine folder under a temporary root, the configuration store, the resource manager with
// the test key, the config library of the empty user, the SDK's sockets and TLS, and the client.
class CloudConfig : public ::testing::Test {
protected:
    // The order matters: the path override comes before the library loads, so the cache is looked
    // for under mDir and not in the user's real folder, and sockets and TLS are up before the
    // client that uses them. The fatal assertions stop the set-up at the first step that failed.
    void SetUp() override {
        ASSERT_TRUE(mSigner.ok) << mSigner.error;
        // The port stays 0 when the python server has not logged one within its 20 s wait.
        ASSERT_NE(mServer.port(), 0);
        vel::PlatformUtils::setSpecialPathOverrides(
                {{vel::foundation::SpecialDirectory::LocalApplicationSupport, mDir / "common"}});
        freshStore();
        // Signature checks look the public key up in this collection, and the pair is new for each
        // fixture, so only documents signed by mSigner can pass.
        Singleton<ResourceManager>::create().addRccData(mSigner.collection());
        // writeCache stores its entry under this same empty user id; with another id the library
        // would not find the entry.
        Singleton<ConfigLibrary>::create().loadFromFile(UserId{});
        ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
        ASSERT_EQ(NetSSLStartup(), 0);
        Singleton<vel::services::IHttpClient>::createDerived<vel::services::tolmHttp::TolmHttpClient>(4);
    }
    // Undoes SetUp in reverse: the client goes while sockets and TLS still exist, and the path
    // override is lifted last, once no service that may use the folder is left.
    void TearDown() override {
        Singleton<vel::services::IHttpClient>::destroy();
        NetSSLShutdown();
        SocketModuleDestroy();
        Singleton<ConfigLibrary>::destroy();
        Singleton<ResourceManager>::destroy();
        Singleton<ConfigSystem>::destroy();
        vel::PlatformUtils::setSpecialPathOverrides({});
    }

    // A new configuration store pointing at the server's "/doc": what a load applies shows there.
    ConfigSystem& freshStore() {
        // A load leaves its keys in the store, so a test that loads twice needs a new store to
        // tell what the second load applied. The library and its cache are not touched.
        if (Singleton<ConfigSystem>::getMutableUnchecked() != nullptr) Singleton<ConfigSystem>::destroy();
        ConfigSystem& config = Singleton<ConfigSystem>::create();
        // The address is set again on each new store, because the old one took it along. The
        // returned reference lets a caller add or replace settings before the load.
        config.set("app.cloud.settings.mac.url", mServer.url("/doc"), vel::config::ConfigScope::App);
        return config;
    }
    ConfigSystem& store() { return Singleton<ConfigSystem>::getMutable(); }

    // Writes the body and serves it at "/doc" with the status and signature header.
    void serve(const std::string& body, const std::string& signature, int status = 200, int sleepSeconds = 0) {
        // The server opens this file anew for each request, so rewriting it changes the next
        // answer without a restart.
        Quarn::Test::WriteFile(mDir / "doc.body", body);
        nlohmann::json route = {{"status", status}, {"body", mDir / "doc.body"}, {"sleep", sleepSeconds}};
        // With no signature in the route the server leaves the header out altogether, which is how
        // the unsigned cases are made.
        if (!signature.empty()) route["signature"] = signature;
        mServer.setRoutes(nlohmann::json{{"/doc", route}}.dump());
    }
    std::string sign(const std::string& body) {
        // Signing goes through its own file, so a test can sign one text and serve another.
        Quarn::Test::WriteFile(mDir / "to-sign", body);
        return mSigner.sign(mDir / "to-sign");
    }

    // A cached copy refreshed at the given time, as an earlier run left it.
    void writeCache(int64_t lastRefresh, const std::string& body, const std::string& signature) {
        // Writes the entry through the storage layer rather than the library, which lets a test
        // pick any lastRefresh. The signature is stored beside the body because the cached copy is
        // checked again when it is used.
        vel::services::localStorage::SerializationConfigBase entry;
        entry.category = ConfigLibrary::kStorageCategory;
        entry.userId = UserId{};
        const nlohmann::json document = {
                {"version", 1},
                {"CloudConfig",
                 {{"lastRefresh", lastRefresh}, {"data", {{"signatureHeader", signature}, {"body", body}}}}}};
        ASSERT_TRUE(vel::services::localStorage::resolveAndSaveUserDataStorage(entry, document, true).isOk());
        // The entry was written behind the library's back, so the library must read the disk again
        // before a load can see it.
        Singleton<ConfigLibrary>::getMutable().loadFromFile(UserId{});
    }

    // The events of that name sent since the first `from` events.
    std::vector<TelemetryEvent> events(const std::string& name, size_t from = 0) const {
        std::vector<TelemetryEvent> found;
        const auto all = mServices.telemetry.events();
        // Here from is an index into the list of all events, whatever their name, not a count of
        // matches. Take it from telemetry.events().size() before the action under test.
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].getTaxonomy() == name) found.push_back(all[i]);
        }
        return found;
    }
    // The flag is seen only through its side effect: a strict read (third argument true) of any
    // key raises this assertion while the cloud configuration is not marked as loaded. The key
    // itself need not exist.
    bool cloudMarkedLoaded() {
        vel::foundation::testing::AssertRecorder asserts;
        (void)store().get<std::string>("any.key", "", true);
        return asserts.count("Cloud config is not loaded") == 0;
    }

    // Declared first, so the recording services are in place before the other members are built
    // and outlive them.
    vel::foundation::testing::RecordingServices mServices;
    // Must stay above mSigner and mServer: both write into the folder while they are constructed,
    // and mSigner keeps a reference to it. Destruction runs in reverse, so the server is told to
    // stop before the folder goes.
    Quarn::Test::TempDir mDir{"quarn-cloudconfig"};
    Signer mSigner{mDir};
    CloudServer mServer{mDir};
};

// Each entry has a job: "nested" must come out as the dotted key nested.key, the qa. keys must be
// dropped in either case and also inside a targeted element, and the Mac element must win over the
// top-level values while the windows one is ignored.
const std::string kDocument = R"({
  "app.cloudA": "1", "nested": {"key": 5}, "qa.x": "2", "QA.y": "3",
  "flags.promptStandaloneUpdater": "top",
  "targetedSettings": [
    {"platforms": "Mac", "config": {"app.targeted": "yes", "flags.promptStandaloneUpdater": "element",
                                    "qa.z": "1", "app.cloudA": "from-element"}},
    {"platforms": "windows", "config": {"app.never": "1", "flags.promptStandaloneUpdater": "never"}}
  ]
})";

TEST_F(CloudConfig, ASignedDocumentIsNarrowedAppliedAndCached) {
    // The cache's clock: the test setting where the build reads it; elsewhere the real clock
    // runs, and a long freshness keeps the test off it.
    const int64_t start = nowSeconds();
    // Each call also replaces the store, so whatever the next load shows was applied by that load
    // and not left by the one before.
    const auto clockAt = [&](int64_t offset) {
        ConfigSystem& config = freshStore();
        config.set("qa.currentTime", start + offset, vel::config::ConfigScope::App);
        if (!vel::isConfigurableBuild)
            config.set("app.configCacheFreshnessIntervalS", 3600, vel::config::ConfigScope::App);
    };
    clockAt(0);
    serve(kDocument, sign(kDocument));
    acu::loadDynamicConfigs();

    // The top level says "1", but the matching element is applied over it.
    EXPECT_EQ(store().get<std::string>("app.cloudA", ""), "from-element");
    // The document holds the number 5; the store hands it out as text when asked for a string.
    EXPECT_EQ(store().get<std::string>("nested.key", ""), "5");
    EXPECT_EQ(store().get<std::string>("app.targeted", ""), "yes");
    EXPECT_EQ(store().get<std::string>("flags.promptStandaloneUpdater", ""), "element");
    EXPECT_FALSE(store().hasKey("app.never"));
    // The filter ignores case, as QA.y shows, and also covers qa.z from the targeted element.
    // Otherwise a served document could switch on test settings.
    for (const char* key : {"qa.x", "QA.y", "qa.z"}) EXPECT_FALSE(store().hasKey(key)) << key;
    // The list only steers the narrowing and must not end up in the store as configuration.
    EXPECT_TRUE(store().getKeysStartingWith("targetedSettings").empty());
    EXPECT_EQ(store().get<std::string>("experimentSystemStatus", ""), "loaded");
    EXPECT_TRUE(cloudMarkedLoaded());

    const auto loaded = events("cldcfg.load.succ");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].getParams().at("http_status_code"), 200);
    EXPECT_TRUE(loaded[0].getParams().at("request_dur_ms").is_number_integer());
    EXPECT_TRUE(events("cldcfg.load.erro").empty());
    // The baseline for the counts below: the server's log is never cleared, so requests() gives
    // the total since the fixture started.
    EXPECT_EQ(mServer.requests(), 1u);

    // The cache is on disk: a new library and store, 29 s later, make no request.
    Singleton<ConfigLibrary>::destroy();
    // A new library has nothing in memory, so the values checked below can only come from the file
    // the first load wrote.
    Singleton<ConfigLibrary>::create().loadFromFile(UserId{});
    clockAt(29);
    acu::loadDynamicConfigs();
    EXPECT_EQ(mServer.requests(), 1u);
    EXPECT_EQ(store().get<std::string>("app.cloudA", ""), "from-element");
    EXPECT_TRUE(cloudMarkedLoaded());

    // A week later by the test clock the cache has expired and the document is fetched again;
    // a build that ignores test settings keeps the real clock.
    clockAt(604'801);
    acu::loadDynamicConfigs();
    // With the real clock only moments have passed and the 3600 s freshness still holds, so the
    // count stays at 1.
    EXPECT_EQ(mServer.requests(), vel::isConfigurableBuild ? 2u : 1u);
    EXPECT_EQ(store().get<std::string>("app.cloudA", ""), "from-element");
}

TEST_F(CloudConfig, TheSignatureCoversTheBodyBytesInEitherAlphabet) {
    const std::string signature = sign(kDocument);
    EXPECT_TRUE(acu::verifyCloudConfigSignature(kDocument, signature).isOk());
    // The URL-safe form has - and _ for + and /, and no = padding. The verifier has to accept both
    // forms of the same signature.
    EXPECT_TRUE(acu::verifyCloudConfigSignature(kDocument, Signer::urlSafe(signature)).isOk());
    std::string flipped = kDocument;
    // Byte 10 is the l of "app.cloudA" and becomes m. The text is still valid JSON, so nothing but
    // the signature can tell the difference.
    flipped[10] ^= 0x01;
    const auto failed = acu::verifyCloudConfigSignature(flipped, signature);
    ASSERT_TRUE(failed.isError());
    // rfind with position 0 matches only at the start, which makes this a prefix test; what
    // follows "hash[" is left open.
    EXPECT_EQ(failed.peekErrorUnchecked().rfind("Signature check failed at digest final; hash[", 0), 0u);
    EXPECT_EQ(acu::verifyCloudConfigSignature(kDocument, "").peekErrorUnchecked(),
              "No signature found in the response header");
    // The star belongs to neither alphabet, so decoding stops before any signature check and the
    // message names the character.
    EXPECT_EQ(acu::verifyCloudConfigSignature(kDocument, "ab*d").peekErrorUnchecked(),
              "Invalid base64 character found: [*]");
}

// One row of the failure table: what the server answers, what is cached beforehand, and what must
// be reported and applied.
struct FailureCase {
    const char* name;
    int status;
    std::string body;
    enum Signature { Good, Flipped, None } signature;
    std::optional<int64_t> cacheAge;  // seconds before now; none: no cache
    const char* estr;
    // Compared as a prefix, so an empty text accepts any message. A text that contains "body=" is
    // compared in full.
    std::string emsgStart;
    bool cacheApplied;
};

TEST_F(CloudConfig, FailuresAreReportedAndFallBackToAStaleCacheOnly) {
    const std::string cached = R"({"app.cached":"1"})";
    const std::string fresh = R"({"app.fresh":"1"})";
    // 512 + 976 + 512 = 2000 bytes. The three letters show which part of a long body the message
    // keeps: the first and last 512 bytes, with the middle replaced by dots.
    const std::string longBody = std::string(512, 'a') + std::string(976, 'b') + std::string(512, 'c');
    // 1024 is exactly twice 512, the longest body that is still quoted whole.
    const std::string exactBody = std::string(1024, 'd');
    // The two ages around a week fix the limit: 604,000 s is 800 s short of it and the cache still
    // serves, while 604,800 s is exactly a week and already counts as expired. An age of 100 s is
    // past its freshness, so the server is asked, but the copy is still good as a fallback.
    const std::vector<FailureCase> cases = {
            {"flipped byte, stale cache", 200, fresh, FailureCase::Flipped, 100, "signature",
             "Signature check failed at digest final; hash[", true},
            {"500, stale cache", 500, fresh, FailureCase::Good, 604'000, "http",
             "originalStatusCode[500] networkError[", true},
            {"500, expired cache", 500, fresh, FailureCase::Good, 604'800, "http", "originalStatusCode[500]", false},
            {"not JSON, no cache", 200, "not json", FailureCase::Good, std::nullopt, "parse", "", false},
            {"2000 bytes unsigned", 200, longBody, FailureCase::None, std::nullopt, "signature",
             "No signature found in the response header; body=" + std::string(512, 'a') + "..." + std::string(512, 'c'),
             false},
            {"1024 bytes unsigned", 200, exactBody, FailureCase::None, std::nullopt, "signature",
             "No signature found in the response header; body=" + exactBody, false},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Events pile up over the whole loop; this mark keeps a row from counting those of earlier
        // rows.
        const size_t from = mServices.telemetry.events().size();
        // Removes the cache file of the previous row, including for rows that want no cache at
        // all.
        Quarn::Test::RunCommand({"rm", "-rf", mDir / "common"});
        if (c.cacheAge) {
            writeCache(nowSeconds() - *c.cacheAge, cached, sign(cached));
        } else {
            // Deleting the file does not empty the library's memory; loading again makes it forget
            // the previous row's copy.
            Singleton<ConfigLibrary>::getMutable().loadFromFile(UserId{});
        }
        std::string served = c.body;
        std::string signature = c.signature == FailureCase::None ? "" : sign(c.body);
        // Done after signing, so the signature belongs to the unflipped text. Byte 2 turns from a
        // to A, which leaves valid JSON and makes the signature the only possible complaint.
        if (c.signature == FailureCase::Flipped) served[2] ^= 0x20;
        serve(served, signature, c.status);
        freshStore();
        acu::loadDynamicConfigs();

        const auto errors = events("cldcfg.load.erro", from);
        ASSERT_EQ(errors.size(), 1u);
        const nlohmann::json& params = errors[0].getParams();
        EXPECT_EQ(params.at("estr"), c.estr);
        EXPECT_EQ(params.at("esev"), "fatal");
        EXPECT_EQ(params.at("emsg").get<std::string>().rfind(c.emsgStart, 0), 0u) << params.at("emsg");
        // The prefix test above would let extra text after the body through; the quoted bodies
        // must match to the end.
        if (c.emsgStart.find("body=") != std::string::npos) {
            EXPECT_EQ(params.at("emsg"), c.emsgStart);
        }
        // The status is the one the server sent, so a signature or parse failure is reported with
        // 200.
        EXPECT_EQ(params.at("http_status_code"), c.status);
        EXPECT_TRUE(params.at("request_dur_ms").is_number_integer());
        EXPECT_TRUE(events("cldcfg.load.succ", from).empty());
        EXPECT_FALSE(store().hasKey("app.fresh"));
        EXPECT_EQ(store().hasKey("app.cached"), c.cacheApplied);
        // Falling back to the cache counts as loaded; a failure with no usable cache leaves the
        // store unmarked.
        EXPECT_EQ(cloudMarkedLoaded(), c.cacheApplied);
    }
}

// No address is a supported set-up: nothing is fetched or reported, and the cache still serves.
TEST_F(CloudConfig, WithoutAnAddressTheCacheServesAndNothingIsReported) {
    const std::string cached = R"({"app.cached":"1"})";
    // The copy is 100 s old, which in the failure table is stale enough to cause a request. That
    // no request follows is therefore due to the address and not to a fresh cache.
    writeCache(nowSeconds() - 100, cached, sign(cached));
    freshStore().set("app.cloud.settings.mac.url", std::string(), vel::config::ConfigScope::App);
    // Created after the set-up, so it records only assertions raised by the load and the reads
    // after it.
    vel::foundation::testing::AssertRecorder asserts;
    acu::loadDynamicConfigs();
    EXPECT_EQ(mServer.requests(), 0u);
    EXPECT_TRUE(events("cldcfg.load.erro").empty());
    EXPECT_EQ(store().get<std::string>("app.cached", ""), "1");
    // Counts the exact INFO line; it must appear once, so the set-up is visible in the log without
    // being treated as an error.
    size_t said = 0;
    for (const auto& line : mServices.logger.lines()) {
        EXPECT_NE(line.severity, vel::LogSeverity::ERROR) << line.message;
        said += line.severity == vel::LogSeverity::INFO &&
                line.message == "No cloud configuration address configured: the cached configuration is used";
    }
    EXPECT_EQ(said, 1u);
    EXPECT_TRUE(asserts.reports().empty());
}

// The skip key is a test switch: honoured only in configurable builds, and never for the cache.
TEST_F(CloudConfig, TheSkipKeyAppliesAFailedBodyOnlyInConfigurableBuilds) {
    const std::string body = R"({"app.skipped":"1"})";
    std::string served = body;
    // Byte 3 is the first p of "app.skipped" and becomes P, so the served document carries the key
    // aPp.skipped. That spelling in the store proves the altered body was applied.
    served[3] ^= 0x20;
    serve(served, sign(body));
    freshStore().set("qa.skipCloudConfigSignatureFailure", true, vel::config::ConfigScope::App);
    acu::loadDynamicConfigs();
    const auto errors = events("cldcfg.load.erro");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].getParams().at("estr"), "signature");
    if (!vel::isConfigurableBuild) {
        EXPECT_EQ(errors[0].getParams().at("esev"), "fatal");
        EXPECT_FALSE(store().hasKey("aPp.skipped"));
        EXPECT_TRUE(events("cldcfg.load.succ").empty());
        return;
    }
    // The failure is still reported when it is skipped, only with a lower severity, and a success
    // event follows it.
    EXPECT_EQ(errors[0].getParams().at("esev"), "warning");
    EXPECT_EQ(store().get<std::string>("aPp.skipped", ""), "1");
    EXPECT_EQ(events("cldcfg.load.succ").size(), 1u);
    auto cachedData = Singleton<ConfigLibrary>::getMutable().getStoreData(ConfigStore::CloudConfig);
    ASSERT_TRUE(cachedData.isOk());
    // The cache keeps the bytes as served, together with a signature that does not match them. The
    // next step relies on that.
    EXPECT_EQ(cachedData.peekUnchecked().at("body"), served);

    // The cached copy of that body fails its own check, skip key or not.
    vel::foundation::testing::AssertRecorder asserts;
    // The new store drops what the first load applied but needs the skip key again, to show that
    // the cached path does not heed it.
    freshStore().set("qa.skipCloudConfigSignatureFailure", true, vel::config::ConfigScope::App);
    acu::loadCachedCloudConfig();
    EXPECT_EQ(asserts.countContaining("Cached cloud config signature check failed: [Signature check failed"), 1u);
    EXPECT_FALSE(store().hasKey("app.skipped"));
}

// The last argument of readQaSetting says whether the build is configurable, so one binary can
// check both answers.
TEST(QaSettings, ABuildThatIsNotConfigurableAnswersTheDefaults) {
    // A local store, not the singleton: the function takes the store as a pointer and needs no
    // fixture.
    ConfigSystem config;
    config.set("qa.skipCloudConfigSignatureFailure", true, vel::config::ConfigScope::App);
    config.set("qa.currentTime", int64_t{123}, vel::config::ConfigScope::App);
    using vel::services::config::readQaSetting;
    EXPECT_TRUE(readQaSetting<bool>(&config, "qa.skipCloudConfigSignatureFailure", false, true));
    EXPECT_FALSE(readQaSetting<bool>(&config, "qa.skipCloudConfigSignatureFailure", false, false));
    EXPECT_EQ(readQaSetting<int64_t>(&config, "qa.currentTime", 7, true), 123);
    EXPECT_EQ(readQaSetting<int64_t>(&config, "qa.currentTime", 7, false), 7);
    // Without a store the default is returned even where test settings are allowed.
    EXPECT_EQ(readQaSetting<int64_t>(nullptr, "qa.currentTime", 7, true), 7);
}

TEST_F(CloudConfig, ASilentServerEndsTheLoadAtTheTimeOut) {
    // The server sleeps 30 s before it sends even the status line, so the client gets no byte
    // within its limit.
    serve(kDocument, sign(kDocument), 200, 30);
    store().set("app.cloud.settings.timeout", 1, vel::config::ConfigScope::App);
    const auto start = std::chrono::steady_clock::now();
    // Calls the cloud step directly instead of loadDynamicConfigs, because its result is wanted
    // here: false when nothing was loaded.
    EXPECT_FALSE(acu::loadCloudConfig());
    const auto took = std::chrono::steady_clock::now() - start;
    // The limit is 1 s; the 100 ms of slack allows for coarse timers while still ruling out an
    // immediate failure such as a refused connection.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    // Only bounds a hang: the server would answer after 30 s.
    EXPECT_LT(took, std::chrono::seconds(20));
    const auto errors = events("cldcfg.load.erro");
    ASSERT_EQ(errors.size(), 1u);
    // A time-out is reported under the same estr as a 500 answer.
    EXPECT_EQ(errors[0].getParams().at("estr"), "http");
    EXPECT_FALSE(store().hasKey("app.cloudA"));
}

}  // namespace
