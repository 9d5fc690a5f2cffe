#pragma once

// Notices what the service's own install flows do not report: an installed game whose
// install-check file is gone (the file removed, or any folder above it moved or removed), and a
// game installed by other means whose install check now resolves. Every operation, the change
// callback and the status timer's task run on the one work queue given to init; only stop() and
// the destructor may run elsewhere. The events call their listeners synchronously, on that queue,
// inside the operation that fires them.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/RegistryFilePath.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/event/Event.h>
#include <vel/services/qtUtils/FileSystemWatcher.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vel::components::contentInstall {

class ContentInstallStateWatcher {
public:
    using SoftwareId = vel::domain::model::SoftwareId;
    using RegistryFilePath = vel::domain::model::RegistryFilePath;

    // Pending games are tested again this long after the last test.
    static constexpr std::chrono::milliseconds kNonDipGamesCheckInterval{10000};

    ContentInstallStateWatcher() = default;
    ~ContentInstallStateWatcher();
    ContentInstallStateWatcher(const ContentInstallStateWatcher&) = delete;
    ContentInstallStateWatcher& operator=(const ContentInstallStateWatcher&) = delete;

    // Makes the operating-system watch (the file-system watcher's event thread must run) and
    // routes its changes to onInstallCheckPathChanged on workQueue. Once, before anything else.
    void init(vel::foundation::WorkQueueHandle workQueue);

    // Watches the install-check file and every folder above it up to "/". False for an empty
    // path or one that names no regular file (nothing recorded then), or when the system refused
    // one of the new paths (what was recorded stays).
    bool watchPath(const SoftwareId& softwareId, const std::string& installCheckPath);
    // Forgets the software under every path; a path nobody needs any more leaves the watch.
    void removePath(const SoftwareId& softwareId);
    // The watch's callback: fires mUninstallCheckEvent for each install under the path whose
    // file is missing now (or cannot be tested).
    void onInstallCheckPathChanged(const std::string& changedPath);

    // Starts polling for a game installed by other means; a pending id keeps its first check.
    void addGameCheckInstall(const SoftwareId& softwareId, const RegistryFilePath& installCheck);
    // Fires mNonDipInstallDetectedEvent for each pending game now present, then arms a single-shot
    // timer for the rest, or releases the timer when none is left.
    void updateNonDipGamesStatus();
    // Drops every pending game and the timer; fires nothing.
    void clearGameCheckInstalls();
    // From any thread but from inside a listener: waits for a change or check running on the
    // work queue, then ends the watch and the timer; what is queued after does nothing.
    void stop();

    vel::foundation::Event<const SoftwareId&> mUninstallCheckEvent;
    vel::foundation::Event<const SoftwareId&> mNonDipInstallDetectedEvent;
    std::unique_ptr<vel::services::qtUtils::FileSystemWatcher> mWatcher;
    // Watched path -> (software -> its install-check path). Every key went to mWatcher; no inner
    // map is empty.
    std::unordered_map<std::string, std::unordered_map<SoftwareId, std::string>> mWatchedPaths;
    vel::foundation::WorkQueueHandle mWorkQueue;
    // The only strong reference: resetting it cancels a pending check.
    std::shared_ptr<vel::foundation::WorkQueueTimer> mNonDipGamesTimer;
    std::unordered_map<SoftwareId, RegistryFilePath> mNonDipGames;

private:
    // Held by each task handed to the file-system watcher or the timer while it runs; stop()
    // shuts it. A Lifetime would not wait for a task already running on the queue.
    struct Gate {
        std::mutex mutex;
        bool open = true;  // guarded by mutex
    };
    template <class F>
    auto gated(F f) const;

    std::shared_ptr<Gate> mGate = std::make_shared<Gate>();
};

}  // namespace vel::components::contentInstall
