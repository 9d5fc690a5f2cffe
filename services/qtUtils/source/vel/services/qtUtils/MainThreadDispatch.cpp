#include <vel/services/qtUtils/MainThreadDispatch.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <memory>
#include <utility>

namespace vel::services::qtUtils {

void dispatchToQtMainThread(vel::foundation::WorkItem&& item) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;  // the item's task is destroyed with the caller's item
    }
    // Qt copies the functor; the shared item is destroyed with the last copy,
    // after the call or without it.
    auto shared = std::make_shared<vel::foundation::WorkItem>(std::move(item));
    QMetaObject::invokeMethod(
            app, [shared] { shared->execute(); }, Qt::QueuedConnection);
}

}  // namespace vel::services::qtUtils
