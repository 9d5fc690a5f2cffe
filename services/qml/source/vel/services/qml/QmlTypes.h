#pragma once

namespace vel::services::qml {

// Registers, in this order: NativeScrimOverlay 1.0 (module "NativeScrimOverlay"), then as types
// QML cannot create ("Error: only enums"), 1.0: "BridgedEnums" (module "QmlBridgedEnums"),
// "CoreBridgedEnums" (module "QmlCoreBridgedEnums") and "MenuActions" (module "QmlMenuEnum").
// Once, on the Qt main thread, before any QML loads.
void init();

// Nothing to undo: the registrations last until the process ends.
void deinit();

}  // namespace vel::services::qml
