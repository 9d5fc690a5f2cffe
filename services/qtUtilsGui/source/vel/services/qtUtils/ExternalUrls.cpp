/*
 * Decides by host name whether a URL may leave for the system browser or use the web channel, and
 * derives log-friendly and resource forms of URLs. Both decisions end in matchesHostList, each
 * with its own configured list; openExternalUrl adds the scheme and URL checks, while
 * isWebChannelAllowed lets an empty host through. The lists sit in function-local statics, so the
 * configuration must be loaded before the first decision is asked for.
 */
#include <vel/services/qtUtils/ExternalUrls.h>

#include <vel/services/qtUtils/QtText.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QDesktopServices>
#include <QUrlQuery>

#include <cstddef>

namespace vel::services::qtUtils {

namespace {

const vel::config::ConfigSystem* configSystem() {
    return vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
}

std::vector<std::string> readHostList(const char* key) {
    const auto* config = configSystem();
    // Without a configuration the list is empty, which matches no host: closed rather than open.
    return config != nullptr ? config->get(key, std::vector<std::string>{}, ",") : std::vector<std::string>{};
}

const std::vector<std::string>& allowedSites() {
    // Filled by the first call. If that comes before the ConfigSystem exists, the empty list stays
    // and no site opens until the process ends.
    static const std::vector<std::string> sites = readHostList("browser.allowedSites");
    return sites;
}

const std::vector<std::string>& webChannelHosts() {
    static const std::vector<std::string> hosts = readHostList("app.allowWebChannelOnUrlsFromHosts");
    return hosts;
}

// Leaves bytes outside A-Z alone and does not depend on the locale, unlike tolower.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithIgnoreCase(const std::string& text, const std::string& suffix) {
    // Must come first: the sizes are unsigned, and a longer suffix would make the offset wrap.
    if (suffix.size() > text.size()) return false;
    const std::size_t offset = text.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (asciiLower(text[offset + i]) != asciiLower(suffix[i])) return false;
    }
    return true;
}

std::string withLeadingDot(const std::string& name) { return !name.empty() && name[0] == '.' ? name : "." + name; }

std::string hostOf(const QUrl& url) { return toStdString(url.host(QUrl::FullyDecoded)); }

}  // namespace

bool matchesHostList(const std::string& host, const std::vector<std::string>& hosts) {
    if (host.empty()) return false;
    // Dots on both sides make the suffix match whole labels. For entry "site", host "x.site"
    // becomes ".x.site" and ends with ".site", and host "site" matches as itself, but "mysite"
    // becomes ".mysite" and does not.
    const std::string dotted = withLeadingDot(host);
    for (const std::string& entry : hosts) {
        // An empty entry would be "." and admit every host written with a trailing dot.
        if (entry.empty()) continue;
        if (endsWithIgnoreCase(dotted, withLeadingDot(entry))) return true;
    }
    return false;
}

bool matchesHostListOrEmpty(const std::string& host, const std::vector<std::string>& hosts) {
    return host.empty() || matchesHostList(host, hosts);
}

bool isUrlAllowed(const QUrl& url, const std::vector<std::string>& hosts) {
    if (!url.isValid() || url.isLocalFile()) return false;
    return matchesHostList(hostOf(url), hosts);
}

bool isWebChannelAllowed(const std::string& host) { return matchesHostListOrEmpty(host, webChannelHosts()); }

void openExternalUrl(const QUrl& url) {
    // Only the web's schemes: any other would reach whatever handler the desktop has for it.
    const QString scheme = url.scheme();
    // QUrl stores the scheme in lower case, so an exact comparison is enough.
    const bool web = scheme == QLatin1String("https") || scheme == QLatin1String("http");
    if (web && isUrlAllowed(url, allowedSites())) {
        QDesktopServices::openUrl(url);
        return;
    }
    // Just the host is reported; the path and query of a refused URL stay out of the log and
    // telemetry.
    const std::string host = hostOf(url);
    VEL_LOG(WARN, "Invalid or not allowed site url [{}]", host);
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        vel::foundation::TelemetryEvent event("browser.allowedSites.warning");
        event.setParam("emsg", "Invalid or not allowed site url");
        event.setParam("url", host);
        telemetry->logTelemetryEvent(event);
    }
}

bool isForceExternalBrowser(const QUrl& url) {
    // A copy of the query: the item added below changes this object, not the URL.
    QUrlQuery query(url);
    const auto* config = configSystem();
    if (vel::isConfigurableBuild && config != nullptr && config->get<bool>("qa.openInExternalBrowser", false)) {
        // Appended at the end, while queryItemValue returns the first match. A URL with
        // "external_browser=false" therefore stays in the embedded browser even with the setting
        // on.
        query.addQueryItem(QStringLiteral("external_browser"), QStringLiteral("true"));
    }
    const QString value = query.queryItemValue(QStringLiteral("external_browser"));
    if (value.compare(QLatin1String("true"), Qt::CaseInsensitive) != 0) return false;
    // Goes through getBaseUrl so that the query is not logged.
    VEL_LOG(DEBUG, "Opening url: [{}] in external browser (due to url parameter)", toStdString(getBaseUrl(url)));
    return true;
}

QString getBaseUrl(const QUrl& url) {
    if (!url.isValid()) {
        VEL_LOG(ERROR, "Invalid url [{}] provided",
                toStdString(url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment)));
        return QString();
    }
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
}

QString getBaseUrl(const std::string& url) { return getBaseUrl(QUrl(toQString(url))); }

QString toResourcePath(const std::string& url) {
    const QUrl resource(toQString(url));
    QString path = resource.path();
    const QString host = resource.host(QUrl::FullyDecoded);
    if (!host.isEmpty()) path = QLatin1Char('/') + host + path;
    if (path.isEmpty()) {
        path = QStringLiteral("/");
    } else if (!path.startsWith(QLatin1Char('/'))) {
        // Reached for a relative path without a host: "qrc:a.html" has the path "a.html" and
        // becomes ":/a.html".
        path.prepend(QLatin1Char('/'));
    }
    return QLatin1Char(':') + path;
}

}  // namespace vel::services::qtUtils
