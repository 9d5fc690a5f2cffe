/*
 * Enters the UI layer's types into QML's process-wide registry. init() hands over the scrim first,
 * then the enumeration holders one by one, comparing each id returned for them with -1. Documents
 * can then read the enumerators by name, while an attempt to create a holder fails with
 * kOnlyEnums.
 */
#include <vel/services/qml/BridgedEnums.h>
#include <vel/services/qml/NativeScrimOverlay.h>
#include <vel/services/qml/QmlMenu.h>
#include <vel/services/qml/QmlTypes.h>

#include <vel/foundation/assert/Assert.h>

#include <qqml.h>

namespace vel::services::qml {

namespace {

constexpr const char kOnlyEnums[] = "Error: only enums";

}  // namespace

void init() {
    vel::services::windowing::registerNativeScrimOverlay();
    // Each failure is reported and the later registrations still run.
    int qmlTypeId = qmlRegisterUncreatableMetaObject(bridgedEnums::staticMetaObject, "QmlBridgedEnums", 1, 0,
                                                     "BridgedEnums", kOnlyEnums);
    // -1 is QML's answer to a refused registration, for example into a module that has been
    // protected.
    VEL_ASSERT(Fatal, qmlTypeId != -1,
               "The call [qmlRegisterUncreatableMetaObject] failed for bridgedEnums::staticMetaObject");
    qmlTypeId = qmlRegisterUncreatableMetaObject(coreBridgedEnums::staticMetaObject, "QmlCoreBridgedEnums", 1, 0,
                                                 "CoreBridgedEnums", kOnlyEnums);
    VEL_ASSERT(Fatal, qmlTypeId != -1,
               "The call [qmlRegisterUncreatableMetaObject] failed for coreBridgedEnums::staticMetaObject");
    qmlTypeId = qmlRegisterUncreatableType<QmlMenu>("QmlMenuEnum", 1, 0, "MenuActions", kOnlyEnums);
    VEL_ASSERT(Fatal, qmlTypeId != -1, "The call [qmlRegisterUncreatableType] failed for QmlMenu");
}

void deinit() {}

}  // namespace vel::services::qml
