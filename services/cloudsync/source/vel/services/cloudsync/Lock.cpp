/*
 * Turns the HTTP answers of the lock service into plain records. A LockResponse first records the
 * outcome of the request, and only on status 200 goes on to the lock headers and then the body.
 * The time-to-live becomes an absolute expiry on the process clock, with arithmetic that stops at
 * the largest time instead of overflowing.
 */
#include <vel/services/cloudsync/CloudSyncXml.h>
#include <vel/services/cloudsync/Lock.h>

#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>

#include <cctype>
#include <cstdint>
#include <limits>

namespace vel::services::cloudsync {

namespace {

constexpr const char* kLockHeader = "x-ambrel-sync-lock";
constexpr const char* kLockTtlHeader = "x-ambrel-sync-lock-ttl";

// Leading blanks skipped, digits up to the first other character, none read as 0; a value past
// 64 bits stays at the largest one rather than wrapping into an expired lock.
uint64_t readTtl(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
    uint64_t value = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const auto digit = static_cast<uint64_t>(text[at] - '0');
        // Tests before multiplying whether the next digit still fits. With a limit of 255, a value
        // of 25 may take a 5 but not a 6, as (255 - 6) / 10 is 24.
        if (value > (kMax - digit) / 10) return kMax;
        value = value * 10 + digit;
    }
    return value;
}

int64_t nowSeconds() { return vel::foundation::utils::Singleton<vel::IClock>::getMutable().nowSeconds(); }

}  // namespace

// The names cross over: the response's status becomes statusCode, while its statusCode becomes
// httpStatus.
HttpResult::HttpResult(const vel::services::HttpResponse& response)
    : statusCode(static_cast<int32_t>(response.status)),
      httpStatus(response.statusCode),
      networkError(static_cast<int32_t>(response.errorCode)),
      durationMs(static_cast<int64_t>(response.elapsed.count())) {
    if (statusCode != 200) {
        error = "peer[" + response.remoteAddress + "] cert[" + response.certificateInfo + "] body[" + response.body +
                "]";
    }
}

LockResponse::LockResponse(LockType type, const vel::services::HttpResponse& response) : result(response) {
    // Set before the status check, so a refused request still tells which type was asked for; its
    // id stays empty and isValid() is false.
    lock.type = type;
    if (result.statusCode != 200) return;
    readLockHeaders(response.headers, lock);
    parseLockResponseBody(response, *this);
}

void readLockHeaders(const vel::services::HttpHeaders& headers, Lock& lock) {
    if (const auto id = headers.find(kLockHeader); id != headers.end()) lock.id = id->second;
    if (const auto ttl = headers.find(kLockTtlHeader); ttl != headers.end()) {
        const uint64_t seconds = readTtl(ttl->second);
        const int64_t now = nowSeconds();
        // For a negative clock the room exceeds the signed range: at -5 it is the largest time
        // plus 5. Negating now + 1 instead of now avoids overflow at the smallest value.
        constexpr int64_t kLatest = std::numeric_limits<int64_t>::max();
        // The seconds left before the largest time; the sum is taken in unsigned arithmetic.
        const uint64_t room = now >= 0 ? static_cast<uint64_t>(kLatest - now)
                                       : static_cast<uint64_t>(kLatest) + static_cast<uint64_t>(-(now + 1)) + 1;
        // At 1000 a time-to-live of 30 gives 1030. A negative clock wraps in the unsigned sum and
        // comes back right: -5 and 30 give 25.
        lock.expiresAt = seconds > room ? kLatest : static_cast<int64_t>(static_cast<uint64_t>(now) + seconds);
    }
}

}  // namespace vel::services::cloudsync
