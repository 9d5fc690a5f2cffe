#include <vel/services/localStorage/LocalStorage.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/crypto/Aes.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/crypto/Sha3.h>
#include <vel/foundation/file/RetriedFile.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/Encodings.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/services/logging/Log.h>
#include <vel/services/systemInfo/MachineIdentity.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <chrono>
#include <span>

namespace vel::services::localStorage {

namespace {

using foundation::file::ReadFileError;

constexpr size_t kDigestTextLength = 64;
constexpr size_t kNonceLength = 36;
constexpr const char kRawJsonKey[] = "debug.enableStorageRawJson";

const config::ConfigSystem* configStore() {
    return foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
}

bool rawJsonEnabled() {
    const auto* config = configStore();
    return config != nullptr && config->get<bool>(kRawJsonKey, false);
}

std::string sha3Hex(std::string_view bytes) {
    uint8_t digest[32];
    foundation::sha3Digest(bytes.data(), bytes.size(), digest, 32);
    return systemInfo::toHex(digest, digest + 32);
}

// SHA-256 of the payload followed by the category, as hex.
std::string integrityDigest(std::string_view payload, const std::string& category) {
    foundation::TolmPiecewiseHasher hasher(foundation::HashType::SHA256);
    hasher.update(payload.data(), payload.size());
    hasher.update(category.data(), category.size());
    const auto digest = hasher.finalize();
    return systemInfo::toHex(digest.data(), digest.data() + digest.size());
}

std::string parseText(const std::exception* error) {
    if (const auto* parseError = dynamic_cast<const nlohmann::json::parse_error*>(error)) {
        return fmt::format("ParseError: {}", parseError->what());
    }
    return "Unknown parse error type";
}

// The document, or the parse text.
vel::Result<nlohmann::json, std::string> parseStorageJson(std::string_view text) {
    try {
        return makeOk(nlohmann::json::parse(text));
    } catch (const std::exception& e) {
        return makeError(parseText(&e));
    } catch (...) {
        return makeError(parseText(nullptr));
    }
}

fs::FileTime writeTimeOrZero(const std::string& path) {
    auto time = fs::lastWriteTime(path);
    return time.isOk() ? time.unwrapUnchecked() : fs::FileTime(0);
}

}  // namespace

std::string getStorageSalt() {
    const auto* config = configStore();
    return config != nullptr ? config->get<std::string>(kStorageSaltKey, kDefaultStorageSalt)
                             : std::string(kDefaultStorageSalt);
}

StorageKey deriveStorageKey(const std::string& userId, const std::string& secondInput, bool bindToMachine) {
    StorageKey key{};
    foundation::Sha3Context state;
    foundation::sha3Begin(&state, 32);
    foundation::sha3Absorb(&state, userId.data(), userId.size());
    foundation::sha3Absorb(&state, secondInput.data(), secondInput.size());
    // The IV is the digest so far; the state goes on for the key.
    foundation::Sha3Context ivState = state;
    foundation::sha3Finish(key.iv, &ivState);
    const std::string third = bindToMachine ? systemInfo::getMachineId() : getStorageSalt();
    foundation::sha3Absorb(&state, third.data(), third.size());
    foundation::sha3Finish(key.key, &state);
    return key;
}

std::string_view getResultString(UserDataStorageResult result) {
    switch (result) {
    case UserDataStorageResult::Success: return "Success";
    case UserDataStorageResult::StorageDoesNotExist: return "StorageDoesNotExist";
    case UserDataStorageResult::StorageAccessError: return "StorageAccessError";
    case UserDataStorageResult::SerializationError: return "SerializationError";
    case UserDataStorageResult::ReadError: return "ReadError";
    case UserDataStorageResult::WriteError: return "WriteError";
    case UserDataStorageResult::DataEncryptError: return "DataEncryptError";
    case UserDataStorageResult::DataDecryptError: return "DataDecryptError";
    case UserDataStorageResult::DecryptJsonDiscarded: return "DecryptJsonDiscarded";
    case UserDataStorageResult::AtomicOperationError: return "AtomicOperationError";
    }
    return "Unknown";
}

std::string getResultDescription(UserDataStorageResult result) {
    switch (result) {
    case UserDataStorageResult::StorageDoesNotExist: return "Cache file doesn't exist";
    case UserDataStorageResult::StorageAccessError: return "Failed to access cache file";
    case UserDataStorageResult::SerializationError: return "Failed to parse cache file";
    case UserDataStorageResult::ReadError: return "Error reading cache file";
    case UserDataStorageResult::DataDecryptError: return "Failed to decrypt data";
    case UserDataStorageResult::DecryptJsonDiscarded: return "Invalid json after decryption";
    default: return "Unknown cache error";
    }
}

void sendTelemetryOnError(UserDataStorageResult result, const std::string& category, const std::string& message) {
    if (result == UserDataStorageResult::Success) {
        return;
    }
    const auto value = static_cast<int32_t>(result);
    std::string name = "Unknown";
    if (value >= 1 && value <= 9) {
        name = std::string(getResultString(result));
    } else {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid or unhandled enum value[{}]", value);
    }
    VEL_LOG(ERROR, "User Data Storage error: type=[{}] category=[{}] msg=[{}]", name, category, message);
    if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked()) {
        foundation::TelemetryEvent event("user.cache.erro");
        event.setParam("ecode", value).setParam("estr", name).setParam("category", category).setParam("emsg", message);
        telemetry->logTelemetryEvent(event);
    }
}

bool resolveStorageFilePath(SerializationConfigBase& config, bool forSave) {
    const std::string& user = config.userId.get().empty() ? std::string(kAllUsersGenericId) : config.userId.get();
    const std::string folder = sha3Hex(user) + "/";
    auto path = PlatformUtils::getCommonAppPathVerbose(folder.c_str(), config.category.c_str(), forSave);
    if (path.isError()) {
        sendTelemetryOnError(
                forSave ? UserDataStorageResult::StorageAccessError : UserDataStorageResult::StorageDoesNotExist,
                config.category, path.peekErrorUnchecked());
        return false;
    }
    config.filePath = path.unwrapUnchecked();
    config.keyContext = config.category;
    return true;
}

vel::Result<nlohmann::json, UserDataStorageResult> resolveAndLoadUserDataStorage(SerializationConfigBase& config) {
    if (!resolveStorageFilePath(config, false)) {
        return makeError(UserDataStorageResult::StorageDoesNotExist);
    }
    return syncLoadUserDataStorage(config);
}

vel::Result<void, UserDataStorageResult> resolveAndSaveUserDataStorage(SerializationConfigBase& config,
                                                                       const nlohmann::json& document, bool atomic) {
    if (!resolveStorageFilePath(config, true)) {
        return makeError(UserDataStorageResult::StorageAccessError);
    }
    return syncSaveUserDataStorage(config, document, atomic);
}

vel::Result<void, UserDataStorageResult> syncSaveUserDataStorage(const SerializationConfigBase& config,
                                                                 const nlohmann::json& document, bool atomic) {
    const std::string nonce = config.useFileNonce ? foundation::generateUuid() : std::string();
    const StorageKey key = deriveStorageKey(config.userId.get(), config.useFileNonce ? nonce : config.keyContext,
                                            config.bindToMachine);
    const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto encrypted = foundation::aesCbcEncrypt(std::span<const char>(text.data(), text.size()),
                                               std::span<const uint8_t>(key.key, 32),
                                               std::span<const uint8_t>(key.iv, 32), foundation::AesPadding::Pkcs7);
    if (encrypted.isError()) {
        sendTelemetryOnError(UserDataStorageResult::DataEncryptError, config.category, encrypted.peekErrorUnchecked());
        return makeError(UserDataStorageResult::DataEncryptError);
    }
    const std::string ciphertext = encrypted.unwrapUnchecked();
    const std::string target = atomic ? config.filePath + ".tmp" : config.filePath;

    if (rawJsonEnabled()) {
        const std::string rawPath = target + ".json";
        if (foundation::file::writeFile(rawPath, document.dump(4, ' ', false, nlohmann::json::error_handler_t::replace))
                    .isError()) {
            VEL_LOG(ERROR, "Failed to write to to [{}]", rawPath);
        } else if (atomic) {
            const std::string finalRawPath = config.filePath + ".json";
            if (fs::rename(rawPath, finalRawPath).isError()) {
                VEL_LOG(ERROR, "Failed to perform atomic operation to rename [{}] to [{}]", rawPath, finalRawPath);
            }
        }
    }

    std::string file = integrityDigest(ciphertext, config.category);
    file += ciphertext;
    file += nonce;
    auto written = foundation::file::writeFile(target, file);
    if (written.isError()) {
        const auto& error = written.peekErrorUnchecked();
        sendTelemetryOnError(
                UserDataStorageResult::WriteError, config.category,
                fmt::format("file write: type=[{}] code=[{}] attr=[{}], ", error.type, error.errorCode, error.attr));
        return makeError(UserDataStorageResult::WriteError);
    }
    if (atomic && fs::rename(target, config.filePath).isError()) {
        VEL_LOG(ERROR, "Failed to perform atomic operation to rename [{}] to [{}]", target, config.filePath);
        return makeError(UserDataStorageResult::AtomicOperationError);
    }
    return makeOk();
}

vel::Result<nlohmann::json, UserDataStorageResult> syncLoadUserDataStorage(const SerializationConfigBase& config) {
    auto read = foundation::file::readFile(config.filePath, kMaxStorageFileSize);
    if (read.isError()) {
        const ReadFileError error = read.unwrapErrorUnchecked();
        if (error.type == ReadFileError::FileDoesNotExist) {
            return makeError(UserDataStorageResult::StorageDoesNotExist);
        }
        sendTelemetryOnError(UserDataStorageResult::ReadError, config.category,
                             fmt::format("file read: type=[{}] code=[{}] attr=[{}], ", error.type, error.errorCode,
                                         error.fileAttributes));
        return makeError(UserDataStorageResult::ReadError);
    }
    const std::vector<uint8_t> bytes = read.unwrapUnchecked();
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    const auto decrypted = [&]() -> vel::Result<std::string, std::string> {
        const size_t minimum = config.useFileNonce ? kDigestTextLength + kNonceLength : kDigestTextLength;
        if (data.size() <= minimum) {
            return makeError(
                    fmt::format("Data size too small to be storage, size[{}], expected[{}]", data.size(), minimum));
        }
        const std::string_view payload = data.substr(
                kDigestTextLength, data.size() - kDigestTextLength - (config.useFileNonce ? kNonceLength : 0));
        if (integrityDigest(payload, config.category) != data.substr(0, kDigestTextLength)) {
            return makeError(std::string("Decrypt missmatch hash did not match data"));
        }
        const std::string second =
                config.useFileNonce ? std::string(data.substr(data.size() - kNonceLength)) : config.keyContext;
        const StorageKey key = deriveStorageKey(config.userId.get(), second, config.bindToMachine);
        return foundation::aesCbcDecrypt(std::span<const char>(payload.data(), payload.size()),
                                         std::span<const uint8_t>(key.key, 32), std::span<const uint8_t>(key.iv, 32),
                                         foundation::AesPadding::Pkcs7);
    }();
    if (decrypted.isError()) {
        sendTelemetryOnError(UserDataStorageResult::DataDecryptError, config.category, decrypted.peekErrorUnchecked());
        return makeError(UserDataStorageResult::DataDecryptError);
    }
    auto parsed = parseStorageJson(decrypted.peekUnchecked());
    if (parsed.isError()) {
        sendTelemetryOnError(UserDataStorageResult::DecryptJsonDiscarded, config.category, parsed.peekErrorUnchecked());
        return makeError(UserDataStorageResult::DecryptJsonDiscarded);
    }
    return makeOk(loadRawOverride(parsed.unwrapUnchecked(), config.filePath));
}

nlohmann::json loadRawOverride(const nlohmann::json& loaded, const std::string& filePath) {
    const std::string rawPath = filePath + ".json";
    if (!rawJsonEnabled()) {
        return loaded;
    }
    auto present = fs::exists(rawPath);
    if (present.isError() || !present.unwrapUnchecked()) {
        return loaded;
    }
    if (!(writeTimeOrZero(rawPath) > writeTimeOrZero(filePath))) {
        return loaded;
    }
    auto read = foundation::file::readFile(rawPath, kMaxStorageFileSize);
    if (read.isError()) {
        const ReadFileError error = read.unwrapErrorUnchecked();
        VEL_LOG(WARN, "Override cache failed: File read error type=[{}] code=[{}]", error.type, error.errorCode);
        return loaded;
    }
    const std::vector<uint8_t> bytes = read.unwrapUnchecked();
    auto parsed = parseStorageJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (parsed.isError()) {
        VEL_LOG(WARN, "Override cache failed: {}", parsed.peekErrorUnchecked());
        return loaded;
    }
    VEL_LOG(INFO, "Override of cache file applied: {}", rawPath);
    return parsed.unwrapUnchecked();
}

void removeCachedFile(const SerializationConfigBase& config) {
    VEL_ASSERT(Fatal, !config.filePath.empty(), "Missing filePath for storage of category \"{}\"", config.category);
    VEL_ASSERT(Fatal, (config.category.size() > 0) && (config.category.size() <= kMaxCategorySuffixLength),
               "Category name length beyond expected range for part of filename. Length was {}",
               config.category.size());
    auto present = fs::exists(config.filePath);
    if (present.isError() || !present.unwrapUnchecked()) {
        VEL_LOG(INFO, "Cached file of category \"{}\" doesn't exist, file path [{}]", config.category, config.filePath);
        return;
    }
    if (foundation::file::tryRemoveFile(config.filePath, {},
                                        foundation::FixedLengthWait(10, std::chrono::milliseconds(1000)))) {
        VEL_LOG(DEBUG, "Removed cached file of category \"{}\", file path [{}]", config.category, config.filePath);
    } else {
        VEL_LOG(WARN, "Failed to remove cached file of category \"{}\", file path [{}]", config.category,
                config.filePath);
    }
}

}  // namespace vel::services::localStorage
