/*
 * Gathers trust data and passes it to the TLS library: digests held in a mutex-guarded global, and
 * certificates read from the resources and a callback. installTlsTrust uses the digests held at
 * that moment, so setSpkiBlocklistDigests has to come first; a later call changes the held list
 * but reaches the library only when loadSpkiBlocklist runs again.
 */
#include <netsdk/cert/X509.h>
#include <netsdk/tls/NetSsl.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/TlsTrust.h>
#include <vel/services/logging/Log.h>

#include <mutex>
#include <utility>

namespace vel::services::httpUtils {

namespace {

std::mutex gDigestsMutex;
std::vector<SpkiDigest> gDigests;

}  // namespace

void setSpkiBlocklistDigests(std::vector<SpkiDigest> digests) {
    std::lock_guard lock(gDigestsMutex);
    gDigests = std::move(digests);
}

void loadSpkiBlocklist() {
    std::vector<SpkiDigest> digests;
    {
        std::lock_guard lock(gDigestsMutex);
        // Copied so that the lock is not held during the library call.
        digests = gDigests;
    }
    // An empty list is passed as a null pointer with count 0; otherwise the cast views each
    // 32-byte array as one row.
    const auto* entries = reinterpret_cast<const uint8_t(*)[32]>(digests.empty() ? nullptr : digests.data());
    const int32_t result = X509SetSpkiBlocklist(entries, static_cast<int32_t>(digests.size()));
    if (result < 0) VEL_LOG(ERROR, "Failed to install SPKI blocklist, result [{}]", result);
}

std::vector<std::string> collectCaCertificates(const RootCertificateSource& roots) {
    std::vector<std::string> certificates;
    if (const auto* resources =
                vel::foundation::utils::Singleton<vel::foundation::ResourceManager>::getMutableUnchecked()) {
        for (const vel::BytesRef bytes : resources->getResourcesByPrefix("/cacertificates/")) {
            certificates.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
    }
    if (roots) {
        for (std::string& root : roots()) certificates.push_back(std::move(root));
    }
    return certificates;
}

void installTlsTrust(const RootCertificateSource& roots) {
    loadSpkiBlocklist();
    for (const std::string& certificate : collectCaCertificates(roots)) {
        NetSSLAddCACertsUnverified(certificate.data(), static_cast<int32_t>(certificate.size()));
    }
}

}  // namespace vel::services::httpUtils
