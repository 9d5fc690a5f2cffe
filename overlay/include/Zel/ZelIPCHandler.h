#pragma once

// What a connection reports to its owner. On the host side every call comes on the thread of the
// server or proxy host that owns the connection, with a null context; on the game side on the
// thread that polls the client, with the context it passed.

#include <memory>

class ZelIPCConnection;
class ZelIPCMessage;

class ZelIPCHandler {
public:
    // The connection became usable. Does nothing by default.
    virtual void handleConnect(ZelIPCConnection* connection);
    // The connection is going away; its ports are released after the call.
    virtual void handleDisconnect(ZelIPCConnection* connection, void* context) = 0;
    // One received message; true asks a client to stop dispatching further messages in this pass
    // (the host side ignores the result).
    virtual bool handleIPCMessage(ZelIPCConnection* connection, std::shared_ptr<ZelIPCMessage> message,
                                  void* context) = 0;
    virtual ~ZelIPCHandler();
};
