#pragma once

#include <QMetaObject>

#include <optional>

namespace vel::services::qtUtils {

// Whether the caller runs on the Qt application object's thread; false without one.
bool isQtMainThread();

// Disconnects a held connection and empties the optional; an empty one is left alone.
void disconnectAndReset(std::optional<QMetaObject::Connection>& connection);

}  // namespace vel::services::qtUtils
