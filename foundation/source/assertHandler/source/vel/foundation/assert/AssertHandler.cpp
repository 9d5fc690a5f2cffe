#include <vel/foundation/assert/AssertHandler.h>
#include <vel/foundation/assert/detail/FlushOutputs.h>

#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vel::foundation::detail {

void initAssertions(AssertFailureFn handler) {
    if (installedAssertFailureFn() != nullptr) {
        assertFailed(AssertLevel::Fatal, "sAssertFailureFn == nullptr", "", __LINE__, "initAssertions", 0,
                     "asserts already initialized");
    }
    installAssertFailureFn(handler != nullptr ? handler : &defaultAssertFailureHandler);
}

void termAssertions() {
    if (installedAssertFailureFn() == nullptr) {
        forceCrash();
    }
    installAssertFailureFn(nullptr);
}

void flushOutputs() {
    ILogger* logger = utils::Singleton<ILogger>::getMutableUnchecked();
    if (logger != nullptr && logger->isEnabled()) {
        logger->flush();
    }
    if (ITelemetry* telemetry = utils::Singleton<ITelemetry>::getMutableUnchecked()) {
        telemetry->flush();
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

void onCrashRequested() {
    ILogger* logger = utils::Singleton<ILogger>::getMutableUnchecked();
    if (logger != nullptr && logger->isEnabled()) {
        logger->log(LogSeverity::FATAL, __PRETTY_FUNCTION__, "Forced Crash Requested");
    }
    flushOutputs();
}

void forceCrash() {
    onCrashRequested();
    std::raise(SIGSEGV);
    // A handler that returned: end with the default action.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    std::abort();
}

}  // namespace vel::foundation::detail
