#include <vel/apps/InternalUser.h>

#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/utilities/Base64.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace vel::apps {

namespace {

std::atomic<bool> gInternalUser{false};

std::mutex gFingerprintsMutex;
std::set<std::string> gFingerprints;  // lower-case hex, guarded by gFingerprintsMutex

std::string normalised(const std::string& fingerprint) {
    std::string hex;
    for (const char c : fingerprint) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex;
}

std::optional<std::string> readBounded(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxCaBundleBytes) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

bool isInternalUser() { return gInternalUser.load(std::memory_order_acquire); }

void setInternalUser(bool internal) { gInternalUser.store(internal, std::memory_order_release); }

void setInternalRootFingerprints(std::vector<std::string> fingerprints) {
    std::set<std::string> kept;
    for (const auto& fingerprint : fingerprints) {
        std::string hex = normalised(fingerprint);
        if (hex.size() == 64) kept.insert(std::move(hex));
    }
    std::lock_guard lock(gFingerprintsMutex);
    gFingerprints = std::move(kept);
}

bool evaluateInternalUser(const std::string& caBundlePath, const std::string& overrideOffPath) {
    std::set<std::string> wanted;
    {
        std::lock_guard lock(gFingerprintsMutex);
        wanted = gFingerprints;
    }
    if (wanted.empty()) return false;
    struct stat info {};
    if (!overrideOffPath.empty() && ::lstat(overrideOffPath.c_str(), &info) == 0) return false;
    const auto bundle = readBounded(caBundlePath);
    if (!bundle) return false;
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    const std::string_view text(*bundle);
    for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
        const size_t body = at + kBegin.size();
        const size_t end = text.find(kEnd, body);
        if (end == std::string_view::npos) break;
        std::string base64;
        for (const char c : text.substr(body, end - body)) {
            if (!std::isspace(static_cast<unsigned char>(c))) base64 += c;
        }
        const auto der = vel::foundation::base64Decode(base64);
        if (der.isOk() && wanted.count(vel::foundation::computeHash(der.peekUnchecked())) != 0) return true;
        at = end + kEnd.size();
    }
    return false;
}

}  // namespace vel::apps
