#pragma once

// The records of one exchange with the cloud-sync lock service: the lock a session holds, the
// outcome of a request as cloud saves see it, and the answer to a lock acquisition. Plain values,
// copied between the session and the request functions.

#include <vel/services/http/HttpRequest.h>

#include <cstdint>
#include <string>

namespace vel::services::cloudsync {

enum class LockType : int32_t { Read = 0, Write = 1 };

struct Lock {
    std::string id;         // "x-ambrel-sync-lock" of the last answer; empty while none is held
    int64_t expiresAt = 0;  // epoch seconds of the process clock; 0 when unknown
    LockType type = LockType::Read;

    bool isValid() const { return !id.empty(); }
    bool operator==(const Lock&) const = default;
};

struct HttpResult {
    explicit HttpResult(const vel::services::HttpResponse& response);

    int32_t statusCode = 0;  // the response's status class; 200 is the only success
    int32_t httpStatus = 0;  // the raw status line; 0 when none arrived
    int32_t networkError = 0;
    int64_t durationMs = 0;
    std::string error;  // "peer[..] cert[..] body[..]" unless statusCode is 200
};

struct LockResponse {
    // The lock headers and the body are read only from an answer with status 200.
    LockResponse(LockType type, const vel::services::HttpResponse& response);

    HttpResult result;
    Lock lock;
    std::string host;
    std::string root;
    std::string manifest;
};

// Takes the lock id and the time-to-live from an answer's headers; absent headers leave the
// fields as they were.
void readLockHeaders(const vel::services::HttpHeaders& headers, Lock& lock);

}  // namespace vel::services::cloudsync
