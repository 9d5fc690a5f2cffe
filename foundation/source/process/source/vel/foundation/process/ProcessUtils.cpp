#include <vel/foundation/process/ProcessUtils.h>

#include <unistd.h>

namespace vel::foundation::process {

uint32_t getCurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

}  // namespace vel::foundation::process
