#include <vel/apps/AppEnvironment.h>

#include <vel/foundation/utils/Singleton.h>

namespace vel::apps {

foundation::Environment getAppEnvironment() {
    return foundation::utils::Singleton<foundation::Environment>::getMutable();
}

}  // namespace vel::apps
