#pragma once

#include <vel/services/platform/AsyncProcessMonitor_osx/ProcessMonitor.h>

namespace vel::services::process {

class ProcessMonitorOsx : public ProcessMonitor::Impl {
public:
    Result<ProcessMonitor::Status, ProcessMonitorError> getStatus() const override;
    Result<int32_t, ProcessMonitorError> getExitCode() override;
    bool isValid() const override { return mInitialized; }

    Result<void, ProcessMonitorError> init(int32_t pid);
    // init, with the failure logged and reported by telemetry.
    void initFrom(const Process& process);

private:
    bool mInitialized = false;
    int32_t mPid = 0;
};

}  // namespace vel::services::process
