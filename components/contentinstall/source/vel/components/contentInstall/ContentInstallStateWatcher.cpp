/*
 * Keeps a map from each watched path to the installs that depend on it, and a second map of games
 * still waiting to be detected. A change on a watched path leads to a test of the check files
 * recorded under it, while waiting games are polled by a timer that is armed again after each
 * round. Both routes report through events, and both enter through a shared gate that stop()
 * closes. init() must come first, since it supplies the watcher and the work queue that the timer
 * is made on.
 */
#include <vel/components/contentInstall/ContentInstallStateWatcher.h>

#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/FileOperations.h>
#include <quarn/io/PathString.h>

#include <filesystem>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vel::components::contentInstall {

namespace {

std::string normalized(const std::string& path) {
    Quarn::IO::Path::PathBuffer8 buffer(path.data(), path.data() + path.size());
    Quarn::IO::Path::Normalize(buffer);
    return std::string(buffer.begin(), buffer.end());
}

// The file, then each folder above it, the root last: /A/B/check, /A/B/, /A/, /.
std::vector<std::string> pathAndAncestors(const std::string& path) {
    // The walk ends where a path is its own parent, as the root is, or where no parent is left.
    std::vector<std::string> paths;
    for (std::string current = path; !current.empty();) {
        paths.push_back(current);
        std::string parent = vel::fs::parentPath(current);
        if (parent == current) break;
        current = std::move(parent);
    }
    return paths;
}

// An error while testing counts as missing: the component then looks for itself.
bool isMissing(const std::string& path) {
    auto found = vel::fs::exists(vel::fs::Path(std::filesystem::path(path)));
    return found.isError() || !found.unwrapUnchecked();
}

}  // namespace

template <class F>
auto ContentInstallStateWatcher::gated(F f) const {
    // The task owns a share of the gate, so it can still lock it after the watcher object is gone;
    // the open flag then keeps it from using the captured this. The mutex is held while f runs,
    // which makes stop() wait for it. It is not recursive, so calling stop() from inside f would
    // deadlock.
    return [gate = mGate, f = std::move(f)](auto&&... args) {
        std::lock_guard lock(gate->mutex);
        if (gate->open) f(std::forward<decltype(args)>(args)...);
    };
}

ContentInstallStateWatcher::~ContentInstallStateWatcher() { stop(); }

void ContentInstallStateWatcher::stop() {
    {
        // The lock is released before the timer and watcher go, so a task waiting at the gate can
        // get in, see it closed and return. A second call, such as the destructor's after an
        // explicit stop, finds nothing left to do.
        std::lock_guard lock(mGate->mutex);
        mGate->open = false;
    }
    mNonDipGamesTimer.reset();
    mWatcher.reset();
}

void ContentInstallStateWatcher::init(vel::foundation::WorkQueueHandle workQueue) {
    mWatcher = std::make_unique<vel::services::qtUtils::FileSystemWatcher>();
    mWatcher->setDirectoryChangeCallback(gated([this](const std::string& path) { onInstallCheckPathChanged(path); }),
                                         workQueue);
    mWorkQueue = workQueue;
}

bool ContentInstallStateWatcher::watchPath(const SoftwareId& softwareId, const std::string& installCheckPath) {
    const std::string path = normalized(installCheckPath);
    VEL_LOG(DEBUG, "ContentInstallStateWatcher::watchPath path [{}] for software [{}]", path, softwareId.get());
    if (path.empty()) {
        VEL_LOG(ERROR, "Attempt to watch empty file path for softwareId [{}]", softwareId.get());
        return false;
    }
    if (!Quarn::IO::File::Exists(path.c_str())) {
        VEL_LOG(ERROR, "Attempt to watch file which does not exist for softwareId [{}] at path [{}]", softwareId.get(),
                path);
        return false;
    }
    bool ok = true;
    // Shared folders are handed over once. For /G/A/check the watcher gets /G/A/check, /G/A/, /G/
    // and /; a second game at /G/B/check adds only /G/B/check and /G/B/ and joins the inner maps
    // of the other two.
    for (const std::string& watched : pathAndAncestors(path)) {
        auto entry = mWatchedPaths.find(watched);
        if (entry == mWatchedPaths.end()) {
            // Every new path is handed over, also after a refusal: each refusal is its own.
            const bool added = mWatcher != nullptr && mWatcher->addPath(watched);
            ok = added && ok;
            VEL_LOG(DEBUG, "Watching path [{}] for software [{}]", watched, softwareId.get());
            entry = mWatchedPaths.emplace(watched, std::unordered_map<SoftwareId, std::string>{}).first;
        }
        entry->second[softwareId] = path;
    }
    if (ok) return true;
    VEL_LOG(ERROR, "Failed to attach file watcher for software [{}] for path [{}]", softwareId.get(), path);
    return false;
}

void ContentInstallStateWatcher::removePath(const SoftwareId& softwareId) {
    VEL_LOG(DEBUG, "ContentInstallStateWatcher::removePath software [{}]", softwareId.get());
    // The map is keyed by path, so finding one software means visiting every entry. A folder
    // shared with another game keeps its entry and its watch.
    for (auto entry = mWatchedPaths.begin(); entry != mWatchedPaths.end();) {
        entry->second.erase(softwareId);
        if (!entry->second.empty()) {
            ++entry;
            continue;
        }
        VEL_LOG(DEBUG, "Removing watched path [{}] for software [{}]", entry->first, softwareId.get());
        if (mWatcher != nullptr) mWatcher->removePath(entry->first);
        entry = mWatchedPaths.erase(entry);
    }
}

void ContentInstallStateWatcher::onInstallCheckPathChanged(const std::string& changedPath) {
    const auto entry = mWatchedPaths.find(changedPath);
    if (entry == mWatchedPaths.end()) {
        VEL_LOG(WARN, "Path [{}] is not being watched", changedPath);
        return;
    }
    // Collected before anything fires: a listener may remove paths, and entry with them.
    std::unordered_set<SoftwareId> missing;
    // A change in a shared folder tests every game below it, since moving one game's folder shows
    // up in its parent. Nothing is unregistered here, so a file that stays missing is reported
    // again at the next change unless removePath came first.
    for (const auto& [softwareId, installCheckPath] : entry->second) {
        if (isMissing(installCheckPath)) missing.insert(softwareId);
    }
    for (const SoftwareId& softwareId : missing) mUninstallCheckEvent.notify(softwareId);
}

void ContentInstallStateWatcher::addGameCheckInstall(const SoftwareId& softwareId,
                                                     const RegistryFilePath& installCheck) {
    VEL_LOG(INFO, "checkGameInstalledRequest came, start monitoring non-Dip game install for softwareId=[{}]",
            softwareId.get());
    mNonDipGames.emplace(softwareId, installCheck);
    // Without a timer the first test runs right here, so the detected event may fire before this
    // call returns. With one pending, the new game waits for the next round.
    if (mNonDipGamesTimer == nullptr) updateNonDipGamesStatus();
}

void ContentInstallStateWatcher::updateNonDipGamesStatus() {
    // The found ones first, each erased before its event: a listener may add or clear games
    // while it runs.
    std::vector<SoftwareId> found;
    for (const auto& [softwareId, installCheck] : mNonDipGames) {
        if (installCheck.exists()) found.push_back(softwareId);
    }
    for (const SoftwareId& softwareId : found) {
        mNonDipGames.erase(softwareId);
        mNonDipInstallDetectedEvent.notify(softwareId);
    }
    // Tested after the listeners have run, so games they added or cleared count. The single-shot
    // timer is armed only at the end of a round, so a slow round cannot overlap the next.
    if (mNonDipGames.empty()) {
        mNonDipGamesTimer.reset();
        return;
    }
    // Replaces, and so releases, the timer whose task may be running now: the timer service
    // holds it for the length of the run.
    mNonDipGamesTimer = mWorkQueue.createTimer(
            vel::foundation::WrappedTask<void()>(gated([this] { updateNonDipGamesStatus(); }), VEL_SOURCE_LOCATION),
            vel::foundation::WorkQueueTimerMode::SingleShot, kNonDipGamesCheckInterval);
}

void ContentInstallStateWatcher::clearGameCheckInstalls() {
    // With the timer gone as well, the next addGameCheckInstall tests at once instead of waiting
    // for an old round.
    mNonDipGamesTimer.reset();
    mNonDipGames.clear();
}

}  // namespace vel::components::contentInstall
