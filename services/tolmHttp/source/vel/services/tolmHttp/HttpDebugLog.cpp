/*
 * Decides which parts of HTTP traffic may be logged and makes header and body text fit for a log.
 * The switches are read from configuration once and then served from a cache guarded by a mutex.
 * The text helpers keep no state: one masks secret header values line by line, the others replace
 * unprintable bytes and mask token patterns.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/redaction/Redaction.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/tolmHttp/HttpDebugLog.h>

#include <array>
#include <mutex>
#include <optional>

namespace vel::services::tolmHttp {

namespace {

constexpr std::array<std::string_view, 4> kSecretHeaders = {"Authorization", "Cookie", "Set-Cookie", "STATSIG-API-KEY"};

struct SwitchCache {
    std::mutex mutex;
    std::optional<HttpDebugSwitches> value;
};

SwitchCache& switchCache() {
    static SwitchCache cache;
    return cache;
}

bool isSecretHeader(std::string_view name) {
    for (std::string_view secret : kSecretHeaders) {
        if (foundation::equalsIgnoreCase(name, secret)) return true;
    }
    return false;
}

bool isPrintable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

}  // namespace

// Without a configuration, or in a build that is not configurable, the switches keep their
// default-constructed values and no key is read.
HttpDebugSwitches readHttpDebugSwitches(const vel::config::ConfigSystem* config, bool configurable) {
    HttpDebugSwitches switches;
    if (!configurable || config == nullptr) return switches;
    switches.logRequestHeaders = config->get<bool>("qa.http.logRequestHeaders", false);
    switches.logResponseHeaders = config->get<bool>("qa.http.logResponseHeaders", false);
    switches.logRequestBody = config->get<bool>("qa.http.logRequestBody", false);
    return switches;
}

HttpDebugSwitches httpDebugSwitches() {
    SwitchCache& cache = switchCache();
    // Held across the configuration read too, so concurrent first callers fill the cache just
    // once. Later configuration changes go unseen until the cache is reset.
    std::lock_guard lock(cache.mutex);
    if (!cache.value) {
        const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
        cache.value = readHttpDebugSwitches(config, vel::isConfigurableBuild);
    }
    return *cache.value;
}

std::string maskHeaderSecrets(std::string_view headerText) {
    std::string out;
    out.reserve(headerText.size());
    size_t at = 0;
    while (at < headerText.size()) {
        size_t end = headerText.find('\n', at);
        end = end == std::string_view::npos ? headerText.size() : end + 1;
        const std::string_view line = headerText.substr(at, end - at);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && isSecretHeader(foundation::trim(line.substr(0, colon)))) {
            // Steps back over the line ending so that it survives the masking: in "Cookie:
            // a=b\r\n" valueEnd goes from 13 to 11, and "\r\n" is appended after the mask.
            size_t valueEnd = line.size();
            while (valueEnd > colon + 1 && (line[valueEnd - 1] == '\n' || line[valueEnd - 1] == '\r')) --valueEnd;
            out.append(line.substr(0, colon + 1)).append(" ").append(foundation::kRedactionMask);
            out.append(line.substr(valueEnd));
        } else {
            out.append(line);
        }
        at = end;
    }
    return out;
}

// Works byte by byte and keeps the length: line breaks become dots, and a two-byte UTF-8 character
// becomes two.
std::string toPrintable(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) {
        if (!isPrintable(static_cast<unsigned char>(c))) c = '.';
    }
    return out;
}

std::string printableMasked(std::string_view bytes) { return foundation::obfuscateTokenPatterns(toPrintable(bytes)); }

namespace detail {
void resetHttpDebugSwitchesForTesting() {
    SwitchCache& cache = switchCache();
    std::lock_guard lock(cache.mutex);
    cache.value.reset();
}
}  // namespace detail

}  // namespace vel::services::tolmHttp
