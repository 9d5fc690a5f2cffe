#pragma once

namespace vel::services::qml {

// Registers "BridgedEnums" (module "QmlBridgedEnums") and "CoreBridgedEnums" (module
// "QmlCoreBridgedEnums"), 1.0, as types QML cannot create. Once, at start-up.
void init();

}  // namespace vel::services::qml
