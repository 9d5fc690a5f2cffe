#include <vel/apps/protocol/PreservedLaunchRequest.h>

#include <vel/config/ConfigSystem.h>
#include <vel/domain/messages/application/ExternalActionType.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Quarn::Test::RunCommand;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using vel::LogSeverity;
using vel::apps::PreserveLaunchRequestOwner;
using vel::domain::messages::application::ExternalAction;
using vel::domain::messages::application::ExternalActionType;
using vel::foundation::testing::FixedClock;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;
using Json = nlohmann::json;
namespace apps = vel::apps;

// 2027-01-05 10:00:00 UTC.
constexpr int64_t kSavedAt = 1'799'143'200;
constexpr const char kSavedText[] = "2027-01-05T10:00:00";

const std::vector<std::string> kCredentials = {"SECRET-AUTH-1", "SECRET-ID-2", "SECRET-PTOK-3", "SECRET-COOKIE-4",
                                               "SECRET-PW-5"};

// An action with every stored field set; shouldRefreshSPA and the invitation's own platform and
// flag are not stored.
ExternalAction fullAction() {
    ExternalAction action;
    action.type = ExternalActionType::GameLaunch;
    action.userInfo = {"SECRET-AUTH-1", "SECRET-ID-2", "user-7", vel::domain::model::auth::AuthCode("SECRET-PTOK-3"),
                       "ext-user",      true};
    action.anyCatalogIds = {vel::domain::model::AnyCatalogId(std::string("u1")),
                            vel::domain::model::AnyCatalogId(vel::domain::model::OfferId("o1")),
                            vel::domain::model::AnyCatalogId(vel::domain::model::ContentId("c1")),
                            vel::domain::model::AnyCatalogId(vel::domain::model::MasterTitleId("m1")),
                            vel::domain::model::AnyCatalogId(vel::domain::model::Slug("s1"))};
    action.offerKey = {vel::domain::model::OfferId("offer-9"), 2};
    action.slug = vel::domain::model::Slug("the-slug");
    action.requestData.requestOwner = vel::domain::model::ownership::PlatformType::Steam;
    action.requestData.requestSource = vel::domain::model::ownership::RequestSource::Rtp;
    action.requestData.param1 = 5;
    action.requestData.param2 = "p2";
    action.cmdParams = "-windowed 1";
    action.launchHelperArgument = "link2quarn://launchgame/1?AUTH_PASSWORD=SECRET-PW-5&authCode=SECRET-AUTH-1";
    action.trackingId = "track";
    action.externalAppId = vel::domain::model::ExternalAppId("570");
    action.platformType = static_cast<vel::domain::model::ownership::PlatformType>(3);
    action.cookieToInject = "SECRET-COOKIE-4";
    action.clientPage = "page";
    action.gameInvite = {0, "payload", 18446744073709551615ull, true};
    action.thirdPartyPresence = -3;
    action.protocolUrl = "epic2quarn://launchgame/abc?platformToken=SECRET-PTOK-3#AUTH_PASSWORD=SECRET-PW-5";
    action.isLauncherElevated = true;
    action.shutdownAfter = true;
    action.requiresPreservation = true;
    return action;
}

class PreservedLaunchRequest : public ::testing::Test {
protected:
    void SetUp() override {
        vel::PlatformUtils::setSpecialPathOverrides({{vel::foundation::SpecialDirectory::ApplicationSupport, mData}});
        Singleton<vel::config::ConfigSystem>::create();
        mClock = &Singleton<vel::IClock>::createDerived<FixedClock>(kSavedAt * 1'000'000);
    }
    void TearDown() override {
        Singleton<vel::IClock>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
        vel::PlatformUtils::setSpecialPathOverrides({});
    }

    vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }
    void advance(int64_t seconds) { mClock->time += std::chrono::seconds(seconds); }

    size_t logged(LogSeverity severity, const std::string& message) const {
        size_t n = 0;
        for (const auto& line : mServices.logger.lines()) n += line.severity == severity && line.message == message;
        return n;
    }
    bool loggedStarting(LogSeverity severity, const std::string& prefix) const {
        for (const auto& line : mServices.logger.lines())
            if (line.severity == severity && line.message.rfind(prefix, 0) == 0) return true;
        return false;
    }

    static void save(const ExternalAction& action,
                     PreserveLaunchRequestOwner owner = PreserveLaunchRequestOwner::Generic) {
        apps::savePreserveLaunchRequestData(apps::buildPreserveLaunchRequestData(action), owner);
    }
    // A record of the given request written as it stands.
    static void writeRecord(const Json& record) {
        const auto storage = apps::makeLaunchRequestStorageConfig();
        ASSERT_TRUE(vel::services::localStorage::syncSaveUserDataStorage(storage, record, false).isOk());
    }
    static Json record(const Json& request) {
        return {{"timestamp", kSavedText}, {"schema", "1.6"}, {"owner", "Generic"}, {"preserveLaunchReq", request}};
    }
    static ExternalAction epicAction() {
        ExternalAction action;
        action.type = ExternalActionType::GameLaunch;
        action.platformType = static_cast<vel::domain::model::ownership::PlatformType>(3);
        return action;
    }

    static bool exists(const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    }

    TempDir mRoot;
    std::string mData = mRoot / "data";
    RecordingServices mServices;
    FixedClock* mClock = nullptr;
};

TEST_F(PreservedLaunchRequest, SavedActionReadsBackInTheUsersOwnFolder) {
    const ExternalAction action = fullAction();
    const Json request = apps::buildPreserveLaunchRequestData(action);
    EXPECT_EQ(request.size(), 24u);
    save(action);

    const std::string path = apps::getLaunchRequestFilePath();
    const auto digest = RunShell("printf allUsersGenericId | sha256sum");
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(path, mData + "/Quarnworks/Quarn app/PLR/" + digest.out.substr(0, 64) + "/PLR");
    const auto mode = RunCommand({"stat", "-c", "%a %u", path});
    EXPECT_EQ(mode.out, "600 " + std::to_string(::geteuid()) + "\n");

    const auto read = apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic);
    ASSERT_TRUE(read.has_value());
    ExternalAction expected = action;
    expected.userInfo.shouldRefreshSPA = false;
    expected.gameInvite.platformType = 3;
    expected.gameInvite.initial = false;
    EXPECT_EQ(*read, expected);
    EXPECT_TRUE(exists(path));  // reads never delete

    const auto stored = vel::services::localStorage::syncLoadUserDataStorage(apps::makeLaunchRequestStorageConfig());
    ASSERT_TRUE(stored.isOk());
    EXPECT_EQ(stored.peekUnchecked()["timestamp"], kSavedText);
    EXPECT_EQ(stored.peekUnchecked()["schema"], "1.6");
    EXPECT_EQ(stored.peekUnchecked()["owner"], "Generic");
    EXPECT_EQ(stored.peekUnchecked()["preserveLaunchReq"], request);

    EXPECT_TRUE(loggedStarting(LogSeverity::DEBUG, "Writing PLR file, path:[" + path + "], info:["));
    for (const auto& secret : kCredentials) {
        for (const auto& line : mServices.logger.lines()) EXPECT_EQ(line.message.find(secret), std::string::npos);
        EXPECT_EQ(RunCommand({"grep", "-F", "-c", secret, path}).out, "0\n") << secret;
    }
}

TEST_F(PreservedLaunchRequest, InvalidUtf8SavesAndLogs) {
    ExternalAction action = epicAction();
    action.cmdParams = "a\xff\xfe";
    action.clientPage = std::string("\xc3", 1);
    save(action);
    EXPECT_TRUE(loggedStarting(LogSeverity::DEBUG, "Writing PLR file"));
    EXPECT_FALSE(loggedStarting(LogSeverity::ERROR, "Could not write PLR file"));
    for (const auto& line : mServices.logger.lines()) {
        if (line.message.rfind("Writing PLR file", 0) == 0) {
            EXPECT_NE(line.message.find("a\xef\xbf\xbd\xef\xbf\xbd"), std::string::npos) << line.message;
        }
    }
    const auto read = apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->cmdParams.substr(0, 1), "a");
}

TEST_F(PreservedLaunchRequest, OneHourOfValidityAndTheDeletes) {
    apps::tryDeleteLaunchRequestFile(false);  // no file: nothing to say
    EXPECT_TRUE(mServices.logger.lines().empty());

    save(epicAction());
    const std::string path = apps::getLaunchRequestFilePath();
    apps::tryDeleteLaunchRequestFile(false);
    EXPECT_TRUE(exists(path));

    advance(3600);
    EXPECT_TRUE(apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic).has_value());
    advance(1);
    EXPECT_FALSE(apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic).has_value());
    EXPECT_EQ(
            logged(LogSeverity::DEBUG, std::string("Could not parse PLR file, error:[expired: [") + kSavedText + "]]"),
            1u);
    EXPECT_TRUE(exists(path));
    apps::tryDeleteLaunchRequestFile(false);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Removing PLR file, path:[" + path + "]"), 1u);

    save(epicAction());
    apps::tryDeleteLaunchRequestFile(true);
    EXPECT_FALSE(exists(path));

    EXPECT_TRUE(apps::isLaunchRequestExpired(""));
    EXPECT_TRUE(apps::isLaunchRequestExpired("no date"));
    EXPECT_FALSE(apps::isLaunchRequestExpired("2030-01-01T00:00:00"));
}

TEST_F(PreservedLaunchRequest, OneSlotForBothOwners) {
    save(epicAction(), PreserveLaunchRequestOwner::Generic);
    save(epicAction(), PreserveLaunchRequestOwner::TamberMigration);
    EXPECT_FALSE(apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic).has_value());
    EXPECT_EQ(logged(LogSeverity::DEBUG, "PLR owner does not match expected owner, expected:[Generic]"), 1u);
    EXPECT_TRUE(apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::TamberMigration).has_value());

    vel::foundation::testing::AssertRecorder asserts;
    EXPECT_EQ(apps::toString(static_cast<PreserveLaunchRequestOwner>(7)), "Generic");
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].message, "Invalid PreserveLaunchRequestOwner value[7]");
    EXPECT_EQ(asserts.reports()[0].function, "toString");
}

TEST_F(PreservedLaunchRequest, DamagedRecords) {
    const Json good = apps::buildPreserveLaunchRequestData(epicAction());
    struct Case {
        const char* label;
        Json record;
        std::string line;  // the DEBUG line of the refusal, empty when accepted
    };
    Json schema = record(good);
    schema["schema"] = "1.5";
    Json xbox = record(good);
    xbox["preserveLaunchReq"]["platform"] = "XBOX";
    Json nullPlatform = record(good);
    nullPlatform["preserveLaunchReq"]["platform"] = "NULL";
    Json noPlatform = record(good);
    noPlatform["preserveLaunchReq"].erase("platform");
    Json numberOwner = record(good);
    numberOwner["owner"] = 5;
    Json otherOwner = record(good);
    otherOwner["owner"] = "generic";
    Json noOwner = record(good);
    noOwner.erase("owner");
    Json noRequest = record(good);
    noRequest["preserveLaunchReq"] = "x";
    Json noStamp = record(good);
    noStamp["timestamp"] = 1;
    const std::vector<Case> cases = {
            {"schema", schema, "Could not parse PLR file, error:[invalid or outdated schema: [1.5], expected: [1.6]]"},
            {"platform XBOX", xbox, "Could not parse PLR file, error:[invalid name lookup value: XBOX]"},
            {"platform NULL", nullPlatform, "Could not parse PLR file, error:[unknown platform type]"},
            {"platform missing", noPlatform, "Could not parse PLR file, error:[unknown platform type]"},
            {"owner number", numberOwner,
             "Could not parse PLR owner, error:[expected string at key [owner] but found type [number]]"},
            {"owner case", otherOwner, "Could not parse PLR owner, error:[invalid owner: [generic]]"},
            {"owner missing", noOwner, ""},
            {"request", noRequest,
             "Could not parse PLR file, error:[expected object at key [preserveLaunchReq] but found type [string]]"},
            {"timestamp", noStamp,
             "Could not parse PLR file, error:[expected string at key [timestamp] but found type [number]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeRecord(c.record);
        mServices.logger.clear();
        const auto read = apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic);
        EXPECT_EQ(read.has_value(), c.line.empty());
        if (!c.line.empty()) {
            EXPECT_EQ(logged(LogSeverity::DEBUG, c.line), 1u);
        }
        EXPECT_TRUE(exists(apps::getLaunchRequestFilePath()));
    }

    // Damaged members other than those keep their defaults.
    Json members = record(good);
    members["preserveLaunchReq"]["anyCatalogIds"] = Json::array({{{"type", 9}, {"value", "bad"}},
                                                                 {{"type", 2}, {"value", "o2"}},
                                                                 "x",
                                                                 {{"type", 0}, {"value", ""}},
                                                                 {{"type", 4.7}, {"value", "m"}}});
    members["preserveLaunchReq"]["offerKey"] = {{"offerId", "o"}, {"externalType", "NOPE"}};
    members["preserveLaunchReq"]["actionType"] = 11.9;
    members["preserveLaunchReq"]["cmdParams"] = 3;
    members["preserveLaunchReq"]["gameInviteFromUser"] = -1.5e300;
    members["preserveLaunchReq"]["requestData"] = {{"requestOwner", "nope"}};
    writeRecord(members);
    const auto read = apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->anyCatalogIds.size(), 2u);
    EXPECT_EQ(read->anyCatalogIds[0].type(), 2u);
    EXPECT_EQ(read->anyCatalogIds[0].toString(), "o2");
    EXPECT_EQ(read->anyCatalogIds[1].type(), 4u);
    EXPECT_EQ(read->offerKey, vel::domain::model::content::OfferKey{});
    EXPECT_EQ(read->type, ExternalActionType::Link2QuarnRequest);  // truncated; EPIC without a URL stays as it is
    EXPECT_EQ(read->cmdParams, "");
    EXPECT_EQ(read->gameInvite.fromUserId, 0u);
    EXPECT_EQ(read->requestData, vel::domain::model::ownership::RequestData{});
}

TEST_F(PreservedLaunchRequest, EnvironmentIsOneFolder) {
    config().set("app.environment", "qa", vel::config::ConfigScope::App);
    EXPECT_NE(apps::getLaunchRequestFilePath().find("/PLR/qa/"), std::string::npos);
    for (const char* environment : {"../x", "..", "a/b", "."}) {
        SCOPED_TRACE(environment);
        config().set("app.environment", environment, vel::config::ConfigScope::App);
        mServices.logger.clear();
        EXPECT_EQ(apps::getLaunchRequestFilePath(), "");
        save(epicAction());
        EXPECT_EQ(logged(LogSeverity::ERROR, "Could not write PLR file, error:[2]"), 1u);
        EXPECT_FALSE(apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic).has_value());
        apps::tryDeleteLaunchRequestFile(true);
    }
    // Nothing was made beside PLR/ for the refused names.
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(mData + "/Quarnworks/Quarn app/PLR"))
        made.push_back(entry.path().filename());
    EXPECT_EQ(made, std::vector<std::string>{"qa"});
    EXPECT_FALSE(exists(mData + "/Quarnworks/Quarn app/x"));
}

struct ReplayCase {
    const char* label;
    uint32_t platform;
    ExternalActionType type;
    std::string url;
    std::string cmdParams;
    std::string externalAppId;
    bool feature;
    std::string expectedUrl;
    ExternalActionType expectedType;
    std::string warning;
};

TEST_F(PreservedLaunchRequest, ReplayThroughTheStoresOwnLauncher) {
    using T = ExternalActionType;
    const std::vector<ReplayCase> cases = {
            {"epic", 3, T::Link2QuarnRequest, "epic2quarn://LaunchGame/abc123?x=1", "a b", "", false,
             "com.epicgames.launcher://apps/abc123?action=launch&silent=true&cmdParamsBase64=a%20b", T::ProtocolReplay,
             ""},
            {"epic pending no params", 3, T::PendingLink2QuarnRequest, "epic2quarn://LaunchGame/abc123?x=1", "", "",
             false, "com.epicgames.launcher://apps/abc123?action=launch&silent=true", T::ProtocolReplay, ""},
            {"epic no question mark", 3, T::Link2QuarnRequest, "epic2quarn://launchgame/abc123", "a b", "", false,
             "epic2quarn://launchgame/abc123?cmdParamsBase64=a%20b", T::ProtocolReplay,
             "No Epic app ID found, keeping protocolUrl unchanged"},
            {"epic id with a query", 3, T::Link2QuarnRequest, "epic2quarn://launchgame/x?y=1", "", "a?b", false,
             "epic2quarn://launchgame/x?y=1", T::ProtocolReplay, "No Epic app ID found, keeping protocolUrl unchanged"},
            {"steam off", 2, T::Link2QuarnRequest, "steam2quarn://launchgame/570?x=1", "a b", "570", false,
             "steam2quarn://launchgame/570?x=1&cmdParamsBase64=a%20b", T::ProtocolReplay, ""},
            {"steam on bare", 2, T::Link2QuarnRequest, "steam2quarn://launchgame/570", "", "570", true,
             "steam://run/570", T::ProtocolReplay, ""},
            {"steam id with options", 2, T::Link2QuarnRequest, "steam2quarn://launchgame/1?x=1", "", "570//-x", true,
             "steam2quarn://launchgame/1?x=1", T::ProtocolReplay,
             "No Steam app ID found, keeping protocolUrl unchanged"},
            {"steam no id", 2, T::Link2QuarnRequest, "steam2quarn://launchgame/1", "c", "", true,
             "steam2quarn://launchgame/1?cmdParamsBase64=c", T::ProtocolReplay,
             "No Steam app ID found, keeping protocolUrl unchanged"},
            {"steam game launch", 2, T::GameLaunch, "steam2quarn://launchgame/570", "c", "570", true,
             "steam2quarn://launchgame/570", T::GameLaunch, ""},
            {"link without url", 3, T::Link2QuarnRequest, "", "c", "", true, "", T::Link2QuarnRequest, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        config().set("features.replay_steam2quarn_through_steam", c.feature, vel::config::ConfigScope::App);
        ExternalAction action;
        action.type = c.type;
        action.platformType = static_cast<vel::domain::model::ownership::PlatformType>(c.platform);
        action.protocolUrl = c.url;
        action.cmdParams = c.cmdParams;
        action.externalAppId = vel::domain::model::ExternalAppId(c.externalAppId);
        action.userInfo = {
                "SECRET-AUTH-1", "SECRET-ID-2", "u", vel::domain::model::auth::AuthCode("SECRET-PTOK-3"), "e", true};
        mServices.logger.clear();
        const auto parsed = apps::parsePreserveLaunchRequestData(record(apps::buildPreserveLaunchRequestData(action)));
        ASSERT_TRUE(parsed.isOk()) << parsed.peekErrorUnchecked();
        EXPECT_EQ(parsed.peekUnchecked().protocolUrl, c.expectedUrl);
        EXPECT_EQ(parsed.peekUnchecked().type, c.expectedType);
        if (c.expectedType == T::ProtocolReplay) {
            EXPECT_EQ(parsed.peekUnchecked().userInfo, vel::domain::messages::application::ExternalUserInfo{});
        } else {
            EXPECT_EQ(parsed.peekUnchecked().userInfo.authCode, "SECRET-AUTH-1");
        }
        if (!c.warning.empty()) {
            EXPECT_EQ(logged(LogSeverity::WARN, c.warning), 1u);
        }
    }
}

// The Steam launcher's parameters are base64url without padding; python's decoder reads them.
TEST_F(PreservedLaunchRequest, SteamParametersDecodeInPython) {
    config().set("features.replay_steam2quarn_through_steam", true, vel::config::ConfigScope::App);
    ExternalAction action;
    action.type = ExternalActionType::PendingLink2QuarnRequest;
    action.platformType = static_cast<vel::domain::model::ownership::PlatformType>(2);
    action.externalAppId = vel::domain::model::ExternalAppId("570");
    action.cmdParams = "-a b/c";
    action.protocolUrl = "steam2quarn://launchgame/570?x=1&y=%2F&cmdParamsBase64=old";
    const auto parsed = apps::parsePreserveLaunchRequestData(record(apps::buildPreserveLaunchRequestData(action)));
    ASSERT_TRUE(parsed.isOk());
    const std::string prefix = "steam://run/570//-quarnExtLaunchParams=";
    const std::string url = parsed.peekUnchecked().protocolUrl;
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    const std::string text = url.substr(prefix.size());
    EXPECT_EQ(text.find('='), std::string::npos);
    const auto decoded = Quarn::Test::RunPython(
            "import base64,sys\n"
            "t=sys.argv[1]\n"
            "pairs=base64.urlsafe_b64decode(t+'='*(-len(t)%4)).decode().split('&')\n"
            "print('\\n'.join(sorted(pairs)))\n",
            {text});
    ASSERT_TRUE(decoded.ok()) << decoded.err;
    EXPECT_EQ(decoded.out, "cmdParamsBase64=-a%20b%2fc\nx=1\ny=%2F\n");
}

// A record that is not this user's own regular file is never read, and counts as unreadable.
class PreservedLaunchRequestFiles : public PreservedLaunchRequest {};

TEST_F(PreservedLaunchRequestFiles, ForeignOwnerOrLinkIsNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    save(epicAction());
    const std::string path = apps::getLaunchRequestFilePath();
    ASSERT_TRUE(RunCommand({"chown", "65534", path}).ok());
    EXPECT_FALSE(apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic).has_value());
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Could not load PLR file, error:[2]"), 1u);
    apps::tryDeleteLaunchRequestFile(false);
    EXPECT_FALSE(exists(path));

    // A link to a valid record elsewhere.
    save(epicAction());
    const std::string target = mRoot / "elsewhere";
    ASSERT_EQ(::rename(path.c_str(), target.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    mServices.logger.clear();
    EXPECT_FALSE(apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic).has_value());
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Could not load PLR file, error:[2]"), 1u);
    apps::tryDeleteLaunchRequestFile(false);
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(exists(target));

    // A save replaces a planted link instead of writing through it.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    const std::string before = Quarn::Test::ReadFile(target);
    advance(10);
    save(epicAction());
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(Quarn::Test::ReadFile(target), before);
    EXPECT_TRUE(apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic).has_value());
}

// Run by the test below as user 65534: one save and its read-back.
TEST(PreservedLaunchRequestChild, SavesARecord) {
    if (std::getenv("QUARN_PLR_CHILD") == nullptr) GTEST_SKIP() << "run as another user by the test below";
    Singleton<vel::config::ConfigSystem>::create();
    Singleton<vel::IClock>::createDerived<FixedClock>(kSavedAt * 1'000'000);
    ExternalAction action;
    action.type = ExternalActionType::GameLaunch;
    action.platformType = static_cast<vel::domain::model::ownership::PlatformType>(2);
    action.cmdParams = "from-child";
    apps::savePreserveLaunchRequestData(apps::buildPreserveLaunchRequestData(action),
                                        PreserveLaunchRequestOwner::Generic);
    const auto read = apps::getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic);
    EXPECT_TRUE(read.has_value() && read->cmdParams == "from-child");
    Singleton<vel::IClock>::destroy();
    Singleton<vel::config::ConfigSystem>::destroy();
}

TEST(PreservedLaunchRequestUsers, ASaveLandsInTheSavingUsersFolder) {
    const Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string home = dir / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const auto run = nobody.Run({"env", "QUARN_PLR_CHILD=1", "XDG_DATA_HOME=" + home, nobody.program(),
                                 "--gtest_filter=PreservedLaunchRequestChild.SavesARecord"});
    EXPECT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    const auto digest = RunShell("printf allUsersGenericId | sha256sum");
    const std::string path = home + "/Quarnworks/Quarn app/PLR/" + digest.out.substr(0, 64) + "/PLR";
    EXPECT_EQ(RunCommand({"stat", "-c", "%a %u %g", path}).out, "600 65534 65534\n");
}

}  // namespace
