#pragma once

#include <vel/foundation/file/VersionInfo.h>

namespace vel::apps {

// The build's numbers: major, minor, patch (VersionInfo::build) and build number
// (VersionInfo::rev), fixed at build time.
vel::foundation::file::VersionInfo getBuildVersion();
// The build's version text: major.minor.patch-build-revision, the revision nine hex digits.
const char* getBuildVersionString();

}  // namespace vel::apps
