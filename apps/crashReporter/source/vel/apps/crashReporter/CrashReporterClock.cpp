/*
 * Supplies the reporter's time and waits through one replaceable object: crashReporterClock
 * returns the installed clock, or a built-in one while none is installed.
 */
#include <vel/apps/crashReporter/CrashReporterClock.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace vel::apps {

namespace {

std::atomic<CrashReporterClock*> gInstalled{nullptr};

}  // namespace

std::chrono::steady_clock::time_point CrashReporterClock::steadyNow() { return std::chrono::steady_clock::now(); }

void CrashReporterClock::sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

int64_t CrashReporterClock::utcSeconds() { return static_cast<int64_t>(::time(nullptr)); }

CrashReporterClock& crashReporterClock() {
    static CrashReporterClock own;
    CrashReporterClock* installed = gInstalled.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : own;
}

// The release store pairs with the acquire load above, so a thread that sees the new pointer also
// sees the clock fully built.
void setCrashReporterClock(CrashReporterClock* clock) { gInstalled.store(clock, std::memory_order_release); }

}  // namespace vel::apps
