#pragma once

// A pipe reactor drives every pipe of one owner on one thread: it listens, connects, reads and
// writes, and hands finished connects and accepts to the owner's callbacks, which all run on it.

#include <vel/net/BasePipe.h>
#include <vel/net/PipeConnection.h>
#include <vel/net/PipeError.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vel::net {

inline constexpr int64_t kDefaultConnectTimeoutMs = 5000;
inline constexpr uint32_t kDefaultMaxMessageSize = 67108864;
// An accepted connection is unproven until its first decoded bytes arrive (with the secure
// codec: its first frame that opened under the key). Past this time after its handshake an
// unproven connection is closed, as a handshake is past kHandshakeTimeout.
inline constexpr std::chrono::milliseconds kKeyProofTimeout{5000};
// Unproven connections (handshaking or waiting for their proof) a listener's reactor keeps from
// one uid and in all; past either cap the oldest of them is closed to make room.
inline constexpr size_t kMaxUnprovenPerUid = 32;
inline constexpr size_t kMaxUnprovenConnections = 128;
// After a transient accept failure (EMFILE, ENFILE, ENOBUFS, ENOMEM) the listener rests this
// long before it accepts again.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

struct ListenOptions {
    // Every accepted connection once its handshake is done (reactor thread).
    std::function<void(std::shared_ptr<IPipeConnection>)> onAccept;
    int backlog = 16;
    // Present: the secure codec with this key (at least 16 bytes); absent: the stream codec.
    std::optional<std::vector<uint8_t>> preSharedKey;
    PipeMode mode = PipeMode::Stream;
    uint32_t maxMessageSize = kDefaultMaxMessageSize;
    std::chrono::milliseconds proofTimeout = kKeyProofTimeout;
    size_t maxUnprovenPerUid = kMaxUnprovenPerUid;
    size_t maxUnproven = kMaxUnprovenConnections;
    // Bytes an accepted connection may have queued to send; a send past it is refused with
    // ErrorType::Full. 0: no cap.
    size_t maxWriteQueueBytes = 0;
};

struct ConnectOptions {
    // Once per connect: the connection after its handshake, or why there is none (reactor thread).
    std::function<void(PipeResult<std::shared_ptr<IPipeConnection>>)> onConnect;
    // From connect until the socket must be connected.
    int64_t timeout = kDefaultConnectTimeoutMs;
    std::optional<std::vector<uint8_t>> preSharedKey;
    PipeMode mode = PipeMode::Stream;
    uint32_t maxMessageSize = kDefaultMaxMessageSize;
};

class IPipeListener {
public:
    virtual ~IPipeListener() = default;
    virtual PipeResult<void> close() = 0;
    virtual ConnectionId id() const = 0;
};

class PipeReactor;
using PipeReactorRef = std::shared_ptr<PipeReactor>;

class PipeReactor : public std::enable_shared_from_this<PipeReactor> {
public:
    // A reactor over unix-domain sockets for a "pipe:" URL, not started; null for any other
    // scheme (logged).
    static PipeReactorRef create(std::string_view url);

    virtual ~PipeReactor() = default;

    // Owner threads. Stopping from a callback (the reactor thread) returns at once; the loop
    // ends when the callback returns.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Forgets a connect that has not reached its callback; the callback is then never called.
    virtual PipeResult<void> cancelPendingConnection(ConnectionId id) = 0;
    virtual PipeResult<std::shared_ptr<IPipeListener>> listen(std::string_view url, const ListenOptions& options) = 0;
    // The id at once; the outcome later through options.onConnect.
    virtual PipeResult<ConnectionId> connect(std::string_view url, const ConnectOptions& options) = 0;

    // Per-pipe work of the transport and the reactor itself.
    virtual PipeResult<void> closePipe(BasePipe& pipe) = 0;
    virtual PipeResult<void> onHandshakeComplete(PipeConnection& connection) = 0;
    virtual PipeResult<void> enableRead(BasePipe& pipe) = 0;
    virtual void releasePipe(BasePipe& pipe) = 0;
    virtual void wake() = 0;
};

}  // namespace vel::net
