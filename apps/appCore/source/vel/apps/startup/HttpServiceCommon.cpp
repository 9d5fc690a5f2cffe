#include <vel/apps/startup/HttpServiceCommon.h>

#include <vel/foundation/crypto/Certificates.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/http/TlsTrust.h>
#include <vel/services/logging/Log.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/NetConn.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptAes.h>

namespace vel::apps {

bool startNetworkSdk(const std::string& serviceName) {
    const std::string arguments = "-servicename=" + serviceName + " -noupnp";
    const int32_t started = NetConnStartup(arguments.c_str());
    if (started != 0) {
        VEL_LOG(ERROR, "Failed to start the network SDK, result [{}]", started);
        return false;
    }
    NetConnControl(TolmFourCc("ipvp"), 0, 0, nullptr, nullptr);
    TolmCertControl(TolmFourCc("prld"), 0, 0, nullptr);
    // The blocklist goes first, so a CA whose key is on it is refused when installed.
    vel::services::httpUtils::installTlsTrust([] { return vel::getRootCertificates(); });
    return true;
}

void stopNetworkSdk() { NetConnShutdown(kNetConnShutdownWait); }

void initHttpServiceCommon() {
    if (CryptAesEnableNi(1) == 0) {
        VEL_LOG(WARN, "Error enabling aes vectorization");
    }
    vel::foundation::utils::Singleton<vel::services::IHttpClient>::createDerived<
            vel::services::tolmHttp::TolmHttpClient>(4);
}

}  // namespace vel::apps
