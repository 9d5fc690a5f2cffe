#pragma once

// The action the service runs once at start, on the suite helpers it was built with.

#include <cstdint>

namespace vel::apps {

class SuiteUtils;

// Kept in "machine.bgsStartAction" for the next service start.
enum class StartAction : int32_t { None = 0, ClearAppCache = 1 };

enum class StartActionResult : int32_t { None = 0, RestartPending = 1, Invalid = 2 };

class StartActionHandler {
public:
    // A null pointer is reported (Fatal) and kept.
    explicit StartActionHandler(SuiteUtils* suiteUtils);

    SuiteUtils* suiteUtils() const { return mSuiteUtils; }

    // Stores the action under the machine scope, which the service saves to machine.ini.
    void setStartAction(StartAction action);

    // Not handled yet and the per-user agent connected. The kernel thread only, as is the next.
    bool canHandleStartAction() const;
    // Once per process: consumes the stored action (0 written back before it runs) and runs it.
    StartActionResult handleOnStartAction();
    StartActionResult clearAppCache();

private:
    bool mHandled = false;
    SuiteUtils* mSuiteUtils;
};

}  // namespace vel::apps
