#pragma once

// Runs callbacks on one QThread by posting itself a private event, and moves other objects to that
// thread. Every operation may be called from any thread; a callback always runs later, on the
// migrator's thread, from that thread's event loop. Callbacks still queued when the migrator is
// destroyed, or whose thread ended, are destroyed unrun.

#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/UniqueFunction.h>

#include <QEvent>
#include <QObject>

#include <memory>
#include <mutex>

class QThread;

namespace vel::services::qtUtils {

namespace detail {

// Carries one callback to the migrator; destroyed, with the callback, whether it ran or not.
class ObjectMigrationComplete : public QEvent {
public:
    using Callback = vel::foundation::UniqueFunction<void(QThread*)>;

    // Registered once, during static initialisation.
    static QEvent::Type eventType();

    explicit ObjectMigrationComplete(Callback callback);
    ~ObjectMigrationComplete() override;
    void run(QThread* thread);

private:
    Callback mCallback;
};

}  // namespace detail

class ObjectMigrator : public QObject {
    Q_OBJECT

public:
    using Callback = detail::ObjectMigrationComplete::Callback;

    // No parent; lives on `thread` from here on.
    explicit ObjectMigrator(QThread& thread);
    // On the migrator's thread. Executors from executor() post nothing once this has begun.
    ~ObjectMigrator() override;

    // Moves `object` (from the calling thread, as QObject::moveToThread asks) to the migrator's
    // thread, then posts `callback`, which receives that thread.
    void migrate(QObject& object, Callback callback, Qt::EventPriority priority);
    void post(Callback callback);

    // An executor that posts each task here while the migrator lives, and otherwise drops it
    // unrun on the calling thread.
    vel::foundation::concurrency::Executor executor();

    // Runs a migration callback; any other event is unhandled.
    bool event(QEvent* event) override;

private:
    // Shared with the executors: the poster holds the mutex while it posts, and the destructor
    // clears the pointer under it, so nothing is posted to a migrator being destroyed.
    struct PostTarget {
        std::mutex mutex;
        ObjectMigrator* migrator = nullptr;  // guarded by mutex
    };

    std::shared_ptr<PostTarget> mTarget;
};

// An executor that owns a migrator on `thread` of its own: copies share it, and the last copy
// destroys it.
vel::foundation::concurrency::Executor workExecutor(QThread& thread);

}  // namespace vel::services::qtUtils
