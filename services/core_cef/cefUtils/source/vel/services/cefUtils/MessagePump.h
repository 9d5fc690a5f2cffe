#pragma once

// The process's one browser message pump, made, started and stopped by the runtime. Main thread.

#include <vel/services/cefQtUtils/CefQtMessagePump.h>

#include <memory>

namespace vel::services::cefUtils {

extern std::unique_ptr<vel::services::cefQtUtils::CefQtMessagePump> gMessagePump;

// The pump; while there is none, a Fatal report and null.
vel::services::cefQtUtils::CefQtMessagePump* getMessagePump();

}  // namespace vel::services::cefUtils
