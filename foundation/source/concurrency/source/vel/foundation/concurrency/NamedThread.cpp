/*
 * Holds the parts of thread creation that need no template: the steps a new thread takes before
 * its body, and the error text for one that could not start.
 */
#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/services/logging/Log.h>

#include <quarn/thread/Thread.h>

namespace vel::detail {

void announceNamedThread(std::string_view name) {
    Quarn::Thread::RunThreadStartHook();
    // Names the calling thread, so this function must run on the new thread itself.
    vel::PlatformUtils::setCurrentThreadName(name);
    VEL_LOG(VERBOSE, "Thread started [{}], TID:[{}]", name, vel::foundation::process::getCurrentThreadId());
}

std::string threadStartError(std::string_view name, const std::system_error& error) {
    return ::vel::expandFormatToStr("Failed to create thread '{}': [{}:{}] {}", name, error.code().value(),
                                    error.code().message(), error.what());
}

}  // namespace vel::detail
