#include <vel/services/qtUtils/ObjectMigrator.h>

#include <QCoreApplication>
#include <QThread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <utility>

namespace vel::services::qtUtils {
namespace detail {
namespace {

const QEvent::Type kObjectMigrationComplete = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

QEvent::Type ObjectMigrationComplete::eventType() { return kObjectMigrationComplete; }

// The hand-over goes through Qt's event queue, whose locks the thread checkers cannot see, so it
// is announced to them here and in run().
ObjectMigrationComplete::ObjectMigrationComplete(Callback callback)
    : QEvent(kObjectMigrationComplete), mCallback(std::move(callback)) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(this);
#endif
}

ObjectMigrationComplete::~ObjectMigrationComplete() {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(this);
#endif
}

void ObjectMigrationComplete::run(QThread* thread) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(this);
#endif
    if (mCallback) mCallback(thread);
}

}  // namespace detail

namespace {

using vel::foundation::UniqueFunction;
using vel::foundation::concurrency::Executor;

void postTo(ObjectMigrator& migrator, ObjectMigrator::Callback callback, Qt::EventPriority priority) {
    QCoreApplication::postEvent(&migrator, new detail::ObjectMigrationComplete(std::move(callback)), priority);
}

ObjectMigrator::Callback runTask(UniqueFunction<void()>&& task) {
    return [task = std::move(task)](QThread*) mutable { task(); };
}

}  // namespace

ObjectMigrator::ObjectMigrator(QThread& thread) : QObject(nullptr), mTarget(std::make_shared<PostTarget>()) {
    mTarget->migrator = this;
    moveToThread(&thread);
}

ObjectMigrator::~ObjectMigrator() {
    std::lock_guard lock(mTarget->mutex);
    mTarget->migrator = nullptr;
}

void ObjectMigrator::migrate(QObject& object, Callback callback, Qt::EventPriority priority) {
    object.moveToThread(thread());
    postTo(*this, std::move(callback), priority);
}

void ObjectMigrator::post(Callback callback) { postTo(*this, std::move(callback), Qt::NormalEventPriority); }

Executor ObjectMigrator::executor() {
    return [target = mTarget](UniqueFunction<void()>&& task) {
        std::lock_guard lock(target->mutex);
        if (target->migrator == nullptr) return;
        postTo(*target->migrator, runTask(std::move(task)), Qt::NormalEventPriority);
    };
}

bool ObjectMigrator::event(QEvent* event) {
    if (event == nullptr || event->type() != detail::ObjectMigrationComplete::eventType()) return false;
    static_cast<detail::ObjectMigrationComplete*>(event)->run(thread());
    return true;
}

Executor workExecutor(QThread& thread) {
    return [migrator = std::make_shared<ObjectMigrator>(thread)](UniqueFunction<void()>&& task) {
        postTo(*migrator, runTask(std::move(task)), Qt::NormalEventPriority);
    };
}

}  // namespace vel::services::qtUtils
