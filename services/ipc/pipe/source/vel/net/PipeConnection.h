#pragma once

// One end of a local stream connection. The owner sends bytes or datagrams and receives data
// and the connection's end through callbacks; outgoing bytes pass the codec into the write
// queue that the reactor thread writes, incoming bytes come from the reactor thread through the
// codec and, in Datagram mode, the datagram reassembly.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/resources/ByteReader.h>
#include <vel/net/BasePipe.h>
#include <vel/net/PipeBuffer.h>
#include <vel/net/PipeCodec.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vel::net {

enum class PipeMode : uint32_t {
    Stream = 0,    // bytes are delivered as they arrive
    Datagram = 1,  // each send is one datagram, delivered whole
};

struct PipeCallbacks {
    // One datagram, or one chunk in Stream mode. The span is valid only during the call.
    std::function<void(vel::BytesRefMut)> onData;
    // The connection ended because it was closed.
    std::function<void()> onClose;
    // The connection ended with an error.
    std::function<void(const Error&)> onError;
};

// Who is at the other end, as the kernel saw it when the socket connected.
struct PeerCredentials {
    uint32_t uid = 0;
    uint32_t gid = 0;
    int32_t pid = 0;
    // The pid's program (its /proc/<pid>/exe) read when the socket was accepted or connected;
    // empty when it could not be read.
    std::string executable;
};

// What the listener allows the connections it accepts (see ListenOptions).
struct AcceptLimits {
    std::chrono::milliseconds proofTimeout{0};
    size_t maxUnprovenPerUid = 0;
    size_t maxUnproven = 0;
};

class IPipeConnection {
public:
    virtual ~IPipeConnection() = default;

    virtual PipeResult<void> close() = 0;
    virtual ConnectionId id() const = 0;
    // Once per connection; data and the ending that arrived before are replayed, in order, on
    // the calling thread.
    virtual PipeResult<void> setCallbacks(PipeCallbacks callbacks) = 0;
    virtual PipeResult<void> send(const uint8_t* bytes, size_t n) = 0;
    // Read at connect and at accept; empty before, or when the kernel would not say.
    virtual std::optional<PeerCredentials> peerCredentials() const = 0;
    // Any thread: no more data is delivered until resumeReading (back-pressure on a peer).
    virtual void pauseReading() = 0;
    virtual void resumeReading() = 0;
};

using PipeRef = std::shared_ptr<IPipeConnection>;

class alignas(64) PipeConnection : public BasePipe, public IPipeConnection {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A null codec is reported (Fatal) and then thrown as std::invalid_argument.
    PipeConnection(std::weak_ptr<PipeReactorInternal> reactor, std::string path, PipeBufferPool* pool,
                   std::unique_ptr<IPipeCodec> codec, PipeHandlers handlers, PipeMode mode, uint32_t maxMessageSize);
    ~PipeConnection() override;

    // IPipeConnection; send and setCallbacks may be called from any thread.
    PipeResult<void> close() override { return BasePipe::close(); }
    ConnectionId id() const override { return BasePipe::id(); }
    PipeResult<void> setCallbacks(PipeCallbacks callbacks) override;
    PipeResult<void> send(const uint8_t* bytes, size_t n) override { return write(bytes, n, false); }
    std::optional<PeerCredentials> peerCredentials() const override { return mPeerCredentials; }
    // Reactor thread, before the connection reaches its owner.
    void setPeerCredentials(std::optional<PeerCredentials> credentials) { mPeerCredentials = credentials; }

    // For the codecs.
    // Straight into the write queue, past codec and datagram framing.
    PipeResult<void> sendRaw(const uint8_t* bytes, size_t n) { return write(bytes, n, true); }
    // Decoded incoming bytes (reactor thread).
    PipeResult<void> receiveDecoded(uint8_t* bytes, size_t n);
    // Checks the peer's handshake values; in Datagram mode the smaller maximum wins.
    PipeResult<void> validatePeer(uint32_t peerMode, uint32_t peerMaxMessageSize);
    PipeResult<void> completeHandshake();
    PipeMode mode() const { return mMode; }
    uint32_t maxMessageSize() const { return mMaxMessageSize.load(std::memory_order_relaxed); }

    // Whether decoded bytes have come (with the secure codec: a frame opened under the key).
    bool proven() const { return mProven.load(std::memory_order_acquire); }
    // Any thread. While paused no more datagrams are delivered (those already read wait in the
    // connection) and the socket is not read; resumeReading delivers them on the reactor thread.
    void pauseReading() override { mReadPaused.store(true, std::memory_order_release); }
    void resumeReading() override;
    bool readPaused() const { return mReadPaused.load(std::memory_order_acquire); }
    // Reactor thread: delivers the datagrams held while reading was paused.
    PipeResult<void> deliverHeld();
    // Before the connection is registered: sends past this many queued bytes are refused (0: none).
    void setMaxWriteQueueBytes(size_t bytes) { mMaxWriteQueueBytes = bytes; }

    // For the reactor, on its thread.
    PipeResult<void> startHandshake(uint32_t role);
    // Bytes read from the socket; the codec may open frames in place.
    PipeResult<void> receiveBytes(uint8_t* bytes, size_t n);
    PipeResult<void> onWriteCompleted(PipeReactorInternal& reactor, size_t n);
    // Drops every queued buffer back to the pool (the queued bytes are not sent).
    void drainWriteQueue();
    void notifyClosed();
    void notifyError(const Error& error);
    // Runs f with the write queue under its mutex (the reactor's writes and write starts).
    template <class F>
    auto withWriteQueue(F&& f) {
        std::lock_guard lock(mWrite.mutex);
        return f(mWrite.queue);
    }

    // Kept for the reactor and transport; the default time point means "not set".
    TimePoint connectDeadline{};
    TimePoint nextConnectAttempt{};
    TimePoint handshakeDeadline{};
    // Accepted connections: set by the transport before registration.
    std::optional<AcceptLimits> acceptLimits;
    TimePoint proofDeadline{};

    // The connection as its public interface; null while no shared owner exists.
    std::shared_ptr<PipeConnection> sharedConnection();

private:
    struct CallbackState {
        std::shared_ptr<const PipeCallbacks> callbacks;
        bool callbacksSet = false;
        // setCallbacks is replaying: new data and the ending queue behind the replay.
        bool replaying = false;
        // An ending (close or error) was delivered or is pending; later ones are dropped.
        bool ended = false;
        std::deque<std::vector<uint8_t>> pendingData;
        std::optional<Error> pendingError;
        bool pendingClose = false;
    };

    struct alignas(64) WriteState {
        explicit WriteState(PipeBufferPool* pool) : queue(pool) {}
        std::mutex mutex;
        PipeWriteQueue queue;  // guarded by mutex
    };

    PipeResult<void> write(const uint8_t* bytes, size_t n, bool raw);
    PipeResult<void> writeDatagram(const uint8_t* bytes, size_t n);
    PipeResult<void> reassembleDatagrams();
    void deliverData(uint8_t* bytes, size_t n);
    void notifyEnd(std::optional<Error> error);
    void replayPending(const PipeCallbacks& callbacks);

    PipeBufferPool* const mPool;
    const std::unique_ptr<IPipeCodec> codec;
    const PipeMode mMode;
    // Lowered by validatePeer on the reactor thread, read by senders.
    std::atomic<uint32_t> mMaxMessageSize;
    WriteState mWrite;
    vel::foundation::LockedValue<CallbackState> mCallbackState;
    // Datagram mode: received bytes not yet forming a whole datagram (reactor thread only).
    std::vector<uint8_t> mReadBuffer;
    std::optional<PeerCredentials> mPeerCredentials;
    std::atomic<bool> mProven{false};
    std::atomic<bool> mReadPaused{false};
    size_t mMaxWriteQueueBytes = 0;
};

}  // namespace vel::net
