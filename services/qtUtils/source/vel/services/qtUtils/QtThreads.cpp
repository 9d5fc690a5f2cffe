#include <vel/services/qtUtils/QtThreads.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

namespace vel::services::qtUtils {

bool isQtMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void disconnectAndReset(std::optional<QMetaObject::Connection>& connection) {
    if (!connection) return;
    QObject::disconnect(*connection);
    connection.reset();
}

}  // namespace vel::services::qtUtils
