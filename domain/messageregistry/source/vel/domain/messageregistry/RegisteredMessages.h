#pragma once

// The message types of the four registration units and of the extension group, as lists of types
// in registration order; the units register them and the tests walk them.

#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/application/ConnectivityMessages.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/application/ExternalActionQueue.h>
#include <vel/domain/messages/application/ExternalLaunchRequests.h>
#include <vel/domain/messages/application/GeneralErrorMessage.h>
#include <vel/domain/messages/application/ShutdownMessages.h>
#include <vel/domain/messages/application/SystemConfigMessages.h>
#include <vel/domain/messages/application/VersionMessages.h>
#include <vel/domain/messages/auth/AccountAuthUpdate.h>
#include <vel/domain/messages/auth/RefreshAuth.h>
#include <vel/domain/messages/cloudsync/CloudSyncResults.h>
#include <vel/domain/messages/cloudsync/PendingMessages.h>
#include <vel/domain/messages/content/ContentMessages.h>
#include <vel/domain/messages/debug/PendingMessages.h>
#include <vel/domain/messages/download/DownloadMessages.h>
#include <vel/domain/messages/gls/AchievementMessages.h>
#include <vel/domain/messages/gls/GameInviteMessages.h>
#include <vel/domain/messages/gls/GameLaunchMessages.h>
#include <vel/domain/messages/gls/PlatformGameInviteAccepted.h>
#include <vel/domain/messages/gls/PlatformSocialMessages.h>
#include <vel/domain/messages/gls/SteamMessages.h>
#include <vel/domain/messages/personae/PersonaeInfo.h>
#include <vel/domain/messages/telemetry/TelemetryEvent.h>
#include <vel/domain/messages/ui/PendingMessages.h>
#include <vel/domain/messages/ui/ShowErrorDialog.h>
#include <vel/domain/messages/ui/SplashMessages.h>
#include <vel/domain/messages/ui/StartupMessages.h>
#include <vel/domain/messages/update/UpdateMessages.h>

namespace vel::foundation::messaging::registration {

template <class... M>
struct MessageList {};

namespace msg = vel::domain::messages;

// Unit 4's group of 64; the unit then registers ui::UserInteracting in place.
using Unit4Group = MessageList<
        msg::application::ClearAppCache, msg::application::CrashBgs, msg::application::UserActivity,
        msg::application::ExternalAction, msg::application::ClientProcessId, msg::application::ClientPemxPort,
        msg::application::ClientVisibilityChanged, msg::application::SimulateNoNetwork,
        msg::application::ManualOfflineStatusChanged, msg::application::ChangeComServerStatusRequest,
        msg::application::MachineSettingUpdated, msg::application::RefreshSystemConfig, msg::auth::AccountAuthUpdate,
        msg::auth::AccountAuthUpdateReplay, msg::cloudsync::StartCloudSyncRequest,
        msg::cloudsync::ResolvePrivilegedCloudSyncConflict, msg::cloudsync::RestorePrivilegedBackupRequest,
        msg::personae::PersonaeInfo, msg::update::ClientAutoUpdateValuesUpdated, msg::content::InstallConfigUpdated,
        msg::content::InstallGameRequest, msg::content::InstallContentRequestMsg, msg::content::ContentControlRequest,
        msg::content::ContentUninstallRequest, msg::content::ClearInstallFinishList,
        msg::content::UpdateContentRequestMsg, msg::content::RepairContentRequestMsg,
        msg::content::LanguageChangeRequestMsg, msg::content::RefreshInstallLocaleRequest,
        msg::content::CheckGameInstalledRequest, msg::content::GetCatalogStoreReq, msg::content::GetInstallQueue,
        msg::content::GetInstallStatus, msg::content::RefreshInstallStateRequest, msg::content::ReloadEntitlements,
        msg::content::ChangeInstalledLocale, msg::application::ClearLink2QuarnPendingRequest,
        msg::content::CheckBgsFileAccess, msg::application::ShutdownBgs, msg::gls::GameLaunchPending,
        msg::gls::ResumeGameRequest, msg::gls::GameLaunchProgressUpdate, msg::gls::DoPlatformFriendsListUpdate,
        msg::gls::DoPlatformActivityUpdate, msg::gls::DoSendPlatformGameInvite, msg::gls::DoCancelPlatformGameInvite,
        vel::domain::model::gls::LaunchGameInfo, msg::content::PreLaunchError, msg::debug::ReloadOverridesCfg,
        msg::debug::ProfilerControlRequest, msg::gls::GameRunStatus, msg::ui::ChangeSplashVisibility,
        msg::ui::RequestChangeSplashVisibility, msg::ui::RequestSplashArtworkUpdate, msg::ui::ShowSplashErrorDialog,
        msg::update::CheckUpdateInformation, msg::update::AcceptUpdate, msg::update::BeginUpdate,
        msg::application::PopExternalActions, msg::application::CheckVersion, msg::gls::RequestElevatedGameLaunch,
        msg::gls::RequestExternalLauncherElevatedRelaunch, msg::gls::GrantXboxAchievement,
        msg::gls::GetXboxAchievementsResponse>;
using Unit4InPlace = msg::ui::UserInteracting;

// Unit 1's groups, in its order; step 9 is ElevatedLaunchInfoRequest, registered in place.
using Unit1Group1 =
        MessageList<msg::download::ModifyContentProgress, msg::content::BaseGameInstallUpdated,
                    msg::content::InstallErrorOccurred, msg::content::InstallStatus, msg::gls::GameRunStatus,
                    msg::ui::ChangeSplashVisibility, msg::update::UpdateInfo, msg::application::ShutdownAppSuite>;
using Unit1Group2 =
        MessageList<msg::application::ExternalAction, msg::content::GetInstallStatus,
                    msg::application::ExternalGameLaunchRequest, msg::application::ClearLink2QuarnPendingRequest>;
using Unit1Group3 =
        MessageList<msg::ui::ChangeSplashVisibility, msg::ui::SplashArtworkUpdated, msg::ui::ShowSplashErrorDialog,
                    msg::gls::GameLaunchProgressUpdate, msg::application::ClientRunningStatus,
                    msg::application::ExternalActionHeldForUpdate, msg::update::UpdateInfo,
                    msg::update::UpdateStepCompleted, msg::update::UpdateDownloadProgress,
                    msg::update::UpdateStagingProgress, msg::application::ShutdownAppSuite>;
using Unit1Group4 = MessageList<msg::application::ExternalAction, msg::ui::CheckAuthViewVisibility,
                                msg::ui::SplashErrorDialogShowing, msg::ui::SplashErrorDialogButtonPressed,
                                msg::application::CheckClientRunning, msg::update::CheckUpdateInformation,
                                msg::update::AcceptUpdate>;
using Unit1Group5 = MessageList<msg::content::ReloadEntitlements, msg::gls::GetUserAchievementsRequest,
                                msg::gls::SetSteamLocale, msg::gls::SteamPurchaseConfirmation,
                                msg::gls::SteamOverlayStateChanged, msg::gls::PlatformFriendsListUpdate,
                                msg::gls::PlatformBlockListUpdate, msg::gls::PlatformUserPersonaUpdate,
                                msg::gls::SteamGameInviteResult, msg::gls::PlatformGameInviteAccepted>;
using Unit1Group6 = MessageList<msg::gls::GetEgsAchievementsRequest, msg::gls::GetEpicAccessTokenRequest>;
using Unit1Group7 = MessageList<msg::application::ExternalAction, msg::application::ShutdownClient,
                                msg::ui::SplashErrorDialogButtonPressed, msg::ui::SplashErrorDialogShowing,
                                msg::ui::StartupUiUserAcknowledged>;
using Unit1Group8 = MessageList<msg::gls::PlatformFriendsListUpdate, msg::gls::PlatformGameInviteResult,
                                msg::gls::PlatformGameInviteAccepted, msg::gls::GetXboxAchievementsRequest>;
using Unit1InPlace = msg::gls::ElevatedLaunchInfoRequest;
using Unit1Group10 = MessageList<msg::content::GameStatusInfoRequest, msg::content::LocalHostGameLaunchRequest,
                                 msg::ui::LocalHostSpaNavigationRequest>;
using Unit1Group11 = MessageList<msg::gls::GepLaunchGameRequest, msg::gls::GepResumeGameRequest>;
using Unit1Group12 = MessageList<msg::application::LaunchAppInfo, msg::content::DetectBundles>;

// Unit 2's group of 72, its one step.
using Unit2Group = MessageList<
        msg::content::CatalogUpdated, msg::application::TrustedClockUpdated, msg::download::ModifyContentProgress,
        msg::content::InstallUpdated, msg::content::InstallQueueUpdated, msg::content::InstallQueueReadiness,
        msg::content::InstallErrorOccurred, msg::ui::ShowErrorDialog, msg::auth::RefreshAuth,
        msg::ui::CheckAuthViewVisibility, msg::ui::ChangeSplashVisibility, msg::ui::SplashArtworkUpdated,
        msg::content::RefreshExternalEntitlementsStatus, msg::content::LoadEntitlementsFailed,
        msg::content::RefreshInstallStateCompleted, msg::content::ContentUninstallStatus, msg::content::ContentUpdated,
        msg::content::InstallCompleted, msg::application::GeneralErrorMessage, msg::application::SystemConfigRefreshed,
        msg::download::ClientDownloadStateUpdate, msg::gls::GameRunStatus, msg::gls::ResumeGameRequest,
        msg::gls::GameStartedSuspendedNotification, msg::gls::GameResumedNotification, msg::gls::ExternalLauncherResult,
        msg::gls::GameLaunchProgressUpdate, msg::gls::DoPlatformFriendsListUpdate, msg::gls::PlatformFriendsListUpdate,
        msg::gls::PlatformGameInviteResult, msg::gls::PlatformGameInviteAccepted, msg::gls::DoPlatformActivityUpdate,
        msg::gls::DoSendPlatformGameInvite, msg::gls::DoCancelPlatformGameInvite, msg::content::PreLaunchError,
        vel::domain::model::gls::LaunchGameInfo, msg::ui::SplashErrorDialogButtonPressed,
        msg::ui::SplashErrorDialogShowing, msg::ui::StartupUiUserAcknowledged, msg::ui::ShowSplashErrorDialog,
        msg::ui::FocusMainWindowRequest, msg::update::UpdateInfo, msg::update::InitialUpdateInfo,
        msg::application::ClientRunningStatus, msg::update::UpdateStepCompleted, msg::update::UpdateDownloadProgress,
        msg::update::UpdateStagingProgress, msg::update::AcceptUpdateCompleted, msg::update::BeginUpdateCompleted,
        msg::application::PoppedExternalActions, msg::application::ExternalActionQueued,
        msg::application::BgsVersionInfo, msg::cloudsync::StartCloudSyncResponse,
        msg::cloudsync::RestorePrivilegedBackupResponse, msg::gls::ElevatedGameLaunchToken, msg::gls::GepReady,
        msg::gls::ElevatedLaunchInfo, msg::content::InstallStatus, msg::application::ClearLink2QuarnPending,
        msg::content::CheckBgsFileAccessCompleted, msg::cloudsync::RestoreBackupFinished,
        msg::cloudsync::CloudSyncStatusUpdate, msg::telemetry::TelemetryEvent, msg::application::ShutdownAppSuite,
        msg::application::ShutdownClient, msg::application::ClientDisconnected,
        msg::application::IpcClientConnectionChanged, msg::application::ExternalActionHeldForUpdate,
        msg::content::InstallGameRequest, msg::gls::GrantXboxAchievement, msg::gls::GetXboxAchievementsRequest,
        msg::gls::GetXboxAchievementsResponse>;

// Unit 3's eight steps: groups, and the names it registers in place (steps 3, 6 and 8).
using Unit3Group1 = MessageList<
        msg::content::CatalogUpdated, msg::application::TrustedClockUpdated, msg::download::ModifyContentProgress,
        msg::content::InstallUpdated, msg::content::InstallQueueUpdated, msg::content::InstallQueueReadiness,
        msg::content::InstallErrorOccurred, msg::ui::ShowErrorDialog, msg::auth::RefreshAuth,
        msg::ui::CheckAuthViewVisibility, msg::content::RefreshExternalEntitlementsStatus,
        msg::content::LoadEntitlementsFailed, msg::content::RefreshInstallStateCompleted,
        msg::content::ContentUninstallStatus, msg::content::ContentUpdated, msg::content::InstallCompleted,
        msg::application::GeneralErrorMessage, msg::application::SystemConfigRefreshed,
        msg::gls::GameStartedSuspendedNotification, msg::gls::GameResumedNotification, msg::gls::ExternalLauncherResult,
        msg::gls::PlatformFriendsListUpdate, msg::gls::PlatformGameInviteResult, msg::gls::PlatformGameInviteAccepted,
        msg::ui::SplashErrorDialogButtonPressed, msg::ui::SplashErrorDialogShowing, msg::ui::FocusMainWindowRequest,
        msg::update::UpdateInfo, msg::update::InitialUpdateInfo, msg::ui::StartupUiUserAcknowledged,
        msg::update::UpdateStepCompleted, msg::update::UpdateDownloadProgress, msg::update::UpdateStagingProgress,
        msg::update::AcceptUpdateCompleted, msg::update::BeginUpdateCompleted, msg::application::PoppedExternalActions,
        msg::application::ExternalActionQueued, msg::application::BgsVersionInfo,
        msg::cloudsync::StartCloudSyncResponse, msg::cloudsync::RestorePrivilegedBackupResponse,
        msg::gls::ElevatedGameLaunchToken, msg::gls::GepReady, msg::content::InstallStatus,
        msg::application::ClearLink2QuarnPending, msg::cloudsync::RestoreBackupFinished,
        msg::cloudsync::CloudSyncStatusUpdate, msg::telemetry::TelemetryEvent, msg::application::ShutdownAppSuite,
        msg::application::ShutdownClient, msg::content::CheckBgsFileAccessCompleted,
        msg::download::ClientDownloadStateUpdate, msg::application::IpcClientConnectionChanged,
        msg::gls::GetXboxAchievementsRequest>;
using Unit3Group2 =
        MessageList<msg::gls::GameRunStatus, msg::ui::ShowSplashErrorDialog, msg::ui::ChangeSplashVisibility,
                    msg::update::UpdateStepCompleted, msg::update::UpdateDownloadProgress,
                    msg::update::UpdateStagingProgress, msg::gls::ResumeGameRequest, msg::gls::GameLaunchProgressUpdate,
                    msg::content::PreLaunchError, vel::domain::model::gls::LaunchGameInfo,
                    msg::application::ClientDisconnected, msg::application::ShutdownAppSuite,
                    msg::application::ExternalActionHeldForUpdate, msg::content::InstallGameRequest>;
using Unit3InPlace3 = MessageList<msg::gls::DoPlatformFriendsListUpdate, msg::gls::DoPlatformActivityUpdate,
                                  msg::gls::DoSendPlatformGameInvite, msg::gls::DoCancelPlatformGameInvite,
                                  msg::gls::GrantXboxAchievement, msg::gls::GetXboxAchievementsResponse>;
using Unit3Group4 = MessageList<
        msg::gls::GrantSteamAchievement, msg::gls::GetUserAchievementsResponse, msg::gls::SteamOverlayToStore,
        msg::gls::DoPlatformFriendsListUpdate, msg::gls::DoPlatformBlockListUpdate, msg::gls::DoSteamPresenceUpdate,
        msg::gls::DoPlatformUserPersonaUpdate, msg::gls::DoSendSteamGameInvite, msg::gls::DoShowSteamProfileOverlay>;
using Unit3Group5 = MessageList<msg::gls::GrantEgsAchievement, msg::gls::GetEgsAchievementsResponse,
                                msg::gls::GetEpicAccessTokenResponse>;
using Unit3InPlace6 = MessageList<msg::gls::ElevatedLaunchInfo, msg::gls::GameRunStatus, msg::auth::AccountAuthUpdate,
                                  msg::application::ShutdownClient, msg::content::GameStatusInfoResponse,
                                  msg::content::LocalHostGameLaunchResponse, msg::ui::LocalHostSpaNavigationResponse>;
using Unit3Group7 = MessageList<msg::gls::GepLaunchGameResponse, msg::gls::GepGameRunStatus,
                                msg::gls::GepGameStartedSuspendedNotification, msg::gls::GepGameResumedNotification>;
using Unit3InPlace8 = msg::content::VerifyDetectedBundles;

// Only the extended JSON registry runs it.
using ExtraGroup = MessageList<msg::gls::GameLaunchPreparing, msg::ui::GameLaunchSplashProgress,
                               msg::content::ContentInstallStateChanged, msg::content::BaseGameInstallStateChanged,
                               msg::application::ShutdownClient, msg::debug::TriggerAssert, msg::ui::HideMainWindow,
                               msg::ui::FocusMainWindow, msg::ui::ShowNativeMessageBox>;

}  // namespace vel::foundation::messaging::registration
