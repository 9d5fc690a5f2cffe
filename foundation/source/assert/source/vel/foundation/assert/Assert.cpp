#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/assert/detail/FlushOutputs.h>

#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vel::foundation {

const char* assertLevelName(AssertLevel level) {
    switch (level) {
    case AssertLevel::Fatal: return "Fatal";
    case AssertLevel::Error: return "Error";
    case AssertLevel::Warning: return "Warning";
    case AssertLevel::Debug: return "Debug";
    }
    return nullptr;
}

namespace detail {

namespace {

std::atomic<AssertFailureFn> sAssertFailureFn{nullptr};
thread_local bool tlsInAssertFailure = false;

}  // namespace

void initAssertions(AssertFailureFn handler) {
    if (sAssertFailureFn.load(std::memory_order_acquire) != nullptr) {
        assertFailed(AssertLevel::Fatal, "sAssertFailureFn == nullptr", "", __LINE__, "initAssertions", 0,
                     "asserts already initialized");
    }
    sAssertFailureFn.store(handler != nullptr ? handler : &defaultAssertFailureHandler, std::memory_order_release);
}

void termAssertions() {
    if (sAssertFailureFn.load(std::memory_order_acquire) == nullptr) {
        forceCrash();
    }
    sAssertFailureFn.store(nullptr, std::memory_order_release);
}

__attribute__((noinline)) void assertFailed(AssertLevel level, const char* condition, const char* file, int32_t line,
                                            const char* function, uint64_t skipFrames, std::string_view message) {
    const AssertFailureFn handler = sAssertFailureFn.load(std::memory_order_acquire);
    if (handler == nullptr || tlsInAssertFailure) {
        return;
    }
    struct ResetFlag {
        ~ResetFlag() { tlsInAssertFailure = false; }
    } resetFlag;
    tlsInAssertFailure = true;
    handler(level, condition, file, line, function, skipFrames + 1, message);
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

}  // namespace detail
}  // namespace vel::foundation
