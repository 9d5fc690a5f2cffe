#pragma once

// Shell commands with administrator rights. As root the command runs through the process
// utilities' shell runner; otherwise through the privilege broker, which asks the user. One
// process-wide instance in Singleton<AuthRaiser>; callers that may run privileged commands from
// several threads serialise those runs.

#include <vel/foundation/result/Result.h>
#include <vel/platform/privilege/Broker.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vel::services::platform {

struct AuthRaiserError {
    std::string message;
    std::optional<int32_t> authStatus;
    std::optional<int32_t> status;

    // The user dismissed the request for rights.
    bool isCanceled() const;
};

using AuthRaiserResult = Result<void, AuthRaiserError>;

class AuthRaiser {
public:
    AuthRaiser() = default;
    ~AuthRaiser();
    AuthRaiser(const AuthRaiser&) = delete;
    AuthRaiser& operator=(const AuthRaiser&) = delete;

    // Waits for the command; success only on exit status 0.
    AuthRaiserResult executeWithPrivileges(const std::string& command);
    // Succeeds once the shell has put the command in the background.
    AuthRaiserResult executeWithPrivilegesDetached(const std::string& command);
    // Lets the held authorization go; the next command not run as root asks again.
    void freeAuthorization();

private:
    vel::platform::privilege::Authorization mAuthorization;
};

AuthRaiserResult executeWithPrivilegesImpl(vel::platform::privilege::Authorization& authorization, std::string command,
                                           bool detached);

}  // namespace vel::services::platform
