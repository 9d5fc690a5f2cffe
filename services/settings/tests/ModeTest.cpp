#include <vel/services/settings/Mode.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using vel::ILogger;
using vel::LogSeverity;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::ITelemetry;
using vel::foundation::testing::RecordingLogger;
using vel::foundation::testing::RecordingTelemetry;
using vel::foundation::utils::Singleton;
using namespace vel::services::settings;

class ModeTelemetry : public RecordingTelemetry {
public:
    void setAppMode(const std::string& mode) override {
        std::lock_guard lock(mMutex);
        mModes.push_back(mode);
    }
    std::vector<std::string> modes() const {
        std::lock_guard lock(mMutex);
        return mModes;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mModes;
};

// A fresh store, a recording logger and telemetry, and every change the store notifies.
struct ModeFixture : ::testing::Test {
    ModeFixture()
        : logger(Singleton<ILogger>::createDerived<RecordingLogger>()),
          telemetry(Singleton<ITelemetry>::createDerived<ModeTelemetry>()),
          config(Singleton<ConfigSystem>::create()) {
        config.onChanged().addListener(
                {[this](ConfigScope scope, const std::string& key) { changes.emplace_back(key, scope); },
                 ConfigSystem::ChangedEvent::nextId(), VEL_SOURCE_LOCATION});
    }
    ~ModeFixture() override {
        Singleton<ConfigSystem>::destroy();
        Singleton<ITelemetry>::destroy();
        Singleton<ILogger>::destroy();
    }

    std::vector<std::string> changedKeys() const {
        std::vector<std::string> keys;
        for (const auto& [key, scope] : changes) {
            EXPECT_EQ(scope, ConfigScope::App) << key;
            keys.push_back(key);
        }
        return keys;
    }

    std::vector<std::string> lines(LogSeverity severity) const {
        std::vector<std::string> found;
        for (const auto& line : logger.lines()) {
            if (line.severity == severity) found.push_back(line.function + ": " + line.message);
        }
        return found;
    }

    RecordingLogger& logger;
    ModeTelemetry& telemetry;
    ConfigSystem& config;
    std::vector<std::pair<std::string, ConfigScope>> changes;
};

const std::vector<std::string> kLunaKeys = {
        "app.silentStart.enabled",
        "app.silentStart.inProgress",
        "flags.hardwareSurveyDisabled",
        "flags.showModalsDisabled",
        "flags.enableInstallMissingVCRedists",
        "flags.ignoreAuthError",
        "app.serviceStopTimeoutInSeconds",
        "app.serviceStopTimeoutForceTerminate",
        "flags.ignoreLocalStateWithoutHistory",
        "qa.disableGameUpdates",
        "qa.disableAppUpdates",
        "qa.shutDownAppAfterGameClosed",
        "flags.reconnectAfterGoingOffline",
        "flags.cloudsyncOffline",
        "flags.socialDisableForce",
        "flags.disableInternetCheck",
        "app.enableCorruptionDetection",
        "app.refreshContentAfterExternalEntitlementDelay",
        "zel.deny.198402.home",
        "zel.deny.198402.invites",
        "zel.deny.196485.home",
        "zel.deny.196485.invites",
        "zel.deny.198300.home",
        "zel.deny.198300.invites",
        "title.198300.requiresLegacyZelInjection",
        "title.198402.requiresLegacyZelInjection",
        "title.196485.requiresLegacyZelInjection",
};

using Modes = ModeFixture;

TEST_F(Modes, LunaModeWritesTheModeThenItsSettingsInOrder) {
    setLunaMode();
    std::vector<std::string> expected{"app.mode"};
    expected.insert(expected.end(), kLunaKeys.begin(), kLunaKeys.end());
    EXPECT_EQ(changedKeys(), expected);

    EXPECT_EQ(config.get("app.mode", ""), "luna");
    for (const std::string& key : kLunaKeys) {
        EXPECT_FALSE(config.hasOverride(key)) << key;
    }
    EXPECT_FALSE(config.get<bool>("flags.enableInstallMissingVCRedists", true));
    EXPECT_FALSE(config.get<bool>("app.enableCorruptionDetection", true));
    EXPECT_TRUE(config.get<bool>("flags.showModalsDisabled", false));
    EXPECT_TRUE(config.get<bool>("title.196485.requiresLegacyZelInjection", false));
    EXPECT_EQ(config.get<int32_t>("app.serviceStopTimeoutInSeconds", 0), 60);
    EXPECT_EQ(config.get<int32_t>("app.refreshContentAfterExternalEntitlementDelay", 0), 2000);
    // Without a forced locale the language keys stay as they were.
    EXPECT_FALSE(config.hasKey("lunaLocale"));
    EXPECT_FALSE(config.hasKey("location.language"));
    EXPECT_FALSE(config.hasKey("app.user.language"));

    EXPECT_EQ(telemetry.modes(), std::vector<std::string>{"luna"});
    EXPECT_EQ(lines(LogSeverity::INFO),
              (std::vector<std::string>{"void vel::services::settings::setLunaMode(): Setting mode to: [luna]",
                                        "void vel::services::settings::setMode(std::string_view): Setting mode to: "
                                        "[luna]"}));
    EXPECT_TRUE(isLunaMode());
    EXPECT_FALSE(isTamberMode());
}

TEST_F(Modes, StoredTitleKeysKeepTheirValue) {
    config.set<bool>("title.198300.requiresLegacyZelInjection", false, ConfigScope::User);
    config.set<bool>("title.198402.requiresLegacyZelInjection", true, ConfigScope::User);
    changes.clear();
    setLunaMode();
    EXPECT_FALSE(config.get<bool>("title.198300.requiresLegacyZelInjection", true));
    EXPECT_TRUE(config.get<bool>("title.198402.requiresLegacyZelInjection", false));
    EXPECT_TRUE(config.get<bool>("title.196485.requiresLegacyZelInjection", false));
    // Written back unchanged, so no one is told; the absent one becomes true.
    const auto keys = changedKeys();
    EXPECT_EQ(keys.back(), "title.196485.requiresLegacyZelInjection");
    EXPECT_EQ(keys.size(), kLunaKeys.size() - 1);
    EXPECT_TRUE(config.filterByScope(ConfigScope::App).contains("title.198300.requireslegacyzelinjection"));
}

// Test settings: a release build leaves the locale alone.
TEST_F(Modes, ForcedLunaLocale) {
    const bool read = vel::isConfigurableBuild;
    config.set<bool>("qa.forceLunaMode", true, ConfigScope::App);
    setLunaMode();
    EXPECT_EQ(config.get("lunaLocale", ""), read ? "en_US" : "");
    EXPECT_EQ(config.get("location.language", ""), read ? "en" : "");
    EXPECT_EQ(config.get("app.user.language", ""), read ? "en" : "");

    // A locale of its own needs no forced mode.
    config.set<bool>("qa.forceLunaMode", false, ConfigScope::App);
    config.set("qa.forceLunaLocale", "de-DE", ConfigScope::App);
    setLunaMode();
    EXPECT_EQ(config.get("lunaLocale", ""), read ? "de_DE" : "");
    EXPECT_EQ(config.get("app.user.language", ""), read ? "de" : "");
}

TEST_F(Modes, LunaLocaleSetsTheLanguageFromTheLocaleTable) {
    const struct {
        const char* locale;
        const char* stored;
        const char* language;
    } cases[] = {
            {"pt-PT", "pt_PT", "pt-br"}, {"de_DE", "de_DE", "de"},      {"fr-CA", "fr_CA", "fr"},
            {"xx-YY", "xx_YY", "en"},    {"fil_ph", "fil_ph", "fil"},   {"no-NO", "no_NO", "nb"},
            {"es-AR", "es_AR", "es-mx"}, {"zh-HK", "zh_HK", "zh-hans"}, {"EN-us", "EN_us", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        changes.clear();
        setLunaLocale(c.locale);
        EXPECT_EQ(config.get("lunaLocale", ""), c.stored);
        EXPECT_EQ(config.get("location.language", ""), c.language);
        EXPECT_EQ(config.get("app.user.language", ""), c.language);
    }
    changes.clear();
    setLunaLocale("it-IT");
    EXPECT_EQ(changedKeys(), (std::vector<std::string>{"lunaLocale", "location.language", "app.user.language"}));
}

TEST_F(Modes, NormalAndTamberModes) {
    setNormalMode();
    EXPECT_EQ(getMode(), "normal");
    EXPECT_FALSE(isLunaMode());
    EXPECT_FALSE(isTamberMode());
    setTamberMode();
    EXPECT_TRUE(isTamberMode());
    EXPECT_FALSE(isTamberInstalled());
    EXPECT_EQ(changedKeys(), (std::vector<std::string>{"app.mode", "app.mode"}));
    EXPECT_EQ(telemetry.modes(), (std::vector<std::string>{"normal", "tamber"}));
    EXPECT_EQ(lines(LogSeverity::INFO),
              (std::vector<std::string>{
                      "void vel::services::settings::setNormalMode(): Setting mode to: [normal]",
                      "void vel::services::settings::setMode(std::string_view): Setting mode to: [normal]",
                      "void vel::services::settings::setTamberMode(): Setting mode to: [tamber]",
                      "void vel::services::settings::setMode(std::string_view): Setting mode to: [tamber]",
              }));
    EXPECT_TRUE(lines(LogSeverity::WARN).empty());
}

TEST_F(Modes, ModeBeforeItIsSetWarnsOnEveryRead) {
    EXPECT_EQ(getMode(), "");
    EXPECT_EQ(getMode(), "");
    EXPECT_FALSE(isLunaMode());
    const std::string warning = "std::string vel::services::settings::getMode(): Mode accessed before set";
    EXPECT_EQ(lines(LogSeverity::WARN), (std::vector<std::string>{warning, warning, warning}));

    const struct {
        const char* stored;
        bool luna;
        bool tamber;
    } cases[] = {{"LUNA", true, false}, {"Tamber", false, true}, {"lunatic", false, false}, {"normal", false, false}};
    for (const auto& c : cases) {
        config.set("app.mode", c.stored, ConfigScope::User);
        EXPECT_EQ(isLunaMode(), c.luna) << c.stored;
        EXPECT_EQ(isTamberMode(), c.tamber) << c.stored;
    }
    EXPECT_EQ(lines(LogSeverity::WARN).size(), 3u);
}

TEST(ModesWithoutServices, SetModeSkipsAMissingTelemetrySender) {
    ConfigSystem& config = Singleton<ConfigSystem>::create();
    setMode("luna");
    EXPECT_EQ(config.get("app.mode", ""), "luna");
    EXPECT_TRUE(isLunaMode());
    Singleton<ConfigSystem>::destroy();
}

// Prints one HS256-signed token per [header, payload] pair of the JSON list given.
constexpr const char* kTokenMaker = R"(
import base64, hashlib, hmac, json, sys
seg = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=")
for header, payload in json.loads(sys.argv[1]):
    signing_input = seg(header.encode()) + b"." + seg(payload.encode())
    mac = hmac.new(b"luna", signing_input, hashlib.sha256).digest()
    print((signing_input + b"." + seg(mac)).decode())
)";

using LunaCountry = ModeFixture;

TEST_F(LunaCountry, CountryFromPythonMadeTokensElseCA) {
    const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
    const struct {
        std::string header;
        std::string payload;
        std::string country;
        std::string reason;
    } cases[] = {
            {hs256, R"({"countryCode":"DE","sub":"1"})", "DE", ""},
            {hs256, R"({"countryCode":"fr"})", "fr", ""},
            {R"({"alg":"none","typ":"JWT"})", R"({"countryCode":"DE"})", "CA", "Couldn't decode Luna token"},
            {hs256, R"({"countryCode":5})", "CA", "Couldn't get Luna's countryCode"},
            {hs256, R"({"countryCode":"D1"})", "CA", "Couldn't get Luna's countryCode"},
            {hs256, R"({"countryCode":"<b>"})", "CA", "Couldn't get Luna's countryCode"},
            {hs256, R"({"countryCode":"DEU"})", "CA", "Couldn't get Luna's countryCode"},
            {hs256, R"({"countryCode":"\u00c4\u00d6"})", "CA", "Couldn't get Luna's countryCode"},
            {hs256, R"({"country":"DE"})", "CA", "Couldn't get Luna's countryCode"},
    };
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& c : cases) pairs.push_back({c.header, c.payload});
    const auto made = Quarn::Test::RunPython(kTokenMaker, {pairs.dump()});
    ASSERT_TRUE(made.ok()) << made.err;
    std::istringstream tokens(made.out);

    const std::string function = "void vel::services::settings::setLunaCountryFromToken(const std::string &): ";
    for (const auto& c : cases) {
        std::string token;
        ASSERT_TRUE(std::getline(tokens, token));
        SCOPED_TRACE(c.payload);
        logger.clear();
        config.set("qa.locationOverride", "unset", ConfigScope::User);
        setLunaCountryFromToken(token);
        EXPECT_EQ(config.get("qa.locationOverride", ""), c.country);
        if (c.reason.empty()) {
            EXPECT_EQ(lines(LogSeverity::DEBUG),
                      std::vector<std::string>{function + "Setting luna country=[" + c.country + "]"});
            EXPECT_TRUE(lines(LogSeverity::ERROR).empty());
        } else {
            EXPECT_EQ(lines(LogSeverity::ERROR),
                      std::vector<std::string>{function + "Couldn't decode the luna token because of: " + c.reason +
                                               " , setting Luna Country to CA"});
        }
    }
    // A token with two fields, and no token at all.
    for (const std::string& token : {std::string(made.out.substr(0, made.out.rfind('.'))), std::string()}) {
        auto decoded = decodeLunaCountry(token);
        ASSERT_TRUE(decoded.isError());
        EXPECT_EQ(decoded.peekErrorUnchecked(), "Couldn't decode Luna token");
    }
}

}  // namespace
