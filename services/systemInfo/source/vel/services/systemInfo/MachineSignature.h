#pragma once

// The machine signature ("pc_sign"): base64url of a compact JSON payload naming the machine and
// the login time, ".", and base64url of its HMAC-SHA-256 under one of the versioned signing keys.
//
// The signing keys are not built in. They are read, on every signature, from a private key file
// named by the setting kPcSignKeyFileSetting: a regular file of the process's user with no group
// or other permission bits, holding one "<name> <hex>" pair a line ('#' starts a comment):
//   production.v1, production.v2, test.v1 .. test.v4   the encrypted keys (lengths multiples of 16)
//   kek                                                the 32-byte key-encryption key (AES-256-CBC)
//   iv                                                 the 16-byte initialisation vector

#include <chrono>
#include <string>

namespace vel::services::systemInfo {

inline constexpr const char kPcSignKeyFileSetting[] = "app.pcSign.keyFile";

// Empty, with one ERROR line, when the key material is missing or malformed or the key does not
// decrypt.
std::string generatePcSign();
// "{year}-{month}-{day} {hour}:{min}:{sec}:{ms}" of the process clock in UTC, no leading zeros.
std::string formatLoginTimestamp();
// In a configurable build with "qa.login.forceExpiredPcSign" set, moves time 12 hours back: once
// per process unless "qa.login.forceExpiredPcSign.once" is false.
void applyDebugOverridesToLoginTime(std::chrono::system_clock::time_point& time);

}  // namespace vel::services::systemInfo
