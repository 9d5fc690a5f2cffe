/*
 * Converts between the plain Cookie record and QNetworkCookie and builds or parses the cookie
 * texts. Qt does the parsing and the raw form, so those paths go through toQNetworkCookie or
 * fromQNetworkCookie; the URL, log and header texts are formatted here directly.
 * detectRememberMeCookie chains parseCookies and fromQNetworkCookie and ends in a flag on the
 * CookieJar singleton. Apart from that singleton and the configuration, the functions keep no
 * state.
 */
#include <vel/services/qtUtils/Cookies.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <fmt/format.h>

namespace vel::services::qtUtils {
namespace {

// Both directions pass the size explicitly, so a zero byte inside a name or value does not cut it
// short.
std::string bytes(const QByteArray& data) { return std::string(data.constData(), static_cast<size_t>(data.size())); }

QByteArray toBytes(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

// duration_cast drops the fraction: 10.9 s after the epoch becomes 10.
int64_t epochSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

std::string getCookieIniPath() { return vel::PlatformUtils::getUserDataFilePath("cookie.ini"); }

std::string getCookieUrl(const Cookie& cookie) {
    if (!VEL_VERIFY(Error, !cookie.domain.empty(), "Empty domain value")) return {};
    // Removes one leading dot only: domain ".a.b" gives host "a.b". front() is valid because the
    // empty domain has already returned.
    const std::string host = cookie.domain.front() == '.' ? cookie.domain.substr(1) : cookie.domain;
    return fmt::format("{}://{}{}", cookie.secure ? "https" : "http", host, cookie.path);
}

QNetworkCookie toQNetworkCookie(const Cookie& cookie) {
    QNetworkCookie qc(toBytes(cookie.name), toBytes(cookie.value));
    qc.setDomain(QString::fromStdString(cookie.domain));
    qc.setPath(QString::fromStdString(cookie.path));
    qc.setSecure(cookie.secure);
    qc.setHttpOnly(cookie.httpOnly);
    // Without an expiry the date stays unset, which makes it a session cookie for Qt.
    if (cookie.expires)
        qc.setExpirationDate(QDateTime::fromSecsSinceEpoch(epochSeconds(*cookie.expires), Qt::LocalTime));
    return qc;
}

Cookie fromQNetworkCookie(const QNetworkCookie& qc) {
    Cookie cookie;
    cookie.name = bytes(qc.name());
    cookie.value = bytes(qc.value());
    cookie.domain = qc.domain().toStdString();
    cookie.path = qc.path().toStdString();
    cookie.secure = qc.isSecure();
    cookie.httpOnly = qc.isHttpOnly();
    const QDateTime expiry = qc.expirationDate();
    // A session cookie has an invalid date. It must leave expires empty, or it would turn into a
    // cookie with a real expiry time.
    if (expiry.isValid())
        cookie.expires = std::chrono::system_clock::time_point(std::chrono::seconds(expiry.toSecsSinceEpoch()));
    return cookie;
}

std::string toRawString(const Cookie& cookie) {
    return bytes(toQNetworkCookie(cookie).toRawForm(QNetworkCookie::Full));
}

Cookie parseCookie(const std::string& text) {
    const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(toBytes(text));
    if (cookies.isEmpty()) return {};
    // Reports but does not choose: the line below takes the first cookie whatever the count. The
    // empty list has to return earlier, since front() needs an element.
    VEL_ASSERT(Error, cookies.size() <= 1, "Parsing of multiple cookies is not allowed");
    return fromQNetworkCookie(cookies.front());
}

std::vector<QNetworkCookie> parseCookies(const std::string& text, const std::string& url) {
    const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(toBytes(text));
    std::vector<QNetworkCookie> result;
    result.reserve(static_cast<size_t>(cookies.size()));
    const QString host = QUrl(QString::fromStdString(url)).host(QUrl::FullyDecoded);
    // Iterates by copy because the domain may be filled in before the cookie is moved into the
    // result. A domain given in the text is kept, even if it differs from the URL's host.
    for (QNetworkCookie cookie : cookies) {
        if (cookie.domain().isEmpty()) cookie.setDomain(host);
        result.push_back(std::move(cookie));
    }
    return result;
}

bool isDomainCookie(const Cookie& cookie) { return !cookie.domain.empty() && cookie.domain.front() == '.'; }

std::string toLogString(const Cookie& cookie) {
    return fmt::format("name=[{}], domain=[{}], path=[{}], secure=[{}], http-only=[{}]", cookie.name, cookie.domain,
                       cookie.path, cookie.secure, cookie.httpOnly);
}

std::string toHeaderString(const Cookie& cookie) {
    // The expiry is dereferenced below, so a session cookie must stop here.
    if (cookie.name.empty() || cookie.value.empty() || !cookie.expires) {
        VEL_LOG(ERROR, "Attempting to create string from invalid cookie");
        return {};
    }
    const std::string date =
            vel::foundation::getDateTime(epochSeconds(*cookie.expires), false, "%a, %d %b %Y %H:%M:%S");
    // The optional parts bring their own "; ", so leaving one out leaves no gap: secure without
    // httpOnly gives "Path=/; Secure; Domain=...".
    return fmt::format("{}={}; Expires={} UTC; Path={}; {}{}Domain={}; SameSite=None", cookie.name, cookie.value, date,
                       cookie.path, cookie.secure ? "Secure; " : "", cookie.httpOnly ? "HttpOnly; " : "",
                       cookie.domain);
}

// Can only switch remembering on; a header without the cookie leaves the jar's flag as it was.
void detectRememberMeCookie(const std::string& setCookieHeader, const std::string& requestUrl) {
    const std::vector<QNetworkCookie> cookies = parseCookies(setCookieHeader, requestUrl);
    // The configuration may be absent; the name then falls back to the same default.
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    const std::string rememberName = config ? config->get("browser.rememberMeCookie", "remid") : "remid";
    for (const QNetworkCookie& qc : cookies) {
        const Cookie cookie = fromQNetworkCookie(qc);
        // An empty value does not count, so a header that blanks the cookie does not set the flag.
        if (cookie.name.empty() || cookie.value.empty() || cookie.name != rememberName) continue;
        if (CookieJar* jar = vel::foundation::utils::Singleton<CookieJar>::getMutableUnchecked()) {
            jar->setRememberMe(true);
        }
        // The first match settles it, also when no jar is installed.
        return;
    }
}

}  // namespace vel::services::qtUtils
