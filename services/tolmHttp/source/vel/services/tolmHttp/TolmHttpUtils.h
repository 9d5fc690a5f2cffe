#pragma once

// Free helpers of the HTTP layer around connections: the host and host key of a URL, the
// header block of a request, the proxy for a URL and the server certificate of a handle.
// They keep no state; any thread.

#include <netsdk/tls/NetSsl.h>
#include <vel/services/http/HttpHeaders.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct NetHttpRefT;

namespace vel::config {
class ConfigSystem;
}

namespace vel::services::tolmHttp {

// The SDK's full-size server certificate record, which carries the certificate's SHA-1.
struct TolmCertificateRecord {
    alignas(8) std::array<uint8_t, kNetSSLCertInfoExtended> bytes{};

    // The issuer and subject names (the record's leading part).
    NetSSLCertInfo info() const;
    std::array<uint8_t, 20> fingerprint() const;
};

// As the SDK's URL splitter finds it, at most 127 characters; empty when there is none.
std::string hostFromUrl(const std::string& url);
// FNV-1a of "<scheme>::<host>::<port>", the port defaulted as the SDK does (443 https, else 80).
uint64_t hostKeyFromUrl(const std::string& url);
// "<name>: <value>\r\n" for every header with a value, in the map's order. A header whose
// name or value holds CR, LF or NUL would add lines to the request: it is left out and
// reported (Error).
std::string formatHeaderLines(const HttpHeaders& headers);
// The proxy for the URL's host; empty for none.
std::string proxyForUrl(const vel::config::ConfigSystem& config, const std::string& url);
// The record of the handle's server certificate when one was captured.
std::optional<TolmCertificateRecord> getCertificateInfo(NetHttpRefT* handle);

}  // namespace vel::services::tolmHttp
