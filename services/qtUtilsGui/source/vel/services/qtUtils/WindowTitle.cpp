/*
 * Builds the window texts from the connectivity state, the build version and the configuration.
 * getWindowTitle first lets titleKey choose a translation key, then adds version, environment and
 * language outside production. Nothing is cached here, so a caller has to ask again to see a
 * change.
 */
#include <vel/services/qtUtils/WindowTitle.h>

#include <vel/apps/BuildVersion.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/platform/Connectivity.h>

#include <QObject>

#include <string>

namespace vel::services::qtUtils {

namespace {

namespace connectivity = vel::services::platform::connectivity;

constexpr const char kOnlineTitle[] = "Client_Window_Title";
constexpr const char kOfflineTitle[] = "OFFLINE_METADATA_WINDOW_TITLE";
constexpr const char kNoInternetTitle[] = "NO_INTERNET_METADATA_WINDOW_TITLE";

std::string configText(const char* key, const char* defaultValue) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get(key, defaultValue) : std::string(defaultValue);
}

// With the feature flag on there are just two outcomes, online or offline. With it off, an offline
// state that was chosen or forced is tested first and so wins over the system's own connectivity,
// which alone leads to the no-internet title.
const char* titleKey() {
    if (vel::services::featureFlags::isFeatureEnabled("connectivity_experience_ux", false)) {
        return connectivity::isUserOnline() ? kOnlineTitle : kOfflineTitle;
    }
    if (vel::services::featureFlags::isManualOffline() ||
        connectivity::isUserOffline(connectivity::Connectivity::User::ForcedOffline)) {
        return kOfflineTitle;
    }
    return vel::services::platform::isSysOnline() ? kOnlineTitle : kNoInternetTitle;
}

}  // namespace

QString getVersionString() {
    const vel::foundation::file::VersionInfo version = vel::apps::getBuildVersion();
    // Chained arg calls are fine here because the inserted numbers can never contain a '%'.
    return QStringLiteral("%1.%2.%3.%4").arg(version.major).arg(version.minor).arg(version.build).arg(version.rev);
}

QString getWindowTitle() {
    // The key is looked up in the "QObject" translation context; without a matching entry tr
    // returns the key itself as the title.
    QString title = QObject::tr(titleKey());
    const std::string environment = configText("app.environment", "");
    if (environment != "production") {
        // One arg call: a '%' in the environment or the language is not expanded again.
        title += QStringLiteral(" %1 %2 | %3")
                         .arg(getVersionString(), QString::fromStdString(environment),
                              QString::fromStdString(configText("location.language", "en")));
    }
    return title;
}

QString getTitleBarColor() { return QString::fromStdString(configText("app.ui.titlebar.bgcolor", "#000000")); }

}  // namespace vel::services::qtUtils
