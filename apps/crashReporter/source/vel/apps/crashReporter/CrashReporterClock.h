#pragma once

// The clock and the waits of the crash reporter: the steady time that bounds the retried opens,
// the waits between opens and between upload attempts, and the wall-clock seconds that name the
// offline cache's files. The process's own clock unless a test installs another, so that tests
// move time instead of sleeping.

#include <chrono>
#include <cstdint>

namespace vel::apps {

class CrashReporterClock {
public:
    virtual ~CrashReporterClock() = default;
    virtual std::chrono::steady_clock::time_point steadyNow();
    // Blocks the calling thread.
    virtual void sleepFor(std::chrono::milliseconds duration);
    // Seconds since the Unix epoch.
    virtual int64_t utcSeconds();
};

// The installed clock, else the process's own. Install before the reporter runs (not owned);
// null puts the process's own back.
CrashReporterClock& crashReporterClock();
void setCrashReporterClock(CrashReporterClock* clock);

}  // namespace vel::apps
