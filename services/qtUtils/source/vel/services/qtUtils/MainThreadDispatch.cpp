#include <vel/services/qtUtils/MainThreadDispatch.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <memory>
#include <utility>

namespace vel::services::qtUtils {

namespace {

// The functor of the one-shot slot object: it owns the item, runs it when called and destroys
// it with itself, so a call that never comes leaves the task destroyed unrun. The item passes
// from the pushing thread to the Qt thread by release and acquire on mItem: Qt's event-queue
// lock already orders the two, but ThreadSanitizer cannot see it.
class ItemCall {
public:
    explicit ItemCall(std::unique_ptr<vel::foundation::WorkItem> item) { mItem.store(item.release(), kPublish); }
    ItemCall(ItemCall&& other) noexcept { mItem.store(other.mItem.exchange(nullptr, kTake), kPublish); }
    ItemCall(const ItemCall& other) = delete;
    ItemCall& operator=(const ItemCall&) = delete;
    ItemCall& operator=(ItemCall&&) = delete;
    ~ItemCall() { delete mItem.exchange(nullptr, kTake); }

    void operator()() {
        if (vel::foundation::WorkItem* item = mItem.load(std::memory_order_acquire)) item->execute();
    }

private:
    static constexpr std::memory_order kPublish = std::memory_order_release;
    static constexpr std::memory_order kTake = std::memory_order_acq_rel;

    std::atomic<vel::foundation::WorkItem*> mItem{nullptr};
};

}  // namespace

void dispatchToQtMainThread(vel::foundation::WorkItem&& item) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;  // the item's task is destroyed with the caller's item
    }
    QMetaObject::invokeMethod(app, ItemCall(std::make_unique<vel::foundation::WorkItem>(std::move(item))),
                              Qt::QueuedConnection);
}

}  // namespace vel::services::qtUtils
