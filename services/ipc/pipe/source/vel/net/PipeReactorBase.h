#pragma once

// What every pipe reactor does without a thread or a system call: the tracked pipes, the
// clients whose connect and the accepted connections whose handshake are still running, the
// codec of a new connection, the reactor's side of connect, accept, read and write, the connect
// and handshake deadlines, and the one report of a pipe's end to its owner.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/net/PipeBuffer.h>
#include <vel/net/PipeCodec.h>
#include <vel/net/PipeReactor.h>
#include <vel/net/PipeReactorInternal.h>

#include <chrono>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vel::net {

class alignas(64) PipeReactorBase : public PipeReactor, public PipeReactorInternal {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kHandshakeTimeout{5};

    PipeReactorBase() = default;
    ~PipeReactorBase() override;

    // PipeReactor and PipeReactorInternal share closePipe and onHandshakeComplete.
    PipeResult<void> cancelPendingConnection(ConnectionId id) override;
    PipeResult<void> closePipe(BasePipe& pipe) override;
    PipeResult<void> onHandshakeComplete(PipeConnection& connection) override;
    void releasePipe(BasePipe& pipe) override;
    void wake() override {}

    // Owner or reactor thread.
    PipeResult<std::unique_ptr<IPipeCodec>> makeCodec(const std::optional<std::vector<uint8_t>>& preSharedKey,
                                                      PipeMode mode, uint32_t maxMessageSize);
    // Reactor thread (or any thread while no loop runs).
    void trackConnection(const BasePipeRef& pipe);
    // Owner thread.
    void trackPendingClientConnection(const std::shared_ptr<PipeConnection>& pipe);
    // Owner thread: the pending entry, then the registration; a failed registration undoes the
    // pending entry only (the loop may still be in its exit clean-up).
    PipeResult<ConnectionId> registerPendingClientConnection(
            const std::shared_ptr<PipeConnection>& pipe,
            const std::function<PipeResult<void>(const BasePipeRef&)>& registration);
    // Any thread.
    std::shared_ptr<PipeConnection> takePendingClientConnection(ConnectionId id);
    // Reactor thread, below.
    void untrackConnection(ConnectionId id);
    std::vector<BasePipeRef> trackedPipes();
    BasePipeRef findTrackedPipe(ConnectionId id);
    PipeResult<void> registerAcceptedConnection(const std::shared_ptr<PipeConnection>& connection);
    PipeResult<void> onClientConnected(PipeConnection& connection, uint32_t role);
    PipeResult<void> onBytesRead(PipeConnection& connection, uint8_t* data, size_t size);
    PipeResult<void> onBytesWritten(PipeConnection& connection, size_t size);
    void handleError(const BasePipeRef& pipe, const Error& error);
    void checkTimeouts() { checkTimeouts(std::chrono::steady_clock::now()); }
    void checkTimeouts(TimePoint now);
    // Milliseconds to the earliest connect or handshake deadline or connect attempt (rounded
    // down; 0 when due), -1 without one.
    int32_t nextDeadlineMs() { return nextDeadlineMs(std::chrono::steady_clock::now()); }
    int32_t nextDeadlineMs(TimePoint now);

    // Throws std::bad_weak_ptr without a shared owner.
    std::shared_ptr<PipeReactorInternal> internalRef();
    PipeBufferPool* pool() { return &bufferPool; }

    // Whether the id waits for its handshake on the accepting side (reactor thread).
    bool isAcceptedPending(ConnectionId id) const { return acceptedPipes.count(id) != 0; }
    bool isClientPending(ConnectionId id);

    // How many unproven connections the caps have closed (reactor thread).
    size_t unprovenDropped() const { return mUnprovenDropped; }

private:
    // Closes the oldest unproven accepted connections until the incoming one fits its caps.
    void makeRoomForUnproven(const PipeConnection& incoming);

    // Taken by connections from any thread; on a cache line of its own.
    alignas(64) PipeBufferPool bufferPool;
    // Reactor thread only (or any thread while no loop runs); tracks without owning.
    alignas(64) std::unordered_map<ConnectionId, std::weak_ptr<BasePipe>> connections;
    // Owner and reactor threads; held only for single insertions, removals and look-ups.
    vel::foundation::LockedValue<std::unordered_map<ConnectionId, std::shared_ptr<PipeConnection>>> pendingClients;
    // Reactor thread only.
    std::unordered_map<ConnectionId, std::shared_ptr<PipeConnection>> acceptedPipes;
    // Reactor thread only: the drops by the caps, and when the last line about them was logged.
    size_t mUnprovenDropped = 0;
    size_t mUnprovenDroppedLogged = 0;
    TimePoint mUnprovenLoggedAt{};
    // Reactor thread only: the ERROR lines of failed connections, rate-limited.
    TimePoint mErrorLoggedAt{};
    size_t mErrorsUnlogged = 0;
};

}  // namespace vel::net
