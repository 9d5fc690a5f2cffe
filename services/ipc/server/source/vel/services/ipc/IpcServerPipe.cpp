/*
 * Runs the socket side of the IPC server: it accepts connections, tracks each through
 * registration, decodes requests for the owner and sends responses and notifications. Incoming
 * bytes go from handleData to handleRegisterClient or handleMessage, while outgoing messages are
 * packed, matched to subscribers and written in chunks by sendNotification. The state shared
 * between these paths is the connection table behind mConnections, and methods copy what they need
 * from it under the lock and do their sending, closing and notifying after releasing it.
 * Connections that break the protocol or overfill their write queue are closed and then erased
 * through removeConnection. The object must be owned by a shared_ptr before start, because the
 * callbacks are built from weak_from_this.
 */
#include <vel/foundation/assert/Assert.h>
#include <vel/platform/Folders.h>
#include <vel/services/ipc/IpcServerPipe.h>
#include <vel/services/ipc/PeerIdentity.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <unistd.h>

#include <optional>
#include <utility>

namespace vel::services::ipc {
namespace {

constexpr int kBacklog = 16;
// 64 * 1024 * 1024 bytes, given to listen as the limit for one message.
constexpr uint32_t kMaxMessageSize = 67'108'864;

// Connection 7 becomes "pipe-7". The same string keys the connection's partial messages, so
// decoding in handleMessage and cleanup in dropPartialMessages must both build it here.
std::string pipePeer(net::ConnectionId id) { return fmt::format("pipe-{}", id); }

// A non-zero given value wins, then a positive configured value, then the default. With given 0, a
// configured -5 and a default of 32 the result is 32, so the cast to an unsigned size never sees a
// negative number.
std::size_t positiveSetting(std::size_t given, const char* key, std::size_t defaultValue) {
    if (given != 0) return given;
    const int64_t value = ipcConfigInt(key, static_cast<int64_t>(defaultValue));
    return value > 0 ? static_cast<std::size_t>(value) : defaultValue;
}

// Peers without credentials all fall into the one group "uid-unknown" and so share a single cap on
// partial messages.
std::string uidGroup(const std::optional<net::PeerCredentials>& credentials) {
    return credentials ? fmt::format("uid-{}", credentials->uid) : std::string("uid-unknown");
}

// Holds a request handed to the owner: when every handler has let go of it,
// the connection's count goes down and its reading goes on again.
struct InFlightToken {
    // Shared with the connection's table entry, so the counter and its mutex stay valid when a
    // handler keeps the message longer than the connection lives.
    std::shared_ptr<IpcServer::PipeImpl::InFlight> flight;
    foundation::messaging::MessagePtr message;
    std::optional<senders::SenderMark> mark;  // let go of before the message
    ~InFlightToken() {
        // fetch_sub returns the count before the decrement, so reading resumes once the new count
        // is below the limit. With a limit of 2, going from 3 to 2 returns early, while going from
        // 2 to 1 resumes. It also resumes when the count was already lower, whether or not reading
        // was paused.
        if (flight->count.fetch_sub(1, std::memory_order_acq_rel) > flight->limit) return;
        std::lock_guard lock(flight->mutex);
        // The pipe is null once stop or removeConnection has detached it, and then there is
        // nothing left to resume. The mutex keeps that reset from happening in the middle of this
        // call.
        if (flight->pipe) flight->pipe->resumeReading();
    }
};

void closeProtocolViolation(const net::PipeRef& pipe, const std::string& url) {
    if (!pipe) return;
    auto closed = pipe->close();
    if (closed.isError()) {
        VEL_LOG(WARN, "Failed to close pipe IPC connection after protocol violation url:[{}], error:[{}]", url,
                net::toString(closed.peekErrorUnchecked()));
    }
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// mReactor reads mEndpointUrl because endpoint.url has already been moved from, and mSweeper needs
// mPartialMessages to exist, so moving those declarations would break construction.
IpcServer::PipeImpl::PipeImpl(IpcServer& owner, apps::PipeIpcEndpoint endpoint, IpcServerOptions options)
    : mOwner(owner),
      mName(options.name),
      mAdmission{options.name, 0, 0, 0, std::move(options.admittedClientNames)},
      mPreSharedKey(std::move(endpoint.preSharedKey)),
      mEndpointUrl(std::move(endpoint.url)),
      mServerUid(static_cast<uint32_t>(::geteuid())),
      mMaxWriteQueueBytes(
              positiveSetting(options.maxWriteQueueBytes, "ipc.server.maxWriteQueueBytes", kDefaultMaxWriteQueueBytes)),
      mMaxRequestsInFlight(positiveSetting(options.maxRequestsInFlight, "ipc.server.maxRequestsInFlight",
                                           kDefaultMaxRequestsInFlight)),
      mReactor(net::PipeReactor::create(mEndpointUrl)),
      mSweeper(std::make_unique<PartialMessageSweeper>(mPartialMessages)) {
    VEL_ASSERT(Fatal, mReactor, "Failed to create PipeReactor for IPC server");
}

IpcServer::PipeImpl::~PipeImpl() { stop(); }

void IpcServer::PipeImpl::start() {
    // The return keeps a null reactor from being used if execution goes on past the assertion.
    if (!mReactor) {
        VEL_ASSERT(Fatal, mReactor, "PipeReactor must exist before listen");
        VEL_LOG(ERROR, "No pipe reactor backend for IPC server endpoint url:[{}]", mEndpointUrl);
        return;
    }
    mReactor->start();
    net::ListenOptions options;
    // The weak reference avoids a cycle in which the reactor's listener would keep this object
    // alive. An accept that arrives after the object has gone is ignored.
    options.onAccept = [weak = weak_from_this()](std::shared_ptr<net::IPipeConnection> pipe) {
        if (auto self = weak.lock()) self->handleAccept(pipe);
    };
    options.backlog = kBacklog;
    options.preSharedKey = mPreSharedKey;
    options.mode = net::PipeMode::Datagram;
    options.maxMessageSize = kMaxMessageSize;
    options.maxWriteQueueBytes = mMaxWriteQueueBytes;
    // The given value is 0 in these three calls, so the configuration decides and the net
    // library's constant is the fallback.
    options.proofTimeout = std::chrono::milliseconds(
            positiveSetting(0, "ipc.pipe.keyProofTimeoutMs", static_cast<std::size_t>(net::kKeyProofTimeout.count())));
    options.maxUnprovenPerUid = positiveSetting(0, "ipc.pipe.maxUnprovenPerUid", net::kMaxUnprovenPerUid);
    options.maxUnproven = positiveSetting(0, "ipc.pipe.maxUnproven", net::kMaxUnprovenConnections);
    auto listenResult = mReactor->listen(mEndpointUrl, options);
    if (listenResult.isError()) {
        const std::string error = net::toString(listenResult.peekErrorUnchecked());
        VEL_ASSERT(Fatal, not listenResult.isError(), "Failed to listen on pipe IPC endpoint: {}", error);
        VEL_LOG(ERROR, "Failed to listen on pipe IPC endpoint url:[{}], error:[{}]", mEndpointUrl, error);
        return;
    }
    VEL_LOG(DEBUG, "IPC server listening on {}", mEndpointUrl);
    *mListener.lock() = listenResult.unwrapUnchecked();
    // Set last, so listening() is true only after the listener has been stored, and it stays false
    // on the error returns above.
    mListening = true;
}

void IpcServer::PipeImpl::stop() {
    // The exchange lets exactly one caller do the teardown. An explicit stop followed by the
    // destructor therefore runs it once.
    if (mStopped.exchange(true)) return;
    // The lock lasts only for this statement, so the listener is closed without holding it.
    std::shared_ptr<net::IPipeListener> listener = std::exchange(*mListener.lock(), nullptr);
    if (listener) {
        auto closed = listener->close();
        if (closed.isError()) {
            VEL_LOG(WARN, "Failed to close pipe IPC listener url:[{}], error:[{}]", mEndpointUrl,
                    net::toString(closed.peekErrorUnchecked()));
        }
        listener.reset();
    }
    // Pipes are moved out under the lock and closed after it is released, since a close callback
    // leads to removeConnection, which takes the same lock.
    std::vector<net::PipeRef> pipes;
    {
        auto connections = mConnections.lock();
        for (auto& [id, info] : *connections) {
            if (info.pipe) pipes.push_back(std::move(info.pipe));
            if (info.inFlight) {
                std::lock_guard lock(info.inFlight->mutex);
                // Requests still held by handlers can outlive the server. Clearing the pipe here
                // makes their InFlightToken skip the resume.
                info.inFlight->pipe.reset();
            }
        }
        // With the table empty, a late onClose finds no entry in removeConnection, which is why
        // stopping reports no client as disconnected.
        connections->clear();
    }
    for (const auto& pipe : pipes) {
        auto closed = pipe->close();
        if (closed.isError()) {
            VEL_LOG(WARN, "Failed to close pipe IPC connection url:[{}], error:[{}]", mEndpointUrl,
                    net::toString(closed.peekErrorUnchecked()));
        }
    }
    pipes.clear();
    if (mReactor) {
        mReactor->stop();
        mReactor.reset();
    }
    mSweeper.reset();
}

// Connections count from accept onwards, so one that has not registered yet already makes this
// false.
bool IpcServer::PipeImpl::hasNoClients() const { return mConnections.lock()->empty(); }

void IpcServer::PipeImpl::handleAccept(const net::PipeRef& pipe) {
    if (!pipe) return;
    const net::ConnectionId id = pipe->id();
    {
        // The entry must exist before the callbacks are installed, because handleMessage and
        // handleRegisterClient drop input for an id they can't find.
        auto connections = mConnections.lock();
        ConnectionInfo& info = (*connections)[id];
        info.pipe = pipe;
        info.credentials = pipe->peerCredentials();
        info.inFlight = std::make_shared<InFlight>();
        info.inFlight->limit = mMaxRequestsInFlight;
        info.inFlight->pipe = pipe;
    }
    const auto weak = weak_from_this();
    net::PipeCallbacks callbacks;
    // The callbacks capture the id and not the pipe, so they do not keep the connection alive and
    // each one looks up its current entry.
    callbacks.onData = [weak, id](vel::BytesRefMut bytes) {
        if (auto self = weak.lock()) self->handleData(id, bytes);
    };
    callbacks.onClose = [weak, id] {
        if (auto self = weak.lock()) self->removeConnection(id);
    };
    callbacks.onError = [weak, id](const net::Error& error) {
        if (auto self = weak.lock()) self->handleError(id, error);
    };
    auto installed = pipe->setCallbacks(std::move(callbacks));
    if (installed.isError()) {
        VEL_LOG(ERROR, "Failed to register pipe IPC server callbacks url:[{}], error:[{}]", mEndpointUrl,
                net::toString(installed.peekErrorUnchecked()));
        removeConnection(id);
        auto closed = pipe->close();
        if (closed.isError()) {
            VEL_LOG(WARN, "Failed to close rejected pipe IPC connection url:[{}], error:[{}]", mEndpointUrl,
                    net::toString(closed.peekErrorUnchecked()));
        }
    }
}

std::optional<PipeEnvelope> IpcServer::PipeImpl::tryParseEnvelope(vel::BytesRefMut bytes) const {
    return parseEnvelopeOrLog(bytes);
}

void IpcServer::PipeImpl::handleData(net::ConnectionId id, vel::BytesRefMut bytes) {
    auto unpacked = envelopeOfBytes(bytes).unpack<PipeEnvelope>();
    if (unpacked.isError()) {
        // The envelope is malformed but its head can still be read, so the sender gets an error
        // for that request id and the connection stays open.
        if (const auto head = readEnvelopeHead(bytes)) {
            refuse(id, head->requestId, "malformed envelope: " + unpacked.peekErrorUnchecked());
            return;
        }
        // Not even a request id to answer: the connection goes.
        mRefusals.refused(pipePeer(id), fmt::format("unreadable envelope of [{}] bytes, connection closed: {}",
                                                    bytes.size(), unpacked.peekErrorUnchecked()));
        net::PipeRef pipe;
        {
            auto connections = mConnections.lock();
            if (const auto it = connections->find(id); it != connections->end()) pipe = it->second.pipe;
        }
        closeProtocolViolation(pipe, mEndpointUrl);
        removeConnection(id);
        return;
    }
    const PipeEnvelope& envelope = unpacked.peekUnchecked();
    switch (envelope.type) {
    case static_cast<uint8_t>(PipeEnvelopeType::RegisterClient): {
        Envelope packed;
        // A registration payload is itself a packed envelope, so it is unpacked a second time. If
        // that fails the state is still Accepted, and the client may try to register again on the
        // same connection.
        packed.parse(std::string(envelope.payload));
        auto record = packed.unpack<PipeRegisterClient>();
        if (record.isError()) {
            refuse(id, envelope.requestId, "undecodable registration: " + record.peekErrorUnchecked());
            return;
        }
        handleRegisterClient(id, envelope.requestId, record.peekUnchecked());
        return;
    }
    case static_cast<uint8_t>(PipeEnvelopeType::Request):
        handleMessage(id, envelope.requestId, envelope.payload);
        return;
    default:
        refuse(id, envelope.requestId,
               fmt::format("unsupported envelope type [{}]", static_cast<unsigned>(envelope.type)));
        return;
    }
}

void IpcServer::PipeImpl::refuse(net::ConnectionId id, uint64_t requestId, const std::string& reason) {
    mRefusals.refused(pipePeer(id), fmt::format("request [{}]: {}", requestId, reason));
    // The peer gets at most the first 512 bytes of the reason, while the refusal log is given the
    // whole text.
    auto packed = Envelope::pack(PipeErrorAnswer{kPipeInvalidArgument, reason.substr(0, 512)});
    if (packed.isError()) return;
    closeIfOverfull(id, sendResponse(id, requestId, std::move(packed.unwrapUnchecked().data)));
}

void IpcServer::PipeImpl::closeIfOverfull(net::ConnectionId id, const net::PipeResult<void>& sent) {
    // Only a Full error closes the connection here. Others, such as the Closed that sendResponse
    // returns for a missing connection, are ignored.
    if (sent.isOk() || sent.peekErrorUnchecked().type != net::ErrorType::Full) return;
    net::PipeRef pipe;
    std::string name;
    {
        auto connections = mConnections.lock();
        const auto it = connections->find(id);
        if (it == connections->end()) return;
        pipe = it->second.pipe;
        name = it->second.peerName.empty() ? pipePeer(id) : it->second.peerName;
    }
    VEL_LOG(WARN, "Closing pipe IPC client peer:[{}], connectionId:[{}]: its write queue passed [{}] bytes", name, id,
            mMaxWriteQueueBytes);
    closeProtocolViolation(pipe, mEndpointUrl);
    removeConnection(id);
}

bool IpcServer::PipeImpl::peerMayRegister(net::ConnectionId id, const std::optional<net::PeerCredentials>& credentials,
                                          const std::string& clientName) const {
    if (!clientNameAdmitted(mAdmission, clientName)) return false;
    // The program that connected, read at accept, and the pid's program now: both must be the
    // claimed one (a peer that kept the socket in a child and exec'ed the claimed program is not).
    const std::string installFolder = platform::installFolder();
    // has_value comes first because the two checks after it dereference the credentials. A peer
    // without credentials is therefore turned away.
    const bool allowed =
            credentials.has_value() &&
            peerRuleHolds(credentials->uid, credentials->executable, clientName, mServerUid, installFolder) &&
            peerMayClaim(credentials->uid, credentials->pid, clientName, mServerUid, installFolder);
    if (!allowed) {
        VEL_LOG(ERROR, "Pipe client identity check failed peer:[{}], uid:[{}], pid:[{}], connectionId:[{}]", clientName,
                credentials ? std::to_string(credentials->uid) : std::string("unknown"),
                credentials ? credentials->pid : 0, id);
    }
    return allowed;
}

void IpcServer::PipeImpl::handleRegisterClient(net::ConnectionId id, uint64_t requestId,
                                               const PipeRegisterClient& record) {
    net::PipeRef pipe;
    bool duplicate = false;
    std::optional<net::PeerCredentials> credentials;
    {
        auto connections = mConnections.lock();
        const auto it = connections->find(id);
        if (it == connections->end()) return;
        pipe = it->second.pipe;
        credentials = it->second.credentials;
        // Moving to Registering under the lock claims the connection for this call. A second
        // registration then finds a state other than Accepted and counts as a duplicate, even
        // while the first is still being checked without the lock.
        if (it->second.state == RegistrationState::Accepted) {
            it->second.state = RegistrationState::Registering;
        } else {
            duplicate = true;
        }
    }
    // A duplicate ends the connection even if the first registration had succeeded, and in that
    // case removeConnection also tells the owner that the client has gone.
    if (duplicate) {
        VEL_LOG(ERROR, "Pipe client sent duplicate registration peer:[{}], connectionId:[{}]", record.clientName, id);
        closeProtocolViolation(pipe, mEndpointUrl);
        removeConnection(id);
        return;
    }
    // The name is judged against the process the kernel names, before anything is answered.
    if (!peerMayRegister(id, credentials, record.clientName)) {
        closeProtocolViolation(pipe, mEndpointUrl);
        removeConnection(id);
        return;
    }

    std::unordered_set<std::string> subscriptionSet;
    std::vector<std::string> subscriptionList;
    for (const auto& name : record.subscriptions) {
        // Keeps the first of each name in the order sent: A, B, A becomes A, B. The owner is thus
        // told of each subscription once.
        if (subscriptionSet.insert(name).second) subscriptionList.push_back(name);
    }

    // Stays true when the request id is 0, since such a registration expects no response and can
    // go on without one.
    bool answered = true;
    if (requestId != 0) {
        auto packed = Envelope::pack(PipeRegisterClientResponse{subscriptionList});
        if (packed.isError()) {
            VEL_LOG(ERROR, "Failed to serialize pipe IPC registration response, error:[{}]",
                    packed.peekErrorUnchecked());
            answered = false;
        } else {
            answered = sendResponse(id, requestId, std::move(packed.unwrapUnchecked().data)).isOk();
        }
    }

    bool registered = false;
    if (answered) {
        auto connections = mConnections.lock();
        const auto it = connections->find(id);
        // The lock was released while checking and answering, so the entry may have been removed
        // meanwhile. It is looked up again rather than kept as an iterator.
        if (it != connections->end() && it->second.state == RegistrationState::Registering) {
            it->second.peerName = record.clientName;
            // Subscriptions are stored only after the response was sent. collectSubscribers tests
            // the subscriptions and not the state, so filling them earlier could let a broadcast
            // overtake the registration response.
            it->second.subscriptions = subscriptionSet;
            it->second.state = RegistrationState::Registered;
            registered = true;
        }
    }
    if (!registered) {
        closeProtocolViolation(pipe, mEndpointUrl);
        removeConnection(id);
        return;
    }
    // Notified without the lock, so a handler can call back into this object, for example to send
    // to the new client. The connection is announced before its subscriptions.
    mOwner.clientConnectionChanged.notify(record.clientName, true);
    for (const auto& name : subscriptionList) mOwner.clientSubscribed.notify(record.clientName, name);
}

void IpcServer::PipeImpl::handleMessage(net::ConnectionId id, uint64_t requestId, const std::string& payload) {
    net::PipeRef pipe;
    bool registered = false;
    std::string group;
    std::shared_ptr<InFlight> inFlight;
    IpcSender sender;
    sender.server = mSenderServer;
    sender.connection = id;
    {
        // Everything needed later is copied in one locked step, so decoding and the owner's
        // handlers run without the lock and are unaffected if the entry is erased meanwhile.
        auto connections = mConnections.lock();
        const auto it = connections->find(id);
        if (it == connections->end()) return;
        pipe = it->second.pipe;
        registered = it->second.state == RegistrationState::Registered;
        group = uidGroup(it->second.credentials);
        inFlight = it->second.inFlight;
        sender.clientName = it->second.peerName;
        if (const auto& credentials = it->second.credentials) {
            sender.peerKnown = true;
            sender.uid = credentials->uid;
            sender.pid = credentials->pid;
        }
    }
    const std::string peer = pipePeer(id);
    if (!registered) {
        VEL_LOG(ERROR, "Pipe client sent request before registration peer:[{}], connectionId:[{}]", peer, id);
        closeProtocolViolation(pipe, mEndpointUrl);
        removeConnection(id);
        return;
    }
    // Parts are kept per connection and capped per uid over all its connections.
    auto result =
            decodeIncomingAnyMessage(payload, peer, mPartialMessages, mOwner.registry(), IncomingOptions{group, true});
    using Kind = IncomingAnyMessageResult::Kind;
    switch (result.kind) {
    case Kind::Unsupported: {
        Envelope head;
        // The payload is parsed again just to name the unsupported type in the answer.
        head.parse(std::string(payload));
        refuse(id, requestId, fmt::format("unsupported message type [{}]", head.typeName));
        return;
    }
    case Kind::Failed: refuse(id, requestId, result.error); return;
    case Kind::Pending:
        // A refused part gets an error. An accepted part that does not yet complete its message
        // falls through and is acknowledged with an empty response.
        if (result.refused) {
            refuse(id, requestId, result.error);
            return;
        }
        break;
    case Kind::Decoded:
        if (result.message && *result.message) {
            auto token = std::make_shared<InFlightToken>();
            token->flight = inFlight;
            token->message = std::move(*result.message);
            result.message.reset();
            token->mark.emplace(token->message.get(), std::move(sender));
            // This pointer points at the message but shares ownership of the token. Handlers use
            // it as an ordinary message, and the token's destructor runs when the last copy is
            // dropped.
            const foundation::messaging::MessagePtr tracked(token, token->message.get());
            // fetch_add returns the old count, so 1 is added before comparing. With a limit of 2,
            // the second request held at once takes the count from 1 to 2 and pauses reading.
            const bool reachedLimit = inFlight->count.fetch_add(1, std::memory_order_acq_rel) + 1 >= inFlight->limit;
            if (reachedLimit) {
                // Back-pressure: nothing more is read from this peer until its requests are let go of.
                pipe->pauseReading();
                // Another request may have been let go of between the count and the pause, and its
                // resume would then have come too early. Without this second look, reading would
                // stay paused until a further request is released, although there is room.
                if (inFlight->count.load(std::memory_order_acquire) < inFlight->limit) pipe->resumeReading();
            }
            // Drops the local reference so that only tracked and the handlers' copies hold the
            // token. If no handler keeps a copy, the count goes down at the end of this block,
            // before the response is sent.
            token.reset();
            mOwner.messageReceived.notify(tracked);
        }
        break;
    }
    closeIfOverfull(id, sendResponse(id, requestId, std::string()));
}

void IpcServer::PipeImpl::handleError(net::ConnectionId id, const net::Error& error) {
    VEL_LOG(WARN, "Pipe IPC server error url:[{}], connectionId:[{}], error:[{}]", mEndpointUrl, id,
            net::toString(error));
    removeConnection(id);
}

// May be called more than once for an id: the first call erases the entry and later ones return
// early. The owner therefore hears of a disconnect at most once per connection, and only if it had
// registered.
void IpcServer::PipeImpl::removeConnection(net::ConnectionId id) {
    bool found = false;
    bool wasRegistered = false;
    std::string peerName;
    net::PipeRef pipe;  // released outside the lock
    {
        auto connections = mConnections.lock();
        const auto it = connections->find(id);
        if (it != connections->end()) {
            found = true;
            wasRegistered = it->second.state == RegistrationState::Registered;
            peerName = it->second.peerName;
            pipe = std::move(it->second.pipe);
            if (it->second.inFlight) {
                std::lock_guard lock(it->second.inFlight->mutex);
                it->second.inFlight->pipe.reset();
            }
            connections->erase(it);
        }
    }
    if (!found) return;
    dropPartialMessages(id);
    if (wasRegistered) mOwner.clientConnectionChanged.notify(peerName, false);
}

void IpcServer::PipeImpl::dropPartialMessages(net::ConnectionId id) {
    const std::string peer = pipePeer(id);
    auto entries = mPartialMessages.lock();
    // Entries are sorted by peer and then by number, so one peer's parts lie next to each other,
    // starting at the lower bound. The whole peer string is compared, so cleaning up "pipe-1"
    // stops at "pipe-10".
    for (auto it = entries->lower_bound({peer, 0}); it != entries->end() && it->first.first == peer;) {
        it = entries->erase(it);
    }
}

net::PipeResult<void> IpcServer::PipeImpl::sendResponse(net::ConnectionId id, uint64_t requestId, std::string payload) {
    net::PipeRef pipe;
    {
        auto connections = mConnections.lock();
        const auto it = connections->find(id);
        if (it != connections->end()) pipe = it->second.pipe;
    }
    // handleRegisterClient relies on this error to see that the client was not answered.
    if (!pipe) return net::pipeError(net::ErrorType::Closed, "Pipe IPC client connection is unavailable");
    return sendEnvelope(pipe,
                        PipeEnvelope{static_cast<uint8_t>(PipeEnvelopeType::Response), requestId, std::move(payload)});
}

net::PipeResult<void> IpcServer::PipeImpl::sendEnvelope(const net::PipeRef& pipe, const PipeEnvelope& envelope) const {
    return sendPipeEnvelope(pipe, envelope, mEndpointUrl);
}

std::vector<std::pair<net::ConnectionId, net::PipeRef>> IpcServer::PipeImpl::collectSubscribers(
        const std::string& typeName) {
    std::vector<std::pair<net::ConnectionId, net::PipeRef>> pipes;
    // The pipes are copied so that sending happens without the lock. A connection may close before
    // its turn, and its send then has to fail on its own.
    auto connections = mConnections.lock();
    for (const auto& [id, info] : *connections) {
        if (info.pipe && info.subscriptions.count(typeName) != 0) pipes.emplace_back(id, info.pipe);
    }
    return pipes;
}

void IpcServer::PipeImpl::broadcastAsAnyMessage(const foundation::messaging::MessagePtr& message) {
    auto packed = packAnyMessage(message);
    if (packed.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Unable to pack IPC AnyMessage, error=[{}]", packed.peekErrorUnchecked());
        return;
    }
    const PackedAnyMessage& any = packed.peekUnchecked();
    // The type name used for matching comes from the packed message, so packing has to come first.
    // After stop the table is empty and nothing is sent.
    auto subscribers = collectSubscribers(any.typeName);
    if (subscribers.empty()) return;
    bool reached = false;
    const bool sent = sendNotification(any, std::move(subscribers), reached);
    VEL_ASSERT(Error, sent, "Failed to broadcast pipe IPC AnyMessage to all subscribers, type:[{}]", any.typeName);
}

bool IpcServer::PipeImpl::sendToConnection(uint64_t connection, const foundation::messaging::MessagePtr& message) {
    if (mStopped || !message) return false;
    auto packed = packAnyMessage(message);
    if (packed.isError()) {
        VEL_LOG(ERROR, "Unable to pack pipe IPC AnyMessage for one connection, error=[{}]",
                packed.peekErrorUnchecked());
        return false;
    }
    const PackedAnyMessage& any = packed.peekUnchecked();
    std::vector<std::pair<net::ConnectionId, net::PipeRef>> target;
    {
        auto connections = mConnections.lock();
        const auto it = connections->find(static_cast<net::ConnectionId>(connection));
        // The subscription test is made under the same lock as the state, and a connection that is
        // still registering counts as not reachable.
        if (it == connections->end() || !it->second.pipe || it->second.state != RegistrationState::Registered ||
            it->second.subscriptions.count(any.typeName) == 0)
            return false;
        target.emplace_back(it->first, it->second.pipe);
    }
    bool reached = false;
    // True needs both: the chunks could be made, and this pipe accepted the last of them.
    return sendNotification(any, std::move(target), reached) && reached;
}

void IpcServer::PipeImpl::broadcastToUser(uint32_t uid, const foundation::messaging::MessagePtr& message) {
    if (mStopped || !message) return;
    auto packed = packAnyMessage(message);
    if (packed.isError()) {
        VEL_LOG(ERROR, "Unable to pack pipe IPC AnyMessage for one user, error=[{}]", packed.peekErrorUnchecked());
        return;
    }
    const PackedAnyMessage& any = packed.peekUnchecked();
    std::vector<std::pair<net::ConnectionId, net::PipeRef>> pipes;
    {
        auto connections = mConnections.lock();
        for (const auto& [id, info] : *connections) {
            // Connections without credentials match no uid and are skipped.
            if (info.pipe && info.state == RegistrationState::Registered && info.credentials &&
                info.credentials->uid == uid && info.subscriptions.count(any.typeName) != 0)
                pipes.emplace_back(id, info.pipe);
        }
    }
    if (pipes.empty()) return;
    bool reached = false;
    const bool sent = sendNotification(any, std::move(pipes), reached);
    VEL_ASSERT(Error, sent, "Failed to send pipe IPC AnyMessage to one user, type:[{}]", any.typeName);
}

bool IpcServer::PipeImpl::sendNotification(const PackedAnyMessage& any,
                                           std::vector<std::pair<net::ConnectionId, net::PipeRef>> pipes,
                                           bool& reached) {
    std::vector<net::ConnectionId> overfull;
    const bool sent = forEachAnyMessageChunk(
            any,
            [this] {
                // Returns the current value and then raises it under the lock, so calls yield 0,
                // 1, 2 and threads sending at the same time get different numbers.
                auto nonce = mNextNonce.lock();
                return (*nonce)++;
            },
            [&](BinaryMessage&& chunk) {
                // Notifications answer no request, so their request id is 0. The chunk's data is
                // moved into one envelope that is then sent to all the pipes.
                const PipeEnvelope envelope{static_cast<uint8_t>(PipeEnvelopeType::Notification), 0,
                                            std::move(*chunk.mutable_messagedata())};
                // Reset for each chunk, so that only the last one counts. With three chunks, if
                // one pipe fails at the second and another takes all three, the result is true. If
                // the other fails at the third, it is false.
                reached = false;
                for (auto& [id, pipe] : pipes) {
                    if (!pipe) continue;
                    auto result = sendEnvelope(pipe, envelope);
                    if (result.isOk()) {
                        reached = true;
                        continue;
                    }
                    // A reader past its cap goes; the others keep receiving.
                    if (result.peekErrorUnchecked().type == net::ErrorType::Full) overfull.push_back(id);
                    // A pipe that missed a chunk can't complete the message, so it is skipped for
                    // the remaining chunks. This also means its id is added to overfull no more
                    // than once.
                    pipe.reset();
                }
                // Goes on even when every pipe has failed, so the result of sendNotification tells
                // whether the chunks could be made and not whether anyone received them.
                return true;
            });
    // Closing waits until all chunks are written, so the other readers are served first. The Full
    // error is built anew because closeIfOverfull acts on that type alone.
    for (const net::ConnectionId id : overfull) {
        closeIfOverfull(id, net::pipeError(net::ErrorType::Full, "write queue full"));
    }
    // reached: the last chunk reached some pipe, and so every chunk before it.
    return sent;
}

}  // namespace vel::services::ipc
