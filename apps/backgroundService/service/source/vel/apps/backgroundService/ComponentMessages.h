/*
 * Compile-time lists that sort message types by where the component sends them: to the IPC clients
 * or to the per-user agent. Nothing here holds a message or runs by itself; the lists are types,
 * and the subscribing code unpacks them into one subscription per entry. The two lists share no
 * type. Relaying depends on membership: the InstallStatus, UpdateInfo and ClientRunningStatus that
 * the component's handlers broadcast reach the clients because Relayed names them, whereas
 * BaseGameInstallUpdated is not listed and its handler hands it to the IPC server directly. The
 * types picked out by kUserRelayed are all in Relayed too, so that flag narrows who receives a
 * relayed message and adds no subscription of its own.
 */
#pragma once

// The message types the service component wires at construction, beyond its own handlers: the
// types relayed unchanged to the IPC clients and the types forwarded to the per-user agent. The
// Impl subscribes from these lists; tests walk them.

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
#include <vel/domain/messages/content/ContentMessages.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/debug/DebugMessages.h>
#include <vel/domain/messages/download/DownloadMessages.h>
#include <vel/domain/messages/gls/AchievementMessages.h>
#include <vel/domain/messages/gls/ElevatedLaunch.h>
#include <vel/domain/messages/gls/GameInviteMessages.h>
#include <vel/domain/messages/gls/GameLaunchMessages.h>
#include <vel/domain/messages/gls/GameRunStatus.h>
#include <vel/domain/messages/gls/GepLaunchMessages.h>
#include <vel/domain/messages/gls/LaunchProgressMessages.h>
#include <vel/domain/messages/gls/PlatformGameInviteAccepted.h>
#include <vel/domain/messages/gls/PlatformSocialMessages.h>
#include <vel/domain/messages/personae/PersonaeInfo.h>
#include <vel/domain/messages/telemetry/TelemetryEvent.h>
#include <vel/domain/messages/ui/ShowErrorDialog.h>
#include <vel/domain/messages/ui/SplashMessages.h>
#include <vel/domain/messages/ui/SplashRequests.h>
#include <vel/domain/messages/ui/StartupMessages.h>
#include <vel/domain/messages/ui/WindowMessages.h>
#include <vel/domain/messages/update/UpdateMessages.h>
#include <vel/domain/model/gls/LaunchGameInfo.h>
#include <vel/foundation/messaging/Message.h>

#include <functional>
#include <string_view>
#include <type_traits>

namespace vel::apps::componentMessages {

// Carries its types only in the parameter pack and has no members, so passing a TypeList by value
// constructs no message and the listed types need no default constructor. A function template that
// takes TypeList<M...> gets the pack back by deduction: given ForwardedToAgent, M... becomes
// LaunchAppInfo, DetectBundles, in that order. The order is part of the type, so moving an entry
// changes the order in which a left-to-right walk meets it. An entry must be the plain message
// type, because kUserRelayed compares with std::is_same_v and a const or reference form of a
// listed type would give false.
template <class... M>
struct TypeList {};

namespace msg = vel::domain::messages;

// Relayed types that carry one user's splash and launch state: when a client sent one, it goes
// to that user's connections alone.
template <class M>
inline constexpr bool kUserRelayed =
        std::is_same_v<M, msg::ui::ChangeSplashVisibility> || std::is_same_v<M, msg::ui::SplashArtworkUpdated> ||
        std::is_same_v<M, msg::ui::ShowSplashErrorDialog> || std::is_same_v<M, msg::gls::GameLaunchProgressUpdate> ||
        std::is_same_v<M, msg::ui::SplashErrorDialogShowing> ||
        std::is_same_v<M, msg::ui::SplashErrorDialogButtonPressed> ||
        std::is_same_v<M, msg::ui::CheckAuthViewVisibility>;

using Relayed = TypeList<
        // content
        msg::content::CatalogUpdated, msg::content::InstallUpdated, msg::content::InstallQueueUpdated,
        msg::content::InstallQueueReadiness, msg::content::InstallErrorOccurred,
        msg::content::RefreshExternalEntitlementsStatus, msg::content::LoadEntitlementsFailed,
        msg::content::RefreshInstallStateCompleted, msg::content::ContentUninstallStatus,
        msg::content::InstallCompleted, msg::content::PreLaunchError, msg::content::InstallStatus,
        msg::content::CheckBgsFileAccessCompleted, msg::content::InstallGameRequest,
        // application
        msg::application::TrustedClockUpdated, msg::application::GeneralErrorMessage,
        msg::application::SystemConfigRefreshed, msg::application::ClientRunningStatus,
        msg::application::ExternalActionQueued, msg::application::BgsVersionInfo,
        msg::application::ClearLink2QuarnPending, msg::application::ShutdownAppSuite, msg::application::ShutdownClient,
        msg::application::ClientDisconnected, msg::application::IpcClientConnectionChanged,
        msg::application::ExternalActionHeldForUpdate,
        // download
        msg::download::ModifyContentProgress, msg::download::ClientDownloadStateUpdate,
        // ui
        msg::ui::ShowErrorDialog, msg::ui::CheckAuthViewVisibility, msg::ui::ChangeSplashVisibility,
        msg::ui::SplashArtworkUpdated, msg::ui::SplashErrorDialogButtonPressed, msg::ui::SplashErrorDialogShowing,
        msg::ui::StartupUiUserAcknowledged, msg::ui::ShowSplashErrorDialog, msg::ui::FocusMainWindowRequest,
        // auth
        msg::auth::RefreshAuth,
        // gls
        msg::gls::GameRunStatus, msg::gls::ResumeGameRequest, msg::gls::GameStartedSuspendedNotification,
        msg::gls::GameResumedNotification, msg::gls::ExternalLauncherResult, msg::gls::GameLaunchProgressUpdate,
        msg::gls::DoPlatformFriendsListUpdate, msg::gls::PlatformFriendsListUpdate, msg::gls::PlatformGameInviteResult,
        msg::gls::PlatformGameInviteAccepted, msg::gls::DoPlatformActivityUpdate, msg::gls::DoSendPlatformGameInvite,
        // ElevatedGameLaunchToken, GepReady and ElevatedLaunchInfo go to one connection each, never relayed.
        msg::gls::DoCancelPlatformGameInvite, msg::gls::GrantXboxAchievement, msg::gls::GetXboxAchievementsRequest,
        msg::gls::GetXboxAchievementsResponse,
        // a model record subscribed as a message type
        vel::domain::model::gls::LaunchGameInfo,
        // update
        msg::update::UpdateInfo, msg::update::InitialUpdateInfo, msg::update::UpdateStepCompleted,
        msg::update::UpdateDownloadProgress, msg::update::UpdateStagingProgress, msg::update::AcceptUpdateCompleted,
        msg::update::BeginUpdateCompleted,
        // cloudsync
        msg::cloudsync::StartCloudSyncResponse, msg::cloudsync::RestorePrivilegedBackupResponse,
        msg::cloudsync::RestoreBackupFinished, msg::cloudsync::CloudSyncStatusUpdate,
        // telemetry
        msg::telemetry::TelemetryEvent>;

using ForwardedToAgent = TypeList<msg::application::LaunchAppInfo, msg::content::DetectBundles>;

// What a subscription of the component is for.
enum class Kind { Handler, Relay, Agent };
// Called for every subscription the component makes, in order (tests only).
using SubscriptionRecorder =
        std::function<void(Kind kind, vel::foundation::messaging::MessageId id, std::string_view typeName)>;
// Install the recorder before the component is constructed, since the subscriptions are made
// during construction and a later recorder would miss them. Kind separates the sources: Handler
// for the component's own handlers, Relay for entries of Relayed, Agent for entries of
// ForwardedToAgent. The recorder is taken by value, so whatever its callable captures by reference
// must live as long as it may still be called. The typeName argument is a view that owns no
// characters; a recorder that keeps names for a later comparison should copy them into strings.
void setSubscriptionRecorder(SubscriptionRecorder recorder);

}  // namespace vel::apps::componentMessages
