#include <vel/foundation/platform/PlatformUtils.h>

#include <quarn/thread/ThreadBase.h>

namespace vel::PlatformUtils {

void setCurrentThreadName(std::string_view name) { Quarn::Thread::SetSystemThreadName(name); }

}  // namespace vel::PlatformUtils
