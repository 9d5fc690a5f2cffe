#include <vel/apps/startup/HttpServiceCommon.h>

#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/logging/Log.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <netsdk/crypt/CryptAes.h>

namespace vel::apps {

void initHttpServiceCommon() {
    if (CryptAesEnableNi(1) == 0) {
        VEL_LOG(WARN, "Error enabling aes vectorization");
    }
    vel::foundation::utils::Singleton<vel::services::IHttpClient>::createDerived<
            vel::services::tolmHttp::TolmHttpClient>(4);
}

}  // namespace vel::apps
