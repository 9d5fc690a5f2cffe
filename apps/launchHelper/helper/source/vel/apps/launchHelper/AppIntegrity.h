#pragma once

// The launch helper's installation check. Runs on the calling thread and may block while a
// privileged command or the service manager answers.

#include <vel/foundation/result/Result.h>

#include <string>

namespace vel::apps::AppIntegrity {

// The two location checks, then the background service's job: the first error, as its text.
vel::Result<void, std::string> verifyBgsInstall();

}  // namespace vel::apps::AppIntegrity
