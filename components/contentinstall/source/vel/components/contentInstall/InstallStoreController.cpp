#include <vel/components/contentInstall/InstallStoreController.h>

#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/services/logging/Log.h>

#include <memory>
#include <utility>

namespace vel::components::contentInstall {

InstallStoreController::InstallStoreController(ChangeCallback onStoreChanged)
    : mStore(std::make_shared<vel::domain::model::content::InstallStore>()),
      mOnStoreChanged(std::move(onStoreChanged)),
      mStrand(vel::foundation::getGlobalIoQueue()) {
    mStrand.post(vel::foundation::WrappedTask<void()>([this] { init(); }, VEL_SOURCE_LOCATION));
}

// Every task posted to the strand refers to this object, so none may run once it is gone.
InstallStoreController::~InstallStoreController() { mStrand.stop(); }

void InstallStoreController::init() {
    if (mOnStoreChanged) mOnStoreChanged();
}

void InstallStoreController::onCatAdded(uint64_t catalogStoreCacheId) {
    mStrand.post(vel::foundation::WrappedTask<void()>(
            [catalogStoreCacheId] { VEL_LOG(DEBUG, "onCatAdded catalogStoreCacheId={}", catalogStoreCacheId); },
            VEL_SOURCE_LOCATION));
}

void InstallStoreController::onCatChange() {
    mStrand.post(vel::foundation::WrappedTask<void()>([] { VEL_LOG(DEBUG, "onCatChange"); }, VEL_SOURCE_LOCATION));
}

}  // namespace vel::components::contentInstall
