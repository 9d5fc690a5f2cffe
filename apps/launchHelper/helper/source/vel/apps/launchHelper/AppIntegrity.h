#pragma once

// The launch helper's installation check. Runs on the calling thread and may block while a
// privileged command or the service manager answers.

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <string>

namespace vel::apps::AppIntegrity {

enum class AppIntegrityErrorType : int32_t {
    RunLocation = 0,
    ExecutablesValidation = 1,
    InstallBgs = 2,
    StartBgs = 3,
};

struct AppIntegrityError {
    std::string message;
    AppIntegrityErrorType type = AppIntegrityErrorType::RunLocation;
};

// The current user's access to a path that lacks some.
struct PathInfo {
    std::string path;
    bool readAccess = false;
    bool writeAccess = false;
};

// The whole check: location, folders and their permissions, executables, registrations, the
// earlier client's removal, the agent's and the service's jobs and the service's start. Releases
// the held authorization when it succeeds.
vel::Result<void, AppIntegrityError> verify();

// The two location checks, then the background service's job: the first error, as its text.
vel::Result<void, std::string> verifyBgsInstall();

}  // namespace vel::apps::AppIntegrity
