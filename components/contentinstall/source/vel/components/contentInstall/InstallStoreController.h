#pragma once

// The install store of the split layout, owned by the install manager component. Its work runs
// on a strand of its own over "global-io"; the owner's calls only post to it and return. The
// change callback is called on that strand, after each change of the store: the owner posts its
// own work to its own queue from there.

#include <vel/domain/model/content/InstallStore.h>
#include <vel/foundation/concurrency/Strand.h>

#include <cstdint>
#include <functional>

namespace vel::components::contentInstall {

class InstallStoreController {
public:
    using ChangeCallback = std::function<void()>;

    // Makes the empty store and posts the first report of it to the strand.
    explicit InstallStoreController(ChangeCallback onStoreChanged);
    // Stops the strand: pending work is dropped, a running task is waited for.
    ~InstallStoreController();
    InstallStoreController(const InstallStoreController&) = delete;
    InstallStoreController& operator=(const InstallStoreController&) = delete;

    // Any thread; the store is never replaced.
    vel::domain::model::content::InstallStoreRef getInstallStore() const { return mStore; }

    void onCatAdded(uint64_t catalogStoreCacheId);
    void onCatChange();

private:
    // On the strand.
    void init();

    const vel::domain::model::content::InstallStoreRef mStore;
    const ChangeCallback mOnStoreChanged;
    vel::foundation::Strand mStrand;
};

}  // namespace vel::components::contentInstall
