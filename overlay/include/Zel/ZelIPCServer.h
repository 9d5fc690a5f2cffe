#pragma once

// The overlay host's end when it serves the service name itself: one thread accepts games, reads
// their messages and flushes the connections' queues. Other threads only send on connections and
// call stop.
//
// A game names itself by its process id in its request; the request is taken only when that is
// the pid the kernel gives for its sender, which then is the connection id (and names the image
// bin the host opens).

#include <ZelIPCConnection.h>
#include <ZelIPCHandler.h>

#include <quarn/thread/Thread.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace Ambrel {
class ILogger;
class ITelemetry;
namespace Mac {
class MachPort;
class MachPortSet;
}  // namespace Mac
}  // namespace Ambrel

class ZelIPCServer {
public:
    // The logger and the telemetry are kept, not used.
    ZelIPCServer(const char* name, uint64_t imageBinSize, Ambrel::ILogger* logger, Ambrel::ITelemetry* telemetry);
    // stop().
    virtual ~ZelIPCServer();
    ZelIPCServer(const ZelIPCServer&) = delete;
    ZelIPCServer& operator=(const ZelIPCServer&) = delete;

    // On the server's thread: hands the message to the handler when one is set.
    virtual void handleIPCMessage(ZelIPCConnection* connection, std::shared_ptr<ZelIPCMessage> message, void* context);
    // On the server's thread: a message on the service port. Four data bytes naming the sender's
    // own pid connect it; a request naming another pid is ignored with a WARN, other lengths
    // silently.
    virtual void handleConnectionRequest(const void* data, uint64_t length, Ambrel::Mac::MachPort port, pid_t sender);

    // Registers the service name and starts the thread: the message loop, or with acceptOnly a
    // loop that ends once one game is connected. False (nothing left behind) on any failure.
    bool start(bool acceptOnly = false);
    // Ends the thread and deletes every connection without handleDisconnect.
    void stop();
    // Any time; the thread reads it for every call.
    void setHandler(ZelIPCHandler* handler);
    // On the server's thread: the handshake with the game id whose receive port is port.
    bool addNewConnection(ConnectionID id, Ambrel::Mac::MachPort port);
    void CleanupPorts();

    // Games connected at once; a request past it is refused with a WARN.
    static constexpr size_t kMaxConnections = 512;
    static constexpr const char* kThreadName = "ZelIPCServer::processMessageThread";
    static constexpr const char* kAcceptOnlyThreadName = "ZelIPCServer::processMessageThreadUnitTest";

private:
    void messageLoop(bool acceptOnly);
    void flushWrites();
    void dropConnection(std::list<std::unique_ptr<ZelIPCConnection>>::iterator connection);

    std::atomic<ZelIPCHandler*> mHandler{nullptr};
    Quarn::Thread::Thread mThread;
    Ambrel::Mac::MachPort* mControlPort = nullptr;
    Ambrel::Mac::MachPort* mWriteRequestPort = nullptr;
    Ambrel::Mac::MachPort* mServicePort = nullptr;
    Ambrel::Mac::MachPortSet* mPortSet = nullptr;
    // The server's thread only, while it runs.
    std::list<std::unique_ptr<ZelIPCConnection>> mConnections;
    const std::string mName;
    const uint64_t mImageBinSize;
    Ambrel::ILogger* mLogger;
    Ambrel::ITelemetry* mTelemetry;
};
