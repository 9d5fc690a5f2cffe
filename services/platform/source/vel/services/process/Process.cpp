#include <vel/services/process/Process.h>
#include <vel/services/process/ProcessOsx.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/Environment.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/Encodings.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/fs/FileName.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <sys/stat.h>

namespace vel::services::process {

namespace {

constexpr const char* kTag = "PROCESS";
constexpr const char* kStepCreate = "Create Process";
constexpr const char* kStepResume = "Resuming Process";
constexpr const char* kStepTerminate = "Terminate Process";
constexpr const char* kStepValidate = "Validate Process Info";

void sendEvent(const foundation::TelemetryEvent& event) {
    if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked())
        telemetry->logTelemetryEvent(event);
}

void sendSuccess(const std::string& exe, const char* step) {
    foundation::TelemetryEvent event("prcs.create.succ");
    event.setParam("exe", fs::fileName(exe));
    event.setParam("step", std::string(step));
    sendEvent(event);
}

void sendProblem(const char* taxonomy, const std::string& exe, std::optional<int32_t> code, const char* step,
                 const std::string& message) {
    foundation::TelemetryEvent event(taxonomy);
    event.setParam("exe", fs::fileName(exe));
    event.setParam("code", code ? std::to_string(*code) : std::string("none"));
    event.setParam("err", code ? PlatformUtils::getErrorAsStringEnUs(*code) : std::string());
    event.setParam("step", std::string(step));
    event.setParam("msg", message);
    sendEvent(event);
}

void sendError(const std::string& exe, std::optional<int32_t> code, const char* step, const std::string& message) {
    sendProblem("prcs.create.erro", exe, code, step, message);
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Null for a value outside the table.
template <size_t N>
const char* lookup(const std::array<const char*, N>& names, int32_t value) {
    return value < 0 || static_cast<size_t>(value) >= N ? nullptr : names[static_cast<size_t>(value)];
}

}  // namespace

std::string toString(const LaunchProcessInfo& info) {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    return expandFormatToStr(
            "exe=[{}], args=[{}], dir=[{}], breakaway=[{}], inheritEnv=[{}], uac=[{}] ut=[{}] capture=[{}]", info.exe,
            info.args, info.dir, flag(info.breakaway), flag(info.inheritEnv), flag(info.uac), flag(info.ut != nullptr),
            flag(info.capture));
}

const char* toString(Process::State state) {
    static const std::array<const char*, 4> names = {"Stopped", "Suspended", "Running", "Error"};
    if (const char* name = lookup(names, static_cast<int32_t>(state))) return name;
    VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid name lookup value: {}", static_cast<int32_t>(state));
    return "unknown";
}

const char* toString(Process::Error error) {
    static const std::array<const char*, 14> names = {"None",
                                                      "ExecutableInvalid",
                                                      "ExecutableNotPresent",
                                                      "CommandLineInvalid",
                                                      "CommandLineExceedsMaxLength",
                                                      "WorkingDirInvalid",
                                                      "WorkingDirNotPresent",
                                                      "ErrorCreatingProcess",
                                                      "ErrorResumingProcess",
                                                      "ErrorTerminatingProcess",
                                                      "ErrorCanceled",
                                                      "ErrorLockingBinary",
                                                      "ErrorCheckingSignature",
                                                      "ErrorCreatingPipe"};
    if (const char* name = lookup(names, static_cast<int32_t>(error))) return name;
    VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid name lookup value: {}", static_cast<int32_t>(error));
    return "unknown";
}

Process::Error Process::Impl::validateProcessInfo(const LaunchProcessInfo& info) {
    auto fail = [&](Error error, const std::string& message) {
        VEL_LOG(ERROR, "[{}] {}", kTag, message);
        sendError(info.exe, std::nullopt, kStepValidate, message);
        return error;
    };
    if (info.args.size() > kMaxArgumentsLength)
        return fail(Error::CommandLineExceedsMaxLength,
                    expandFormatToStr("Command line arguments length cannot exceed [{}] characters. args=[{}]",
                                      kMaxArgumentsLength, info.args));
    if (!foundation::isValidUtf8(info.args))
        return fail(Error::CommandLineInvalid,
                    expandFormatToStr("Command line parameter contains invalid characters. [{}]", info.args));
    if (info.exe.empty()) return fail(Error::ExecutableInvalid, "Executable parameter cannot be empty.");
    if (!foundation::isValidUtf8(info.exe))
        return fail(Error::ExecutableInvalid, "Executable parameter contains invalid characters.");
    if (!foundation::isValidUtf8(info.dir))
        return fail(Error::WorkingDirInvalid,
                    expandFormatToStr("Working directory parameter contains invalid characters. [{}]", info.dir));
    if (info.dir.empty()) return Error::None;
    if (isDirectory(info.dir)) return Error::None;
    return fail(Error::WorkingDirNotPresent, expandFormatToStr("Working directory does not exist [{}].", info.dir));
}

ProcessOsx::~ProcessOsx() {
    if (mState == Process::State::Running) {
        mState = Process::State::Stopped;
        if (!mBreakaway && mSpawned && mPid >= 2) (void)foundation::process::pollExitCode(mPid);
        mPid = 0;
        mSpawned = false;
    } else if (!mBreakaway && mPid >= 2) {
        (void)terminate();
    } else {
        cleanup();
    }
}

Process::Error ProcessOsx::createProcess(const LaunchProcessInfo& info) {
    VEL_ASSERT(Error, mState == Process::State::Stopped, "The process is not on Stopped State, state:%d",
               static_cast<int32_t>(mState));
    if (const Process::Error error = validateProcessInfo(info); error != Process::Error::None) {
        mState = Process::State::Error;
        return error;
    }
    std::vector<std::string> arguments = foundation::split(info.args, ' ');
    foundation::EnvironmentMap environment;
    (void)foundation::parseEnvironment(info.env.c_str(), environment);

    if (info.existingPid != 0) {
        if (foundation::process::processExists(info.existingPid)) {
            mPid = info.existingPid;
            mState = Process::State::Running;
            sendSuccess(info.exe, kStepCreate);
            return Process::Error::None;
        }
        mState = Process::State::Error;
        sendError(info.exe, std::nullopt, kStepCreate, "Pre-existing process not running");
        return Process::Error::ErrorCreatingProcess;
    }

    const bool bundle = PlatformUtils::isAppBundlePath(info.exe);
    // A program starts in dir when one is given; a bundle, as the workspace opens it.
    auto launched =
            bundle ? foundation::process::launchApplication(info.exe, arguments, environment)
                   : foundation::process::launchProcess(info.exe, arguments, foundation::environmentToList(environment),
                                                        true, info.breakaway, info.dir);
    if (launched.isError()) {
        const foundation::process::LaunchError error = launched.unwrapErrorUnchecked();
        const std::string message = "Failed to create process. " + error.message;
        mState = Process::State::Error;
        VEL_LOG(ERROR, "{}: {} | {}", kTag, kStepCreate, message);
        sendError(info.exe, error.code, kStepCreate, message);
        return Process::Error::ErrorCreatingProcess;
    }
    const int32_t pid = launched.unwrapUnchecked();
    if (pid <= 1) {
        const std::string message = "Process launch returned invalid pid";
        mState = Process::State::Error;
        VEL_LOG(ERROR, "{}: {} | {}", kTag, kStepCreate, message);
        sendError(info.exe, std::nullopt, kStepCreate, message);
        return Process::Error::ErrorCreatingProcess;
    }
    mPid = pid;
    mSpawned = true;
    mExe = info.exe;
    mArgs = info.args;
    mDir = info.dir;
    mEnv = info.env;
    mBreakaway = info.breakaway;
    mInheritEnv = info.inheritEnv;
    mUac = info.uac;
    mUt = info.ut;
    mExistingPid = info.existingPid;
    mCapture = info.capture;
    mState = Process::State::Running;
    if (bundle) {
        if (::kill(mPid, SIGSTOP) == 0) {
            mState = Process::State::Suspended;
        } else {
            VEL_LOG(WARN, "{}: {} | {} | OS ErrorCode: {}", kTag, kStepCreate, "Could not suspend process", errno);
        }
    } else {
        mState = Process::State::Suspended;
    }
    VEL_LOG(INFO, "[{}] {}, cwd=[{}] | PID: {} | ", kTag, toString(info), foundation::process::getCurrentDirectory(),
            mPid);
    sendSuccess(info.exe, kStepCreate);
    return Process::Error::None;
}

Process::Error ProcessOsx::run() {
    if (mState == Process::State::Suspended) {
        if (mPid <= 1) {
            VEL_LOG(ERROR, "[{}] {}: {}", kTag, kStepResume,
                    expandFormatToStr("The process does not have a valid pid, pid:{}", mPid));
            sendError(mExe, std::nullopt, kStepResume, "Attempt to resume a process with an invalid pid");
            return Process::Error::ErrorCreatingProcess;
        }
        if (::kill(mPid, SIGCONT) != 0) {
            const int32_t error = errno;
            VEL_LOG(ERROR, "[{}] {}: {}", kTag, kStepResume,
                    expandFormatToStr("attempt to resume a process failed, pid:{}, errorCode=[{}]", mPid, error));
            sendError(mExe, error, kStepResume, "Attempt to resume a process failed");
            return Process::Error::ErrorResumingProcess;
        }
        mState = Process::State::Running;
        sendSuccess(mExe, kStepResume);
        return Process::Error::None;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "attempt to resume a process which is not suspended");
    VEL_LOG(WARN, "[{}] {}: {}", kTag, kStepResume,
            expandFormatToStr("The process is not on Suspended State, state:{}", toString(mState)));
    sendProblem("prcs.create.warn", mExe, std::nullopt, kStepResume,
                "Attempt to resume a process not in a suspended state");
    return Process::Error::None;
}

Process::Error ProcessOsx::terminate() {
    if (mPid <= 1) {
        VEL_LOG(ERROR, "Trying to terminate process with invalid pid");
        return Process::Error::ErrorTerminatingProcess;
    }
    if (mState == Process::State::Suspended && ::kill(mPid, SIGCONT) == 0) mState = Process::State::Running;
    Process::Error result = Process::Error::None;
    if (PlatformUtils::isAppBundlePath(mExe) && foundation::process::terminateApplication(mPid, false)) {
        mState = Process::State::Stopped;
    } else if (::kill(mPid, SIGTERM) == 0) {
        mState = Process::State::Stopped;
    } else {
        const int32_t error = errno;
        mState = Process::State::Error;
        VEL_LOG(ERROR, "{}: {} | {} | OS ErrorCode: {}", kTag, kStepTerminate, "failed to terminate process", error);
        sendError(mExe, error, kStepTerminate, "failed to terminate process");
        result = Process::Error::ErrorTerminatingProcess;
    }
    cleanup();
    return result;
}

void ProcessOsx::cleanup() {
    if (mState != Process::State::Stopped) mState = Process::State::Stopped;
    if (!mBreakaway && mSpawned && mPid >= 2) (void)foundation::process::pollExitCode(mPid);
    mPid = 0;
    mSpawned = false;
}

Process::Process() : mImpl(std::make_unique<ProcessOsx>()) {}
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

Result<Process, Process::Error> Process::createAndRun(const LaunchProcessInfo& info) {
    Process process;
    if (const Error error = process.createProcess(info); error != Error::None) {
        VEL_LOG(ERROR, "Could not create process [{}]: error=[{}]", toString(info), toString(error));
        return makeError(error);
    }
    if (const Error error = process.run(); error != Error::None) {
        VEL_LOG(ERROR, "Could not run [{}]: error=[{}]", toString(info), toString(error));
        return makeError(error);
    }
    return makeOk(std::move(process));
}

Process::Error Process::createProcess(const LaunchProcessInfo& info) { return mImpl->createProcess(info); }
Process::Error Process::run() { return mImpl->run(); }
Process::Error Process::terminate() { return mImpl->terminate(); }
int32_t Process::getPid() const { return mImpl->getPid(); }
intptr_t Process::getNativeHandle() const { return mImpl->getNativeHandle(); }
Process::State Process::getState() const { return mImpl->getState(); }

}  // namespace vel::services::process
