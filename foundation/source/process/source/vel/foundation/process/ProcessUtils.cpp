#include <vel/foundation/process/ProcessUtils.h>

#include <quarn/thread/ThreadBase.h>

namespace vel::foundation::process {

uint32_t getCurrentThreadId() { return Quarn::Thread::GetSysThreadId(); }

}  // namespace vel::foundation::process
