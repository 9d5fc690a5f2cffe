#include <vel/components/contentInstall/InstallStoreController.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/config/QaSettings.h>
#include <vel/services/localStorage/LocalStorage.h>
#include <vel/services/logging/Log.h>

#include <memory>
#include <utility>

namespace vel::components::contentInstall {

namespace {

namespace localStorage = vel::services::localStorage;
using vel::foundation::ObjectCache;
using vel::foundation::WrappedTask;
using vel::foundation::utils::Singleton;

constexpr const char kInstallStoreCategory[] = "IS";
constexpr const char kInstallStoreTypeName[] = "vel::domain::model::content::InstallStore";
// Local storage's code for "Failed to parse cache file", reported for a document of another schema.
constexpr int32_t kSchemaMismatchCode = static_cast<int32_t>(localStorage::UserDataStorageResult::SerializationError);

ObjectCache* objectCache() { return Singleton<ObjectCache>::getMutableUnchecked(); }

// The same file as the unsplit component's, so it is stored without the machine binding too.
template <class Config>
Config installStoreConfig() {
    Config config;
    config.category = kInstallStoreCategory;
    config.userId = localStorage::UserId(localStorage::kAllUsersGenericId);
    config.bindToMachine = false;
    return config;
}

template <class M>
void broadcast(M message) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

}  // namespace

InstallStoreController::InstallStoreController(ChangeCallback onStoreChanged)
    : mOnStoreChanged(std::move(onStoreChanged)), mStrand(vel::foundation::getGlobalIoQueue()) {
    mStrand.post(WrappedTask<void()>([this] { init(); }, VEL_SOURCE_LOCATION));
}

// Every task posted to the strand refers to this object, so none may run once it is gone.
InstallStoreController::~InstallStoreController() {
    mStrand.stop();
    if (mDeletionKey != 0) {
        if (auto* cache = objectCache()) cache->removeObject(mDeletionKey);
        mDeletionKey = 0;
    }
}

void InstallStoreController::init() {
    mStore = std::make_shared<vel::domain::model::content::InstallStore>();
    if (auto* cache = objectCache()) {
        cache->addObject(std::shared_ptr<void>(mStore), kInstallStoreTypeName, localStorage::kAllUsersGenericId,
                         mCacheId, mDeletionKey);
    }

    auto config = installStoreConfig<localStorage::LoadSerializationConfig>();
    auto loaded = localStorage::resolveAndLoadUserDataStorage(config);
    if (loaded.isError()) {
        VEL_LOG(ERROR, "Install Store failed to load, error=[{}]", static_cast<int32_t>(loaded.peekErrorUnchecked()));
    } else {
        const nlohmann::json& document = loaded.peekUnchecked();
        if (!vel::domain::serialize::content::deserializeInstallStore(document, *mStore)) {
            VEL_LOG(ERROR, "Install Store failed to load, error=[{}]", kSchemaMismatchCode);
        }
        const bool dumpAll = vel::services::config::readQaSetting<bool>("qa.dumpSerialize", false);
        if (vel::services::config::readQaSetting<bool>("qa.dumpSerialize.install", dumpAll)) {
            VEL_LOG(DEBUG, "load install store:\n[{}]", document.dump(0));
        }
    }

    mState.store(kLoaded, std::memory_order_release);
    broadcast(vel::domain::messages::content::InstallStoreAdded{mCacheId});
    if (mOnStoreChanged) mOnStoreChanged();
    trySave();
}

void InstallStoreController::onCatAdded(uint64_t catalogStoreCacheId) {
    mStrand.post(WrappedTask<void()>([this, catalogStoreCacheId] { bindCatalogStore(catalogStoreCacheId); },
                                     VEL_SOURCE_LOCATION));
}

void InstallStoreController::onCatChange() {
    mStrand.post(WrappedTask<void()>([this] { trySave(); }, VEL_SOURCE_LOCATION));
}

void InstallStoreController::bindCatalogStore(uint64_t catalogStoreCacheId) {
    const auto* cache = objectCache();
    mCatalogStore = cache != nullptr
                            ? cache->getObject<vel::domain::model::catalog::CatalogStore>(catalogStoreCacheId).lock()
                            : nullptr;
    if (!mCatalogStore) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Install Store did not retrieve a catalog store");
        return;
    }
    if (getState() != kNotLoaded) {
        mState.store(kSettled, std::memory_order_release);
        trySave();
    }
}

void InstallStoreController::trySave() {
    if (mCatalogStore || getState() != kSavePending) return;
    mState.store(kSettled, std::memory_order_release);
    save();
    if (mOnStoreChanged) mOnStoreChanged();
    broadcast(vel::domain::messages::content::InstallUpdated{});
}

void InstallStoreController::save() {
    if (!mStore) return;  // not loaded yet
    auto config = installStoreConfig<localStorage::SaveSerializationConfig>();
    config.fileSystemQueue = vel::foundation::getGlobalIoQueue();
    config.callbackQueue = config.fileSystemQueue;
    config.serializeFn = [store = mStore] {
        return nlohmann::json::parse(vel::domain::serialize::content::serializeInstallStore(*store));
    };
    config.completeFn = [](localStorage::UserDataStorageResult result) {
        if (result != localStorage::UserDataStorageResult::Success) {
            VEL_LOG(ERROR, "Install Store failed to save, error=[{}]", static_cast<int32_t>(result));
        }
    };
    localStorage::saveUserDataStorage(config);
}

}  // namespace vel::components::contentInstall
