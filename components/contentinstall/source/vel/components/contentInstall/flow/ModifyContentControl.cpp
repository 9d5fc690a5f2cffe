/*
 * Holds the current command under a mutex, announces each store, and tells a running flow whether
 * to go on.
 */
#include <vel/components/contentInstall/flow/ModifyContentControl.h>

#include <vel/foundation/assert/Assert.h>

namespace vel::components::contentInstall {

AsyncCommand ModifyContentControl::getCommand() const {
    std::lock_guard lock(mMutex);
    return mCommand;
}

void ModifyContentControl::setCommand(AsyncCommand command) {
    {
        // The inner scope ends the lock before the notification, so a listener can call getCommand
        // or checkRun without deadlocking on mMutex.
        std::lock_guard lock(mMutex);
        mCommand = command;
    }
    commandChanged.notify();
}

bool ModifyContentControl::checkRun(AsyncCommand* out) const {
    // One copy serves both the result and out, so they agree even if setCommand runs meanwhile.
    const AsyncCommand command = getCommand();
    switch (command) {
    case AsyncCommand::RUN:
    case AsyncCommand::PAUSE:
    case AsyncCommand::CANCEL:
        if (out != nullptr) *out = command;
        return command == AsyncCommand::RUN;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid command state");
    if (out != nullptr) *out = AsyncCommand::RUN;
    return true;
}

}  // namespace vel::components::contentInstall
