#include <netsdk/core/Tolm.h>
#include <netsdk/http/HttpText.h>
#include <netsdk/http/NetHttp.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/EnumNames.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Fnv1a.h>
#include <vel/services/tolmHttp/TolmHttpUtils.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace vel::services::tolmHttp {

namespace {

constexpr size_t kHostBufferSize = 128;
// In the full-size record the names are followed by the validity, the key and exponent
// lengths, the key, the exponent and then the SHA-1 (the last 4 bytes are padding).
constexpr size_t kFingerprintOffset = offsetof(NetSSLCertInfo, signatureLength) + 8 + sizeof(X509CertificateT::key) +
                                      sizeof(X509CertificateT::exponent);
static_assert(kFingerprintOffset + 20 <= static_cast<size_t>(kNetSSLCertInfoExtended));
constexpr size_t kSchemeBufferSize = 32;

bool breaksHeaderLine(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The name as a log can show it: the characters that end lines become '?'.
std::string printableName(std::string name) {
    std::replace_if(
            name.begin(), name.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, '?');
    return name;
}

}  // namespace

NetSSLCertInfo TolmCertificateRecord::info() const {
    NetSSLCertInfo info;
    std::memcpy(&info, bytes.data(), sizeof info);
    return info;
}

std::array<uint8_t, 20> TolmCertificateRecord::fingerprint() const {
    std::array<uint8_t, 20> digest{};
    std::memcpy(digest.data(), bytes.data() + kFingerprintOffset, digest.size());
    return digest;
}

std::string hostFromUrl(const std::string& url) {
    char host[kHostBufferSize];
    std::int32_t port = 0, secure = 0, given = 0;
    HttpTextSplitUrl(url.c_str(), nullptr, 0, host, sizeof host, &port, &secure, &given);
    return host;
}

uint64_t hostKeyFromUrl(const std::string& url) {
    char scheme[kSchemeBufferSize];
    char host[kHostBufferSize];
    std::int32_t port = 0, secure = 0, given = 0;
    HttpTextSplitUrl(url.c_str(), scheme, sizeof scheme, host, sizeof host, &port, &secure, &given);
    return foundation::utils::fnv1a64SignExtended(fmt::format("{}::{}::{}", scheme, host, port));
}

std::string formatHeaderLines(const HttpHeaders& headers) {
    std::vector<const HttpHeaders::value_type*> lines;
    size_t capacity = 0;
    for (const auto& header : headers) {
        if (header.second.empty()) continue;
        if (breaksHeaderLine(header.first) || breaksHeaderLine(header.second)) {
            // The value is not shown: it may be a credential.
            VEL_ASSERT_UNCONDITIONAL(Error, "Header [{}] holds CR, LF or NUL in its name or value and is left out",
                                     printableName(header.first));
            continue;
        }
        lines.push_back(&header);
        capacity += header.first.size() + header.second.size() + 5;
    }
    std::string text;
    text.reserve(capacity);
    for (const auto* header : lines) {
        text.append(header->first).append(": ").append(header->second).append("\r\n");
    }
    return text;
}

std::string proxyForUrl(const vel::config::ConfigSystem& config, const std::string& url) {
    if constexpr (vel::isConfigurableBuild) {
        std::string qaProxy = config.get<std::string>("qa.http.proxy", "");
        if (!qaProxy.empty()) return qaProxy;
    }
    const auto environment = foundation::parseEnvironment(config.get<std::string>("app.environment", ""));
    if (environment == foundation::Environment::Production) return {};
    std::string proxy = config.get<std::string>("app.httpProxy", "");
    if (proxy.empty()) return {};
    const std::string host = hostFromUrl(url);
    if (host.empty()) return {};
    const auto allowed = config.get("app.proxyAllowedHosts", std::vector<std::string>{}, ",");
    for (const std::string& item : allowed) {
        if (foundation::equalsIgnoreCase(item, host)) return proxy;
    }
    return {};
}

std::optional<TolmCertificateRecord> getCertificateInfo(NetHttpRefT* handle) {
    if (handle == nullptr) return std::nullopt;
    TolmCertificateRecord record;
    const std::int32_t got = NetHttpStatus(handle, TolmFourCc("cert"), record.bytes.data(),
                                           static_cast<std::int32_t>(record.bytes.size()));
    if (got <= 0) return std::nullopt;
    const auto digest = record.fingerprint();
    if (std::all_of(digest.begin(), digest.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
    return record;
}

}  // namespace vel::services::tolmHttp
