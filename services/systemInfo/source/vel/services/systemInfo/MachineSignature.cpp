#include <vel/services/systemInfo/MachineSignature.h>

#include <vel/apps/AppEnvironment.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/crypto/Aes.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/memory/ThreadRandomEngine.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utils/Fnv1a.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/systemInfo/MachineIdentity.h>
#include <vel/services/systemInfo/SystemInfo.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

namespace vel::services::systemInfo {

namespace {

using foundation::Environment;
using vel::Result;

std::atomic<bool> sForcedExpiredTimestamp{false};

constexpr std::array<const char*, 4> kVersions{"v1", "v2", "v3", "v4"};
constexpr size_t kMaxKeyFileSize = 64 * 1024;

template <class T>
T setting(const std::string& key, const T& defaultValue) {
    const auto* store = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return store != nullptr ? store->get<T>(key, defaultValue) : defaultValue;
}

std::optional<std::vector<uint8_t>> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]);
        const int low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

Result<std::string, std::string> readPrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return vel::makeError(fmt::format("cannot open [{}]", path));
    struct stat st {};
    std::string text;
    std::string problem;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    } else if ((st.st_mode & 077) != 0) {
        problem = "readable or writable by others";
    } else if (st.st_uid != ::geteuid()) {
        problem = "not owned by this user";
    } else if (st.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
        problem = "too large";
    } else {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                problem = "read failed";
                break;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
            if (text.size() > kMaxKeyFileSize) {
                problem = "too large";
                break;
            }
        }
    }
    ::close(fd);
    if (!problem.empty()) return vel::makeError(fmt::format("[{}] {}", path, problem));
    return vel::makeOk(std::move(text));
}

// The encrypted key of one version with the key-encryption key and IV, checked for form.
struct KeyMaterial {
    std::vector<uint8_t> encryptedKey;
    std::vector<uint8_t> kek;
    std::vector<uint8_t> iv;
};

Result<KeyMaterial, std::string> loadKeyMaterial(const std::string& keyName) {
    const std::string path = setting<std::string>(kPcSignKeyFileSetting, "");
    if (path.empty()) return vel::makeError(fmt::format("no key file set in [{}]", kPcSignKeyFileSetting));
    auto text = readPrivateFile(path);
    if (text.isError()) return vel::makeError(text.unwrapErrorUnchecked());
    std::map<std::string, std::vector<uint8_t>> entries;
    std::istringstream lines(text.unwrapUnchecked());
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::istringstream fields(line);
        std::string name;
        std::string hex;
        std::string rest;
        if (!(fields >> name) || name[0] == '#') continue;
        auto bytes = (fields >> hex) && !(fields >> rest) ? fromHex(hex) : std::nullopt;
        if (!bytes) return vel::makeError(fmt::format("malformed line {} in the key file", number));
        entries[name] = std::move(*bytes);
    }
    KeyMaterial material;
    const auto take = [&](const std::string& name, std::vector<uint8_t>& into) {
        const auto it = entries.find(name);
        if (it == entries.end()) return false;
        into = it->second;
        return true;
    };
    if (!take(keyName, material.encryptedKey) || !take("kek", material.kek) || !take("iv", material.iv)) {
        return vel::makeError(fmt::format("key file lacks [{}], [kek] or [iv]", keyName));
    }
    if (material.kek.size() != 32 || material.iv.size() != 16) {
        return vel::makeError("the key-encryption key must be 32 bytes and the IV 16");
    }
    if (material.encryptedKey.empty() || material.encryptedKey.size() % 16 != 0) {
        return vel::makeError(fmt::format("key [{}] is not a whole number of blocks", keyName));
    }
    return vel::makeOk(std::move(material));
}

}  // namespace

void applyDebugOverridesToLoginTime(std::chrono::system_clock::time_point& time) {
    if (!vel::isConfigurableBuild || !setting<bool>("qa.login.forceExpiredPcSign", false)) return;
    if (sForcedExpiredTimestamp.load() && setting<bool>("qa.login.forceExpiredPcSign.once", true)) return;
    sForcedExpiredTimestamp.store(true);
    VEL_LOG(DEBUG, "Forcing generation of already expired pc_sign for login (using timestamp 12 hours ago)");
    time -= std::chrono::seconds(43'200);
}

std::string formatLoginTimestamp() {
    std::chrono::system_clock::time_point time{foundation::utils::Singleton<IClock>::getMutable().now()};
    applyDebugOverridesToLoginTime(time);
    return foundation::formatDateTime(std::chrono::time_point_cast<std::chrono::microseconds>(time), false,
                                      "{year}-{month}-{day} {hour}:{min}:{sec}:{ms}");
}

std::string generatePcSign() {
    const BasicSystemInfo& info = getBasicSystemInfo();
    const std::string& serial = PlatformUtils::getMachineSerialNumber();
    const std::string& machineId = getMachineId();

    nlohmann::json payload;  // an object's members serialise sorted by key
    payload["mid"] = std::to_string(foundation::utils::fnv1a64SignExtended(machineId + serial));
    payload["mac"] = serial;
    payload["gid"] = static_cast<uint64_t>(info.gid);
    payload["ts"] = formatLoginTimestamp();
    payload["av"] = "v1";

    const Environment environment = apps::getAppEnvironment();
    const bool allVersions = environment == Environment::Integration || environment == Environment::Dev;
    std::uniform_int_distribution<int> draw(0, allVersions ? 3 : 1);
    const int version = draw(foundation::getThreadRandomEngine());
    payload["sv"] = kVersions[static_cast<size_t>(version)];

    const std::string encodedPayload =
            foundation::base64Encode(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                     foundation::kBase64UrlSafe | foundation::kBase64NoPad);

    const bool production = environment == Environment::Production || environment == Environment::Preview;
    const std::string keyName = fmt::format("{}.{}", production ? "production" : "test", kVersions[version]);
    auto material = loadKeyMaterial(keyName);
    if (material.isError()) {
        VEL_LOG(ERROR, "Cannot sign the machine signature: {}", material.unwrapErrorUnchecked());
        return {};
    }
    KeyMaterial keys = material.unwrapUnchecked();
    auto signingKey = foundation::aesCbcDecrypt(std::span<const uint8_t>(keys.encryptedKey), keys.kek, keys.iv,
                                                foundation::AesPadding::None);
    if (signingKey.isError()) {
        VEL_LOG(ERROR, "Cannot sign the machine signature: the signing key [{}] does not decrypt", keyName);
        return {};
    }
    std::vector<uint8_t> key = signingKey.unwrapUnchecked();
    const std::vector<uint8_t> mac =
            foundation::hmacSha256(encodedPayload.data(), encodedPayload.size(), key.data(), key.size());
    std::fill(key.begin(), key.end(), 0);
    std::fill(keys.encryptedKey.begin(), keys.encryptedKey.end(), 0);
    std::fill(keys.kek.begin(), keys.kek.end(), 0);
    return fmt::format("{}.{}", encodedPayload,
                       foundation::base64Encode(std::span<const uint8_t>(mac),
                                                foundation::kBase64UrlSafe | foundation::kBase64NoPad));
}

}  // namespace vel::services::systemInfo
