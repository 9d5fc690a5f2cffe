#pragma once

// The auth model's vocabulary: why a sign-in failed, the remember-me state, the age group, and
// the default account-linking optimization of a platform, with their texts. The wire carries the
// numbers only. A value without a text is reported through the assertion handler and answered
// with a fixed fallback; nothing throws, and every function may run on any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::domain::model::auth {

enum class AuthFailureType : int32_t {
    None = 0,
    NetworkError = 1,
    BadRequest = 2,
    AccountInvalid = 3,
    AccessTokenExpired = 4,
    Cancelled = 5,
    UnexpectedData = 6,
    OfflineDataUnavailable = 7,
    DnsError = 9,
    CertificateError = 10,
    ProxyError = 11,
    SessionTimedOut = 12,
    AccessDenied = 13,
    OfflineAllowedNetworkError = 15,
    Unknown = 16,
};

enum class ReMeState : int32_t {
    NotApplicable = 0,
    Discarded = 1,
    None = 2,
    Valid = 3,
    Rejected = 4,
    Ignored = 5,
    Renewed = 6,
};

enum class AgeGroup : int32_t {
    None = 0,
    Child = 1,
    Teen = 2,
    Adult = 3,
};

enum class LinkingOptimization : int32_t {
    Off = 0,
    On = 1,
};

// "NotFound" for a value without a text (8, 14, outside the table).
std::string getString(AuthFailureType type);
// "unrecognizedReMeState" outside 0-6.
std::string_view toString(ReMeState state);
// Exact, case-sensitive; "" gives None silently, any other unknown text None with a report.
AgeGroup parseAgeGroup(std::string_view text);
// "" for None and, after a report, outside 0-3.
std::string toString(AgeGroup group);
// By the platform's number (0 NULL .. 5 LUNA); Off, after a report, for any other.
LinkingOptimization getDefaultLinkingOptimization(int32_t platform);

}  // namespace vel::domain::model::auth
