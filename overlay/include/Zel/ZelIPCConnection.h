#pragma once

// One end of an overlay IPC connection: its ports, the image bin it shares with the peer and, on
// the host side, the queue of outgoing messages.
//
// The game side sends directly: each send goes out at once, with time-out 0. The host side
// queues: send stores a WindowUpdate's image in the image bin (the queued message carries only
// the entry, as WindowUpdateEx), appends the message and wakes the owner's thread with a
// four-zero-byte message on its write-request port; that thread's processWrite sends at most one
// queued message per wake-up and never retries one.
//
// Every operation takes the connection's lock (recursive), so send may come from any thread
// while the owner's thread reads and flushes.

#include <ZelIPCHandler.h>
#include <ZelIPCImageBin.h>
#include <ZelIPCMessage.h>

#include <quarn/thread/Futex.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace Ambrel::Mac {
class MachPort;
class MachPortSet;
}  // namespace Ambrel::Mac

// The client's process id, as the kernel names it.
using ConnectionID = uint32_t;
inline ConnectionID FuzzyConnectionID(ConnectionID id) { return id; }
inline ConnectionID UnfuzzyConnectionID(ConnectionID id) { return id; }

class ZelIPCConnection {
public:
    // Queue limit of the ports peers send to.
    static constexpr int kQueueLimit = 512;
    // How long the handshake's port messages and the wait for the answer may take.
    static constexpr int kHandshakeTimeoutMs = 2000;
    // The image bin's name: "BUF_" + service name + "_" + connection id, at most this long.
    static constexpr size_t kMaxImageBinName = 254;

    ZelIPCConnection(const char* name, uint64_t imageBinSize);
    // cleanupComm(false), then the write-request port goes.
    virtual ~ZelIPCConnection();
    ZelIPCConnection(const ZelIPCConnection&) = delete;
    ZelIPCConnection& operator=(const ZelIPCConnection&) = delete;

    // True, doing nothing; a client connects here.
    virtual bool start();
    // Nothing; a client disconnects here.
    virtual void stop(void* context);

    // Any thread. Without a send port (not connected, or the peer gone) nothing goes: false. Directly: a
    // payload above 1016 bytes is false and nothing goes; otherwise true when the block went.
    // Queued: false only when a WindowUpdate's image finds no room in the image bin (nothing is
    // queued then).
    bool send(std::shared_ptr<ZelIPCMessage> message);
    // Polls the receive port once: true when a data message arrived, its length in *received.
    bool recvRaw(void* buffer, uint64_t size, uint64_t* received = nullptr);
    // The bytes on the send port with time-out 0.
    bool sendRaw(const void* data, int32_t length);
    // The image bin entry, bound to this connection: the handle's end sends ReleaseBuffer.
    ZelIPCImageBin::AutoReleaseContent GetImageData(int32_t imageId, int64_t offset, uint64_t size);
    // True while both ports are there and the peer is alive. Otherwise stop(null), with reconnect
    // start() too, and false (also when the reconnect succeeded).
    bool checkPipe(bool reconnect);

    // Host side: the game with this id asked to connect; peerPort is its receive port's send
    // right, writeRequestPort a send right to the owner's write-request port.
    bool connect(ConnectionID id, Ambrel::Mac::MachPort peerPort, Ambrel::Mac::MachPort writeRequestPort);
    // Host side, for a block from the receive port: false for a block whose length field
    // disagrees with length, and for a ReleaseBuffer (applied to the image bin here); otherwise
    // the block is the current message and the result is true.
    bool processRead(const void* block, uint64_t length);
    // Applies the current message when it is a ReleaseBuffer; true then.
    bool handleInternalMessage();
    // Host side: sends the oldest queued message, if any; true when it went.
    bool processWrite();
    // Disconnects: empties the queue, releases the ports and the image bin. The write-request
    // port and the current message stay.
    void cleanupComm(bool lockHeld);
    // In a forked child (from its fork handlers): the ports, the image bin and the lock are the
    // parent's, so they are forgotten, never written, released or destroyed here (a release
    // would unlink the parent's bin); the connection is then a broken one, which a client may
    // start again as the child's own. Nothing is allocated or freed.
    virtual void abandonAfterFork();

    ConnectionID connectionId() const;
    const std::string& name() const { return mName; }
    // The block the receive port delivered last (host side).
    std::shared_ptr<ZelIPCMessage> currentMessage() const;
    // No receive port, no send port, or a peer that is gone.
    bool isBroken() const;
    size_t queuedMessages() const;
    // Entries of the image bin not yet back from the game (host side); 0 without a bin.
    int64_t outstandingImages() const;

    // For the owner's loop: whether a port the owner's set delivered is this connection's
    // receive or dead-name watch port, and moving those two into or out of the set.
    bool ownsReceivePort(unsigned name) const;
    bool ownsWatchPort(unsigned name) const;
    void joinSet(Ambrel::Mac::MachPortSet& set);
    void leaveSet(Ambrel::Mac::MachPortSet& set);

protected:
    // The image bin's name for the id into the buffer; false when it does not fit.
    bool imageBinName(char* buffer, size_t size, ConnectionID id) const;

    // All below guarded by mLock.
    ZelIPCImageBin* mImageBin = nullptr;
    Ambrel::Mac::MachPort* mRecvPort = nullptr;
    Ambrel::Mac::MachPort* mSendPort = nullptr;
    Ambrel::Mac::MachPort* mDeadNameWatchPort = nullptr;
    Ambrel::Mac::MachPort* mWriteRequestPort = nullptr;
    const std::string mName;
    const uint64_t mImageBinSize;
    ConnectionID mConnectionId = 0;
    bool mQueuedMode = false;
    std::list<std::shared_ptr<ZelIPCMessage>> mSendQueue;
    mutable Quarn::Thread::Futex mLock;
    std::shared_ptr<ZelIPCMessage> mCurrentMessage;

private:
    bool queueWindowUpdate(ZelIPCMessage& message);
};
