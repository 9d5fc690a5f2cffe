#include <vel/services/platform/AsyncProcessMonitor_osx/AsyncProcessMonitorOsx.h>
#include <vel/services/platform/AsyncProcessMonitor_osx/ProcessMonitor.h>
#include <vel/services/platform/AsyncProcessMonitor_osx/ProcessMonitorOsx.h>

#include <vel/ExpandFormatToStr.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

namespace vel::services::process {

namespace {

ProcessMonitorError monitorError(const char* message) { return ProcessMonitorError{message, 0}; }

}  // namespace

std::string toString(const ProcessMonitorError& error) {
    return expandFormatToStr("message=[{}] errorCode=[{}]", error.message, error.errorCode);
}

std::ostream& operator<<(std::ostream& out, const ProcessMonitorError& error) { return out << toString(error); }

const char* toString(ProcessMonitorEvent::Type type) {
    switch (type) {
    case ProcessMonitorEvent::Type::Started: return "Started";
    case ProcessMonitorEvent::Type::Exited: return "Exited";
    case ProcessMonitorEvent::Type::Finished: return "Finished";
    }
    return "unknown";
}

Result<void, ProcessMonitorError> ProcessMonitorOsx::init(int32_t pid) {
    if (!VEL_VERIFY(Fatal, pid > 1, "Invalid pid")) return makeError(monitorError("invalid pid"));
    mPid = pid;
    VEL_LOG(DEBUG, "Process monitor successfully initialized");
    return makeOk();
}

void ProcessMonitorOsx::initFrom(const Process& process) {
    auto result = init(process.getPid());
    mInitialized = result.isOk();
    if (mInitialized) return;
    const ProcessMonitorError error = result.unwrapErrorUnchecked();
    const std::string text = PlatformUtils::getErrorAsString(error.errorCode);
    VEL_LOG(ERROR, "Process monitor failed to init, error: [{}], errorCodeString: [{}]", toString(error), text);
    if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked()) {
        foundation::TelemetryEvent event("prcs.moni.erro");
        event.setParam("code", std::to_string(error.errorCode));
        event.setParam("err", text);
        event.setParam("step", error.message);
        telemetry->logTelemetryEvent(event);
    }
}

Result<ProcessMonitor::Status, ProcessMonitorError> ProcessMonitorOsx::getStatus() const {
    if (!mInitialized) return makeError(monitorError("get process status in invalid state"));
    if (!foundation::process::processExists(mPid)) return makeOk(ProcessMonitor::Status::NotFound);
    if (foundation::process::isProcessZombie(mPid)) return makeOk(ProcessMonitor::Status::Zombie);
    return makeOk(ProcessMonitor::Status::Running);
}

Result<int32_t, ProcessMonitorError> ProcessMonitorOsx::getExitCode() {
    if (!mInitialized) return makeError(monitorError("get process exit code in invalid state"));
    auto status = getStatus();
    if (status.isError()) return makeError(monitorError("invalid process state"));
    const ProcessMonitor::Status value = status.unwrapUnchecked();
    if (value == ProcessMonitor::Status::NotFound) return makeOk(int32_t{0});
    if (value == ProcessMonitor::Status::Zombie && foundation::process::isChildProcess(mPid)) {
        auto code = foundation::process::pollExitCode(mPid);
        if (code.isError()) return makeError(ProcessMonitorError{code.unwrapErrorUnchecked(), 0});
        return makeOk(code.unwrapUnchecked());
    }
    return makeError(monitorError("process is not terminated"));
}

ProcessMonitor::ProcessMonitor() : mImpl(std::make_unique<ProcessMonitorOsx>()) {}

ProcessMonitor::ProcessMonitor(const Process& process) {
    auto impl = std::make_unique<ProcessMonitorOsx>();
    impl->initFrom(process);
    mImpl = std::move(impl);
}

ProcessMonitor::~ProcessMonitor() = default;
ProcessMonitor::ProcessMonitor(ProcessMonitor&&) noexcept = default;
ProcessMonitor& ProcessMonitor::operator=(ProcessMonitor&&) noexcept = default;

Result<ProcessMonitor::Status, ProcessMonitorError> ProcessMonitor::getStatus() const { return mImpl->getStatus(); }
Result<int32_t, ProcessMonitorError> ProcessMonitor::getExitCode() { return mImpl->getExitCode(); }
bool ProcessMonitor::isValid() const { return mImpl->isValid(); }

bool ProcessMonitor::isRunning() const {
    if (!isValid()) return false;
    auto status = getStatus();
    return status.isOk() && status.peekUnchecked() == Status::Running;
}

Result<std::unique_ptr<AsyncProcessMonitor>, ProcessMonitorError> AsyncProcessMonitor::create(const Process& process,
                                                                                              Callback&& callback,
                                                                                              Executor&& executor) {
    return AsyncProcessMonitorOsx::create(process, std::move(callback), std::move(executor));
}

AsyncProcessMonitor::AsyncProcessMonitor(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}
AsyncProcessMonitor::~AsyncProcessMonitor() = default;

Result<bool, ProcessMonitorError> AsyncProcessMonitor::isTerminated() const { return mImpl->isTerminated(); }
Result<int32_t, ProcessMonitorError> AsyncProcessMonitor::getExitCode() const { return mImpl->getExitCode(); }

bool AsyncProcessMonitor::isRunning() const {
    auto terminated = isTerminated();
    return terminated.isOk() && !terminated.peekUnchecked();
}

}  // namespace vel::services::process
