#pragma once

namespace vel::apps {

// The build's version text: major.minor.patch-build-revision, fixed at build time.
const char* getBuildVersionString();

}  // namespace vel::apps
