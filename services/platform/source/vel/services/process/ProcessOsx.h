#pragma once

#include <vel/services/process/Process.h>

namespace vel::services::process {

class ProcessOsx : public Process::Impl {
public:
    ProcessOsx() = default;
    // Released: a running child is left running; one held or failed is terminated, unless it
    // broke away (a held breakaway child stays held).
    ~ProcessOsx() override;

    Process::Error createProcess(const LaunchProcessInfo& info) override;
    Process::Error run() override;
    Process::Error terminate() override;
    int32_t getPid() const override { return mPid; }
    intptr_t getNativeHandle() const override { return 0; }
    Process::State getState() const override { return mState; }
    virtual void cleanup();

private:
    std::string mExe;
    std::string mArgs;
    std::string mDir;
    std::string mEnv;
    bool mBreakaway = false;
    bool mInheritEnv = false;
    bool mUac = false;
    void* mUt = nullptr;
    int32_t mExistingPid = 0;
    bool mCapture = false;
    Process::State mState = Process::State::Stopped;
    int32_t mPid = 0;
    // We started mPid (not attached to it): only then is it ours to reap.
    bool mSpawned = false;
};

}  // namespace vel::services::process
