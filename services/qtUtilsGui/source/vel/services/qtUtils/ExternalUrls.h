#pragma once

// Which hosts a page may send to the system browser or reach the application from, and the
// small URL helpers around them. The two host lists, "browser.allowedSites" and
// "app.allowWebChannelOnUrlsFromHosts", are read once, on first use, and kept until exit.
// GUI thread (QDesktopServices needs it).

#include <QString>
#include <QUrl>

#include <string>
#include <vector>

namespace vel::services::qtUtils {

// True when an entry (with or without a leading dot) is the host or a suffix of it at a dot,
// ASCII case ignored. An empty host and an empty entry match nothing.
bool matchesHostList(const std::string& host, const std::vector<std::string>& hosts);
// True for an empty host, else matchesHostList.
bool matchesHostListOrEmpty(const std::string& host, const std::vector<std::string>& hosts);
// False for an invalid or local-file URL, else matchesHostList of its host. The scheme is not examined.
bool isUrlAllowed(const QUrl& url, const std::vector<std::string>& hosts);
// Whether a page on host gets the web channel; a page without host does.
bool isWebChannelAllowed(const std::string& host);

// Hands an http or https URL on an allowed site to the system browser. Anything else is not
// opened: a WARN line and "browser.allowedSites.warning" name its host.
void openExternalUrl(const QUrl& url);
// Whether the URL asks to leave the embedded browser ("external_browser=true", case ignored;
// its own first value wins over "qa.openInExternalBrowser").
bool isForceExternalBrowser(const QUrl& url);

// The URL's text without query and fragment, fit for a log line; "" and an ERROR line for an
// invalid URL.
QString getBaseUrl(const QUrl& url);
QString getBaseUrl(const std::string& url);

// The Qt resource path a URL of the resource scheme names: "qrc://app/index.html" gives
// ":/app/index.html", "qrc:/a/b.html" ":/a/b.html", and an empty URL ":/".
QString toResourcePath(const std::string& url);

}  // namespace vel::services::qtUtils
