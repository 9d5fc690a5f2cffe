#include <vel/services/qml/BridgedEnums.h>
#include <vel/services/qml/NativeScrimOverlay.h>
#include <vel/services/qml/QmlTypes.h>

#include <vel/foundation/assert/Assert.h>

#include <qqml.h>

namespace vel::services::qml {

namespace {

constexpr const char kOnlyEnums[] = "Error: only enums";

}  // namespace

void init() {
    vel::services::windowing::registerNativeScrimOverlay();
    int qmlTypeId = qmlRegisterUncreatableMetaObject(bridgedEnums::staticMetaObject, "QmlBridgedEnums", 1, 0,
                                                     "BridgedEnums", kOnlyEnums);
    VEL_ASSERT(Fatal, qmlTypeId != -1, "Failed to register BridgedEnums");
    qmlTypeId = qmlRegisterUncreatableMetaObject(coreBridgedEnums::staticMetaObject, "QmlCoreBridgedEnums", 1, 0,
                                                 "CoreBridgedEnums", kOnlyEnums);
    VEL_ASSERT(Fatal, qmlTypeId != -1, "Failed to register CoreBridgedEnums");
}

}  // namespace vel::services::qml
