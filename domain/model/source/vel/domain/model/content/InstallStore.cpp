/*
 * Maps software ids to shared install records under one recursive mutex. Look-ups hand out the
 * stored record itself rather than a copy, updates replace the reference in the map, and both
 * forms of forEachInfo run through walk, which tolerates changes made by its callback. The mutex
 * guards the map, not the fields of a record that a caller still holds after the call.
 */
#include <vel/domain/model/content/InstallStore.h>

#include <vel/services/logging/Log.h>

#include <vector>

namespace vel::domain::model::content {

ContentInstallInfoConstRef InstallStore::getInfo(const SoftwareId& softwareId) const {
    if (softwareId.get().empty()) {
        return {};
    }
    std::lock_guard lock(mMutex);
    const auto it = mInfos.find(softwareId);
    return it == mInfos.end() ? nullptr : it->second;
}

ContentInstallInfoRef InstallStore::getMutableInfo(const SoftwareId& softwareId) {
    if (softwareId.get().empty()) {
        return {};
    }
    std::lock_guard lock(mMutex);
    const auto it = mInfos.find(softwareId);
    return it == mInfos.end() ? nullptr : it->second;
}

// A null record is accepted and stored: look-ups then answer as if the id were unknown, but size
// counts it and walks pass the null reference to their callback.
void InstallStore::updateInfo(const SoftwareId& softwareId, ContentInstallInfoRef info) {
    std::lock_guard lock(mMutex);
    // Logged before the store, since the move below leaves info null.
    VEL_LOG(INFO, "IS update: set installInfo for softwareId=[{}] baseSlug=[{}] installedStatus=[{}]", softwareId,
            info ? info->baseSlug.get() : std::string(),
            info ? getString(info->detailedState.installStatus) : std::string());
    mInfos[softwareId] = std::move(info);
}

void InstallStore::updateInfos(umap<SoftwareId, ContentInstallInfoRef> infos) {
    std::lock_guard lock(mMutex);
    // Records whose ids are not in the given map stay as they are. The lock spans the whole loop,
    // so other threads see either none or all of the changes.
    for (auto& [id, info] : infos) {
        mInfos[id] = std::move(info);
    }
}

// The ids are taken first: a callback that adds a record would otherwise rehash the map under the
// running iteration.
template <class Map, class Visit>
void InstallStore::walk(Map& infos, const Visit& visit) {
    std::vector<SoftwareId> ids;
    ids.reserve(infos.size());
    for (const auto& [id, info] : infos) {
        ids.push_back(id);
    }
    for (const auto& id : ids) {
        // Looked up afresh for each id, so a record that an earlier callback replaced is visited
        // in its new form.
        const auto it = infos.find(id);
        if (it != infos.end()) {
            visit(it->second);
        }
    }
}

void InstallStore::forEachInfo(const std::function<void(ContentInstallInfoRef&)>& visit) {
    if (!visit) {
        throw std::bad_function_call();
    }
    std::lock_guard lock(mMutex);
    walk(mInfos, [&](ContentInstallInfoRef& info) { visit(info); });
}

void InstallStore::forEachInfo(const std::function<void(const ContentInstallInfoConstRef&)>& visit) const {
    if (!visit) {
        throw std::bad_function_call();
    }
    std::lock_guard lock(mMutex);
    walk(mInfos, [&](const ContentInstallInfoRef& info) {
        // The conversion to a const reference makes a separate pointer, so the callback gets no
        // access to the map's own entry.
        const ContentInstallInfoConstRef constInfo = info;
        visit(constInfo);
    });
}

size_t InstallStore::size() const {
    std::lock_guard lock(mMutex);
    return mInfos.size();
}

}  // namespace vel::domain::model::content
