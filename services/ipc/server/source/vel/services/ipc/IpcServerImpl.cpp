/*
 * Runs the gRPC end of the local IPC: it checks who calls, decodes requests for the owner and
 * writes packed messages to the streams subscribed to their type. A call passes peerAllowed, is
 * entered in the tables under mTablesMutex and leaves them in onReactorDone; the first and last
 * call of a connection cause the connected and disconnected notices. Broadcasts and sends to one
 * connection or user pick their streams from these tables and share deliver. A separate thread
 * replaces the server when gRPC reports a failed accept. stop() has to run before destruction.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/platform/Folders.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/ipc/GrpcLogger.h>
#include <vel/services/ipc/IpcServer.h>
#include <vel/services/ipc/IpcServerImpl.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

namespace vel::services::ipc {
namespace {

// When this many answers are remembered the whole memory is dropped, and connections still open
// are checked again at their next call.
constexpr std::size_t kMaxRememberedPeerChecks = 4096;

int64_t configInt(const std::string& key, int64_t defaultValue) { return ipcConfigInt(key, defaultValue); }

// The owner's option wins, then the configuration, then the default. Zero in the option means "not
// set", and a configured value of zero or less counts as missing: option 0 with a configured -1
// gives the default.
std::size_t writeQueueLimit(std::size_t configured) {
    if (configured != 0) return configured;
    const int64_t value = configInt("ipc.server.maxWriteQueueBytes", static_cast<int64_t>(kDefaultMaxWriteQueueBytes));
    return value > 0 ? static_cast<std::size_t>(value) : kDefaultMaxWriteQueueBytes;
}

// Empty when the name cannot be read. That is no refusal yet: the name serves logs and the
// reactor's label, and the decoding judges the message.
std::string outerTypeName(const std::string& bytes) {
    std::string name;
    return Envelope::readTypeName(bytes, name) ? name : std::string();
}

std::string jsonList(const std::vector<std::string>& names) { return nlohmann::json(names).dump(); }

// Holds a request handed to the owner: when every handler has let go of it, the oldest call
// of its connection that waits for its answer gets it.
struct GrpcInFlightToken {
    // Shared with the connection's entry in mInFlight, because a handler may hold its message
    // longer than the connection and that entry last.
    std::shared_ptr<GrpcInFlight> flight;
    // The pointer handed to the owner shares ownership of this token, so the token in turn has to
    // keep the message alive.
    foundation::messaging::MessagePtr message;
    std::optional<senders::SenderMark> mark;  // let go of before the message
    ~GrpcInFlightToken() {
        std::lock_guard lock(flight->mutex);
        // Each waiting call stands for one request above the limit. With a limit of 2 and four
        // requests held, two calls wait; the first release leaves 3, which is below 2 + 2, so the
        // oldest is answered, and the next leaves 2, below 2 + 1, so the other is. If a waiting
        // call was cancelled its message still counts, and one more release is needed before the
        // next answer.
        --flight->count;
        // Under the lock: a waiting call's OnDone takes it out under the same lock first.
        while (!flight->waiting.empty() && flight->count < flight->limit + flight->waiting.size()) {
            UnaryReactor* reactor = flight->waiting.front();
            flight->waiting.pop_front();
            // One release answers one call. A call that was already finished returns false and the
            // next in line is tried.
            if (reactor->finishOnce(grpc::Status::OK)) break;
        }
    }
};

}  // namespace

// An empty list admits every name; otherwise the name must match an entry exactly.
bool clientNameAdmitted(const IpcServerOptions& options, const std::string& clientName) {
    const auto& names = options.admittedClientNames;
    if (names.empty() || std::find(names.begin(), names.end(), clientName) != names.end()) return true;
    VEL_LOG(ERROR, "Server[{}] : Client [{}] is not admitted", options.name, clientName);
    return false;
}

// Falls back to the default when the process has no ConfigSystem, so a server can run without one.
int64_t ipcConfigInt(const std::string& key, int64_t defaultValue) {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<int64_t>(key, defaultValue) : defaultValue;
}

grpc::ServerWriteReactor<BinaryMessage>* GrpcServiceImpl::SubscribeEvent(grpc::CallbackServerContext* context,
                                                                         const BinaryMessage* request) {
    return mServer->processRpcSubscribeEvent(context, request);
}

grpc::ServerUnaryReactor* GrpcServiceImpl::GetSubscriptions(grpc::CallbackServerContext* context,
                                                            const google::protobuf::Empty*, BinaryMessage* response) {
    return mServer->processRpcGetSubscriptions(context, response);
}

grpc::ServerUnaryReactor* GrpcServiceImpl::CreateRequest(grpc::CallbackServerContext* context,
                                                         const BinaryMessage* request, google::protobuf::Empty*) {
    return mServer->processRpcCreateRequest(context, request);
}

IpcServerImpl::IpcServerImpl(IpcServer& owner, IpcServerOptions options)
    : mOwner(owner),
      mName(options.name),
      mAdmission{options.name, 0, 0, 0, std::move(options.admittedClientNames)},
      mKeepaliveTimeMs(options.keepaliveTimeMs),
      mMaxWriteQueueBytes(writeQueueLimit(options.maxWriteQueueBytes)),
      mMaxRequestsInFlight([&] {
          if (options.maxRequestsInFlight != 0) return options.maxRequestsInFlight;
          const int64_t value =
                  configInt("ipc.server.maxRequestsInFlight", static_cast<int64_t>(kDefaultMaxRequestsInFlight));
          return value > 0 ? static_cast<std::size_t>(value) : kDefaultMaxRequestsInFlight;
      }()),
      mServerUid(::geteuid()) {}

// stop() joins the threads that work on this object, so destroying it without that call would
// leave them running on freed memory.
IpcServerImpl::~IpcServerImpl() { VEL_ASSERT(Error, mStopping, "Call stop first"); }

void IpcServerImpl::runInternal(int port, const grpc::SslServerCredentialsOptions& tls) {
    // Only the root certificates and key pairs are taken from the caller; its own client
    // certificate policy is not. A client must therefore present a certificate that verifies
    // against those roots, whatever the caller had set.
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = tls.pem_root_certs;
    options.pem_key_cert_pairs = tls.pem_key_cert_pairs;
    options.force_client_auth = false;
    runInternal(port, grpc::SslServerCredentials(options));
}

void IpcServerImpl::runInternal(int port, const std::shared_ptr<grpc::ServerCredentials>& credentials) {
    const auto portText = std::to_string(static_cast<uint16_t>(port));
    mCredentials = credentials;
    for (const auto& [telemetryId, host] :
         {std::pair{"ipc.strt.warn", "localhost:"}, {"ipc.strt.erro", "127.0.0.1:"}}) {
        // The addresses are tried in order and the first that starts is kept. The telemetry id
        // tells which of the two failed.
        if (!buildAndStart(telemetryId, host + portText, credentials)) continue;
        // Holds the port really bound, not the one asked for: with port 0 the system chooses, and
        // a restart has to come back on the port the clients already know.
        mListenAddress = host + std::to_string(mPort.load());
        // The watcher is called from gRPC's logging and may run while the server goes away, so it
        // holds the server weakly and takes a strong reference only for the call.
        mErrorWatcher = addGrpcErrorWatcher([weak = weak_from_this()](const std::string& line) {
            if (line.find("Failed accept4") == std::string::npos) return;
            auto self = weak.lock();
            if (!self || self->mStopping) return;
            // The flag changes under the mutex, so the restart thread cannot test it, miss the
            // change and then sleep through the wake-up.
            std::lock_guard lock(self->mRestartMutex);
            self->mRestartWanted = true;
            self->mRestartWake.notify_all();
        });
        auto thread = makeNamedThread(fmt::format("IpcListen-{}", mName), [this] { restartLoop(); });
        // If the thread could not be made the server still serves, but a lost listener is not
        // replaced.
        if (thread.isOk()) mRestartThread = std::move(thread.unwrapUnchecked());
        return;
    }
    VEL_ASSERT_UNCONDITIONAL(Error, "Unable to start IPC server[{}]", mName);
}

// Sleeps until a failed accept is reported, waits a little longer to gather repeated reports, then
// shuts the server down and builds a new one on the same address until that succeeds or stop() is
// called. mRestartMutex is held except while the server is being replaced.
void IpcServerImpl::restartLoop() {
    std::unique_lock lock(mRestartMutex);
    for (;;) {
        mRestartWake.wait(lock, [this] { return mRestartWanted || mStopping; });
        if (mStopping) return;
        // Once more lines of the same failure came, the restart takes them all.
        if (mRestartWake.wait_for(lock, kGrpcListenerRestartDelay, [this] { return mStopping.load(); })) return;
        mRestartWanted = false;
        // Released for the slow part: the error watcher and stop() both take this mutex and would
        // otherwise block until the new server listens.
        lock.unlock();
        VEL_LOG(WARN, "Server[{}] : gRPC gave its listener up ({}): listening again on [{}]", mName, getLastGrpcError(),
                mListenAddress);
        {
            std::lock_guard serverLock(mServerMutex);
            // Calls still open after one second are cancelled, so the streams end here and clients
            // have to subscribe again on the new server.
            if (mGrpcServer) mGrpcServer->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
        }
        // The old thread must have ended first: it destroys the old server, and buildAndStart
        // assigns a new std::thread to the same member, which would terminate the process if the
        // old one were still joinable.
        if (mServerThread.joinable()) mServerThread.join();
        bool listening = false;
        while (!mStopping && !listening) {
            listening = buildAndStart("ipc.rstr.warn", mListenAddress, mCredentials);
            if (!listening) std::this_thread::sleep_for(kGrpcListenerRestartDelay);
        }
        lock.lock();
    }
}

// Makes one attempt on one address. On success the server listens, mPort holds its port and a
// thread waits on it. It expects no earlier server or server thread to be left, which restartLoop
// ensures by joining.
bool IpcServerImpl::buildAndStart(const char* telemetryId, const std::string& address,
                                  const std::shared_ptr<grpc::ServerCredentials>& credentials) {
    grpc::ServerBuilder builder;
    // Zero leaves gRPC's own keepalive setting in place.
    if (mKeepaliveTimeMs != 0) builder.AddChannelArgument("grpc.keepalive_time_ms", mKeepaliveTimeMs);
    // An idle TCP connection that never finishes its TLS handshake goes after this (gRPC's own
    // default is 120 s), and gRPC's buffers of all connections share one memory quota: a flood
    // of plain connects cannot hold the front's descriptors or memory. gRPC 1.51 has no cap on
    // the number of connections.
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                               static_cast<int>(configInt("ipc.grpc.handshakeTimeoutMs", kGrpcHandshakeTimeoutMs)));
    // Calls one connection may have open at once (gRPC's own default has no bound).
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                               static_cast<int>(configInt("ipc.grpc.maxConcurrentStreams", kGrpcMaxConcurrentStreams)));
    grpc::ResourceQuota quota("ipc-server-" + mName);
    quota.Resize(static_cast<std::size_t>(
            configInt("ipc.grpc.memoryQuotaBytes", static_cast<int64_t>(kGrpcMemoryQuotaBytes))));
    builder.SetResourceQuota(quota);
    // Stays 0 when the address cannot be bound, which is why the check below looks at it as well
    // as at the server pointer.
    int selectedPort = 0;
    builder.AddListeningPort(address, credentials, &selectedPort);
    auto service = std::make_unique<GrpcServiceImpl>(this);
    builder.RegisterService(service.get());
    mGrpcServer = builder.BuildAndStart();
    if (!mGrpcServer || selectedPort == 0) {
        // Destroyed before the return, because the server holds a plain pointer to `service`,
        // which is freed when this method ends.
        mGrpcServer.reset();
        const std::string error = getLastGrpcError();
        VEL_LOG(ERROR, "Server[{}] : Failed to start IPC Server on [{}], error: [{}]", mName, address, error);
        if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked()) {
            foundation::TelemetryEvent event(telemetryId);
            event.addParams(nlohmann::json{{"emsg", error}, {"name", mName}, {"addr", address}});
            telemetry->logTelemetryEvent(event);
        }
        return false;
    }
    // The service has to live as long as the server that calls it. On a restart this assignment
    // frees the previous service, whose server is already gone by then.
    mService = std::move(service);
    mPort = selectedPort;
    VEL_LOG(INFO, "Server[{}] : Ipc Server listening on [{}] port [{}]", mName, address, mPort.load());
    mServerThreadName = fmt::format("IpcServer-{}", mName);
    auto thread = makeNamedThread(mServerThreadName, [this, server = mGrpcServer.get()] {
        // Waits without mServerMutex. Holding it here would keep stop() and the restart from ever
        // reaching Shutdown(), and this wait would not end.
        server->Wait();
        // Waits for a stop still inside Shutdown before the server goes.
        std::lock_guard lock(mServerMutex);
        mGrpcServer.reset();
    });
    if (thread.isError()) {
        VEL_LOG(ERROR, "Server[{}] : Failed to create IPC server thread: {}", mName, thread.peekErrorUnchecked());
        return false;
    }
    mServerThread = std::move(thread.unwrapUnchecked());
    return true;
}

// Decides once per connection and remembers the answer, so later calls skip the search for the
// peer's process. A new connection must pass two tests: its client name is admitted, and the
// processes holding its socket may claim that name.
bool IpcServerImpl::peerAllowed(const CallIdentity& identity) const {
    const std::string& connectionId = identity.connectionId;
    const std::string& clientName = identity.clientName;
    {
        std::lock_guard lock(mPeerChecksMutex);
        const auto it = mPeerChecks.find(connectionId);
        if (it != mPeerChecks.end()) return it->second;
    }
    // Tested first because it needs no process lookup. The refusal is remembered too, so repeated
    // calls on that connection are turned away from the map above.
    if (!clientNameAdmitted(mAdmission, clientName)) {
        std::lock_guard lock(mPeerChecksMutex);
        if (mPeerChecks.size() >= kMaxRememberedPeerChecks) {
            mPeerChecks.clear();
            mPeerUids.clear();
            mPeerPids.clear();
        }
        mPeerChecks.emplace(connectionId, false);
        return false;
    }
    // Runs without the lock, so two first calls of one connection may both search. The emplace at
    // the end then keeps whichever answer was stored first.
    const PeerProcess peer = findLoopbackPeer(identity.peer, static_cast<uint16_t>(mPort.load()));
    if (peer.found) {
        std::lock_guard lock(mPeerChecksMutex);
        // Kept for later: requests read both to describe their sender, and broadcastToUser picks
        // connections by the uid.
        mPeerUids[connectionId] = peer.uid;
        mPeerPids[connectionId] = peer.pid;
    }
    // Every process holding the peer's socket: one that handed it to a child and exec'ed the
    // claimed program does not pass.
    const bool allowed =
            peer.found && holdersMayClaim(peer.uid, peer.holders, clientName, mServerUid, platform::installFolder());
    if (!allowed) {
        VEL_LOG(ERROR, "Server[{}] : Client identity check failed, client:[{}], uid:[{}], pid:[{}]", mName, clientName,
                peer.found ? std::to_string(peer.uid) : std::string("unknown"), peer.pid);
    }
    std::lock_guard lock(mPeerChecksMutex);
    if (mPeerChecks.size() >= kMaxRememberedPeerChecks) {
        mPeerChecks.clear();
        mPeerUids.clear();
        mPeerPids.clear();
    }
    mPeerChecks.emplace(connectionId, allowed);
    return allowed;
}

// Registers the call, decodes its bytes, hands a complete message to the owner and acknowledges
// it, at once or when the connection is back within its limit. Once registered, the call stays in
// the tables until onReactorDone, so every later path returns the same reactor.
grpc::ServerUnaryReactor* IpcServerImpl::processRpcCreateRequest(grpc::CallbackServerContext* context,
                                                                 const BinaryMessage* request) {
    if (context == nullptr || request == nullptr) return nullptr;
    const std::string typeName = outerTypeName(request->messagedata());
    VEL_LOG(DEBUG, "Server[{}] : Request received, type:[{}]", mName, typeName);
    CallIdentity identity = identityOf(*context);
    if (!peerAllowed(identity)) {
        // A refused call uses the context's default reactor and is not entered in the tables, so
        // nothing has to be removed for it.
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Client identity check failed"));
        return reactor;
    }

    auto* reactor = new UnaryReactor(weak_from_this(), std::move(identity), typeName);
    // Read from the reactor because `identity` has been moved into it.
    const std::string& connectionId = reactor->mConnectionId;
    bool newConnection = false;
    IpcSender sender;
    sender.server = mSenderServer;
    sender.clientName = reactor->mClientName;
    {
        std::lock_guard lock(mTablesMutex);
        mActiveCalls.insert(reactor);
        // Has to come before the number is read below: it assigns the number for a new connection,
        // and the lookup with [] would otherwise insert a 0.
        newConnection = addToConnection(*reactor);
        sender.connection = mConnectionNumbers[reactor->mConnectionId];
    }
    // Outside mTablesMutex, since a handler may run on this thread and call back into the server,
    // for example hasNoClients(), which takes that mutex.
    if (newConnection) notifyPeerConnected(reactor->mClientName);

    // Parts are kept per connection (two connections may share a client name) and capped per
    // uid over all of its connections.
    std::string group;
    {
        std::lock_guard lock(mPeerChecksMutex);
        const auto uid = mPeerUids.find(connectionId);
        // For uid 1000 the group is "uid-1000", whichever of that user's connections sends.
        // Connections whose peer has no remembered uid share one group.
        group = uid != mPeerUids.end() ? "uid-" + std::to_string(uid->second) : std::string("uid-unknown");
        if (uid != mPeerUids.end()) {
            sender.peerKnown = true;
            sender.uid = uid->second;
            const auto pid = mPeerPids.find(connectionId);
            sender.pid = pid != mPeerPids.end() ? pid->second : 0;
        }
    }
    const auto result = decodeIncomingAnyMessage(request->messagedata(), reactor->mConnectionId, mPartialMessages,
                                                 mOwner.registry(), IncomingOptions{group, true});
    using Kind = IncomingAnyMessageResult::Kind;
    // A part that was accepted but does not complete its message is Pending without `refused`. It
    // passes this test and the next and is acknowledged with OK at the end, so the client can send
    // the following part.
    if (result.kind == Kind::Unsupported || result.kind == Kind::Failed ||
        (result.kind == Kind::Pending && result.refused)) {
        mRefusals.refused(reactor->mConnectionId,
                          fmt::format("type:[{}], client:[{}]: {}", typeName, reactor->mClientName,
                                      result.error.empty() ? std::string("unsupported message type") : result.error));
        reactor->finishOnce(grpc::Status(
                grpc::StatusCode::INVALID_ARGUMENT,
                result.kind == Kind::Pending ? "Invalid IPC message part" : "Invalid serialized IPC message"));
        return reactor;
    }
    if (result.kind == Kind::Decoded && result.message && *result.message) {
        std::shared_ptr<GrpcInFlight> flight;
        {
            std::lock_guard lock(mTablesMutex);
            // One counter per connection, made at its first complete message. It cannot be erased
            // meanwhile, because this call is registered and the entry goes only with the
            // connection's last call.
            auto& entry = mInFlight[reactor->mConnectionId];
            if (!entry) {
                entry = std::make_shared<GrpcInFlight>();
                entry->limit = mMaxRequestsInFlight;
            }
            flight = entry;
        }
        auto token = std::make_shared<GrpcInFlightToken>();
        token->flight = flight;
        token->message = *result.message;
        token->mark.emplace(token->message.get(), std::move(sender));
        // Points at the message but owns the token. When the last copy is dropped, wherever that
        // happens, the token's destructor lowers the count and may answer a waiting call.
        const foundation::messaging::MessagePtr tracked(token, token->message.get());
        bool answerNow = true;
        {
            std::lock_guard lock(flight->mutex);
            // Counted before the owner sees the message, so a handler that lets go at once cannot
            // lower the count first. With a limit of 2 the third unreleased request makes it 3,
            // and that call waits; its message is still handed over.
            if (++flight->count > flight->limit) {
                // Back-pressure: the answer waits until one of the peer's requests is let go of.
                flight->waiting.push_back(reactor);
                answerNow = false;
            }
        }
        // Leaves `tracked` as the only owner in this method. It goes at the end of this block, so
        // even when the handlers are already done the release happens no earlier than that.
        token.reset();
        mOwner.messageReceived.notify(tracked);
        if (!answerNow) return reactor;
    }
    // False when the call was finished in the meantime; the message has been handed over all the
    // same.
    if (!reactor->finishOnce(grpc::Status::OK)) {
        VEL_LOG(DEBUG, "Server[{}] : Request already finished, acknowledgement ignored, client:[{}], type:[{}]", mName,
                reactor->mClientName, reactor->mUrl);
    }
    return reactor;
}

// Lists the types subscribed on the caller's own connection, not those of the whole server. A
// connection without streams gets an empty list, and a type held by two of its streams is listed
// twice.
grpc::ServerUnaryReactor* IpcServerImpl::processRpcGetSubscriptions(grpc::CallbackServerContext* context,
                                                                    BinaryMessage* response) const {
    if (context == nullptr || response == nullptr) return nullptr;
    auto* reactor = context->DefaultReactor();
    const CallIdentity identity = identityOf(*context);
    const std::string& connectionId = identity.connectionId;
    if (!peerAllowed(identity)) {
        reactor->Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Client identity check failed"));
        return reactor;
    }
    std::lock_guard lock(mTablesMutex);
    VEL_LOG(DEBUG, "Server[{}] : Request received, url:[{}], connection-id:[{}]", mName, "GetSubscriptions",
            connectionId);
    SubscriptionsResponse answer;
    const auto it = mConnectedPeers.find(connectionId);
    if (it != mConnectedPeers.end()) {
        for (ReactorBase* reactor : it->second) {
            if (!VEL_VERIFY(Error, reactor, "")) continue;
            // Ordinary requests of the connection are in the same set and carry no subscription.
            if (!reactor->isStream()) continue;
            for (auto& url : reactor->urls()) answer.messageTypes.push_back(std::move(url));
        }
    }
    auto packed = Envelope::pack(answer);
    if (packed.isError()) {
        VEL_LOG(ERROR, "Server[{}] : Failed to serialize subscriptions response, error:[{}]", mName,
                packed.peekErrorUnchecked());
        reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Failed to serialize subscriptions response"));
        return reactor;
    }
    response->set_messagedata(std::move(packed.unwrapUnchecked().data));
    reactor->Finish(grpc::Status::OK);
    return reactor;
}

grpc::ServerWriteReactor<BinaryMessage>* IpcServerImpl::processRpcSubscribeEvent(grpc::CallbackServerContext* context,
                                                                                 const BinaryMessage* request) {
    if (context == nullptr || request == nullptr) return nullptr;
    CallIdentity identity = identityOf(*context);
    // Builds a stream that ends at once with a status and is not entered in the tables. It moves
    // `identity` away, so it can be used only once per call, and each use returns directly.
    auto rejected = [&](grpc::StatusCode code, const char* text) {
        auto* reactor = new StreamReactor(weak_from_this(), context, std::move(identity), {});
        reactor->finishOnce(grpc::Status(code, text));
        return reactor;
    };
    if (!peerAllowed(identity)) {
        return rejected(grpc::StatusCode::PERMISSION_DENIED, "Client identity check failed");
    }
    Envelope envelope;
    envelope.parse(std::string(request->messagedata()));
    auto subscription = envelope.unpack<SubscriptionRequest>();
    if (subscription.isError()) {
        VEL_LOG(ERROR, "Server[{}] : Invalid subscription request, error:[{}]", mName,
                subscription.peekErrorUnchecked());
        return rejected(grpc::StatusCode::INVALID_ARGUMENT, "Invalid serialized subscription request");
    }
    std::vector<std::string> types;
    for (auto& name : subscription.unwrapUnchecked().messageTypes) {
        // Keeps the first of each name in order: A, B, A becomes A, B. A repeated type would
        // announce the subscription twice and, when the stream ends, trip the assertion that it is
        // removed once per type.
        if (std::find(types.begin(), types.end(), name) == types.end()) types.push_back(std::move(name));
    }
    if (types.empty()) {
        VEL_LOG(ERROR, "Server[{}] : Subscription request did not contain any message types", mName);
        return rejected(grpc::StatusCode::INVALID_ARGUMENT, "Subscription request is empty");
    }

    StreamReactor* reactor = nullptr;
    bool newConnection = false;
    {
        std::lock_guard lock(mTablesMutex);
        VEL_LOG(INFO, "Server[{}] : New client subscribed, urls:[{}]", mName, jsonList(types));
        reactor = new StreamReactor(weak_from_this(), context, std::move(identity), types, mMaxWriteQueueBytes);
        // From here on broadcasts of these types find the stream. Both tables are filled under one
        // lock, so no other thread sees the stream in one and not in the other.
        for (const auto& type : types) mActiveStreamsMap[type].insert(reactor);
        newConnection = addToConnection(*reactor);
    }
    if (newConnection) notifyPeerConnected(reactor->mClientName);
    // The owner hears of the connection first, then of each type, and only after that is the
    // client's acknowledgement sent.
    for (const auto& type : types) mOwner.clientSubscribed.notify(reactor->mClientName, type);
    reactor->sendSubscriptionPlanAck();
    return reactor;
}

// Called with mTablesMutex held. Returns true for the first call of a connection, and the caller
// then sends the connected notice once it has released the mutex.
bool IpcServerImpl::addToConnection(ReactorBase& reactor) {
    // Gates belong to a transport and are kept weakly here; the calls of that transport own them.
    // An expired entry is replaced by a new gate.
    auto& gate = mAckGates[reactor.mPeer];
    reactor.mAckGate = gate.lock();
    if (!reactor.mAckGate) gate = reactor.mAckGate = std::make_shared<AckGate>();
    auto& calls = mConnectedPeers[reactor.mConnectionId];
    const bool newConnection = calls.empty();
    calls.insert(&reactor);
    if (newConnection) {
        // A connection gets a new number each time it opens, so a sender kept from an earlier one
        // is not matched by a reused connection id.
        const uint64_t number = senders::nextConnectionNumber();
        mConnectionNumbers[reactor.mConnectionId] = number;
        mConnectionsByNumber[number] = reactor.mConnectionId;
    }
    return newConnection;
}

// Called with mTablesMutex held. Returns true only when the last call of a registered connection
// goes; a call that was not registered gives false.
bool IpcServerImpl::removeFromConnection(ReactorBase& reactor) {
    // The last call of its transport takes the gate's entry with it.
    if (reactor.mAckGate && reactor.mAckGate.use_count() == 1) mAckGates.erase(reactor.mPeer);
    const auto it = mConnectedPeers.find(reactor.mConnectionId);
    if (it == mConnectedPeers.end() || it->second.erase(&reactor) == 0) return false;
    if (!it->second.empty()) return false;
    mConnectedPeers.erase(it);
    if (const auto number = mConnectionNumbers.find(reactor.mConnectionId); number != mConnectionNumbers.end()) {
        mConnectionsByNumber.erase(number->second);
        mConnectionNumbers.erase(number);
    }
    return true;
}

void IpcServerImpl::onReactorDone(UnaryReactor& reactor) {
    bool gone = false;
    std::shared_ptr<GrpcInFlight> flight;
    {
        std::lock_guard lock(mTablesMutex);
        if (reactor.mAckGate) {
            // Its acknowledgement is out: the answers that waited for it start here, on the thread
            // that wrote it. Every one of them, even when another is still being written, so that
            // a peer whose acknowledgements overlap never holds its streams.
            std::vector<StreamReactor*> owed;
            {
                std::lock_guard gateLock(reactor.mAckGate->mutex);
                --reactor.mAckGate->writing;
                owed.swap(reactor.mAckGate->waiting);
            }
            // Started after the gate's lock is released but still under mTablesMutex. A stream has
            // to take that mutex to leave the tables, so none of these can go before its write is
            // started.
            for (StreamReactor* stream : owed) stream->startWrite();
        }
        VEL_ASSERT(Error, mActiveCalls.erase(&reactor) > 0, "");
        gone = removeFromConnection(reactor);
        if (const auto it = mInFlight.find(reactor.mConnectionId); it != mInFlight.end()) {
            // Copied out so that the flight's mutex is taken only after mTablesMutex has been
            // released. The counter itself may live on in tokens when the entry is erased.
            flight = it->second;
            if (gone) mInFlight.erase(it);
        }
    }
    if (flight) {
        // A waiting call that ended (cancelled) is no longer to be answered.
        std::lock_guard lock(flight->mutex);
        auto& waiting = flight->waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), &reactor), waiting.end());
    }
    if (gone) notifyPeerDisconnected(reactor.mClientName);
}

void IpcServerImpl::onReactorDone(StreamReactor& reactor) {
    bool gone = false;
    {
        std::lock_guard lock(mTablesMutex);
        for (const auto& type : reactor.urls()) {
            const auto streamsIt = mActiveStreamsMap.find(type);
            if (streamsIt == mActiveStreamsMap.end()) continue;
            VEL_ASSERT(Error, streamsIt->second.erase(&reactor) > 0, "");
            // Empty sets are removed because hasNoClients() and the checks in stop() read an empty
            // map as no streams.
            if (streamsIt->second.empty()) mActiveStreamsMap.erase(streamsIt);
        }
        if (reactor.mAckGate) {
            std::lock_guard gateLock(reactor.mAckGate->mutex);
            auto& waiting = reactor.mAckGate->waiting;
            // Otherwise the next finished acknowledgement would start a write on a stream that no
            // longer exists.
            waiting.erase(std::remove(waiting.begin(), waiting.end(), &reactor), waiting.end());
        }
        // A refused stream was never registered: nothing to remove.
        gone = removeFromConnection(reactor);
    }
    if (gone) notifyPeerDisconnected(reactor.mClientName);
}

void IpcServerImpl::notifyPeerConnected(const std::string& clientName) {
    VEL_LOG(INFO, "Server[{}] : Client connected [{}]", mName, clientName);
    mOwner.clientConnectionChanged.notify(clientName, true);
}

void IpcServerImpl::notifyPeerDisconnected(const std::string& clientName) {
    VEL_LOG(INFO, "Server[{}] : Client disconnected [{}]", mName, clientName);
    mOwner.clientConnectionChanged.notify(clientName, false);
}

// Packs before taking the lock, so that slow work does not hold up other calls. A type nobody
// subscribes to is dropped silently, whereas a call after stop() is logged as an error of the
// owner.
void IpcServerImpl::broadcastAsAnyMessage(const foundation::messaging::MessagePtr& message) {
    auto packed = packAnyMessage(message);
    if (packed.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Unable to pack IPC AnyMessage, error=[{}]", packed.peekErrorUnchecked());
        return;
    }
    const PackedAnyMessage& any = packed.peekUnchecked();
    if (mStopping) {
        VEL_LOG(FATAL, "Attempting to add message to IPC after shutdown name=[{}]", any.typeName);
        return;
    }
    // Held until deliver() returns, which keeps the collected stream pointers valid, since a
    // stream leaves the tables under this mutex.
    std::lock_guard lock(mTablesMutex);
    const auto it = mActiveStreamsMap.find(any.typeName);
    if (it == mActiveStreamsMap.end()) return;
    std::vector<StreamReactor*> streams;
    streams.reserve(it->second.size());
    // The cast holds because processRpcSubscribeEvent is the one place that fills this map, and it
    // inserts StreamReactors.
    for (ReactorBase* stream : it->second) streams.push_back(static_cast<StreamReactor*>(stream));
    const bool sent = deliver(any, streams);
    VEL_ASSERT(Error, sent, "Failed to broadcast gRPC IPC AnyMessage, type:[{}]", any.typeName);
}

// Finds the connection by its number, then its streams that subscribe to the type. False covers a
// stopping server, a null or unpackable message, a closed connection and one without such a
// stream. True means the message was queued, not that the client has read it.
bool IpcServerImpl::sendToConnection(uint64_t connection, const foundation::messaging::MessagePtr& message) {
    if (mStopping || !message) return false;
    auto packed = packAnyMessage(message);
    if (packed.isError()) {
        VEL_LOG(ERROR, "Server[{}] : Unable to pack IPC AnyMessage for one connection, error=[{}]", mName,
                packed.peekErrorUnchecked());
        return false;
    }
    const PackedAnyMessage& any = packed.peekUnchecked();
    std::lock_guard lock(mTablesMutex);
    const auto name = mConnectionsByNumber.find(connection);
    if (name == mConnectionsByNumber.end()) return false;
    const auto calls = mConnectedPeers.find(name->second);
    if (calls == mConnectedPeers.end()) return false;
    std::vector<StreamReactor*> streams;
    for (ReactorBase* call : calls->second) {
        if (!call->isStream()) continue;
        const auto urls = call->urls();
        if (std::find(urls.begin(), urls.end(), any.typeName) != urls.end())
            streams.push_back(static_cast<StreamReactor*>(call));
    }
    if (streams.empty()) return false;
    const bool sent = deliver(any, streams);
    VEL_ASSERT(Error, sent, "Failed to send gRPC IPC AnyMessage to one connection, type:[{}]", any.typeName);
    return sent;
}

void IpcServerImpl::broadcastToUser(uint32_t uid, const foundation::messaging::MessagePtr& message) {
    if (mStopping || !message) return;
    auto packed = packAnyMessage(message);
    if (packed.isError()) {
        VEL_LOG(ERROR, "Server[{}] : Unable to pack IPC AnyMessage for one user, error=[{}]", mName,
                packed.peekErrorUnchecked());
        return;
    }
    const PackedAnyMessage& any = packed.peekUnchecked();
    // The ids are copied under mPeerChecksMutex, which is released before mTablesMutex is taken,
    // so the two are not held together and no lock order between them is needed.
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mPeerChecksMutex);
        for (const auto& [id, peerUid] : mPeerUids)
            if (peerUid == uid) ids.push_back(id);
    }
    std::lock_guard lock(mTablesMutex);
    std::vector<StreamReactor*> streams;
    for (const std::string& id : ids) {
        // A uid stays remembered after its connection has closed or was refused. Such an id has no
        // registered calls and is skipped.
        const auto calls = mConnectedPeers.find(id);
        if (calls == mConnectedPeers.end()) continue;
        for (ReactorBase* call : calls->second) {
            if (!call->isStream()) continue;
            const auto urls = call->urls();
            if (std::find(urls.begin(), urls.end(), any.typeName) != urls.end())
                streams.push_back(static_cast<StreamReactor*>(call));
        }
    }
    if (streams.empty()) return;
    const bool sent = deliver(any, streams);
    VEL_ASSERT(Error, sent, "Failed to send gRPC IPC AnyMessage to one user, type:[{}]", any.typeName);
}

// Called with mTablesMutex held. Splits the message into chunks, queues them all on each stream
// and only then starts the streams for which queueMessage() asked for it.
bool IpcServerImpl::deliver(const PackedAnyMessage& any, const std::vector<StreamReactor*>& streams) {
    std::vector<StreamReactor*> idle;
    const bool sent = forEachAnyMessageChunk(
            any, [this] { return mNextNonce++; },
            [&](BinaryMessage&& chunk) {
                // Packed once, shared by every stream.
                const auto shared = std::make_shared<const BinaryMessage>(std::move(chunk));
                for (StreamReactor* stream : streams)
                    if (stream->queueMessage(shared)) idle.push_back(stream);
                return true;
            });
    // A stream whose transport still writes an acknowledgement waits for its end.
    idle.erase(std::remove_if(idle.begin(), idle.end(),
                              [](StreamReactor* stream) {
                                  if (!stream->mAckGate) return false;
                                  // Testing the count and joining the waiting list happen under
                                  // one lock. A finishing acknowledgement thus either finds the
                                  // stream in the list and starts it, or has already lowered the
                                  // count, and the stream is started below.
                                  std::lock_guard lock(stream->mAckGate->mutex);
                                  if (stream->mAckGate->writing == 0) return false;
                                  stream->mAckGate->waiting.push_back(stream);
                                  return true;
                              }),
               idle.end());
    // Made at the first delivery that has at least two chunks' worth of streams to start. Once it
    // exists it also serves smaller deliveries; until then the calling thread starts the streams
    // itself.
    if (!mWriteStarter && idle.size() >= 2 * StreamWriteStarter::kChunk)
        mWriteStarter = std::make_unique<StreamWriteStarter>(mName);
    if (mWriteStarter) {
        mWriteStarter->startAll(idle);
    } else {
        for (StreamReactor* stream : idle) stream->startWrite();
    }
    return sent;
}

// Ends the parts in order: error watcher, restart thread, then server. A second call finds no
// watcher, no joinable thread and no server, so an owner may stop explicitly and then destroy.
void IpcServerImpl::stop() {
    VEL_LOG(INFO, "Server[{}] : Stopping", mName);
    mStopping.exchange(true);
    if (mErrorWatcher != 0) removeGrpcErrorWatcher(std::exchange(mErrorWatcher, 0));
    {
        // Taken although the flag is already set: the restart thread is then either asleep and
        // gets the wake-up, or tests the flag afterwards. Without it the notice could fall between
        // its test and its sleep.
        std::lock_guard lock(mRestartMutex);
        mRestartWake.notify_all();
    }
    // Joined before the shutdown, or the thread could build a new server after this one was
    // stopped.
    if (mRestartThread.joinable()) mRestartThread.join();
    {
        std::lock_guard lock(mServerMutex);
        if (mGrpcServer) {
            const auto seconds = configInt("app.bgsIpcShutdownTimeoutS", 3);
            // Open calls get this long to end and are then cancelled; streams would otherwise keep
            // the server waiting.
            mGrpcServer->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
        }
    }
    // mServerMutex is released by now, because the server thread needs it to destroy the server;
    // joining while holding it would deadlock.
    if (mServerThread.joinable()) mServerThread.join();
    std::lock_guard serverLock(mServerMutex);
    std::lock_guard lock(mTablesMutex);
    VEL_ASSERT(Error, mActiveCalls.empty(), "");
    VEL_ASSERT(Error, mActiveStreamsMap.empty(), "");
    VEL_ASSERT(Error, mConnectedPeers.empty(), "");
    VEL_ASSERT(Error, not mGrpcServer, "");
}

// Looks at requests and streams alike, so a connection still waiting for one answer counts as a
// client.
bool IpcServerImpl::hasNoClients() const {
    std::lock_guard lock(mTablesMutex);
    return mActiveCalls.empty() && mActiveStreamsMap.empty() && mConnectedPeers.empty();
}

}  // namespace vel::services::ipc
