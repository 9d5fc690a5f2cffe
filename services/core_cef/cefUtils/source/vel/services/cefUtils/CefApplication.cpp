#include <vel/services/cefUtils/CefApplication.h>

namespace vel::services::cefUtils {

vel::Result<void, std::string> installCefApplication() { return vel::makeOk(); }

vel::Result<void, CefPlatformError> verifyCefPlatform() { return vel::makeOk(); }

}  // namespace vel::services::cefUtils
