#pragma once

#include <vel/foundation/utilities/Clock.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace vel::foundation::testing {

// A clock that stands still at `time` until a test (or setTrustedTime) moves it.
class FixedClock : public vel::BaseClock {
public:
    FixedClock() = default;
    explicit FixedClock(std::int64_t micros) : time(std::chrono::microseconds(micros)) {}

    vel::SystemTimePoint now() const override { return time; }
    std::optional<vel::SystemTimePoint> trustedNow() const override { return time; }
    void setTrustedTime(vel::SystemTimePoint system, vel::SteadyTimePoint) override { time = system; }

    vel::SystemTimePoint time{};
};

}  // namespace vel::foundation::testing
