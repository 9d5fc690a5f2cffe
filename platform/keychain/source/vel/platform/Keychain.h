#pragma once

// The certificate store: a folder of PEM files, each file's name its label and its certificates
// in file order, and the system's trust anchors from one PEM bundle. Answers carry a status the
// way a keychain query does: kKeychainOk, kKeychainItemNotFound, or the errno of a failed read.
// Any thread may call these; the two paths are read under a lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::platform {

inline constexpr int32_t kKeychainOk = 0;
// No certificate carries the label; the value the macOS keychain answers with.
inline constexpr int32_t kKeychainItemNotFound = -25300;

// Below the user's XDG data home.
inline constexpr const char kDefaultKeychainSubfolder[] = "Quarnworks/Quarn app/Keychain";
inline constexpr const char kDefaultAnchorBundle[] = "/etc/ssl/certs/ca-certificates.crt";
// Store files above this size are refused with EFBIG.
inline constexpr size_t kKeychainFileLimit = 16u << 20;

// Empty selects the default again. The anchor bundle without a path set is the file that
// SSL_CERT_FILE names, else kDefaultAnchorBundle.
void setKeychainFolder(std::string folder);
std::string keychainFolder();
void setAnchorBundle(std::string path);
std::string anchorBundle();

// The DER of every certificate in the label's file, in file order (a block whose body does not
// decode gives an empty text). A label that is empty, ".", "..", or holds '/' or NUL names no
// file, so nothing outside the folder is read; links are not followed.
int32_t copyCertificatesWithLabel(std::string_view label, std::vector<std::string>& certificates);

struct CertificateValues {
    // The subject's common names as UTF-8, in the order of the name.
    std::vector<std::string> commonNames;
    // ("SHA-1", 20 bytes) and ("SHA-256", 32 bytes) of the DER.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> fingerprints;
};

// Fails, with the reason in error, unless der is exactly one DER certificate whose subject reads.
bool copyCertificateValues(std::string_view der, CertificateValues& values, std::string& error);

// Every certificate block of the anchor bundle in file order: its DER, an empty text for an
// empty body, nothing for a body that is not base64.
int32_t copyAnchorCertificates(std::vector<std::optional<std::string>>& certificates);

// The certificate blocks of PEM text in that form.
std::vector<std::optional<std::string>> splitPemCertificates(std::string_view text);

}  // namespace vel::platform
