#pragma once

// Small JSON documents kept between runs, one file each: the hex SHA-256 of (ciphertext,
// category), then the AES-256-CBC ciphertext of the compact JSON text, then (with a file nonce)
// the nonce's UUID text. Key and IV come from SHA3-256 over the user id, the key context (or the
// nonce) and the machine id (or the storage salt). Every failure is a result, an ERROR line and a
// "user.cache.erro" event. These operations block the calling thread; hold no state; and may run
// on any thread.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vel::services::localStorage {

enum class UserDataStorageResult : int32_t {
    Success = 0,
    StorageDoesNotExist = 1,
    StorageAccessError = 2,
    SerializationError = 3,
    ReadError = 4,
    WriteError = 5,
    DataEncryptError = 6,
    DataDecryptError = 7,
    DecryptJsonDiscarded = 8,
    AtomicOperationError = 9,
};

inline constexpr size_t kMaxCategorySuffixLength = 5;
inline constexpr uint64_t kMaxStorageFileSize = 67'108'864;
inline constexpr const char kAllUsersGenericId[] = "allUsersGenericId";
// The configuration key of the storage salt; its default is the salt every executable of the
// suite has always used, so their stores stay readable to each other.
inline constexpr const char kStorageSaltKey[] = "localStorage.storageSalt";
inline constexpr const char kDefaultStorageSalt[] = "Tq8#vR2m!Kp0zW&n5Ye?";

class UserId {
public:
    UserId() = default;
    explicit UserId(std::string id) : mId(std::move(id)) {}
    const std::string& get() const { return mId; }

private:
    std::string mId;
};

struct SerializationConfigBase {
    std::string category;  // 1 to 5 characters; also the file name
    UserId userId;
    std::string keyContext;
    std::string filePath;
    bool bindToMachine = true;
    bool useFileNonce = false;
    vel::foundation::WorkQueueHandle fileSystemQueue;
    vel::foundation::WorkQueueHandle callbackQueue;
    std::function<void(UserDataStorageResult)> completeFn;
};

struct LoadSerializationConfig : SerializationConfigBase {
    std::function<bool(const nlohmann::json&)> deserializeFn;
};

struct SaveSerializationConfig : SerializationConfigBase {
    std::function<nlohmann::json()> serializeFn;
};

struct StorageKey {
    uint8_t key[32];
    uint8_t iv[32];  // the cipher uses the first 16 bytes
};

// key = SHA3-256(userId, second, salt or machine id); iv = SHA3-256(userId, second).
StorageKey deriveStorageKey(const std::string& userId, const std::string& secondInput, bool bindToMachine);
// The salt setting, kDefaultStorageSalt unless configured.
std::string getStorageSalt();

bool resolveStorageFilePath(SerializationConfigBase& config, bool forSave);
vel::Result<nlohmann::json, UserDataStorageResult> resolveAndLoadUserDataStorage(SerializationConfigBase& config);
vel::Result<void, UserDataStorageResult> resolveAndSaveUserDataStorage(SerializationConfigBase& config,
                                                                       const nlohmann::json& document, bool atomic);
vel::Result<nlohmann::json, UserDataStorageResult> syncLoadUserDataStorage(const SerializationConfigBase& config);
// Atomic or not, the file at filePath is replaced whole (temporary file and rename), so a save
// cut short leaves the old document.
vel::Result<void, UserDataStorageResult> syncSaveUserDataStorage(const SerializationConfigBase& config,
                                                                 const nlohmann::json& document, bool atomic);
nlohmann::json loadRawOverride(const nlohmann::json& loaded, const std::string& filePath);

std::string getResultDescription(UserDataStorageResult result);
std::string_view getResultString(UserDataStorageResult result);
void sendTelemetryOnError(UserDataStorageResult result, const std::string& category, const std::string& message);
void removeCachedFile(const SerializationConfigBase& config);

// Queued forms: the file work (and deserializeFn / serializeFn) runs on fileSystemQueue, then
// completeFn(result) on callbackQueue. A path that cannot be resolved completes at once on the
// calling thread.
void loadUserDataStorage(LoadSerializationConfig& config);
void saveUserDataStorage(SaveSerializationConfig& config);
void queueLoadUserDataStorage(const LoadSerializationConfig& config);
void queueSaveUserDataStorage(const SaveSerializationConfig& config);
void validateCommonLoadSaveConfig(const SerializationConfigBase& config);

}  // namespace vel::services::localStorage
