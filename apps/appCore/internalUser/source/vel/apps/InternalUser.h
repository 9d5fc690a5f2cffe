#pragma once

#include <string>
#include <vector>

namespace vel::apps {

// False until the application core's start-up sets it. Any thread.
bool isInternalUser();
void setInternalUser(bool internal);

// The system's bundle of trusted CA certificates (PEM).
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// A bundle larger than this is not read.
inline constexpr size_t kMaxCaBundleBytes = 64u * 1024 * 1024;

// SHA-256 fingerprints of the maker's internal root certificates, as hex (colons and letter case
// do not matter): deployment data, empty by default. Before start-up evaluates the flag.
void setInternalRootFingerprints(std::vector<std::string> fingerprints);
// True when a certificate of the PEM bundle has one of the fingerprints and no file exists at
// overrideOffPath. Reads the bundle; any thread.
bool evaluateInternalUser(const std::string& caBundlePath, const std::string& overrideOffPath);

}  // namespace vel::apps
