#include <vel/net/PipeReactorBase.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/net/SecurePipeCodec.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <map>

namespace vel::net {
namespace {

constexpr size_t kMinPreSharedKeySize = 16;
// Drops by the unproven caps are logged at most this often, with their count.
constexpr std::chrono::seconds kUnprovenLogInterval{10};
// Connection errors are logged at most this often, with the count of those not logged.
constexpr std::chrono::seconds kErrorLogInterval{1};

bool isSet(PipeConnection::TimePoint t) { return t != PipeConnection::TimePoint{}; }

}  // namespace

PipeReactorBase::~PipeReactorBase() = default;

PipeResult<std::unique_ptr<IPipeCodec>> PipeReactorBase::makeCodec(
        const std::optional<std::vector<uint8_t>>& preSharedKey, PipeMode mode, uint32_t maxMessageSize) {
    const auto modeValue = static_cast<uint32_t>(mode);
    if (modeValue >= 2) return pipeError(ErrorType::Invalid, fmt::format("invalid pipe mode [{}]", modeValue));
    if (maxMessageSize == 0) return pipeError(ErrorType::Invalid, "max message size must be greater than zero");
    if (preSharedKey) {
        if (preSharedKey->size() < kMinPreSharedKeySize) {
            return pipeError(ErrorType::Invalid, "pre-shared key is too short");
        }
        return makeOk(makeSecurePipeCodec(*preSharedKey));
    }
    return makeOk(makeStreamPipeCodec());
}

void PipeReactorBase::trackConnection(const BasePipeRef& pipe) {
    VEL_ASSERT(Fatal, pipe != nullptr, "null pipe");
    if (!pipe) return;
    connections.try_emplace(pipe->id(), pipe);
}

void PipeReactorBase::trackPendingClientConnection(const std::shared_ptr<PipeConnection>& pipe) {
    VEL_ASSERT(Fatal, pipe != nullptr, "null pipe");
    if (!pipe) return;
    pendingClients.lock()->try_emplace(pipe->id(), pipe);
}

PipeResult<ConnectionId> PipeReactorBase::registerPendingClientConnection(
        const std::shared_ptr<PipeConnection>& pipe,
        const std::function<PipeResult<void>(const BasePipeRef&)>& registration) {
    VEL_ASSERT(Fatal, pipe != nullptr, "null pipe");
    if (!pipe) return pipeError(ErrorType::Invalid, "cannot register null pipe");
    trackPendingClientConnection(pipe);
    PipeResult<void> registered = registration(pipe);
    if (registered.isError()) {
        // Only the pending entry is ours to undo here: the other maps belong to the loop.
        (void)takePendingClientConnection(pipe->id());
        return makeError(registered.unwrapErrorUnchecked());
    }
    return makeOk(pipe->id());
}

std::shared_ptr<PipeConnection> PipeReactorBase::takePendingClientConnection(ConnectionId id) {
    auto pending = pendingClients.lock();
    auto it = pending->find(id);
    if (it == pending->end()) return nullptr;
    std::shared_ptr<PipeConnection> connection = std::move(it->second);
    pending->erase(it);
    return connection;
}

bool PipeReactorBase::isClientPending(ConnectionId id) { return pendingClients.lock()->count(id) != 0; }

void PipeReactorBase::untrackConnection(ConnectionId id) {
    connections.erase(id);
    // The last references may go here: dropped after the maps are consistent again.
    std::shared_ptr<PipeConnection> pending = takePendingClientConnection(id);
    std::shared_ptr<PipeConnection> accepted;
    if (auto it = acceptedPipes.find(id); it != acceptedPipes.end()) {
        accepted = std::move(it->second);
        acceptedPipes.erase(it);
    }
}

std::vector<BasePipeRef> PipeReactorBase::trackedPipes() {
    std::vector<BasePipeRef> pipes;
    pipes.reserve(connections.size());
    for (const auto& [id, weak] : connections) {
        if (BasePipeRef pipe = weak.lock()) pipes.push_back(std::move(pipe));
    }
    return pipes;
}

BasePipeRef PipeReactorBase::findTrackedPipe(ConnectionId id) {
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second.lock();
}

PipeResult<void> PipeReactorBase::registerAcceptedConnection(const std::shared_ptr<PipeConnection>& connection) {
    if (!connection) return pipeError(ErrorType::Invalid, "Accepted pipe is null");
    if (connection->acceptLimits) makeRoomForUnproven(*connection);
    trackConnection(connection);
    acceptedPipes.try_emplace(connection->id(), connection);
    connection->transitionTo(PipeState::Handshaking);
    connection->handshakeDeadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    PipeResult<void> started = connection->startHandshake(kAcceptingRole);
    if (started.isError()) return started;
    if (connection->isClosing()) return makeOk();
    return enableRead(*connection);
}

void PipeReactorBase::makeRoomForUnproven(const PipeConnection& incoming) {
    const AcceptLimits& limits = *incoming.acceptLimits;
    const std::optional<PeerCredentials> credentials = incoming.peerCredentials();
    const int64_t uid = credentials ? int64_t(credentials->uid) : -1;
    auto uidOf = [](const PipeConnection& c) {
        const std::optional<PeerCredentials> peer = c.peerCredentials();
        return peer ? int64_t(peer->uid) : int64_t(-1);
    };
    // Oldest first: ids grow with every pipe made.
    std::map<ConnectionId, std::shared_ptr<PipeConnection>> unproven;
    for (BasePipeRef& pipe : trackedPipes()) {
        if (pipe->kind() != PipeKind::Connection || pipe->isClosing()) continue;
        auto connection = std::static_pointer_cast<PipeConnection>(pipe);
        if (!connection->acceptLimits || connection->proven()) continue;
        if (connection->state() != PipeState::Handshaking && connection->state() != PipeState::Connected) continue;
        unproven.emplace(connection->id(), std::move(connection));
    }
    auto dropOldest = [&](bool sameUid) {
        for (auto it = unproven.begin(); it != unproven.end(); ++it) {
            if (sameUid && uidOf(*it->second) != uid) continue;
            std::shared_ptr<PipeConnection> oldest = std::move(it->second);
            unproven.erase(it);
            ++mUnprovenDropped;
            handleError(oldest, Error{ErrorType::Closed, 0, "unproven connection limit"});
            return true;
        }
        return false;
    };
    const size_t before = mUnprovenDropped;
    for (;;) {
        size_t sameUid = 0;
        for (const auto& [id, connection] : unproven) sameUid += uidOf(*connection) == uid;
        if (limits.maxUnprovenPerUid == 0 || sameUid < limits.maxUnprovenPerUid) break;
        if (!dropOldest(true)) break;
    }
    while (limits.maxUnproven != 0 && unproven.size() >= limits.maxUnproven) {
        if (!dropOldest(false)) break;
    }
    if (mUnprovenDropped == before) return;
    const TimePoint now = std::chrono::steady_clock::now();
    if (mUnprovenLoggedAt == TimePoint{} || now - mUnprovenLoggedAt >= kUnprovenLogInterval) {
        VEL_LOG(WARN,
                "Pipe listener closed [{}] unproven connections past its caps (per uid [{}], in all [{}]), uid:[{}]",
                mUnprovenDropped - mUnprovenDroppedLogged, limits.maxUnprovenPerUid, limits.maxUnproven, uid);
        mUnprovenLoggedAt = now;
        mUnprovenDroppedLogged = mUnprovenDropped;
    }
}

PipeResult<void> PipeReactorBase::onClientConnected(PipeConnection& connection, uint32_t role) {
    connection.connectDeadline = {};
    connection.nextConnectAttempt = {};
    connection.transitionTo(PipeState::Handshaking);
    connection.handshakeDeadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    PipeResult<void> started = connection.startHandshake(role);
    if (started.isError()) return started;
    if (connection.isClosing()) return makeOk();
    return enableRead(connection);
}

PipeResult<void> PipeReactorBase::onBytesRead(PipeConnection& connection, uint8_t* data, size_t size) {
    PipeResult<void> received = connection.receiveBytes(data, size);
    if (received.isError()) return received;
    if (connection.isClosing()) return makeOk();
    return enableRead(connection);
}

PipeResult<void> PipeReactorBase::onBytesWritten(PipeConnection& connection, size_t size) {
    return connection.onWriteCompleted(*this, size);
}

PipeResult<void> PipeReactorBase::onHandshakeComplete(PipeConnection& connection) {
    if (connection.isClosing()) return makeOk();
    connection.handshakeDeadline = {};
    connection.transitionTo(PipeState::Connected);
    if (connection.acceptLimits && !connection.proven() && connection.acceptLimits->proofTimeout.count() > 0) {
        connection.proofDeadline = std::chrono::steady_clock::now() + connection.acceptLimits->proofTimeout;
    }
    const ConnectionId id = connection.id();
    if (auto it = acceptedPipes.find(id); it != acceptedPipes.end()) {
        std::shared_ptr<PipeConnection> accepted = std::move(it->second);
        acceptedPipes.erase(it);
        if (accepted) accepted->invokeAcceptHandler(accepted);
        return makeOk();
    }
    if (std::shared_ptr<PipeConnection> pending = takePendingClientConnection(id)) {
        pending->invokeConnectHandler(makeOk(std::shared_ptr<IPipeConnection>(pending)));
        return makeOk();
    }
    return pipeError(ErrorType::Invalid, "client pipe missing pending registration");
}

PipeResult<void> PipeReactorBase::cancelPendingConnection(ConnectionId id) {
    std::shared_ptr<PipeConnection> pending = takePendingClientConnection(id);
    if (!pending) return pipeError(ErrorType::Closed, "pending connection not found");
    return pending->close();
}

PipeResult<void> PipeReactorBase::closePipe(BasePipe& pipe) {
    releasePipe(pipe);
    wake();
    return makeOk();
}

void PipeReactorBase::releasePipe(BasePipe& pipe) {
    if (pipe.kind() == PipeKind::Connection) static_cast<PipeConnection&>(pipe).drainWriteQueue();
    (void)pipe.markClosing();
    pipe.transitionTo(PipeState::Closing);
    pipe.transitionTo(PipeState::Closed);
    untrackConnection(pipe.id());
}

void PipeReactorBase::handleError(const BasePipeRef& pipe, const Error& error) {
    if (!pipe) return;
    if (error.type == ErrorType::Closed) {
        VEL_LOG(DEBUG, "Connection[{}] closed: {}", pipe->id(), toString(error));
    } else {
        // Hostile peers can make connections fail as fast as they connect: one line a second.
        const TimePoint now = std::chrono::steady_clock::now();
        if (mErrorLoggedAt == TimePoint{} || now - mErrorLoggedAt >= kErrorLogInterval) {
            if (mErrorsUnlogged == 0) {
                VEL_LOG(ERROR, "Connection[{}] error: {}", pipe->id(), toString(error));
            } else {
                VEL_LOG(ERROR, "Connection[{}] error: {} ([{}] more connection errors not logged)", pipe->id(),
                        toString(error), mErrorsUnlogged);
            }
            mErrorLoggedAt = now;
            mErrorsUnlogged = 0;
        } else {
            ++mErrorsUnlogged;
        }
    }
    std::shared_ptr<PipeConnection> accepted;
    std::shared_ptr<PipeConnection> pending;
    if (pipe->kind() == PipeKind::Connection) {
        if (auto it = acceptedPipes.find(pipe->id()); it != acceptedPipes.end()) {
            accepted = std::move(it->second);
            acceptedPipes.erase(it);
        }
        pending = takePendingClientConnection(pipe->id());
    }
    releasePipe(*pipe);
    wake();
    if (pipe->endReported()) return;
    pipe->setEndReported();
    if (accepted) return;  // the listener's owner never saw it
    if (pending) {
        pending->invokeConnectHandler(makeError(error));
    } else if (pipe->kind() == PipeKind::Connection) {
        auto& connection = static_cast<PipeConnection&>(*pipe);
        if (error.type == ErrorType::Closed) {
            connection.notifyClosed();
        } else {
            connection.notifyError(error);
        }
    }
}

void PipeReactorBase::checkTimeouts(TimePoint now) {
    std::vector<std::pair<BasePipeRef, Error>> expired;
    for (BasePipeRef& pipe : trackedPipes()) {
        if (pipe->kind() != PipeKind::Connection) continue;
        auto& connection = static_cast<PipeConnection&>(*pipe);
        if (connection.state() == PipeState::Connecting && isSet(connection.connectDeadline) &&
            now >= connection.connectDeadline) {
            expired.emplace_back(std::move(pipe), Error{ErrorType::System, 0, "connect timeout"});
        } else if (connection.state() == PipeState::Handshaking && isSet(connection.handshakeDeadline) &&
                   now >= connection.handshakeDeadline) {
            expired.emplace_back(std::move(pipe), Error{ErrorType::Closed, 0, "handshake timeout"});
        } else if (connection.state() == PipeState::Connected && isSet(connection.proofDeadline) &&
                   !connection.proven() && now >= connection.proofDeadline) {
            expired.emplace_back(std::move(pipe), Error{ErrorType::Closed, 0, "key proof timeout"});
        }
    }
    for (const auto& [pipe, error] : expired) handleError(pipe, error);
}

int32_t PipeReactorBase::nextDeadlineMs(TimePoint now) {
    std::optional<TimePoint> earliest;
    auto consider = [&](TimePoint t) {
        if (isSet(t) && (!earliest || t < *earliest)) earliest = t;
    };
    for (const BasePipeRef& pipe : trackedPipes()) {
        if (pipe->kind() != PipeKind::Connection) continue;
        const auto& connection = static_cast<const PipeConnection&>(*pipe);
        if (connection.state() == PipeState::Connecting) {
            consider(connection.nextConnectAttempt);
            consider(connection.connectDeadline);
        } else if (connection.state() == PipeState::Handshaking) {
            consider(connection.handshakeDeadline);
        } else if (connection.state() == PipeState::Connected && !connection.proven()) {
            consider(connection.proofDeadline);
        }
    }
    if (!earliest) return -1;
    if (*earliest <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - now).count();
    return static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
}

std::shared_ptr<PipeReactorInternal> PipeReactorBase::internalRef() {
    std::shared_ptr<PipeReactor> self = shared_from_this();
    return std::shared_ptr<PipeReactorInternal>(self, static_cast<PipeReactorInternal*>(this));
}

}  // namespace vel::net
