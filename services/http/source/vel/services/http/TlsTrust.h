#pragma once

// The TLS layer's trust set-up before the first connection: the blocklist of public-key
// digests, then the CA certificates (the provisioned resources, then the system anchors), each
// installed in list order. Runs once on the start-up thread.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vel::services::httpUtils {

using SpkiDigest = std::array<uint8_t, 32>;
// The system's anchors as DER texts, in bundle order.
using RootCertificateSource = std::function<std::vector<std::string>()>;

// The SHA-256 digests of refused SubjectPublicKeyInfos that loadSpkiBlocklist installs; the
// list ships empty.
void setSpkiBlocklistDigests(std::vector<SpkiDigest> digests);
// Installs the digests held; a failure is logged and start-up goes on.
void loadSpkiBlocklist();
// Every resource under "/cacertificates/" (letter case ignored), as stored, then the anchors.
std::vector<std::string> collectCaCertificates(const RootCertificateSource& roots);
// loadSpkiBlocklist, collectCaCertificates, then each entry installed in order; a refused entry
// is skipped.
void installTlsTrust(const RootCertificateSource& roots);

}  // namespace vel::services::httpUtils
