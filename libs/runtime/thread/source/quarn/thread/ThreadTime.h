// Time values of the thread library. Every time-out is an absolute wall-clock
// deadline (GetThreadTime() plus an interval); only ThreadSleep takes an interval.
#pragma once

#include <cstdint>
#include <ctime>

namespace Quarn::Thread {

struct ThreadTime {
    int64_t tv_sec = 0;
    int64_t tv_nsec = 0;

    constexpr ThreadTime() = default;
    constexpr ThreadTime(int64_t seconds, int64_t nanoseconds) : tv_sec(seconds), tv_nsec(nanoseconds) {}

    timespec ToTimespec() const {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(tv_sec);
        ts.tv_nsec = static_cast<long>(tv_nsec);
        return ts;
    }

    // Sum with the nanoseconds carried into the seconds.
    constexpr ThreadTime& operator+=(const ThreadTime& other) {
        tv_sec += other.tv_sec;
        tv_nsec += other.tv_nsec;
        while (tv_nsec >= 1000000000) {
            tv_nsec -= 1000000000;
            ++tv_sec;
        }
        return *this;
    }
    // Difference with a second borrowed when the nanoseconds go negative.
    constexpr ThreadTime& operator-=(const ThreadTime& other) {
        tv_sec -= other.tv_sec;
        tv_nsec -= other.tv_nsec;
        while (tv_nsec < 0) {
            tv_nsec += 1000000000;
            --tv_sec;
        }
        return *this;
    }
    friend constexpr ThreadTime operator+(ThreadTime a, const ThreadTime& b) { return a += b; }
    friend constexpr ThreadTime operator-(ThreadTime a, const ThreadTime& b) { return a -= b; }

    // Field by field, seconds first.
    friend constexpr bool operator==(const ThreadTime& a, const ThreadTime& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }
    friend constexpr bool operator!=(const ThreadTime& a, const ThreadTime& b) { return !(a == b); }
    friend constexpr bool operator<(const ThreadTime& a, const ThreadTime& b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    }
    friend constexpr bool operator>(const ThreadTime& a, const ThreadTime& b) { return b < a; }
    friend constexpr bool operator<=(const ThreadTime& a, const ThreadTime& b) { return !(b < a); }
    friend constexpr bool operator>=(const ThreadTime& a, const ThreadTime& b) { return !(a < b); }
};

// Try once, never wait.
inline constexpr ThreadTime kTimeoutImmediate{0, 0};
// Wait without time-out. The nanoseconds are 2147483647 on purpose: the value
// is only ever compared, never handed to the operating system.
inline constexpr ThreadTime kTimeoutNone{2147483647, 2147483647};
inline constexpr ThreadTime kTimeoutYield{0, 0};

// The current wall-clock time (CLOCK_REALTIME), 64-bit seconds.
ThreadTime GetThreadTime();

// kTimeoutImmediate yields the processor; any other interval sleeps once for
// it (an interrupted sleep is not resumed).
void ThreadSleep(const ThreadTime& interval);

}  // namespace Quarn::Thread
