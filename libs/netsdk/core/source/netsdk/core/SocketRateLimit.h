#pragma once
// A socket's send or receive rate limiter: estimates the throughput of the
// last 1.6 s or so in 16 slots of at least 100 ms and cuts stream reads and
// writes down to a configured number of bytes per second.
#include <cstdint>

constexpr std::uint32_t kSocketRateUnit = 1460;  // allowances come in whole segments

struct SocketRateT {
    std::uint32_t limit;     // bytes per second, 0 = no limit ('maxs' / 'maxr')
    std::uint32_t rate;      // over the window ('rats' / 'ratr')
    std::uint32_t estimate;  // the rate corrected for the gaps between transfers
    std::uint32_t lastUpdate;
    std::uint32_t lastSlotChange;
    std::uint32_t slotStart[16];
    std::uint32_t slotBytes[16];
    std::uint8_t slotTransfers[16];
    std::uint8_t slot;
};

// The number of bytes the caller may move now: the wanted length, cut to
// whole segments of the allowance, or 0 (nothing this time) once the
// estimated rate has reached the limit. Datagram sockets are not limited.
std::int32_t SocketRateThrottle(SocketRateT* limiter, std::int32_t socketType, std::int32_t wanted, const char* label);
// Accounts a transfer's result; negative results only start the limiter.
void SocketRateUpdate(SocketRateT* limiter, std::int32_t bytes, const char* label);
