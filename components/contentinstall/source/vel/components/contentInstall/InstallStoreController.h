#pragma once

// The install store of the split layout, owned by the install manager component. Its work runs
// on a strand of its own over "global-io"; the owner's calls only post to it and return. The
// change callback is called on that strand, after each change of the store: the owner posts its
// own work to its own queue from there.

#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/foundation/concurrency/Strand.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace vel::components::contentInstall {

class InstallStoreController {
public:
    using ChangeCallback = std::function<void()>;

    enum State : int32_t { kNotLoaded = 0, kLoaded = 1, kSavePending = 2, kSettled = 3 };

    // Posts the load to the strand; nothing is read here.
    explicit InstallStoreController(ChangeCallback onStoreChanged);
    // Stops the strand (pending work is dropped, a running task is waited for), then takes the
    // store out of the object cache.
    ~InstallStoreController();
    InstallStoreController(const InstallStoreController&) = delete;
    InstallStoreController& operator=(const InstallStoreController&) = delete;

    // Null until the load has run; read it where the change callback's work arrives. The store
    // is never replaced.
    vel::domain::model::content::InstallStoreRef getInstallStore() const { return mStore; }

    // Any thread; written on the strand.
    State getState() const { return static_cast<State>(mState.load(std::memory_order_acquire)); }

    void onCatAdded(uint64_t catalogStoreCacheId);
    void onCatChange();

    // Queues a save of the store to local storage; a failure is logged by the completion. No
    // operation calls it yet: the store's content is only loaded in this layout.
    void save();

private:
    // On the strand.
    void init();
    void bindCatalogStore(uint64_t catalogStoreCacheId);
    void trySave();

    // Strand only, but for mState, which is also read elsewhere, and mStore, written once by init
    // before the change callback runs.
    vel::domain::model::content::InstallStoreRef mStore;
    vel::domain::model::catalog::CatalogStoreConstRef mCatalogStore;
    uint64_t mCacheId = 0;
    uint64_t mDeletionKey = 0;
    std::atomic<int32_t> mState{kNotLoaded};
    const ChangeCallback mOnStoreChanged;
    vel::foundation::Strand mStrand;
};

}  // namespace vel::components::contentInstall
