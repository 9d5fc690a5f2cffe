#pragma once

// The install records by software id, under one recursive mutex: a walk's callback may read and
// replace records of the same store on the same thread.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/ContentInstallInfo.h>

#include <functional>
#include <memory>
#include <mutex>

namespace vel::domain::model::content {

class InstallStore {
public:
    // Empty when the id is empty or not stored.
    ContentInstallInfoConstRef getInfo(const SoftwareId& softwareId) const;
    // The same record, for change.
    ContentInstallInfoRef getMutableInfo(const SoftwareId& softwareId);
    // Stores the record under the id, replacing an earlier one.
    void updateInfo(const SoftwareId& softwareId, ContentInstallInfoRef info);
    // Stores every record of the map at once, each replacing one of the same id.
    void updateInfos(umap<SoftwareId, ContentInstallInfoRef> infos);

    // Visits the records stored when the walk starts, holding the mutex throughout; assigning to
    // the reference replaces the stored record. Records added during the walk are not visited.
    // An empty function throws std::bad_function_call.
    void forEachInfo(const std::function<void(ContentInstallInfoRef&)>& visit);
    void forEachInfo(const std::function<void(const ContentInstallInfoConstRef&)>& visit) const;

    size_t size() const;

private:
    template <class Map, class Visit>
    static void walk(Map& infos, const Visit& visit);

    mutable std::recursive_mutex mMutex;
    umap<SoftwareId, ContentInstallInfoRef> mInfos;  // guarded by mMutex
};

using InstallStoreRef = std::shared_ptr<InstallStore>;
using InstallStoreConstRef = std::shared_ptr<const InstallStore>;

}  // namespace vel::domain::model::content
