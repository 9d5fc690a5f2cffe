#include <vel/foundation/utilities/Clock.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vel {

namespace {

class PlatformClockSource final : public IClockSource {
public:
    SystemTimePoint systemNow() const override {
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    }
    SteadyTimePoint steadyNow() const override {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
    }
};

}  // namespace

const IClockSource& IClockSource::platform() {
    static const PlatformClockSource source;
    return source;
}

int64_t BaseClock::nowSeconds() const {
    // duration_cast truncates toward zero, also before the epoch.
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

int64_t BaseClock::secondsSince(int64_t t) const { return nowSeconds() - t; }

DefaultClock::DefaultClock(const IClockSource& source)
    : mSource(source), mAnchor(Anchor{source.systemNow(), source.steadyNow(), false}) {
    if (now() < kFloor) {
        mAnchor.lock()->system = kFloor;
    }
}

SystemTimePoint DefaultClock::advance(const Anchor& anchor, SteadyTimePoint steadyNow) {
    return anchor.system + std::chrono::duration_cast<std::chrono::microseconds>(steadyNow - anchor.steady);
}

SystemTimePoint DefaultClock::now() const {
    const auto anchor = mAnchor.lockShared();
    return advance(*anchor, mSource.steadyNow());
}

std::optional<SystemTimePoint> DefaultClock::trustedNow() const {
    const auto anchor = mAnchor.lockShared();
    if (!anchor->trusted) return std::nullopt;
    return advance(*anchor, mSource.steadyNow());
}

void DefaultClock::setTrustedTime(SystemTimePoint s, SteadyTimePoint m) {
    auto anchor = mAnchor.lock();
    *anchor = Anchor{s, m, true};
}

}  // namespace vel

namespace vel::foundation {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

SteadyTimePoint steadyNow() { return IClockSource::platform().steadyNow(); }

// The "btime" line of /proc/stat: the boot's epoch seconds; false when it cannot be read.
bool readBootSeconds(int64_t& seconds) {
    FILE* file = std::fopen("/proc/stat", "re");
    if (file == nullptr) return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        long long value = 0;
        if (std::strncmp(line, "btime ", 6) == 0 && std::sscanf(line + 6, "%lld", &value) == 1) {
            seconds = value;
            found = true;
        }
    }
    std::fclose(file);
    return found;
}

double secondsBetween(SteadyTimePoint from, SteadyTimePoint to) {
    return static_cast<double>((to - from).count()) / 1e9;
}

const SteadyTimePoint gProcessStart = steadyNow();
std::atomic<int64_t> gLastResume{getBootTime().time_since_epoch().count()};

}  // namespace

SteadyTimePoint toSteadyTime(SystemTimePoint t, const IClockSource& source) {
    const SystemTimePoint s = source.systemNow();
    const SteadyTimePoint m = source.steadyNow();
    return m + nanoseconds((t - s).count() * 1000);
}

SystemTimePoint toSystemTime(SteadyTimePoint m, const IClockSource& source) {
    const SteadyTimePoint steady = source.steadyNow();
    const SystemTimePoint s = source.systemNow();
    return s + std::chrono::duration_cast<microseconds>(std::chrono::duration_cast<milliseconds>(m - steady));
}

SteadyTimePoint getBootTime() {
    const int64_t epoch = static_cast<int64_t>(std::time(nullptr));
    int64_t boot = epoch;
    if (!readBootSeconds(boot)) boot = epoch;
    return steadyNow() - nanoseconds((epoch - boot) * 1'000'000'000);
}

double getSystemUptime() {
    static const SteadyTimePoint boot = getBootTime();
    return secondsBetween(boot, steadyNow());
}

double getAppUptime() { return secondsBetween(gProcessStart, steadyNow()); }

double getTimeSinceSystemResume() {
    return secondsBetween(SteadyTimePoint(nanoseconds(gLastResume.load(std::memory_order_relaxed))), steadyNow());
}

void markSystemResume() { gLastResume.store(steadyNow().time_since_epoch().count(), std::memory_order_relaxed); }

bool hasExpired(SteadyTimePoint deadline, bool inclusive) {
    const SteadyTimePoint n = steadyNow();
    return inclusive ? n >= deadline : n > deadline;
}

bool isPending(SteadyTimePoint deadline, bool inclusive) {
    const SteadyTimePoint n = steadyNow();
    return inclusive ? n <= deadline : n < deadline;
}

void SimpleTimer::start() {
    mStart = steadyNow();
    mRunning = true;
}

void SimpleTimer::stop() {
    if (!mRunning) return;
    mElapsed = elapsed();
    mRunning = false;
}

bool SimpleTimer::isRunning() const { return mRunning; }

std::chrono::nanoseconds SimpleTimer::elapsed() const { return mRunning ? steadyNow() - mStart : mElapsed; }

}  // namespace vel::foundation
