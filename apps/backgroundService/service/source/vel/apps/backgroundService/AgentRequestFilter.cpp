/*
 * Sorts a message by its IPC sender: one without a sender passes, then root, then the console
 * user, and what is left is logged and dropped.
 */
#include <vel/apps/backgroundService/AgentRequestFilter.h>

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/services/ipc/IpcSender.h>
#include <vel/services/logging/Log.h>

#include <string>

namespace vel::apps {

bool mayForwardToAgent(const vel::foundation::messaging::MessagePtr& message, std::string_view typeName,
                       const ConsoleUidSource& consoleUid) {
    const auto sender = vel::services::ipc::senderOf(message);
    if (!sender) return true;
    if (sender->peerKnown) {
        if (sender->uid == 0) return true;
        std::optional<uint32_t> console;
        if (consoleUid) {
            console = consoleUid();
        } else if (auto id = vel::PlatformUtils::getConsoleUserId(); id.isOk()) {
            console = id.peekUnchecked();
        }
        // A failed lookup leaves console empty, so that of the clients only root passes. An
        // unknown peer gets here without any lookup.
        if (console && *console == sender->uid) return true;
    }
    VEL_LOG(WARN, "Dropped [{}] from IPC client of uid [{}]: not the agent's user", typeName,
            sender->peerKnown ? std::to_string(sender->uid) : std::string("unknown"));
    return false;
}

}  // namespace vel::apps
