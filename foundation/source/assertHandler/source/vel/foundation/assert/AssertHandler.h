#pragma once
// Installing and removing the assertion handler, the default handler and the
// forced crash. The default handler reports through the logger, telemetry and
// the call stack, so it sits above the assertion entry point they all use.
#include <vel/foundation/assert/Assert.h>

namespace vel::foundation::detail {

// Installs the handler (the default handler when null). A second install is
// reported through the first handler and then replaces it.
void initAssertions(AssertFailureFn handler);
// Removes the handler; without one installed this is a forced crash.
void termAssertions();

// Logs the report, sends its telemetry event and, for Fatal, a stack and flushes.
void defaultAssertFailureHandler(AssertLevel level, const char* condition, const char* file, int32_t line,
                                 const char* function, uint64_t skipFrames, std::string_view message);

// Logs "Forced Crash Requested" and flushes the logger, telemetry and stdio.
void onCrashRequested();
// onCrashRequested, then ends the process with SIGSEGV.
[[noreturn]] void forceCrash();

}  // namespace vel::foundation::detail
