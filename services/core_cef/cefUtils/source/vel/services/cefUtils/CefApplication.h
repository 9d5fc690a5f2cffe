#pragma once

// The checks the runtime start makes of the process's application object before the browser
// starts. This platform has no application class the browser needs, so both succeed.

#include <vel/foundation/result/Result.h>

#include <string>

namespace vel::services::cefUtils {

struct CefPlatformError {
    // 2: "NSApp does not conform to CefAppProtocol".
    int code = 0;
    std::string message;
};

// Main thread, before anything else makes the application object.
vel::Result<void, std::string> installCefApplication();
vel::Result<void, CefPlatformError> verifyCefPlatform();

}  // namespace vel::services::cefUtils
