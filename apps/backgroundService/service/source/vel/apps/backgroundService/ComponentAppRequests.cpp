// The component's application and debug requests: the forced crash, the game-SDK port line,
// simulated and manual offline, machine settings with the cloud-gaming launch URL, the
// configuration refresh, the account pass-through and the override reload. All run on the
// component's queue; the refresh's URL-scheme registration goes on "global-io".

#include <vel/apps/backgroundService/BackgroundServiceComponentImpl.h>

#include <vel/apps/appConfig/AppConfigUtil.h>
#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/protocol/ProtocolParser.h>
#include <vel/apps/suite/SuiteProcesses.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/assert/AssertHandler.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/settings/Mode.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace vel::apps {

namespace {

namespace msg = vel::domain::messages;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;

// Touched only on the component's queue; never reset.
bool sPemxPortPrinted = false;

ConfigSystem& config() { return Singleton<ConfigSystem>::getMutable(); }

// machine.ini holds one key=value a line: a key with '=' or a line break, or a value with a line
// break, would read back as other keys.
bool fitsMachineIni(std::string_view key, std::string_view value) {
    return key.find_first_of("=\r\n") == std::string_view::npos &&
           value.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::CrashBgs&) {
    VEL_LOG(INFO, "handling Crash BGS request...");
    vel::foundation::detail::onCrashRequested();
    // The trap the start-up crash switch uses: the crash handler reports it like any other.
    __builtin_trap();
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::ClientPemxPort& message) {
    if (!config().get<bool>("app.multipleInstances", false, false) || sPemxPortPrinted) return;
    std::fprintf(stdout, "PemxPort: %u\n", static_cast<unsigned>(message.pemxPort));
    std::fflush(stdout);
    sPemxPortPrinted = true;
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::SimulateNoNetwork& message) {
    config().set("qa.reportNoInternet", message.disableNetwork, ConfigScope::App, true);
    VEL_LOG(INFO, "Setting override to [{}] network connectivity", message.disableNetwork ? "disable" : "re-enable");
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::ManualOfflineStatusChanged& message) {
    if (message.forced) {
        mSetForcedOffline(message.goOffline);
        return;
    }
    // Online first, so that the manual flag alone decides the user side.
    mSetForcedOffline(false);
    mSetManualOffline(message.goOffline);
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::ChangeComServerStatusRequest&) {}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::MachineSettingUpdated& message) {
    if (vel::foundation::startsWithIgnoreCase(message.key, "machine.")) {
        // Under any spelling: stored, the launch URL's access token would reach machine.ini,
        // which every user can read. Before the WARN line below, which would log it.
        if (vel::foundation::equalsIgnoreCase(message.key, "machine.lunaProtocol")) {
            handleLunaProtocol(message.newValue);
            return;
        }
        if (fitsMachineIni(message.key, message.newValue)) {
            config().set(message.key, message.newValue, ConfigScope::Machine);
            return;
        }
    }
    VEL_LOG(WARN, "Ignoring invalid request to update machine setting. key[{}], value[{}]", message.key,
            message.newValue);
}

void BackgroundServiceComponent::Impl::handleLunaProtocol(const std::string& url) {
    if (vel::foundation::toLower(url).find("platform=luna") == std::string::npos) return;
    if (!vel::services::settings::isLunaMode()) return;

    const size_t question = url.find('?');
    const std::string_view query =
            question == std::string::npos ? std::string_view(url) : std::string_view(url).substr(question + 1);
    KVPs pairs;
    pairs.addFromString(query, "=", "&", true);
    vel::services::settings::setLunaLocale(pairs.get("locale", "en_US"));
    // The access token: handed on, never logged or kept here.
    vel::services::settings::setLunaCountryFromToken(pairs.get("AUTH_PASSWORD", ""));

    // Without a query the parser finds no entitlement source, and it would log the whole text
    // (token included) as the scheme's command.
    if (question == std::string::npos) return;
    const ProtocolParser parser(url);
    const std::string& gameId = parser.action().externalAppId;
    if (parser.queryParameters().get("entitlement_source", "") == "SUBSCRIPTION" && !gameId.empty()) {
        config().set("lunaContentId", gameId, ConfigScope::App);
    }
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::RefreshSystemConfig& message) {
    const auto type = static_cast<int32_t>(message.configTypesToRefresh);
    if (type == 1 || type == 2) {
        mPostTask(vel::foundation::getMainQueue(),
                  vel::foundation::WrappedTask<void()>([] { AppConfigUtil::loadDynamicConfigs(); },
                                                       {"", "handleMessage", __LINE__}));
    }
    if (type == 0 || type == 2) {
        // It waits on the console user's xdg-mime: on "global-io", never on this queue, which
        // answers every client. Refreshes asked while one runs share the one run after it.
        suite::requestUrlSchemeRegistration([this](vel::foundation::WrappedTask<void()>&& task) {
            mPostTask(vel::foundation::getGlobalIoQueue(), std::move(task));
        });
    }
    // The refresh has started: the reply waits neither for the posted reload nor for the
    // registration, whose result goes to the log.
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<
                    const vel::foundation::messaging::detail::ConcreteMessage<msg::application::SystemConfigRefreshed>>(
                    msg::application::SystemConfigRefreshed{true}));
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::auth::AccountAuthUpdate& message) {
    mUserSessionController.handleAccountAuthUpdate(message);
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::auth::AccountAuthUpdateReplay& message) {
    mUserSessionController.handleAccountAuthUpdate(message.authUpdate);
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::personae::PersonaeInfo& message) {
    mUserSessionController.handlePersonaeInfo(message);
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::debug::ReloadOverridesCfg&) {
    VEL_LOG(DEBUG, "Reloading overrides.cfg");
    AppConfigUtil::loadOverrideConfigs(config());
    mStartUpdateCheckTimer();
}

}  // namespace vel::apps
