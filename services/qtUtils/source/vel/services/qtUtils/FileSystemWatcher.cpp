#include <vel/services/qtUtils/FileSystemWatcher.h>
#include <vel/services/qtUtils/QtText.h>

#include <vel/foundation/assert/Assert.h>

#include <QCoreApplication>
#include <QEvent>
#include <QFileSystemWatcher>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <condition_variable>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace vel::services::qtUtils {

namespace {

// Hands a call to the event thread. The hand-over goes through Qt's event queue, whose locks
// the thread checkers cannot see, so it is announced to them here.
class CallEvent : public QEvent {
public:
    explicit CallEvent(std::function<void()> call) : QEvent(type()), mCall(std::move(call)) {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(this);
#endif
    }
    static QEvent::Type type() {
        static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
        return registered;
    }
    void run() { mCall(); }

private:
    std::function<void()> mCall;
};

// Lives on the event thread and runs the calls posted to it.
class EventThreadContext : public QObject {
public:
    bool event(QEvent* event) override {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(event);
#endif
        if (event->type() != CallEvent::type()) return QObject::event(event);
        static_cast<CallEvent*>(event)->run();
        return true;
    }
};

// Says when its event dispatcher exists: posting to the thread before that would race with
// the dispatcher's set-up.
class EventLoopThread : public QThread {
public:
    void waitUntilRunning() {
        std::unique_lock lock(mMutex);
        mStarted.wait(lock, [&] { return mRunning; });
    }
    // After QThread::wait: takes the lock the thread's last step released, so that what the
    // thread did (the work it queued) is seen as done before what follows here.
    void waitUntilFinished() {
        std::unique_lock lock(mMutex);
        mStarted.wait(lock, [&] { return mFinished; });
    }

protected:
    void run() override {
        {
            // Notified under the lock: once the waiter has it back, nothing here touches the
            // condition again, and the thread object may go.
            std::lock_guard lock(mMutex);
            mRunning = true;
            mStarted.notify_all();
        }
        exec();
        std::lock_guard lock(mMutex);
        mFinished = true;
        mStarted.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mStarted;
    bool mRunning = false;   // guarded by mMutex
    bool mFinished = false;  // guarded by mMutex
};

// The one event thread, and the object on it through which work is handed over.
struct EventThread {
    std::mutex mutex;
    QThread* thread = nullptr;              // guarded by mutex
    EventThreadContext* context = nullptr;  // guarded by mutex
};

EventThread& eventThread() {
    static EventThread holder;
    return holder;
}

// The running event thread's context when object lives there and this is another thread.
EventThreadContext* contextFor(QObject* object) {
    if (object == nullptr) return nullptr;
    std::lock_guard lock(eventThread().mutex);
    QThread* thread = eventThread().thread;
    if (thread == nullptr || object->thread() != thread || !thread->isRunning() || thread == QThread::currentThread())
        return nullptr;
    return eventThread().context;
}

// The misuse reports name the member the original checks read.
void report(foundation::AssertLevel level, const char* condition, const char* function, const char* message = "") {
    foundation::detail::assertFailed(level, condition, "", 0, function, 0, message);
}

// Runs f on the event thread when object lives there and waits for its answer; at once
// otherwise (on the event thread itself, or for a watcher made without one).
template <class F>
auto callOn(QObject* object, F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    EventThreadContext* context = contextFor(object);
    if (context == nullptr) return f();
    struct Call {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::conditional_t<std::is_void_v<R>, int, R> result{};
    };
    auto call = std::make_shared<Call>();
    QCoreApplication::postEvent(context, new CallEvent([call, f]() mutable {
                                    std::conditional_t<std::is_void_v<R>, int, R> result{};
                                    if constexpr (std::is_void_v<R>) {
                                        f();
                                    } else {
                                        result = f();
                                    }
                                    std::lock_guard lock(call->mutex);
                                    call->result = std::move(result);
                                    call->finished = true;
                                    call->done.notify_all();
                                }));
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
    auto* thread = new EventLoopThread();
    auto* context = new EventThreadContext();
    context->moveToThread(thread);
    thread->start(QThread::InheritPriority);
    thread->waitUntilRunning();
    eventThread().thread = thread;
    eventThread().context = context;
}

void FileSystemWatcher::term() {
    QThread* thread = nullptr;
    EventThreadContext* context = nullptr;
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
    static_cast<EventLoopThread*>(thread)->waitUntilFinished();
    delete context;  // its thread has ended
    delete thread;
}

FileSystemWatcher::FileSystemWatcher() {
    EventThreadContext* context = nullptr;
    {
        std::lock_guard lock(eventThread().mutex);
        context = eventThread().context;
    }
    if (context == nullptr)
        report(foundation::AssertLevel::Fatal, "mEventThread", "FileSystemWatcher",
               "Must initialize the FilesystemWatcher before creating instances");
    // Made on the event thread, so that its change notifiers belong there from the start.
    mFileSystemWatcher = callOn(context, [] { return new QFileSystemWatcher(); });
    if (context == nullptr) mFileSystemWatcher->moveToThread(nullptr);  // reports no changes
}

FileSystemWatcher::~FileSystemWatcher() {
    QFileSystemWatcher* watcher = std::exchange(mFileSystemWatcher, nullptr);
    callOn(watcher, [watcher] { delete watcher; });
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
