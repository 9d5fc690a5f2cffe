#pragma once

namespace vel::services::qml {

// Registers NativeScrimOverlay 1.0 (module "NativeScrimOverlay"), then "BridgedEnums" (module
// "QmlBridgedEnums") and "CoreBridgedEnums" (module "QmlCoreBridgedEnums"), 1.0, as types QML
// cannot create. Once, at start-up.
void init();

}  // namespace vel::services::qml
