#pragma once

// One user's requests to the per-user agent (launches with arguments, bundle registration) come
// only from that user: a message an IPC client sent reaches the agent only when the operating
// system names the client root or the console user. The service's own messages carry no sender
// and always go.

#include <vel/foundation/messaging/Message.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vel::apps {

// The console user's uid, none when nobody is logged in (the platform's answer by default).
using ConsoleUidSource = std::function<std::optional<uint32_t>()>;

// False, after WARN "Dropped [<typeName>] from IPC client of uid [<uid>]: not the agent's user", for a
// client's message whose sender is neither root nor the console user (or is not known).
bool mayForwardToAgent(const vel::foundation::messaging::MessagePtr& message, std::string_view typeName,
                       const ConsoleUidSource& consoleUid = {});

}  // namespace vel::apps
