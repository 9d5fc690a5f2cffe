#include <vel/apps/BuildVersion.h>

namespace vel::apps {

const char* getBuildVersionString() { return QUARN_BUILD_VERSION_TEXT; }

}  // namespace vel::apps
