#pragma once

// Certificates the user's certificate store holds under a label, as identity records, and the
// system's trust anchors as DER. Neither fails as a whole: problems are logged at error level
// and the certificate concerned is left out. No state is kept between calls.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

struct CertInfo {
    std::array<uint8_t, 20> thumbprint{};  // SHA-1 of the DER
    std::array<uint8_t, 20> nameHash{};    // SHA-1 of the subject's first common name (UTF-8)
    std::array<uint8_t, 32> sha256Hash{};  // SHA-256 of the DER

    friend bool operator==(const CertInfo&, const CertInfo&) = default;
};

// One record for each certificate filed under the label, in the store's order.
std::vector<CertInfo> getCertificates(std::string_view label);

// Each anchor's DER bytes, in the order of the system's anchor list.
std::vector<std::string> getRootCertificates();

}  // namespace vel
