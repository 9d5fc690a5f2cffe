#include <vel/services/platform/AuthRaiser.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace vel::services::platform {

namespace privilege = vel::platform::privilege;

namespace {

constexpr int kAttempts = 3;
constexpr size_t kKeptOutput = 256;
constexpr int kMaxInterruptions = 128;

bool isTransient(int32_t status) {
    return status == privilege::kStatusToolExecuteFailure || status == privilege::kStatusToolEnvironmentError;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

AuthRaiserError rewritten(AuthRaiserError error, const std::string& command) {
    error.message = expandFormatToStr("status: [{}], auth-status: [{}], command: [{}], output: [{}]",
                                      error.status ? std::to_string(*error.status) : std::string("NA"),
                                      error.authStatus ? std::to_string(*error.authStatus) : std::string("NA"), command,
                                      error.message);
    return error;
}

// Blocks SIGCHLD in the calling thread for one start, as the platform call needs.
class ChildSignalBlock {
public:
    ChildSignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        mBlocked = ::pthread_sigmask(SIG_BLOCK, &set, &mPrevious) == 0;
    }
    ~ChildSignalBlock() {
        if (mBlocked) ::pthread_sigmask(SIG_SETMASK, &mPrevious, nullptr);
    }
    ChildSignalBlock(const ChildSignalBlock&) = delete;
    ChildSignalBlock& operator=(const ChildSignalBlock&) = delete;

private:
    sigset_t mPrevious;
    bool mBlocked = false;
};

}  // namespace

bool AuthRaiserError::isCanceled() const { return authStatus && *authStatus == privilege::kStatusCanceled; }

AuthRaiser::~AuthRaiser() {
    if (mAuthorization.created) privilege::freeAuthorization(mAuthorization);
}

void AuthRaiser::freeAuthorization() {
    if (mAuthorization.created) privilege::freeAuthorization(mAuthorization);
}

AuthRaiserResult AuthRaiser::executeWithPrivileges(const std::string& command) {
    VEL_LOG(DEBUG, "Privileged shell command: [{}]", command);
    AuthRaiserResult result = makeOk();
    if (::geteuid() == 0) {
        auto shell = foundation::process::launchShell(command);
        if (shell.isError()) {
            foundation::process::LaunchError error = shell.unwrapErrorUnchecked();
            result = makeError(AuthRaiserError{error.message, std::nullopt, error.code});
        }
    } else {
        result = executeWithPrivilegesImpl(mAuthorization, command, false);
        if (result.isError()) result = makeError(rewritten(result.unwrapErrorUnchecked(), command));
    }
    if (result.isError()) {
        VEL_LOG(DEBUG, "Privileged shell command failed, error: [{}]", result.peekErrorUnchecked().message);
        return result;
    }
    VEL_LOG(DEBUG, "Privileged shell command succeeded: [{}]", command);
    return result;
}

AuthRaiserResult AuthRaiser::executeWithPrivilegesDetached(const std::string& command) {
    VEL_LOG(DEBUG, "Privileged shell command (detached): [{}]", command);
    AuthRaiserResult result = executeWithPrivilegesImpl(mAuthorization, command, true);
    if (result.isOk()) {
        VEL_LOG(DEBUG, "Privileged shell command succeeded (detached): [{}]", command);
        return result;
    }
    AuthRaiserError error = rewritten(result.unwrapErrorUnchecked(), command);
    VEL_LOG(DEBUG, "Privileged shell command failed (detached), error: [{}]", error.message);
    return makeError(std::move(error));
}

AuthRaiserResult executeWithPrivilegesImpl(privilege::Authorization& authorization, std::string command,
                                           bool detached) {
    if (!authorization.created) {
        if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked()) {
            foundation::TelemetryEvent event("auth.raiser.strt");
            event.setParam("msg", command);
            telemetry->logTelemetryEvent(event);
        }
        if (const int32_t status = privilege::createAuthorization(authorization); status != privilege::kStatusSuccess)
            return makeError(AuthRaiserError{
                    "Create authorization failed with: " + PlatformUtils::getSecurityErrorMessage(status), status,
                    std::nullopt});
    }
    command += detached ? " &" : " 2>&1";

    const std::shared_ptr<privilege::Broker> broker = privilege::broker();
    privilege::StartedCommand started;
    int32_t status = privilege::kStatusSuccess;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        started = {};
        {
            ChildSignalBlock block;
            status = broker->execute(authorization, command, detached, started);
        }
        if (!isTransient(status)) break;
        VEL_LOG(WARN, "Privileged execution failed with a transient error [{}], attempt [{}/{}], command [{}]",
                PlatformUtils::getSecurityErrorMessage(status), attempt, kAttempts, command);
        if (started.outputFd >= 0) ::close(started.outputFd);
    }
    if (status != privilege::kStatusSuccess)
        return makeError(
                AuthRaiserError{"authorization failed, error: " + PlatformUtils::getSecurityErrorMessage(status),
                                status, std::nullopt});
    const bool pipe = started.outputFd >= 0;
    if (detached) {
        VEL_ASSERT(Fatal, !pipe);
        if (pipe) ::close(started.outputFd);
        return makeOk();
    }
    if (!pipe) {
        VEL_ASSERT(Fatal, pipe);
        return makeError(AuthRaiserError{"failed to get pipe", std::nullopt, std::nullopt});
    }
    if (started.pid <= 0) {
        ::close(started.outputFd);
        return makeError(AuthRaiserError{"failed to get PID, error: " + PlatformUtils::getLastErrorAsString(),
                                         std::nullopt, std::nullopt});
    }
    FILE* stream = ::fdopen(started.outputFd, "r");
    if (stream == nullptr) {
        ::close(started.outputFd);
        (void)foundation::process::waitForExitCode(started.pid);
        return makeError(AuthRaiserError{"failed to get pipe", std::nullopt, std::nullopt});
    }
    std::string output;
    bool firstLine = true;
    bool markerSeen = false;
    int interruptions = 0;
    char buffer[128];
    for (;;) {
        errno = 0;
        if (std::fgets(buffer, sizeof buffer, stream) == nullptr) {
            if (errno == EINTR && !std::feof(stream) && ++interruptions <= kMaxInterruptions) {
                std::clearerr(stream);
                continue;
            }
            break;
        }
        interruptions = 0;
        if (firstLine) {
            firstLine = false;
            if (privilege::Broker::isMarker(buffer)) {
                markerSeen = true;
                continue;
            }
        }
        output += buffer;
        if (output.size() > kKeptOutput) output.erase(0, output.size() - kKeptOutput);
    }
    output = trimmed(output);
    std::fclose(stream);
    auto exit = foundation::process::waitForExitCode(started.pid);
    if (exit.isError()) return makeError(AuthRaiserError{exit.unwrapErrorUnchecked(), std::nullopt, std::nullopt});
    const int32_t exitStatus = exit.unwrapUnchecked();
    if (const int32_t refused = privilege::Broker::refusal(exitStatus, markerSeen);
        refused != privilege::kStatusSuccess)
        return makeError(
                AuthRaiserError{"authorization failed, error: " + PlatformUtils::getSecurityErrorMessage(refused),
                                refused, std::nullopt});
    if (exitStatus != 0) return makeError(AuthRaiserError{output, std::nullopt, exitStatus});
    return makeOk();
}

}  // namespace vel::services::platform
