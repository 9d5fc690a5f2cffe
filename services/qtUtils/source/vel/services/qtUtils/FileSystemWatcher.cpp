#include <vel/services/qtUtils/FileSystemWatcher.h>
#include <vel/services/qtUtils/QtText.h>

#include <vel/foundation/assert/Assert.h>

#include <QFileSystemWatcher>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

namespace vel::services::qtUtils {

namespace {

// The one event thread, and an object living on it through which work is handed over.
struct EventThread {
    std::mutex mutex;
    QThread* thread = nullptr;   // guarded by mutex
    QObject* context = nullptr;  // guarded by mutex
};

EventThread& eventThread() {
    static EventThread holder;
    return holder;
}

QObject* eventContext() {
    std::lock_guard lock(eventThread().mutex);
    return eventThread().context;
}

// Whether work for context goes over to the running event thread.
bool livesOnEventThread(QObject* context) {
    if (context == nullptr) return false;
    std::lock_guard lock(eventThread().mutex);
    QThread* thread = eventThread().thread;
    return thread != nullptr && context->thread() == thread && thread->isRunning() &&
           thread != QThread::currentThread();
}

// The misuse reports name the member the original checks read.
void report(foundation::AssertLevel level, const char* condition, const char* function, const char* message = "") {
    foundation::detail::assertFailed(level, condition, "", 0, function, 0, message);
}

// Runs f on the event thread when context lives there and waits for its answer; at once
// otherwise (on the event thread itself, or for a watcher made without one). The answer comes back under a mutex of ours, so the hand-over is
// visible to the thread checkers too.
template <class F>
auto callOn(QObject* context, F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (!livesOnEventThread(context)) return f();
    struct Call {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::conditional_t<std::is_void_v<R>, int, R> result{};
    };
    auto call = std::make_shared<Call>();
    {
        std::lock_guard lock(call->mutex);  // publishes what f captured
        QMetaObject::invokeMethod(
                context,
                [call, f]() mutable {
                    std::lock_guard lock(call->mutex);
                    if constexpr (std::is_void_v<R>) {
                        f();
                    } else {
                        call->result = f();
                    }
                    call->finished = true;
                    call->done.notify_all();
                },
                Qt::QueuedConnection);
    }
    std::unique_lock lock(call->mutex);
    call->done.wait(lock, [&] { return call->finished; });
    if constexpr (!std::is_void_v<R>) return std::move(call->result);
}

}  // namespace

void FileSystemWatcher::init() {
    std::lock_guard lock(eventThread().mutex);
    if (eventThread().thread != nullptr) {
        report(foundation::AssertLevel::Fatal, "mEventThread == nullptr", "init");
        return;
    }
    auto* thread = new QThread();
    auto* context = new QObject();
    context->moveToThread(thread);
    thread->start(QThread::InheritPriority);
    eventThread().thread = thread;
    eventThread().context = context;
}

void FileSystemWatcher::term() {
    QThread* thread = nullptr;
    QObject* context = nullptr;
    {
        std::lock_guard lock(eventThread().mutex);
        thread = std::exchange(eventThread().thread, nullptr);
        context = std::exchange(eventThread().context, nullptr);
    }
    if (thread == nullptr) {
        report(foundation::AssertLevel::Fatal, "mEventThread", "term");
        return;
    }
    thread->exit(0);
    thread->wait();
    delete context;  // its thread has ended
    delete thread;
}

FileSystemWatcher::FileSystemWatcher() {
    QObject* context = eventContext();
    if (context == nullptr)
        report(foundation::AssertLevel::Fatal, "mEventThread", "FileSystemWatcher",
               "Must initialize the FilesystemWatcher before creating instances");
    // Made on the event thread, so that its change notifiers belong there from the start.
    mFileSystemWatcher = callOn(context, [] { return new QFileSystemWatcher(); });
    if (context == nullptr) mFileSystemWatcher->moveToThread(nullptr);  // reports no changes
}

FileSystemWatcher::~FileSystemWatcher() {
    QFileSystemWatcher* watcher = std::exchange(mFileSystemWatcher, nullptr);
    // Through the class-wide context: an object may not run its own deletion.
    if (livesOnEventThread(watcher)) {
        callOn(eventContext(), [watcher] { delete watcher; });
    } else {
        delete watcher;
    }
}

void FileSystemWatcher::setDirectoryChangeCallback(const Callback& callback,
                                                   foundation::WorkQueueHandle callbackWorkQueue) {
    if (!callbackWorkQueue.isValid())
        report(foundation::AssertLevel::Fatal, "callbackWorkQueue.isValid()", "setDirectoryChangeCallback",
               "Must provide a valid work queue for the callback to be called in");
    // On the event thread, where the change handler runs: no change sees the new callback with
    // the old connections or the other way round.
    callOn(mFileSystemWatcher, [this, callback, callbackWorkQueue] {
        {
            std::lock_guard lock(mCallbackMutex);
            mCallback = callback;
        }
        QObject::disconnect(mFileSystemWatcher, nullptr, nullptr, nullptr);
        auto onChanged = [this, callbackWorkQueue](const QString& path) { onChange(path, callbackWorkQueue); };
        if (!QObject::connect(mFileSystemWatcher, &QFileSystemWatcher::fileChanged, mFileSystemWatcher, onChanged,
                              Qt::DirectConnection))
            report(foundation::AssertLevel::Error,
                   "QObject::connect(&mFileSystemWatcher, &QFileSystemWatcher::fileChanged, cb)",
                   "setDirectoryChangeCallback");
        if (!QObject::connect(mFileSystemWatcher, &QFileSystemWatcher::directoryChanged, mFileSystemWatcher, onChanged,
                              Qt::DirectConnection))
            report(foundation::AssertLevel::Error,
                   "QObject::connect(&mFileSystemWatcher, &QFileSystemWatcher::directoryChanged, cb)",
                   "setDirectoryChangeCallback");
    });
}

void FileSystemWatcher::onChange(const QString& path, const foundation::WorkQueueHandle& queue) {
    Callback callback;
    {
        std::lock_guard lock(mCallbackMutex);
        callback = mCallback;
    }
    if (!callback) return;
    queue.push(
            foundation::WrappedTask<void()>([callback = std::move(callback), path]() { callback(toStdString(path)); },
                                            foundation::SourceLocation{"", "operator()", 44}));
}

bool FileSystemWatcher::addPath(std::string path) {
    const QString text = QString::fromUtf8(path.data(), static_cast<int>(path.size()));
    return callOn(mFileSystemWatcher, [this, text] { return mFileSystemWatcher->addPath(text); });
}

bool FileSystemWatcher::removePath(std::string path) {
    const QString text = QString::fromUtf8(path.data(), static_cast<int>(path.size()));
    return callOn(mFileSystemWatcher, [this, text] { return mFileSystemWatcher->removePath(text); });
}

}  // namespace vel::services::qtUtils
