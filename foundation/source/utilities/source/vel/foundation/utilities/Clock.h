#pragma once

// The process's notion of "now". DefaultClock reads the system clock once, when it is made, and
// then advances by the monotonic clock, so later changes of the machine's clock do not move it;
// a trusted time from the backend re-anchors it. The process instance is
// vel::foundation::utils::Singleton<vel::IClock>, created by the application core.

#include <vel/foundation/concurrency/LockedValue.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>

namespace vel {

// Microseconds since the Unix epoch.
using SystemTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
// Nanoseconds of the monotonic clock (CLOCK_MONOTONIC).
using SteadyTimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

class IClock {
public:
    virtual ~IClock() = default;
    // Epoch seconds of now(), truncated toward zero.
    virtual int64_t nowSeconds() const = 0;
    // nowSeconds() - t; negative for a t in the future.
    virtual int64_t secondsSince(int64_t t) const = 0;
    virtual SystemTimePoint now() const = 0;
    // Empty until a trusted time was set, else now().
    virtual std::optional<SystemTimePoint> trustedNow() const = 0;
    // The trusted wall-clock time s, valid at the monotonic reading m.
    virtual void setTrustedTime(SystemTimePoint s, SteadyTimePoint m) = 0;
};

// The seconds-based operations on top of now().
class BaseClock : public IClock {
public:
    int64_t nowSeconds() const override;
    int64_t secondsSince(int64_t t) const override;
};

// Where DefaultClock reads the platform's clocks; tests hand in their own readings.
class IClockSource {
public:
    virtual ~IClockSource() = default;
    virtual SystemTimePoint systemNow() const = 0;
    virtual SteadyTimePoint steadyNow() const = 0;
    // CLOCK_REALTIME and CLOCK_MONOTONIC; lives for the whole process.
    static const IClockSource& platform();
};

class DefaultClock : public BaseClock {
public:
    // No machine time before this floor is believed: 2026-11-28 00:00:00 UTC.
    static constexpr SystemTimePoint kFloor{std::chrono::microseconds(1'795'824'000'000'000)};

    // source must outlive the clock.
    explicit DefaultClock(const IClockSource& source = IClockSource::platform());

    SystemTimePoint now() const override;
    std::optional<SystemTimePoint> trustedNow() const override;
    void setTrustedTime(SystemTimePoint s, SteadyTimePoint m) override;

private:
    struct Anchor {
        SystemTimePoint system;
        SteadyTimePoint steady;
        bool trusted = false;
    };
    static SystemTimePoint advance(const Anchor& anchor, SteadyTimePoint steadyNow);

    const IClockSource& mSource;
    foundation::LockedValue<Anchor, std::shared_mutex> mAnchor;  // guarded by its own lock
};

}  // namespace vel

namespace vel::foundation {

// The steady time point of the same instant as t, and back; both read the platform clocks, not
// the process clock. toSystemTime counts the offset in whole milliseconds.
SteadyTimePoint toSteadyTime(SystemTimePoint t, const IClockSource& source = IClockSource::platform());
SystemTimePoint toSystemTime(SteadyTimePoint m, const IClockSource& source = IClockSource::platform());

// The monotonic reading at the machine's boot (from /proc/stat's "btime"; now when it cannot be
// read).
SteadyTimePoint getBootTime();
// Seconds since boot (the boot time taken once), since this module was loaded, and since the
// last markSystemResume (before the first, since boot).
double getSystemUptime();
double getAppUptime();
double getTimeSinceSystemResume();
// Called by the power-event handler when the machine resumes.
void markSystemResume();

// Against the monotonic clock's now N: inclusive ? N >= deadline : N > deadline.
bool hasExpired(SteadyTimePoint deadline, bool inclusive);
// inclusive ? N <= deadline : N < deadline.
bool isPending(SteadyTimePoint deadline, bool inclusive);

// A stopwatch on the monotonic clock with one owner; stopped with elapsed 0 when made. start
// measures from its call; stop freezes the elapsed time.
class SimpleTimer {
public:
    virtual ~SimpleTimer() = default;
    virtual void start();
    virtual void stop();
    virtual bool isRunning() const;
    virtual std::chrono::nanoseconds elapsed() const;

private:
    SteadyTimePoint mStart = SteadyTimePoint::max();
    bool mRunning = false;
    std::chrono::nanoseconds mElapsed{0};
};

}  // namespace vel::foundation
