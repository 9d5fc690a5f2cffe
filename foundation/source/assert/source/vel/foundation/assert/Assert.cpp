#include <vel/foundation/assert/Assert.h>

#include <atomic>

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

AssertFailureFn installedAssertFailureFn() { return sAssertFailureFn.load(std::memory_order_acquire); }

void installAssertFailureFn(AssertFailureFn handler) { sAssertFailureFn.store(handler, std::memory_order_release); }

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

}  // namespace detail
}  // namespace vel::foundation
