#include <vel/services/localStorage/LocalStorage.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>

#include <exception>

namespace vel::services::localStorage {

namespace {

// The shape every queued request ends in: a caught exception of the owner's function is a
// serialisation error, reported like a false answer.
UserDataStorageResult ownerFailed(const SerializationConfigBase& config, const char* what, const std::exception& e) {
    VEL_ASSERT_UNCONDITIONAL(Error, "Uncaught {} exception [{}]", what, e.what());
    sendTelemetryOnError(UserDataStorageResult::SerializationError, config.category, e.what());
    return UserDataStorageResult::SerializationError;
}

void validateQueues(const SerializationConfigBase& config) {
    VEL_ASSERT(Fatal, config.fileSystemQueue.isValid(), "Missing file system work queue for storage of category \"{}\"",
               config.category);
    VEL_ASSERT(Fatal, config.callbackQueue.isValid(), "Missing callback work queue for storage of category \"{}\"",
               config.category);
}

}  // namespace

void validateCommonLoadSaveConfig(const SerializationConfigBase& config) {
    VEL_ASSERT(Fatal, !config.userId.get().empty(), "Missing user id for storage of category \"{}\"", config.category);
    VEL_ASSERT(Fatal, !config.filePath.empty(), "Missing filePath for storage of category \"{}\"", config.category);
    VEL_ASSERT(Fatal, (config.category.size() > 0) && (config.category.size() <= kMaxCategorySuffixLength),
               "Category name length beyond expected range for part of filename. Length was {}",
               config.category.size());
}

void loadUserDataStorage(LoadSerializationConfig& config) {
    if (!resolveStorageFilePath(config, false)) {
        if (config.completeFn) config.completeFn(UserDataStorageResult::StorageDoesNotExist);
        return;
    }
    queueLoadUserDataStorage(config);
}

void saveUserDataStorage(SaveSerializationConfig& config) {
    if (!resolveStorageFilePath(config, true)) {
        if (config.completeFn) config.completeFn(UserDataStorageResult::StorageAccessError);
        return;
    }
    queueSaveUserDataStorage(config);
}

void queueLoadUserDataStorage(const LoadSerializationConfig& config) {
    validateCommonLoadSaveConfig(config);
    validateQueues(config);
    VEL_ASSERT(Fatal, config.deserializeFn);
    VEL_ASSERT(Fatal, config.completeFn);
    // The copy runs on a file-system thread; the completion on the callback queue.
    config.fileSystemQueue.push(
            [copy = config]() {
                auto loaded = syncLoadUserDataStorage(copy);
                if (loaded.isError()) {
                    return loaded.unwrapErrorUnchecked();
                }
                try {
                    if (copy.deserializeFn(loaded.peekUnchecked())) {
                        return UserDataStorageResult::Success;
                    }
                } catch (const std::exception& e) {
                    return ownerFailed(copy, "deserialize", e);
                }
                sendTelemetryOnError(UserDataStorageResult::SerializationError, copy.category, "deserialize failed");
                return UserDataStorageResult::SerializationError;
            },
            config.callbackQueue,
            [completeFn = config.completeFn](UserDataStorageResult result) {
                if (completeFn) completeFn(result);
            },
            VEL_SOURCE_LOCATION);
}

void queueSaveUserDataStorage(const SaveSerializationConfig& config) {
    validateCommonLoadSaveConfig(config);
    validateQueues(config);
    VEL_ASSERT(Fatal, config.serializeFn);
    VEL_ASSERT(Fatal, config.completeFn);
    config.fileSystemQueue.push(
            [copy = config]() {
                nlohmann::json document;
                try {
                    document = copy.serializeFn();
                } catch (const std::exception& e) {
                    return ownerFailed(copy, "serialize", e);
                }
                auto saved = syncSaveUserDataStorage(copy, document, false);
                return saved.isError() ? saved.unwrapErrorUnchecked() : UserDataStorageResult::Success;
            },
            config.callbackQueue,
            [completeFn = config.completeFn](UserDataStorageResult result) {
                if (completeFn) completeFn(result);
            },
            VEL_SOURCE_LOCATION);
}

}  // namespace vel::services::localStorage
