#pragma once

// The command the owner gives a running install flow, and the bandwidth limit. Written on the
// owner's queue, read on the flow's and the downloader's threads.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/foundation/event/Event.h>

#include <cstdint>
#include <mutex>

namespace vel::components::contentInstall {

class ModifyContentControl {
public:
    ModifyContentControl() = default;
    ModifyContentControl(const ModifyContentControl&) = delete;
    ModifyContentControl& operator=(const ModifyContentControl&) = delete;

    // Notified after every setCommand, also one that stores the value already there; on the
    // setting thread, with mMutex released.
    vel::foundation::Event<> commandChanged;
    // Notified by the flow with a new limit in kilobytes per second (0: unlimited), on the
    // owner's queue.
    vel::foundation::Event<int64_t> bandwidthChanged;

    AsyncCommand getCommand() const;
    void setCommand(AsyncCommand command);
    // True for RUN, false for PAUSE and CANCEL; the command goes to out when given. A stored
    // value outside the three is reported (Fatal) and read as RUN.
    bool checkRun(AsyncCommand* out = nullptr) const;

private:
    mutable std::mutex mMutex;
    AsyncCommand mCommand = AsyncCommand::RUN;  // guarded by mMutex
};

}  // namespace vel::components::contentInstall
