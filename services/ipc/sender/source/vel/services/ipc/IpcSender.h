#pragma once

// The sender of a message that came from an IPC client, and the way back to that client
// alone. A server marks each message it hands to its owner with the connection it came on;
// the mark lives as long as the message's pointer is held (the same MessagePtr, copied through
// the mailbox), so a handler reads it with senderOf. A message made inside the process (a
// broadcast, a copy of a record) carries none. sendToConnection reaches the one connection
// while it is open and subscribed to the message's type: one user's data goes to the
// connection that asked for it, never to every client.

#include <vel/foundation/messaging/Message.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vel::services::ipc {

struct IpcSender {
    uint64_t server = 0;      // the serving IpcServer, unique within the process
    uint64_t connection = 0;  // the connection within that server, never given again
    // The peer as the operating system named it (SO_PEERCRED, or the loopback socket's owner).
    bool peerKnown = false;
    uint32_t uid = 0;
    int32_t pid = 0;         // 0: no process was seen holding the connection
    std::string clientName;  // what the client registered as

    bool operator==(const IpcSender&) const = default;
};

// The client that sent message; none for a message made inside the process. From any thread.
std::optional<IpcSender> senderOf(const foundation::messaging::MessagePtr& message);

// Writes message to the sender's connection alone: true when it was queued there; false once
// the connection (or its server) is gone, or when the connection is not subscribed to the
// message's type. From any thread; never throws.
bool sendToConnection(const IpcSender& sender, const foundation::messaging::MessagePtr& message);

// What the servers use.
namespace senders {

// Writes to one of the server's connections; as sendToConnection. Called without any lock of
// the registry held, from the caller's thread; the server's own locks are its business.
using ConnectionWriter = std::function<bool(uint64_t connection, const foundation::messaging::MessagePtr& message)>;

// A server's place in the registry: its id for the senders it marks. Removing it waits for
// no call: the writer must stay safe to call after the server stopped (hold it weakly).
uint64_t addServer(ConnectionWriter writer);
void removeServer(uint64_t server);

// A connection number for a road that has none of its own; never given twice in a process.
uint64_t nextConnectionNumber();

// Ties a sender to a message while it lives; the owner of the message's memory holds it and
// lets it go before the message (so a later message at the same address is not taken for it).
class SenderMark {
public:
    SenderMark() = default;
    SenderMark(const foundation::messaging::Message* message, IpcSender sender);
    ~SenderMark();
    SenderMark(const SenderMark&) = delete;
    SenderMark& operator=(const SenderMark&) = delete;

private:
    const foundation::messaging::Message* mMessage = nullptr;
};

// Marks in force (tests).
std::size_t markCount();

}  // namespace senders

}  // namespace vel::services::ipc
