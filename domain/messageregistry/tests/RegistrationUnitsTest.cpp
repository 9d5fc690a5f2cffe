#include <vel/domain/messageregistry/MessageFactories.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messageregistry/RegisteredMessages.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vel::foundation::messaging {
namespace {

using namespace registration;

// The names of the units, as listed for them (relative to vel::domain::messages::).
const std::vector<std::string> kUnit4 = {
        "application::ClearAppCache",
        "application::CrashBgs",
        "application::UserActivity",
        "application::ExternalAction",
        "application::ClientProcessId",
        "application::ClientPemxPort",
        "application::ClientVisibilityChanged",
        "application::SimulateNoNetwork",
        "application::ManualOfflineStatusChanged",
        "application::ChangeComServerStatusRequest",
        "application::MachineSettingUpdated",
        "application::RefreshSystemConfig",
        "auth::AccountAuthUpdate",
        "auth::AccountAuthUpdateReplay",
        "cloudsync::StartCloudSyncRequest",
        "cloudsync::ResolvePrivilegedCloudSyncConflict",
        "cloudsync::RestorePrivilegedBackupRequest",
        "personae::PersonaeInfo",
        "update::ClientAutoUpdateValuesUpdated",
        "content::InstallConfigUpdated",
        "content::InstallGameRequest",
        "content::InstallContentRequestMsg",
        "content::ContentControlRequest",
        "content::ContentUninstallRequest",
        "content::ClearInstallFinishList",
        "content::UpdateContentRequestMsg",
        "content::RepairContentRequestMsg",
        "content::LanguageChangeRequestMsg",
        "content::RefreshInstallLocaleRequest",
        "content::CheckGameInstalledRequest",
        "content::GetCatalogStoreReq",
        "content::GetInstallQueue",
        "content::GetInstallStatus",
        "content::RefreshInstallStateRequest",
        "content::ReloadEntitlements",
        "content::ChangeInstalledLocale",
        "application::ClearLink2QuarnPendingRequest",
        "content::CheckBgsFileAccess",
        "application::ShutdownBgs",
        "gls::GameLaunchPending",
        "gls::ResumeGameRequest",
        "gls::GameLaunchProgressUpdate",
        "gls::DoPlatformFriendsListUpdate",
        "gls::DoPlatformActivityUpdate",
        "gls::DoSendPlatformGameInvite",
        "gls::DoCancelPlatformGameInvite",
        "vel::domain::model::gls::LaunchGameInfo",
        "content::PreLaunchError",
        "debug::ReloadOverridesCfg",
        "debug::ProfilerControlRequest",
        "gls::GameRunStatus",
        "ui::ChangeSplashVisibility",
        "ui::RequestChangeSplashVisibility",
        "ui::RequestSplashArtworkUpdate",
        "ui::ShowSplashErrorDialog",
        "update::CheckUpdateInformation",
        "update::AcceptUpdate",
        "update::BeginUpdate",
        "application::PopExternalActions",
        "application::CheckVersion",
        "gls::RequestElevatedGameLaunch",
        "gls::RequestExternalLauncherElevatedRelaunch",
        "gls::GrantXboxAchievement",
        "gls::GetXboxAchievementsResponse",
        "ui::UserInteracting",
};
const std::vector<std::string> kUnit1 = {
        "download::ModifyContentProgress",
        "content::BaseGameInstallUpdated",
        "content::InstallErrorOccurred",
        "content::InstallStatus",
        "gls::GameRunStatus",
        "ui::ChangeSplashVisibility",
        "update::UpdateInfo",
        "application::ShutdownAppSuite",
        "application::ExternalAction",
        "content::GetInstallStatus",
        "application::ExternalGameLaunchRequest",
        "application::ClearLink2QuarnPendingRequest",
        "ui::ChangeSplashVisibility",
        "ui::SplashArtworkUpdated",
        "ui::ShowSplashErrorDialog",
        "gls::GameLaunchProgressUpdate",
        "application::ClientRunningStatus",
        "application::ExternalActionHeldForUpdate",
        "update::UpdateInfo",
        "update::UpdateStepCompleted",
        "update::UpdateDownloadProgress",
        "update::UpdateStagingProgress",
        "application::ShutdownAppSuite",
        "application::ExternalAction",
        "ui::CheckAuthViewVisibility",
        "ui::SplashErrorDialogShowing",
        "ui::SplashErrorDialogButtonPressed",
        "application::CheckClientRunning",
        "update::CheckUpdateInformation",
        "update::AcceptUpdate",
        "content::ReloadEntitlements",
        "gls::GetUserAchievementsRequest",
        "gls::SetSteamLocale",
        "gls::SteamPurchaseConfirmation",
        "gls::SteamOverlayStateChanged",
        "gls::PlatformFriendsListUpdate",
        "gls::PlatformBlockListUpdate",
        "gls::PlatformUserPersonaUpdate",
        "gls::SteamGameInviteResult",
        "gls::PlatformGameInviteAccepted",
        "gls::GetEgsAchievementsRequest",
        "gls::GetEpicAccessTokenRequest",
        "application::ExternalAction",
        "application::ShutdownClient",
        "ui::SplashErrorDialogButtonPressed",
        "ui::SplashErrorDialogShowing",
        "ui::StartupUiUserAcknowledged",
        "gls::PlatformFriendsListUpdate",
        "gls::PlatformGameInviteResult",
        "gls::PlatformGameInviteAccepted",
        "gls::GetXboxAchievementsRequest",
        "gls::ElevatedLaunchInfoRequest",
        "content::GameStatusInfoRequest",
        "content::LocalHostGameLaunchRequest",
        "ui::LocalHostSpaNavigationRequest",
        "gls::GepLaunchGameRequest",
        "gls::GepResumeGameRequest",
        "application::LaunchAppInfo",
        "content::DetectBundles",
};
const std::vector<std::string> kUnit2 = {
        "content::CatalogUpdated",
        "application::TrustedClockUpdated",
        "download::ModifyContentProgress",
        "content::InstallUpdated",
        "content::InstallQueueUpdated",
        "content::InstallQueueReadiness",
        "content::InstallErrorOccurred",
        "ui::ShowErrorDialog",
        "auth::RefreshAuth",
        "ui::CheckAuthViewVisibility",
        "ui::ChangeSplashVisibility",
        "ui::SplashArtworkUpdated",
        "content::RefreshExternalEntitlementsStatus",
        "content::LoadEntitlementsFailed",
        "content::RefreshInstallStateCompleted",
        "content::ContentUninstallStatus",
        "content::ContentUpdated",
        "content::InstallCompleted",
        "application::GeneralErrorMessage",
        "application::SystemConfigRefreshed",
        "download::ClientDownloadStateUpdate",
        "gls::GameRunStatus",
        "gls::ResumeGameRequest",
        "gls::GameStartedSuspendedNotification",
        "gls::GameResumedNotification",
        "gls::ExternalLauncherResult",
        "gls::GameLaunchProgressUpdate",
        "gls::DoPlatformFriendsListUpdate",
        "gls::PlatformFriendsListUpdate",
        "gls::PlatformGameInviteResult",
        "gls::PlatformGameInviteAccepted",
        "gls::DoPlatformActivityUpdate",
        "gls::DoSendPlatformGameInvite",
        "gls::DoCancelPlatformGameInvite",
        "content::PreLaunchError",
        "vel::domain::model::gls::LaunchGameInfo",
        "ui::SplashErrorDialogButtonPressed",
        "ui::SplashErrorDialogShowing",
        "ui::StartupUiUserAcknowledged",
        "ui::ShowSplashErrorDialog",
        "ui::FocusMainWindowRequest",
        "update::UpdateInfo",
        "update::InitialUpdateInfo",
        "application::ClientRunningStatus",
        "update::UpdateStepCompleted",
        "update::UpdateDownloadProgress",
        "update::UpdateStagingProgress",
        "update::AcceptUpdateCompleted",
        "update::BeginUpdateCompleted",
        "application::PoppedExternalActions",
        "application::ExternalActionQueued",
        "application::BgsVersionInfo",
        "cloudsync::StartCloudSyncResponse",
        "cloudsync::RestorePrivilegedBackupResponse",
        "gls::ElevatedGameLaunchToken",
        "gls::GepReady",
        "gls::ElevatedLaunchInfo",
        "content::InstallStatus",
        "application::ClearLink2QuarnPending",
        "content::CheckBgsFileAccessCompleted",
        "cloudsync::RestoreBackupFinished",
        "cloudsync::CloudSyncStatusUpdate",
        "telemetry::TelemetryEvent",
        "application::ShutdownAppSuite",
        "application::ShutdownClient",
        "application::ClientDisconnected",
        "application::IpcClientConnectionChanged",
        "application::ExternalActionHeldForUpdate",
        "content::InstallGameRequest",
        "gls::GrantXboxAchievement",
        "gls::GetXboxAchievementsRequest",
        "gls::GetXboxAchievementsResponse",
};
// Unit 3 by its steps, repetitions kept.
const std::vector<std::vector<std::string>> kUnit3 = {
        {"content::CatalogUpdated",
         "application::TrustedClockUpdated",
         "download::ModifyContentProgress",
         "content::InstallUpdated",
         "content::InstallQueueUpdated",
         "content::InstallQueueReadiness",
         "content::InstallErrorOccurred",
         "ui::ShowErrorDialog",
         "auth::RefreshAuth",
         "ui::CheckAuthViewVisibility",
         "content::RefreshExternalEntitlementsStatus",
         "content::LoadEntitlementsFailed",
         "content::RefreshInstallStateCompleted",
         "content::ContentUninstallStatus",
         "content::ContentUpdated",
         "content::InstallCompleted",
         "application::GeneralErrorMessage",
         "application::SystemConfigRefreshed",
         "gls::GameStartedSuspendedNotification",
         "gls::GameResumedNotification",
         "gls::ExternalLauncherResult",
         "gls::PlatformFriendsListUpdate",
         "gls::PlatformGameInviteResult",
         "gls::PlatformGameInviteAccepted",
         "ui::SplashErrorDialogButtonPressed",
         "ui::SplashErrorDialogShowing",
         "ui::FocusMainWindowRequest",
         "update::UpdateInfo",
         "update::InitialUpdateInfo",
         "ui::StartupUiUserAcknowledged",
         "update::UpdateStepCompleted",
         "update::UpdateDownloadProgress",
         "update::UpdateStagingProgress",
         "update::AcceptUpdateCompleted",
         "update::BeginUpdateCompleted",
         "application::PoppedExternalActions",
         "application::ExternalActionQueued",
         "application::BgsVersionInfo",
         "cloudsync::StartCloudSyncResponse",
         "cloudsync::RestorePrivilegedBackupResponse",
         "gls::ElevatedGameLaunchToken",
         "gls::GepReady",
         "content::InstallStatus",
         "application::ClearLink2QuarnPending",
         "cloudsync::RestoreBackupFinished",
         "cloudsync::CloudSyncStatusUpdate",
         "telemetry::TelemetryEvent",
         "application::ShutdownAppSuite",
         "application::ShutdownClient",
         "content::CheckBgsFileAccessCompleted",
         "download::ClientDownloadStateUpdate",
         "application::IpcClientConnectionChanged",
         "gls::GetXboxAchievementsRequest"},
        {"gls::GameRunStatus", "ui::ShowSplashErrorDialog", "ui::ChangeSplashVisibility", "update::UpdateStepCompleted",
         "update::UpdateDownloadProgress", "update::UpdateStagingProgress", "gls::ResumeGameRequest",
         "gls::GameLaunchProgressUpdate", "content::PreLaunchError", "vel::domain::model::gls::LaunchGameInfo",
         "application::ClientDisconnected", "application::ShutdownAppSuite", "application::ExternalActionHeldForUpdate",
         "content::InstallGameRequest"},
        {"gls::DoPlatformFriendsListUpdate", "gls::DoPlatformActivityUpdate", "gls::DoSendPlatformGameInvite",
         "gls::DoCancelPlatformGameInvite", "gls::GrantXboxAchievement", "gls::GetXboxAchievementsResponse"},
        {"gls::GrantSteamAchievement", "gls::GetUserAchievementsResponse", "gls::SteamOverlayToStore",
         "gls::DoPlatformFriendsListUpdate", "gls::DoPlatformBlockListUpdate", "gls::DoSteamPresenceUpdate",
         "gls::DoPlatformUserPersonaUpdate", "gls::DoSendSteamGameInvite", "gls::DoShowSteamProfileOverlay"},
        {"gls::GrantEgsAchievement", "gls::GetEgsAchievementsResponse", "gls::GetEpicAccessTokenResponse"},
        {"gls::ElevatedLaunchInfo", "gls::GameRunStatus", "auth::AccountAuthUpdate", "application::ShutdownClient",
         "content::GameStatusInfoResponse", "content::LocalHostGameLaunchResponse",
         "ui::LocalHostSpaNavigationResponse"},
        {"gls::GepLaunchGameResponse", "gls::GepGameRunStatus", "gls::GepGameStartedSuspendedNotification",
         "gls::GepGameResumedNotification"},
        {"content::VerifyDetectedBundles"},
};
const std::vector<std::string> kExtra = {
        "gls::GameLaunchPreparing",
        "ui::GameLaunchSplashProgress",
        "content::ContentInstallStateChanged",
        "content::BaseGameInstallStateChanged",
        "application::ShutdownClient",
        "debug::TriggerAssert",
        "ui::HideMainWindow",
        "ui::FocusMainWindow",
        "ui::ShowNativeMessageBox",
};
// Registered types whose catalogue is not built yet; a catalogue that lands takes its names off.
const std::set<std::string> kPending = {};

std::string full(const std::string& name) {
    return name.rfind("vel::", 0) == 0 ? name : "vel::domain::messages::" + name;
}

std::vector<std::string> fullNames(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) out.push_back(full(name));
    return out;
}

std::set<std::string> keysOf(const MessageFactoryMap& registry) {
    std::set<std::string> keys;
    for (const auto& [name, factory] : registry) keys.insert(name);
    return keys;
}

// What one registered type says of itself.
struct TypeFacts {
    std::string name;
    std::string mangled;
    MessageId id = 0;
    bool pending = false;
    std::string binary;  // its default packed, when built
    std::string json;
};

// Through the library's own instances, so this unit does not build every type's serialization.
template <class M>
TypeFacts factsOf() {
    const MessagePtr message = Factories<M>::blank();
    TypeFacts facts{std::string(utils::qualifiedTypeName<M>()),
                    message->getTypeName(),
                    message->getMessageId(),
                    kNotBuiltYet<M>,
                    "",
                    ""};
    if constexpr (!kNotBuiltYet<M>) {
        facts.binary = message->serialize(0).peekUnchecked().payload;
        facts.json = message->serialize(1).peekUnchecked().payload;
    }
    return facts;
}

template <class... M>
void collect(std::vector<TypeFacts>& out, MessageList<M...>) {
    (out.push_back(factsOf<M>()), ...);
}

std::vector<std::string> namesOf(const std::vector<TypeFacts>& facts) {
    std::vector<std::string> names;
    for (const auto& f : facts) names.push_back(f.name);
    return names;
}

std::vector<TypeFacts> unit4Types() {
    std::vector<TypeFacts> facts;
    collect(facts, Unit4Group{});
    collect(facts, MessageList<Unit4InPlace>{});
    return facts;
}

std::vector<TypeFacts> unit1Types() {
    std::vector<TypeFacts> facts;
    collect(facts, Unit1Group1{});
    collect(facts, Unit1Group2{});
    collect(facts, Unit1Group3{});
    collect(facts, Unit1Group4{});
    collect(facts, Unit1Group5{});
    collect(facts, Unit1Group6{});
    collect(facts, Unit1Group7{});
    collect(facts, Unit1Group8{});
    collect(facts, MessageList<Unit1InPlace>{});
    collect(facts, Unit1Group10{});
    collect(facts, Unit1Group11{});
    collect(facts, Unit1Group12{});
    return facts;
}

std::vector<TypeFacts> unit2Types() {
    std::vector<TypeFacts> facts;
    collect(facts, Unit2Group{});
    return facts;
}

std::vector<std::vector<TypeFacts>> unit3Steps() {
    std::vector<std::vector<TypeFacts>> steps(8);
    collect(steps[0], Unit3Group1{});
    collect(steps[1], Unit3Group2{});
    collect(steps[2], Unit3InPlace3{});
    collect(steps[3], Unit3Group4{});
    collect(steps[4], Unit3Group5{});
    collect(steps[5], Unit3InPlace6{});
    collect(steps[6], Unit3Group7{});
    collect(steps[7], MessageList<Unit3InPlace8>{});
    return steps;
}

std::vector<TypeFacts> unit3Types() {
    std::vector<TypeFacts> facts;
    for (auto& step : unit3Steps()) facts.insert(facts.end(), step.begin(), step.end());
    return facts;
}

std::vector<TypeFacts> extraTypes() {
    std::vector<TypeFacts> facts;
    collect(facts, ExtraGroup{});
    return facts;
}

// Every type once, in first-registration order.
std::vector<TypeFacts> everyType() {
    std::vector<TypeFacts> all;
    std::set<std::string> seen;
    for (const auto& list : {unit4Types(), unit2Types(), unit3Types(), unit1Types(), extraTypes()}) {
        for (const auto& facts : list) {
            if (seen.insert(facts.name).second) all.push_back(facts);
        }
    }
    return all;
}

TEST(RegistrationUnits, TypesStandInTheListedOrder) {
    EXPECT_EQ(namesOf(unit4Types()), fullNames(kUnit4));
    EXPECT_EQ(namesOf(unit1Types()), fullNames(kUnit1));
    EXPECT_EQ(namesOf(extraTypes()), fullNames(kExtra));
    EXPECT_EQ(namesOf(unit2Types()), fullNames(kUnit2));
    const auto steps = unit3Steps();
    ASSERT_EQ(steps.size(), kUnit3.size());
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(namesOf(steps[i]), fullNames(kUnit3[i])) << "step " << i + 1;
}

TEST(RegistrationUnits, UnitsTwoAndThreeAloneAndTogether) {
    for (const bool json : {true, false}) {
        const auto unit2 = json ? &registerUnit2Json : &registerUnit2Binary;
        const auto unit3 = json ? &registerUnit3Json : &registerUnit3Binary;
        MessageFactoryMap two, three, both;
        unit2(two);
        unit3(three);
        unit2(both);
        const MessageFactoryMap afterTwo = both;
        unit3(both);
        EXPECT_EQ(two.size(), 72u);
        EXPECT_EQ(three.size(), 90u);
        EXPECT_EQ(both.size(), 92u);
        // Unit 3 stores the factory each shared name already holds.
        for (const auto& [name, factory] : afterTwo) EXPECT_EQ(both.at(name), factory) << name;
        std::set<std::string> shared;
        for (const auto& [name, factory] : two) shared.insert(name);
        std::set<std::string> onlyTwo;
        for (const auto& name : shared) {
            if (three.count(name) == 0) onlyTwo.insert(name);
        }
        EXPECT_EQ(onlyTwo, (std::set<std::string>{"vel::domain::messages::ui::SplashArtworkUpdated",
                                                  "vel::domain::messages::application::ClientRunningStatus"}));
    }
    MessageFactoryMap json, binary;
    registerUnit2Json(json);
    registerUnit2Binary(binary);
    const std::string catalog = "vel::domain::messages::content::CatalogUpdated";
    EXPECT_EQ(json.at(catalog), &makeMessageFromJson<vel::domain::messages::content::CatalogUpdated>);
    EXPECT_EQ(binary.at(catalog), &makeMessageFromBinary<vel::domain::messages::content::CatalogUpdated>);
    EXPECT_EQ(json.count("vel::domain::model::gls::LaunchGameInfo"), 1u);
    EXPECT_EQ(json.count("vel::domain::messages::gls::LaunchGameInfo"), 0u);
}

TEST(RegistrationUnits, CountsAndWhereEachNameStands) {
    MessageFactoryMap group, unit4, unit1, unit4Binary, unit1Binary, extraBinary;
    registerMessageGroupJson(group);
    registerUnit4Json(unit4);
    registerUnit1Json(unit1);
    registerUnit4Binary(unit4Binary);
    registerUnit1Binary(unit1Binary);
    registerExtraBinaryMessages(extraBinary);
    EXPECT_EQ(group.size(), 64u);
    EXPECT_EQ(unit4.size(), 65u);
    EXPECT_EQ(unit1.size(), 50u);
    EXPECT_EQ(keysOf(unit4Binary), keysOf(unit4));
    EXPECT_EQ(keysOf(unit1Binary), keysOf(unit1));
    EXPECT_EQ(extraBinary.size(), 9u);

    const auto& binary = getMessageRegistryBinary();
    const auto& json = getMessageRegistryJson();
    const auto& extended = getMessageRegistryJsonExtended();
    std::set<std::string> expected;
    for (const auto& name : kUnit4) expected.insert(full(name));
    for (const auto& name : kUnit1) expected.insert(full(name));
    for (const auto& name : kUnit2) expected.insert(full(name));
    for (const auto& step : kUnit3) {
        for (const auto& name : step) expected.insert(full(name));
    }
    EXPECT_EQ(expected.size(), 162u);
    EXPECT_EQ(keysOf(binary), expected);
    EXPECT_EQ(keysOf(json), expected);
    std::set<std::string> withExtra = expected;
    for (const auto& name : kExtra) withExtra.insert(full(name));
    EXPECT_EQ(withExtra.size(), 170u);
    EXPECT_EQ(keysOf(extended), withExtra);
    EXPECT_EQ(extended.at("vel::domain::messages::application::ShutdownClient"),
              json.at("vel::domain::messages::application::ShutdownClient"));

    for (const char* name :
         {"vel::domain::messages::gls::ElevatedLaunchInfoRequest", "vel::domain::messages::ui::UserInteracting"}) {
        ASSERT_EQ(binary.count(name), 1u) << name;
        EXPECT_NE(binary.at(name), nullptr) << name;
    }
    EXPECT_EQ(binary.count("vel::domain::model::gls::LaunchGameInfo"), 1u);
    EXPECT_EQ(json.count("vel::domain::model::gls::LaunchGameInfo"), 1u);
    // Packs like ClientDisconnected, but never leaves the service.
    const std::string connected = "vel::domain::messages::application::ClientConnected";
    EXPECT_EQ(binary.count(connected) + json.count(connected) + extended.count(connected), 0u);
    for (const char* name :
         {"vel::domain::messages::content::ContentInstallStateChanged", "vel::domain::messages::ui::HideMainWindow"}) {
        EXPECT_EQ(extended.count(name), 1u) << name;
        EXPECT_EQ(json.count(name), 0u) << name;
        EXPECT_EQ(binary.count(name), 0u) << name;
    }
}

TEST(RegistrationUnits, EpicPiecesInsertTheirNamesWithTheirKindsFactories) {
    namespace gls = vel::domain::messages::gls;
    MessageFactoryMap requestsJson, requestsBinary, grantsJson, grantsBinary;
    registerEpicRequestsJson(requestsJson);
    registerEpicRequestsBinary(requestsBinary);
    registerEpicGrantsAndResponsesJson(grantsJson);
    registerEpicGrantsAndResponsesBinary(grantsBinary);
    const std::string ns = "vel::domain::messages::gls::";
    EXPECT_EQ(keysOf(requestsJson),
              (std::set<std::string>{ns + "GetEgsAchievementsRequest", ns + "GetEpicAccessTokenRequest"}));
    EXPECT_EQ(keysOf(requestsBinary), keysOf(requestsJson));
    EXPECT_EQ(keysOf(grantsJson), (std::set<std::string>{ns + "GrantEgsAchievement", ns + "GetEgsAchievementsResponse",
                                                         ns + "GetEpicAccessTokenResponse"}));
    EXPECT_EQ(keysOf(grantsBinary), keysOf(grantsJson));
    EXPECT_EQ(requestsJson.at(ns + "GetEpicAccessTokenRequest"), &makeMessageFromJson<gls::GetEpicAccessTokenRequest>);
    EXPECT_EQ(requestsBinary.at(ns + "GetEgsAchievementsRequest"),
              &makeMessageFromBinary<gls::GetEgsAchievementsRequest>);
    EXPECT_EQ(grantsJson.at(ns + "GetEpicAccessTokenResponse"), &makeMessageFromJson<gls::GetEpicAccessTokenResponse>);
    EXPECT_EQ(grantsBinary.at(ns + "GrantEgsAchievement"), &makeMessageFromBinary<gls::GrantEgsAchievement>);
}

TEST(RegistrationUnits, NoTwoNamesShareAnId) {
    std::set<MessageId> ids;
    for (const auto& facts : everyType()) EXPECT_TRUE(ids.insert(facts.id).second) << facts.name;
}

TEST(RegistrationUnitsOracle, NamesAgreeWithCxxfiltAndIdsWithPython) {
    const auto types = everyType();
    ASSERT_EQ(types.size(), 170u);
    std::vector<std::string> mangled = {"c++filt", "-t"};
    std::vector<std::string> names;
    for (const auto& facts : types) {
        mangled.push_back(facts.mangled);
        names.push_back(facts.name);
    }
    QUARN_REQUIRE_TOOL("c++filt");
    auto demangled = Quarn::Test::RunCommand(mangled);
    ASSERT_TRUE(demangled.ok()) << demangled.err;
    std::string expectedNames;
    for (const auto& name : names) expectedNames += name + "\n";
    EXPECT_EQ(demangled.out, expectedNames);

    auto hashes = Quarn::Test::RunPython(
            "import sys\nfor name in sys.argv[1:]:\n    h = 0xcbf29ce484222325\n    for c in name.encode():\n"
            "        h = ((h ^ c) * 0x100000001b3) % 2**64\n    print(h)\n",
            names);
    ASSERT_TRUE(hashes.ok()) << hashes.err;
    std::string expectedIds;
    for (const auto& facts : types) expectedIds += std::to_string(facts.id) + "\n";
    EXPECT_EQ(hashes.out, expectedIds);
}

TEST(RegistrationUnits, BuiltTypesDecodeAndPlaceholdersRefuse) {
    const auto& binary = getMessageRegistryBinary();
    const auto& json = getMessageRegistryJson();
    const auto& extended = getMessageRegistryJsonExtended();
    std::set<std::string> refusing;
    for (const auto& facts : everyType()) {
        const bool inBoth = binary.count(facts.name) == 1;
        if (facts.pending) {
            const std::string refusal = "message type " + facts.name + " not built yet";
            for (const MessageFactoryMap* registry :
                 {static_cast<const MessageFactoryMap*>(&binary), static_cast<const MessageFactoryMap*>(&json),
                  static_cast<const MessageFactoryMap*>(&extended)}) {
                const auto entry = registry->find(facts.name);
                if (entry == registry->end()) continue;
                for (const std::string payload : {"", "{}"}) {
                    auto made = entry->second(payload);
                    ASSERT_TRUE(made.isError()) << facts.name;
                    EXPECT_EQ(made.peekErrorUnchecked(), refusal);
                }
            }
            refusing.insert(facts.name.rfind("vel::domain::messages::", 0) == 0 ? facts.name.substr(23) : facts.name);
            continue;
        }
        if (!inBoth && json.count(facts.name) == 0) {
            // The extension group's types are only in the extended JSON registry.
            ASSERT_EQ(extended.count(facts.name), 1u) << facts.name;
            auto fromExtended = extended.at(facts.name)(facts.json);
            ASSERT_TRUE(fromExtended.isOk()) << facts.name << ": " << fromExtended.peekErrorUnchecked();
            EXPECT_EQ(fromExtended.peekUnchecked()->serialize(1).peekUnchecked().payload, facts.json) << facts.name;
            continue;
        }
        ASSERT_TRUE(inBoth) << facts.name;
        auto fromBinary = binary.at(facts.name)(facts.binary);
        auto fromJson = json.at(facts.name)(facts.json);
        ASSERT_TRUE(fromBinary.isOk()) << facts.name << ": " << fromBinary.peekErrorUnchecked();
        ASSERT_TRUE(fromJson.isOk()) << facts.name << ": " << fromJson.peekErrorUnchecked();
        EXPECT_EQ(fromBinary.peekUnchecked()->getMessageId(), facts.id) << facts.name;
        EXPECT_EQ(fromJson.peekUnchecked()->getMessageId(), facts.id) << facts.name;
        EXPECT_EQ(fromBinary.peekUnchecked()->serialize(0).peekUnchecked().payload, facts.binary) << facts.name;
    }
    EXPECT_EQ(refusing, kPending);
}

}  // namespace
}  // namespace vel::foundation::messaging
