#include <vel/services/qtUtils/ProxyAutoConfig.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/EnumNames.h>
#include <vel/fs/FileName.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

#include <QString>
#include <QUrl>

#include <algorithm>
#include <vector>

namespace vel::services::qtUtils {
namespace {

std::string forcedProxy(const vel::config::ConfigSystem& config) {
    if constexpr (!vel::isConfigurableBuild) return {};
    return config.get("qa.http.proxy", "");
}

bool hasHostAndPort(const std::string& text) {
    const QUrl url(QString::fromStdString(text));
    return url.isValid() && url.port() != -1;
}

// host:port, an IPv6 host in brackets; the port reads -1 when the URL has none.
std::string proxyAddress(const std::string& text) {
    const QUrl url(QString::fromStdString(text));
    QString host = url.host(QUrl::FullyDecoded);
    if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
    return host.toStdString() + ":" + std::to_string(url.port());
}

// The items go between single quotes in the script, so only host-name characters may pass.
bool isHostText(const std::string& item) {
    return std::all_of(item.begin(), item.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == ':' || c == '[' || c == ']';
    });
}

std::string allowedListLine(const vel::config::ConfigSystem& config) {
    std::string line = "const allowedList = [";
    bool first = true;
    for (const std::string& host : config.get("app.proxyAllowedHosts", std::vector<std::string>{}, ",")) {
        if (!isHostText(host)) {
            VEL_LOG(WARN, "Proxy allowed host left out, it is no host name: [{}]", host);
            continue;
        }
        if (!first) line += ", ";
        line += "'" + host + "'";
        first = false;
    }
    return line + "];\n";
}

}  // namespace

bool isProxyEnabled(const vel::config::ConfigSystem& config) {
    const std::string forced = forcedProxy(config);
    if (!forced.empty()) return hasHostAndPort(forced);
    const auto environment = vel::foundation::parseEnvironment(config.get("app.environment", ""));
    return environment != vel::foundation::Environment::Production && hasHostAndPort(config.get("app.httpProxy", ""));
}

std::string generatePacScript(const vel::config::ConfigSystem& config) {
    const std::string forced = forcedProxy(config);
    const std::string proxy =
            "\"PROXY " + proxyAddress(forced.empty() ? config.get("app.httpProxy", "") : forced) + "\";";
    if (!forced.empty()) {
        return "function FindProxyForURL(url, host) {\n"
               "    return " +
               proxy +
               "\n"
               "}\n";
    }
    return allowedListLine(config) +
           "function FindProxyForURL(url, host) {\n"
           "    if (allowedList.includes(host.toLowerCase())) {\n"
           "        return " +
           proxy +
           "\n"
           "    }\n"
           "    return 'DIRECT';\n"
           "}\n";
}

std::string getPacFilePath() {
    const std::string executable = vel::fs::removeFileExtension(vel::fs::fileName(vel::fs::getExecutablePath()));
    return vel::PlatformUtils::getDevConfigFilePath("proxy_" + executable + ".pac");
}

bool createPacFile(const vel::config::ConfigSystem& config, const std::string& path) {
    if (path.empty()) return false;
    return vel::foundation::file::writeFile(path, generatePacScript(config)).isOk();
}

}  // namespace vel::services::qtUtils
