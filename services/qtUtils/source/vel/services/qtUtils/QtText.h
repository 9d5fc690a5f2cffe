#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace vel::services::qtUtils {

// The UTF-8 bytes of the text.
std::string toStdString(const QString& text);
// The UTF-8 text as a QString.
QString toQString(std::string_view text);

// Whether the Qt object dumps run (false at start); the common start-up sets it from
// "qt.objectdump".
void setObjectDumpEnabled(bool enabled);
bool isObjectDumpEnabled();

}  // namespace vel::services::qtUtils
