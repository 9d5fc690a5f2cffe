#pragma once

// The kernel component that uninstalls games and DLC: it resolves uninstall requests, drops
// duplicates and runs one uninstall at a time on "global-io". Everything is driven by messages
// handled on the kernel's work queue; the queue of requests lives in memory only.

#include <vel/components/contentUninstall/ContentUninstallDetails.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/foundation/component/AppComponentBase.h>

#include <functional>
#include <memory>

namespace vel::components::contentUninstall {

class ContentUninstallComponent : public vel::foundation::core::AppComponentBase {
public:
    class Impl;

    // Runs one uninstall on a "global-io" worker; it owns the details and keeps both stores.
    using Uninstaller = std::function<void(ContentUninstallDetails&&, vel::domain::model::catalog::CatalogStoreConstRef,
                                           vel::domain::model::content::InstallStoreConstRef)>;

    // An empty uninstaller runs the real one; tests pass their own.
    explicit ContentUninstallComponent(vel::foundation::WorkQueueHandle queue, Uninstaller uninstaller = {});
    ~ContentUninstallComponent() override;

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vel::components::contentUninstall
