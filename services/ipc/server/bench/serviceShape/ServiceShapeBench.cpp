// The gRPC road in the service's shape beside a bare gRPC C++ server in the same shape.
// Ours: the IpcServer built as the service builds it, inside a component of a kernel ("kernel0"
// on its own thread): requests go from gRPC's thread to the kernel's queue, into the mailboxes
// (Mailbox::broadcast), to the component's handler, whose answer goes back through the post
// office to the component's relay, which broadcasts it to the subscribed clients. Bare: a
// callback gRPC server on the same Server.proto, channel arguments and mutual TLS that answers
// on gRPC's thread. The subscribers live in a helper process beside this one
// (services_ipc_server_shape_subscribers), IpcClients for ours, bare gRPC clients for the peer.
// Rows, each side a run of its own ("ours", "peer"; run them with --benchmark_repetitions and
// --benchmark_enable_random_interleaving, as scripts/bench does, to take turns):
// - RoundTrip: CheckVersion sent, the BgsVersionInfo broadcast back to the one subscriber of a
//   helper; the median of 200, timed in the helper.
// - FanOut100: one IpcClientConnectionChanged published to 100 subscribers of a helper, the
//   time until the last of them holds it (the helper stamps it on the same steady clock); the
//   median of 20 events.

#include "ServiceShapeRoad.h"

#include <vel/foundation/component/AppComponentBase.h>
#include <vel/foundation/component/KernelController.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/ipc/IpcRecords.h>
#include <vel/services/ipc/IpcServer.h>
#include <vel/services/logging/ThreadedLogger.h>

#include <quarn/test/TestKit.h>

#include "IpcTestCertificates.h"

#include <benchmark/benchmark.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace ipc = vel::services::ipc;
namespace bench = vel::services::ipc::bench;
namespace app = bench::app;
namespace messaging = bench::messaging;
namespace core = vel::foundation::core;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kKernelQueue = "kernel0";
constexpr int kRoundTrips = 200;
constexpr int kWarmUpRoundTrips = 500;
constexpr int kFanOutEvents = 20;
constexpr int kWarmUpEvents = 5;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A count other threads raise and this one waits on.
class Counter {
public:
    void add() {
        std::lock_guard lock(mMutex);
        ++mCount;
        mChanged.notify_all();
    }
    bool waitFor(uint64_t target) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, 30s, [&] { return mCount >= target; });
    }
    uint64_t value() {
        std::lock_guard lock(mMutex);
        return mCount;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    uint64_t mCount = 0;
};

// The service's shape: the server made at pre-initialisation, its messages handed to the kernel's
// queue and on into the mailboxes, the answer and the events relayed to the clients from there.
class ServiceComponent : public core::AppComponentBase {
public:
    ServiceComponent(vel::foundation::WorkQueueHandle queue, grpc::SslServerCredentialsOptions tls)
        : AppComponentBase("BenchService", std::move(queue)), mTls(std::move(tls)) {
        using messaging::detail::ConcreteMessage;
        mMailbox.subscribe(
                ConcreteMessage<app::CheckVersion>::kPayloadTypeHash,
                messaging::MessageHandler(
                        [](const messaging::MessagePtr&) { messaging::Mailbox::broadcast(bench::versionInfo()); },
                        {"", "ServiceComponent", __LINE__}),
                messaging::SubscriptionType::Shared);
        for (const auto id : {ConcreteMessage<app::BgsVersionInfo>::kPayloadTypeHash,
                              ConcreteMessage<app::IpcClientConnectionChanged>::kPayloadTypeHash}) {
            mMailbox.subscribe(id,
                               messaging::MessageHandler(
                                       [this](const messaging::MessagePtr& message) {
                                           if (mServer) mServer->broadcastAsAnyMessage(message);
                                       },
                                       {"", "ServiceComponent", __LINE__}),
                               messaging::SubscriptionType::Shared);
        }
    }

    void onPreInit() override {
        ipc::IpcServerOptions options;
        options.name = "bgs";
        mServer = std::make_unique<ipc::IpcServer>(mTls, 0, std::move(options), bench::registry());
        mServer->messageReceived.add(
                mWorkQueue, mLifetime,
                [](const messaging::MessagePtr& message) { messaging::Mailbox::broadcast(message); }, {});
        mServer->clientSubscribed.add(mWorkQueue, mLifetime,
                                      [this](const std::string&, const std::string&) { subscribed.add(); }, {});
    }
    void onPostTerm() override { mServer.reset(); }

    int port() const { return mServer && mServer->listening() ? mServer->port() : 0; }

    Counter subscribed;

private:
    const grpc::SslServerCredentialsOptions mTls;
    vel::foundation::Lifetime mLifetime;
    std::unique_ptr<ipc::IpcServer> mServer;  // made and destroyed on the controller's thread
};

// The bare server: each stream keeps its own queue, as gRPC takes one write at a time; the
// streams are kept by the types they asked for.
class BareServer;

class BareStream : public grpc::ServerWriteReactor<ipc::BinaryMessage> {
public:
    BareStream(BareServer& server, grpc::CallbackServerContext* context, std::vector<std::string> types);
    void queue(const std::shared_ptr<const ipc::BinaryMessage>& message) {
        std::lock_guard lock(mMutex);
        mQueue.push_back(message);
        if (mReady && mQueue.size() == 1) StartWrite(mQueue.front().get());
    }
    void OnSendInitialMetadataDone(bool ok) override {
        std::lock_guard lock(mMutex);
        mReady = ok;
        if (ok && !mQueue.empty()) StartWrite(mQueue.front().get());
    }
    void OnWriteDone(bool ok) override {
        std::lock_guard lock(mMutex);
        mQueue.pop_front();
        if (ok && !mQueue.empty()) StartWrite(mQueue.front().get());
    }
    void OnCancel() override { Finish(grpc::Status::CANCELLED); }
    void OnDone() override;

    const std::vector<std::string> types;

private:
    BareServer& mServer;
    std::mutex mMutex;
    std::deque<std::shared_ptr<const ipc::BinaryMessage>> mQueue;
    bool mReady = false;
};

class BareServer : public ipc::GrpcServer::CallbackService {
public:
    explicit BareServer(const grpc::SslServerCredentialsOptions& tls) {
        grpc::ServerBuilder builder;
        builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, ipc::kGrpcHandshakeTimeoutMs);
        builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, ipc::kGrpcMaxConcurrentStreams);
        grpc::ResourceQuota quota("bare-bench");
        quota.Resize(ipc::kGrpcMemoryQuotaBytes);
        builder.SetResourceQuota(quota);
        builder.AddListeningPort("localhost:0", grpc::SslServerCredentials(tls), &mPort);
        builder.RegisterService(this);
        mServer = builder.BuildAndStart();
    }
    ~BareServer() override {
        if (mServer) mServer->Shutdown(std::chrono::system_clock::now() + 3s);
    }

    int port() const { return mServer ? mPort : 0; }
    // Packs the message once and queues it on every stream subscribed to its type.
    void broadcast(const messaging::MessagePtr& message) {
        auto packed = ipc::packAnyMessage(message).unwrapUnchecked();
        auto shared = std::make_shared<ipc::BinaryMessage>();
        shared->set_messagedata(std::move(packed.packedData));
        std::lock_guard lock(mMutex);
        const auto it = mStreams.find(packed.typeName);
        if (it == mStreams.end()) return;
        for (BareStream* stream : it->second) stream->queue(shared);
    }
    void add(BareStream* stream) {
        std::lock_guard lock(mMutex);
        for (const auto& type : stream->types) mStreams[type].insert(stream);
    }
    void remove(BareStream* stream) {
        std::lock_guard lock(mMutex);
        for (const auto& type : stream->types) mStreams[type].erase(stream);
    }

    grpc::ServerWriteReactor<ipc::BinaryMessage>* SubscribeEvent(grpc::CallbackServerContext* context,
                                                                 const ipc::BinaryMessage* request) override {
        ipc::Envelope envelope;
        envelope.parse(std::string(request->messagedata()));
        auto subscription = envelope.unpack<ipc::SubscriptionRequest>();
        return new BareStream(
                *this, context,
                subscription.isOk() ? subscription.unwrapUnchecked().messageTypes : std::vector<std::string>{});
    }
    grpc::ServerUnaryReactor* CreateRequest(grpc::CallbackServerContext* context, const ipc::BinaryMessage*,
                                            google::protobuf::Empty*) override {
        broadcast(bench::versionInfo());
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
    grpc::ServerUnaryReactor* GetSubscriptions(grpc::CallbackServerContext* context, const google::protobuf::Empty*,
                                               ipc::BinaryMessage*) override {
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }

private:
    int mPort = 0;
    std::mutex mMutex;
    std::unordered_map<std::string, std::unordered_set<BareStream*>> mStreams;
    std::unique_ptr<grpc::Server> mServer;
};

BareStream::BareStream(BareServer& server, grpc::CallbackServerContext* context, std::vector<std::string> types)
    : types(std::move(types)), mServer(server) {
    mServer.add(this);
    context->AddInitialMetadata("subscription-plan-ack", "1");
    StartSendInitialMetadata();
}

void BareStream::OnDone() {
    mServer.remove(this);
    delete this;
}

// The subscriber helper, spoken to over its stdin and stdout.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& arguments) {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        mIn = in[1];
        mOut = ::fdopen(out[0], "r");
    }
    ~Helper() {
        if (mIn >= 0) ::close(mIn);  // the helper ends at the end of its input
        if (mOut != nullptr) ::fclose(mOut);
        if (mPid > 0) ::waitpid(mPid, nullptr, 0);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    bool send(const std::string& line) {
        const std::string text = line + "\n";
        return mPid > 0 && ::write(mIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // The next line; empty when the helper ended. Bounded by the helper's own waits.
    std::string line() {
        std::string text;
        if (mOut == nullptr) return text;
        for (int c = std::fgetc(mOut); c != EOF && c != '\n'; c = std::fgetc(mOut))
            text.push_back(static_cast<char>(c));
        return text;
    }

private:
    pid_t mPid = -1;
    int mIn = -1;
    FILE* mOut = nullptr;
};

// Everything the rows share, made on first use and kept for the process.
class World {
public:
    World() {
        std::signal(SIGPIPE, SIG_IGN);  // a helper that ended shows as a failed write
        vel::foundation::initWorkQueueSystem({vel::foundation::WorkQueueParams(kKernelQueue)});
        using vel::foundation::utils::Singleton;
        auto& clock = Singleton<vel::IClock>::createDerived<vel::DefaultClock>();
        auto& logger = Singleton<vel::ILogger>::createDerived<vel::services::logging::ThreadedLogger>(clock);
        (void)logger.openLogFiles({mLogs.path(), "ServiceShapeBench"});
        auto kernel = mController.createKernel(kKernelQueue, 30.0).lock();
        mComponent = kernel->createComponent<ServiceComponent>(serverOptions());
        mController.preInit();
        mController.start();
        mBare = std::make_unique<BareServer>(serverOptions());
    }
    ~World() {
        mHelpers.clear();
        mBare.reset();
        mController.term();
        mComponent.reset();
        using vel::foundation::utils::Singleton;
        Singleton<vel::ILogger>::destroy();
        Singleton<vel::IClock>::destroy();
        vel::foundation::stopAllWorkQueueThreads();
        vel::foundation::termWorkQueueSystem();
    }

    // The helper of one side and row, started (and warmed up) on first use; null when it failed.
    Helper* helper(bool ours, bool fanOut, std::string& error) {
        auto& slot = mHelpers[{ours, fanOut}];
        if (slot) return slot.get();
        const int port = ours ? mComponent->port() : mBare->port();
        const int count = fanOut ? bench::kFanOutSubscribers : 1;
        const uint64_t before = mComponent->subscribed.value();
        auto helper = std::make_unique<Helper>(std::vector<std::string>{
                QUARN_IPC_BENCH_SUBSCRIBERS, ours ? "ours" : "bare", std::to_string(port), mCertificates.dir.path(),
                mLogs.path(),
                fanOut ? bench::typeName<app::IpcClientConnectionChanged>() : bench::typeName<app::BgsVersionInfo>(),
                std::to_string(count)});
        const std::string ready = helper->line();
        if (ready != "ready") {
            error = "the subscribers did not come up: " + (ready.empty() ? std::string("helper ended") : ready);
            return nullptr;
        }
        if (ours && !mComponent->subscribed.waitFor(before + static_cast<uint64_t>(count))) {
            error = "the server did not see every subscription";
            return nullptr;
        }
        slot = std::move(helper);
        const bool warm = fanOut ? fanOutTimes(ours, *slot, kWarmUpEvents).size() == kWarmUpEvents
                                 : roundTripTimes(*slot, kWarmUpRoundTrips).size() == kWarmUpRoundTrips;
        if (!warm) {
            error = "the warm-up lost a delivery";
            slot.reset();
        }
        return slot.get();
    }

    static std::vector<double> roundTripTimes(Helper& helper, int count) {
        std::vector<double> times;
        if (!helper.send("rt " + std::to_string(count))) return times;
        std::istringstream line(helper.line());
        for (double time = 0; line >> time;) times.push_back(time);
        return times;
    }

    // Each event published the way its side's server takes it, then the time the last
    // subscriber held it.
    std::vector<double> fanOutTimes(bool ours, Helper& helper, int count) {
        std::vector<double> times;
        for (int i = 0; i < count; ++i) {
            const int64_t start = nowNs();
            if (ours) messaging::Mailbox::broadcast(bench::fanOutEvent());
            else mBare->broadcast(bench::fanOutEvent());
            if (!helper.send("fan")) break;
            const std::string reached = helper.line();
            if (reached.empty() || reached[0] == '-' || reached[0] == 'e') break;
            times.push_back(static_cast<double>(std::stoll(reached) - start) / 1e3);
        }
        return times;
    }

private:
    grpc::SslServerCredentialsOptions serverOptions() const {
        grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        options.pem_root_certs = mCertificates.read("ca.pem");
        options.pem_key_cert_pairs.push_back({mCertificates.read("server.key"), mCertificates.read("server.pem")});
        return options;
    }

    Quarn::Test::TempDir mLogs{"quarn-ipc-shape-bench"};
    ipc::test::TestCertificates mCertificates{
            {{"server", "DNS:localhost,IP:127.0.0.1", "serverAuth"}, {"client", "DNS:client-name", "clientAuth"}}};
    core::KernelController mController;
    std::shared_ptr<ServiceComponent> mComponent;
    std::unique_ptr<BareServer> mBare;
    std::map<std::pair<bool, bool>, std::unique_ptr<Helper>> mHelpers;
};

World& world() {
    static World w;
    return w;
}

void BM_RoundTrip(benchmark::State& state, bool ours) {
    std::string error;
    Helper* helper = world().helper(ours, false, error);
    if (helper == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        const auto times = World::roundTripTimes(*helper, kRoundTrips);
        if (times.size() != kRoundTrips) {
            state.SkipWithError("an answer did not come");
            return;
        }
        const double p50 = median(times);
        state.SetIterationTime(p50 / 1e6);
        state.counters["p50_us"] = p50;
    }
}

void BM_FanOut100(benchmark::State& state, bool ours) {
    std::string error;
    Helper* helper = world().helper(ours, true, error);
    if (helper == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        const auto times = world().fanOutTimes(ours, *helper, kFanOutEvents);
        if (times.size() != kFanOutEvents) {
            state.SkipWithError("a delivery did not come");
            return;
        }
        const double p50 = median(times);
        state.SetIterationTime(p50 / 1e6);
        state.counters["p50_us"] = p50;
    }
}

BENCHMARK_CAPTURE(BM_RoundTrip, ours, true)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_RoundTrip, peer, false)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_FanOut100, ours, true)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_FanOut100, peer, false)->Iterations(1)->UseManualTime();

}  // namespace
