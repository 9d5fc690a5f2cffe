/*
 * Keeps a stream socket near a bytes-per-second limit by comparing the limit with a throughput
 * estimate taken from a ring of time slots. A caller asks SocketRateThrottle how much it may move
 * and reports the result to SocketRateUpdate, which adds the bytes to the current slot and
 * recomputes the rates. A refused request runs the update with zero bytes, so the estimate falls
 * as time passes and traffic can resume.
 */
#include <netsdk/core/SocketRateLimit.h>

#include <netsdk/core/Tolm.h>

#include <sys/socket.h>

namespace {

// Zero marks an unset time in the limiter, so a tick of 0 is reported as 1.
std::uint32_t tickNow() {
    const std::uint32_t now = TolmGetTickMs();
    return now == 0 ? 1 : now;
}

std::int32_t since(std::uint32_t now, std::uint32_t then) { return static_cast<std::int32_t>(now - then); }

}  // namespace

std::int32_t SocketRateThrottle(SocketRateT* limiter, std::int32_t socketType, std::int32_t wanted, const char* label) {
    if (limiter == nullptr || limiter->limit == 0 || socketType != SOCK_STREAM) return wanted;
    if (limiter->limit < kSocketRateUnit) limiter->limit = kSocketRateUnit;
    const std::int64_t allowance = static_cast<std::int64_t>(limiter->limit) - limiter->estimate;
    // At or above the limit nothing may go; below it, whole segments of what
    // is left.
    if (allowance <= 0) {
        wanted = 0;
    } else if (allowance < wanted) {
        // With a limit of 10000 and an estimate of 6000, a request for 8000 is cut to 2920, two
        // units of 1460; an allowance below 1460 gives 0.
        wanted = static_cast<std::int32_t>(allowance / kSocketRateUnit * kSocketRateUnit);
    }
    if (wanted != 0) return wanted;
    SocketRateUpdate(limiter, 0, label);
    return 0;
}

void SocketRateUpdate(SocketRateT* limiter, std::int32_t bytes, const char*) {
    if (limiter == nullptr) return;
    const std::uint32_t now = tickNow();
    if (limiter->lastUpdate == 0) {
        // Backdated so that the first accounted call counts as a transfer and moves on to the next
        // slot.
        limiter->lastUpdate = now - 2;
        limiter->lastSlotChange = now - 100;
        limiter->rate = limiter->limit;
        limiter->estimate = limiter->limit;
    }
    if (bytes < 0) return;

    const std::uint8_t current = limiter->slot;
    limiter->slotBytes[current] += static_cast<std::uint32_t>(bytes);
    if (since(now, limiter->lastUpdate) >= 2) {
        if (limiter->slotTransfers[current] < 255) ++limiter->slotTransfers[current];
        limiter->lastUpdate = now;
    }
    if (limiter->slotStart[current] == 0) limiter->slotStart[current] = now;

    std::uint32_t windowStart = 0;
    std::uint32_t total = 0;
    std::uint32_t transfers = 0;
    // Walks from the oldest slot to the current one, so the first start time found opens the
    // window.
    for (int step = 1; step <= 16; ++step) {
        const int index = (current + step) % 16;
        if (windowStart == 0 && limiter->slotStart[index] != 0) windowStart = limiter->slotStart[index];
        total += limiter->slotBytes[index];
        transfers += limiter->slotTransfers[index];
    }
    const std::int32_t span = since(now, windowStart);
    if (windowStart != 0 && span > 0) {
        const std::uint32_t spanMs = static_cast<std::uint32_t>(span);
        // 30000 bytes in 1000 ms over 10 transfers give a gap of 200 ms, so rate is 30000 and
        // estimate 25000.
        const std::uint32_t gap = transfers > 0 ? 2 * (spanMs / transfers) : 0;
        limiter->rate = static_cast<std::uint32_t>(static_cast<std::uint64_t>(total) * 1000 / spanMs);
        limiter->estimate = static_cast<std::uint32_t>(static_cast<std::uint64_t>(total) * 1000 / (spanMs + gap));
    }

    if (since(now, limiter->lastSlotChange) >= 100) {
        const std::uint8_t next = static_cast<std::uint8_t>((current + 1) % 16);
        limiter->slot = next;
        limiter->slotBytes[next] = 0;
        limiter->slotStart[next] = 0;
        limiter->slotTransfers[next] = 0;
        limiter->lastSlotChange = now;
    }
}
