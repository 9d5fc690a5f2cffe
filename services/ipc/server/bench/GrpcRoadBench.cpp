// The IPC server's and client's gRPC road beside a bare gRPC C++ pair on the same Server.proto,
// RPCs, channel arguments and mutual TLS, whose server answers at once. Both run in this process
// at the same time and are measured in turns (passes of each, the order switching every pass):
// - round trip: a client sends CheckVersion (CreateRequest, a 110-byte envelope); the server
//   broadcasts BgsVersionInfo (202 bytes) to the client's subscription stream; the time until the
//   client holds it. 1,000 rounds to warm up, then 10,000 on each side; "time_vs_bare" is our p50
//   over bare gRPC's, below 1 the road is faster.
// - fan-out: 100 clients, each its own channel, subscribed; the server broadcasts 100 messages
//   to all of them, twenty times on each side; deliveries per second (the median pass), "vs_bare"
//   ours over bare gRPC's.
// Handlers run on the thread that fires them, as the bare pair's do: the road is measured, not
// the service's queues; the process's logger writes its files, as in a service. Nothing is gated
// here: the figures are printed.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/VersionMessages.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/ipc/IpcClient.h>
#include <vel/services/ipc/IpcServer.h>
#include <vel/services/logging/ThreadedLogger.h>

#include <quarn/test/TestKit.h>

#include "BareGrpcClient.h"
#include "IpcTestCertificates.h"

#include <benchmark/benchmark.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

namespace ipc = vel::services::ipc;
namespace app = vel::domain::messages::application;
namespace messaging = vel::foundation::messaging;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kInlineQueue = "ipc-bench-inline";
constexpr const char* kClientName = "client-name";
constexpr int kWarmUpRounds = 1000;
constexpr int kRounds = 10000;
constexpr int kRoundTripPasses = 50;  // of 200 rounds on each side
constexpr int kFanOutPasses = 20;
constexpr int kSubscribers = 100;
constexpr int kBroadcastsPerPass = 100;

template <class M>
messaging::MessagePtr make(M payload) {
    return std::make_shared<const messaging::detail::ConcreteMessage<M>>(std::move(payload));
}

// The service's answer: 202 bytes packed.
messaging::MessagePtr versionInfo() {
    return make(app::BgsVersionInfo{"10.6.1-5617-g3a41f0c2", "production", "/home/player/game/build/release/bin"});
}

std::string packed(const messaging::MessagePtr& message) {
    return ipc::packAnyMessage(message).unwrapUnchecked().packedData;
}

// A count that other threads raise and this one waits on.
class Counter {
public:
    void add() {
        std::lock_guard lock(mMutex);
        if (++mCount >= mTarget) mReached.notify_one();
    }
    uint64_t value() {
        std::lock_guard lock(mMutex);
        return mCount;
    }
    bool waitFor(uint64_t target) {
        std::unique_lock lock(mMutex);
        mTarget = target;
        return mReached.wait_for(lock, 30s, [&] { return mCount >= target; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mReached;
    uint64_t mCount = 0;
    uint64_t mTarget = UINT64_MAX;
};

// The work queue the handlers run on, and the process's logger writing its files as a service's
// does (every line the road logs goes to the verbose file).
struct Environment {
    Environment() {
        std::vector<vel::foundation::WorkQueueParams> params;
        params.emplace_back(kInlineQueue, [](vel::foundation::WorkItem&& item) { item.execute(); });
        vel::foundation::testing::initWorkQueueSystemForTests(params, kInlineQueue);
        using vel::foundation::utils::Singleton;
        auto& clock = Singleton<vel::IClock>::createDerived<vel::DefaultClock>();
        auto& logger = Singleton<vel::ILogger>::createDerived<vel::services::logging::ThreadedLogger>(clock);
        (void)logger.openLogFiles({logs.path(), "GrpcRoadBench"});
    }
    ~Environment() {
        using vel::foundation::utils::Singleton;
        Singleton<vel::ILogger>::destroy();
        Singleton<vel::IClock>::destroy();
        vel::foundation::stopAllWorkQueueThreads();
        vel::foundation::termWorkQueueSystem();
    }
    Quarn::Test::TempDir logs{"quarn-ipc-bench-logs"};
    ipc::test::TestCertificates certificates{
            {{"server", "DNS:localhost,IP:127.0.0.1", "serverAuth"}, {"client", "DNS:client-name", "clientAuth"}}};

    grpc::SslServerCredentialsOptions serverOptions() const {
        grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        options.pem_root_certs = certificates.read("ca.pem");
        options.pem_key_cert_pairs.push_back({certificates.read("server.key"), certificates.read("server.pem")});
        return options;
    }
};

Environment& environment() {
    static Environment e;
    return e;
}

// Ours: the IPC server whose owner answers CheckVersion with a broadcast, and IpcClients.
class OurRoad {
public:
    explicit OurRoad(int subscribers)
        : mServer(environment().serverOptions(), 0, ipc::IpcServerOptions{"bench", 0, 0}, registry()) {
        const vel::foundation::WorkQueueHandle queue(kInlineQueue);
        mServer.messageReceived.add(queue, mLifetime,
                                    [this](const messaging::MessagePtr& message) {
                                        if (message->get<app::CheckVersion>() != nullptr)
                                            mServer.broadcastAsAnyMessage(mAnswer);
                                    },
                                    {});
        mServer.clientSubscribed.add(queue, mLifetime,
                                     [this](const std::string&, const std::string&) { mSubscribed.add(); }, {});
        const std::string type(vel::foundation::utils::qualifiedTypeName<app::BgsVersionInfo>());
        for (int i = 0; i < subscribers; ++i) {
            auto client = std::make_unique<ipc::IpcClient>(ipc::fixedIpcPort(ipc::IpcPort(mServer.port())),
                                                           environment().certificates.clientOptions(), kClientName,
                                                           std::vector<std::string>{type}, registry(),
                                                           ipc::IpcClient::SubscriptionsCheck::Disabled, 0);
            client->messageReceived.add(queue, mLifetime, [this](const messaging::MessagePtr&) { received.add(); }, {});
            ok = ok && client->connect(10s).isOk();
            mClients.push_back(std::move(client));
        }
        ok = ok && mSubscribed.waitFor(static_cast<uint64_t>(subscribers));
    }
    ~OurRoad() {
        mClients.clear();
        mServer.stop();
    }

    void ask() { (void)mClients.front()->send(mQuestion); }
    void broadcast() { mServer.broadcastAsAnyMessage(mAnswer); }

    bool ok = true;
    Counter received;

private:
    static const messaging::MessageRegistryBinary& registry() {
        static const messaging::MessageRegistryBinary r = [] {
            messaging::MessageRegistryBinary made;
            messaging::registerBinaryMessage<app::CheckVersion>(made);
            messaging::registerBinaryMessage<app::BgsVersionInfo>(made);
            return made;
        }();
        return r;
    }

    const messaging::MessagePtr mQuestion = make(app::CheckVersion{});
    const messaging::MessagePtr mAnswer = versionInfo();
    vel::foundation::Lifetime mLifetime;
    Counter mSubscribed;
    ipc::IpcServer mServer;
    std::vector<std::unique_ptr<ipc::IpcClient>> mClients;
};

// The bare server: a stream keeps its own queue, as gRPC takes one write at a time.
class BareServer;

class BareStream : public grpc::ServerWriteReactor<ipc::BinaryMessage> {
public:
    BareStream(BareServer& server, grpc::CallbackServerContext* context);
    void queue(const ipc::BinaryMessage& message) {
        std::lock_guard lock(mMutex);
        mQueue.push_back(message);
        if (mReady && mQueue.size() == 1) StartWrite(&mQueue.front());
    }
    void OnSendInitialMetadataDone(bool ok) override {
        std::lock_guard lock(mMutex);
        mReady = ok;
        if (ok && !mQueue.empty()) StartWrite(&mQueue.front());
    }
    void OnWriteDone(bool ok) override {
        std::lock_guard lock(mMutex);
        mQueue.pop_front();
        if (ok && !mQueue.empty()) StartWrite(&mQueue.front());
    }
    void OnCancel() override { Finish(grpc::Status::CANCELLED); }
    void OnDone() override;

private:
    BareServer& mServer;
    std::mutex mMutex;
    std::deque<ipc::BinaryMessage> mQueue;
    bool mReady = false;
};

class BareServer : public ipc::GrpcServer::CallbackService {
public:
    BareServer() {
        mAnswer.set_messagedata(packed(versionInfo()));
        grpc::ServerBuilder builder;
        builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, ipc::kGrpcHandshakeTimeoutMs);
        builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, ipc::kGrpcMaxConcurrentStreams);
        grpc::ResourceQuota quota("bare-bench");
        quota.Resize(ipc::kGrpcMemoryQuotaBytes);
        builder.SetResourceQuota(quota);
        builder.AddListeningPort("localhost:0", grpc::SslServerCredentials(environment().serverOptions()), &mPort);
        builder.RegisterService(this);
        mServer = builder.BuildAndStart();
    }
    ~BareServer() override {
        if (mServer) mServer->Shutdown(std::chrono::system_clock::now() + 3s);
    }

    int port() const { return mServer ? mPort : 0; }
    void broadcast() {
        std::lock_guard lock(mMutex);
        for (BareStream* stream : mStreams) stream->queue(mAnswer);
    }
    void add(BareStream* stream) {
        std::lock_guard lock(mMutex);
        mStreams.insert(stream);
    }
    void remove(BareStream* stream) {
        std::lock_guard lock(mMutex);
        mStreams.erase(stream);
    }

    grpc::ServerWriteReactor<ipc::BinaryMessage>* SubscribeEvent(grpc::CallbackServerContext* context,
                                                                 const ipc::BinaryMessage*) override {
        return new BareStream(*this, context);
    }
    grpc::ServerUnaryReactor* CreateRequest(grpc::CallbackServerContext* context, const ipc::BinaryMessage*,
                                            google::protobuf::Empty*) override {
        broadcast();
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
    ipc::BinaryMessage mAnswer;
    std::mutex mMutex;
    std::unordered_set<BareStream*> mStreams;
    std::unique_ptr<grpc::Server> mServer;
};

BareStream::BareStream(BareServer& server, grpc::CallbackServerContext* context) : mServer(server) {
    mServer.add(this);
    context->AddInitialMetadata("subscription-plan-ack", "1");
    StartSendInitialMetadata();
}

void BareStream::OnDone() {
    mServer.remove(this);
    delete this;
}

using BareClient = ipc::bench::BareClient<Counter>;

class BareRoad {
public:
    explicit BareRoad(int subscribers) {
        ok = mServer.port() != 0;
        const std::string question = packed(make(app::CheckVersion{}));
        for (int i = 0; ok && i < subscribers; ++i) {
            mClients.push_back(std::make_unique<BareClient>(
                    mServer.port(), environment().certificates.clientOptions(),
                    std::string(vel::foundation::utils::qualifiedTypeName<app::BgsVersionInfo>()), question,
                    kClientName, received));
            ok = mClients.back()->waitSubscribed();
        }
    }
    ~BareRoad() { mClients.clear(); }

    void ask() { mClients.front()->ask(); }
    void broadcast() { mServer.broadcast(); }

    bool ok = true;
    Counter received;

private:
    BareServer mServer;
    std::vector<std::unique_ptr<BareClient>> mClients;
};

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

// Rounds one after another: each waits for the answer the last one asked for.
template <class Road>
bool roundTrips(Road& road, int rounds, std::vector<double>* times) {
    for (int i = 0; i < rounds; ++i) {
        const uint64_t target = road.received.value() + 1;
        const auto start = Clock::now();
        road.ask();
        if (!road.received.waitFor(target)) return false;
        if (times != nullptr) times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return true;
}

// Alternates passes of work on our road and the bare one, ours first in even passes: short
// passes, so that both sides see the same load of a shared machine.
bool inTurns(int passes, const std::function<bool(bool ours)>& pass) {
    for (int i = 0; i < passes; ++i) {
        const bool oursFirst = i % 2 == 0;
        if (!pass(oursFirst) || !pass(!oursFirst)) return false;
    }
    return true;
}

void BM_RoundTripBesideBareGrpc(benchmark::State& state) {
    OurRoad ours(1);
    BareRoad bare(1);
    if (!ours.ok || !bare.ok) {
        state.SkipWithError("a road did not come up (openssl, loopback)");
        return;
    }
    for (auto _ : state) {
        std::vector<double> oursTimes, bareTimes;
        const bool done = roundTrips(ours, kWarmUpRounds, nullptr) && roundTrips(bare, kWarmUpRounds, nullptr) &&
                          inTurns(kRoundTripPasses, [&](bool onOurs) {
                              return onOurs ? roundTrips(ours, kRounds / kRoundTripPasses, &oursTimes)
                                            : roundTrips(bare, kRounds / kRoundTripPasses, &bareTimes);
                          });
        if (!done) {
            state.SkipWithError("an answer did not come");
            return;
        }
        const double oursP50 = percentile(oursTimes, 0.5), bareP50 = percentile(bareTimes, 0.5);
        state.SetIterationTime(oursP50 / 1e6);
        state.counters["ours_p50_us"] = oursP50;
        state.counters["ours_p90_us"] = percentile(oursTimes, 0.9);
        state.counters["bare_p50_us"] = bareP50;
        state.counters["bare_p90_us"] = percentile(bareTimes, 0.9);
        state.counters["time_vs_bare"] = oursP50 / bareP50;
    }
}

// Deliveries per second of one pass: the broadcasts, then every subscriber holding all of them.
template <class Road>
bool fanOut(Road& road, std::vector<double>& rates) {
    const uint64_t target = road.received.value() + uint64_t{kSubscribers} * kBroadcastsPerPass;
    const auto start = Clock::now();
    for (int i = 0; i < kBroadcastsPerPass; ++i) road.broadcast();
    if (!road.received.waitFor(target)) return false;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rates.push_back(double{kSubscribers} * kBroadcastsPerPass / seconds);
    return true;
}

void BM_FanOutBesideBareGrpc(benchmark::State& state) {
    OurRoad ours(kSubscribers);
    BareRoad bare(kSubscribers);
    if (!ours.ok || !bare.ok) {
        state.SkipWithError("a road did not come up (openssl, loopback)");
        return;
    }
    for (auto _ : state) {
        std::vector<double> oursRates, bareRates, warmUp;
        const bool done = fanOut(ours, warmUp) && fanOut(bare, warmUp) && inTurns(kFanOutPasses, [&](bool onOurs) {
                              return onOurs ? fanOut(ours, oursRates) : fanOut(bare, bareRates);
                          });
        if (!done) {
            state.SkipWithError("a delivery did not come");
            return;
        }
        const double oursRate = percentile(oursRates, 0.5), bareRate = percentile(bareRates, 0.5);
        state.SetIterationTime(double{kSubscribers} * kBroadcastsPerPass / oursRate);
        state.counters["ours_per_s"] = oursRate;
        state.counters["bare_per_s"] = bareRate;
        state.counters["vs_bare"] = oursRate / bareRate;
    }
}

BENCHMARK(BM_RoundTripBesideBareGrpc)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FanOutBesideBareGrpc)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
