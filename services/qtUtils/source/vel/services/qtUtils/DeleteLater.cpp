#include <vel/services/qtUtils/DeleteLater.h>

#include <vel/foundation/assert/Assert.h>

#include <QObject>

namespace vel::services::qtUtils {

void DeleteLater::operator()(QObject* object) const {
    if (!VEL_VERIFY(Warning, object, "deleteLater called with null object")) return;
    object->deleteLater();
}

}  // namespace vel::services::qtUtils
