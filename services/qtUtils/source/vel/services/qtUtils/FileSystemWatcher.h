#pragma once

// Files and folders watched by Qt's watcher on one event thread shared by all watchers; each
// change goes to the callback as a task on the chosen work queue. init() before the first
// watcher, term() after the last one is gone.

#include <vel/foundation/concurrency/WorkQueue.h>

#include <functional>
#include <mutex>
#include <string>

class QFileSystemWatcher;
class QString;

namespace vel::services::qtUtils {

class FileSystemWatcher {
public:
    using Callback = std::function<void(const std::string&)>;

    static void init();
    static void term();

    FileSystemWatcher();
    ~FileSystemWatcher();
    FileSystemWatcher(const FileSystemWatcher&) = delete;
    FileSystemWatcher& operator=(const FileSystemWatcher&) = delete;

    // Replaces the callback and its queue; a task already queued keeps the callback it had.
    void setDirectoryChangeCallback(const Callback& callback, foundation::WorkQueueHandle callbackWorkQueue);
    // Answer whether the path is now watched / no longer watched. Safe from any thread: they,
    // and the callback's (re)connection, run on the event thread and wait for their answer.
    bool addPath(std::string path);
    bool removePath(std::string path);

private:
    void onChange(const QString& path, const foundation::WorkQueueHandle& queue);

    // Lives on the event thread; made and destroyed there.
    QFileSystemWatcher* mFileSystemWatcher = nullptr;
    std::mutex mCallbackMutex;
    Callback mCallback;  // guarded by mCallbackMutex
};

}  // namespace vel::services::qtUtils
