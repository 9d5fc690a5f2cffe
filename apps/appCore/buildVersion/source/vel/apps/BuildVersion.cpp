#include <vel/apps/BuildVersion.h>

namespace vel::apps {

vel::foundation::file::VersionInfo getBuildVersion() {
    return {QUARN_VERSION_MAJOR, QUARN_VERSION_MINOR, QUARN_VERSION_PATCH, QUARN_BUILD_NUMBER};
}

const char* getBuildVersionString() { return QUARN_BUILD_VERSION_TEXT; }

}  // namespace vel::apps
