// The subscribers of the service-shaped gRPC bench, in a process of their own as the service's
// clients are: IpcClients ("ours") or bare gRPC C++ clients ("bare") with the same mutual TLS.
// Usage: <ours|bare> <port> <certificate folder> <log folder> <message type> <subscribers>.
// Handlers run on the thread that fires them on both sides: the server's road is measured.

#include "ServiceShapeRoad.h"

#include "../BareGrpcClient.h"

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/ipc/IpcClient.h>
#include <vel/services/ipc/IpcRecords.h>
#include <vel/services/ipc/Server.grpc.pb.h>
#include <vel/services/logging/ThreadedLogger.h>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace ipc = vel::services::ipc;
namespace bench = vel::services::ipc::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// OurSubscribers finds the queue by this name, so main has to set the queue up under the same name
// before any client is built.
constexpr const char* kInlineQueue = "ipc-bench-inline";

// Reads the bytes as they are. A file that cannot be opened gives an empty string and no error
// here, so a wrong folder only shows later, when the connection fails.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Deliveries of all subscribers; the time at which each multiple of `per` was reached is kept,
// so a wait for the k-th event finds its time whenever it comes.
class Arrivals {
public:
    explicit Arrivals(uint64_t per) : mPer(per) {}
    void add() {
        // Taken before the lock, so the wait for other delivering threads is not counted in the
        // arrival time.
        const int64_t now = nowNs();
        std::lock_guard lock(mMutex);
        // With 100 subscribers the 100th, 200th and 300th delivery each store a time. Deliveries
        // are only counted, not told apart by subscriber, so a round is any 100 of them.
        if (++mCount % mPer == 0) {
            mReached.push_back(now);
            mChanged.notify_all();
        }
    }
    // The time the k-th (from 1) full round of deliveries was complete; -1 after 30 s.
    int64_t waitRound(size_t k) {
        std::unique_lock lock(mMutex);
        // The list only grows, so a round that was complete before the call returns at once with
        // its stored time.
        if (!mChanged.wait_for(lock, 30s, [&] { return mReached.size() >= k; })) return -1;
        return mReached[k - 1];
    }

private:
    // Must not be zero, since add() divides by it.
    const uint64_t mPer;
    std::mutex mMutex;
    std::condition_variable mChanged;
    uint64_t mCount = 0;
    std::vector<int64_t> mReached;
};

grpc::SslCredentialsOptions clientOptions(const std::string& folder) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = readFile(folder + "/ca.pem");
    options.pem_private_key = readFile(folder + "/client.key");
    options.pem_cert_chain = readFile(folder + "/client.pem");
    return options;
}

class Subscribers {
public:
    virtual ~Subscribers() = default;
    virtual void ask() = 0;
};

// Connects its clients one after another in the constructor and stops at the first failure, which
// it leaves in `error` for main to report. The handlers keep a reference to `arrivals`, which
// therefore has to outlive this object.
class OurSubscribers : public Subscribers {
public:
    OurSubscribers(int port, const grpc::SslCredentialsOptions& tls, const std::string& type, int count,
                   Arrivals& arrivals, std::string& error) {
        const vel::foundation::WorkQueueHandle queue(kInlineQueue);
        for (int i = 0; i < count && error.empty(); ++i) {
            auto client = std::make_unique<ipc::IpcClient>(
                    ipc::fixedIpcPort(ipc::IpcPort(port)), tls, bench::kClientName, std::vector<std::string>{type},
                    bench::registry(), ipc::IpcClient::SubscriptionsCheck::Disabled, 0);
            // Attached before connect(), so that a delivery arriving right after the subscription
            // stands is counted.
            client->messageReceived.add(queue, mLifetime,
                                        [&arrivals](const bench::messaging::MessagePtr&) { arrivals.add(); }, {});
            if (auto connected = client->connect(10s); connected.isError())
                error = "connect: " + ipc::toString(connected.peekErrorUnchecked());
            mClients.push_back(std::move(client));
        }
    }
    // The result of the send is dropped: a request that got lost shows in serve() as a round that
    // does not complete. Needs at least one client.
    void ask() override { (void)mClients.front()->send(mQuestion); }

private:
    // Built once, so that a timed round trip does not include making the message.
    const bench::messaging::MessagePtr mQuestion = bench::make(bench::app::CheckVersion{});
    vel::foundation::Lifetime mLifetime;
    std::vector<std::unique_ptr<ipc::IpcClient>> mClients;
};

using BareClient = bench::BareClient<Arrivals>;

class BareSubscribers : public Subscribers {
public:
    BareSubscribers(int port, const grpc::SslCredentialsOptions& tls, const std::string& type, int count,
                    Arrivals& arrivals, std::string& error) {
        for (int i = 0; i < count && error.empty(); ++i) {
            mClients.push_back(std::make_unique<BareClient>(
                    port, tls, type,
                    ipc::packAnyMessage(bench::make(bench::app::CheckVersion{})).unwrapUnchecked().packedData,
                    bench::kClientName, arrivals));
            // Waits for each subscription before the next client is made, so the constructor
            // returns without an error only when every stream stands.
            if (!mClients.back()->waitSubscribed()) error = "a bare subscription was not acknowledged";
        }
    }
    void ask() override { mClients.front()->ask(); }

private:
    std::vector<std::unique_ptr<BareClient>> mClients;
};

// Answers commands until stdin closes. Both commands take their rounds from one running count:
// "fan", "rt 3", "fan" wait for round 1, rounds 2 to 4, and round 5. The bench must therefore
// cause exactly one round for each awaited event, or later answers belong to earlier events.
int serve(Subscribers& subscribers, Arrivals& arrivals) {
    size_t rounds = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "fan") {
            const int64_t reached = arrivals.waitRound(++rounds);
            // std::endl flushes, which the bench needs because it waits for this line. After a
            // timeout the line reads -1 and the process ends.
            std::cout << reached << std::endl;
            if (reached < 0) return 1;
        } else if (line.rfind("rt ", 0) == 0) {
            const int count = std::stoi(line.substr(3));
            std::string times;
            for (int i = 0; i < count; ++i) {
                const auto start = Clock::now();
                subscribers.ask();
                if (arrivals.waitRound(++rounds) < 0) {
                    std::cout << "error no answer" << std::endl;
                    return 1;
                }
                // Read after waitRound() has returned, so it includes waking this thread, whereas
                // "fan" reports the moment stamped at delivery.
                times += std::to_string(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                times += ' ';
            }
            std::cout << times << std::endl;
        } else {
            std::cout << "error unknown command [" << line << "]" << std::endl;
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's name and six arguments.
    if (argc != 7) {
        std::cerr << "usage: " << argv[0] << " <ours|bare> <port> <certificates> <logs> <type> <subscribers>\n";
        return 2;
    }
    const std::string side = argv[1];
    const int port = std::stoi(argv[2]);
    const auto tls = clientOptions(argv[3]);
    const std::string type = argv[5];
    const int count = std::stoi(argv[6]);

    std::vector<vel::foundation::WorkQueueParams> params;
    // Executes each item in place instead of passing it to a thread.
    params.emplace_back(kInlineQueue, [](vel::foundation::WorkItem&& item) { item.execute(); });
    vel::foundation::testing::initWorkQueueSystemForTests(params, kInlineQueue);
    using vel::foundation::utils::Singleton;
    // Comes before the logger, which is built on it; at the end the logger is destroyed first.
    auto& clock = Singleton<vel::IClock>::createDerived<vel::DefaultClock>();
    // A client process logs as the suite's programs do.
    auto& logger = Singleton<vel::ILogger>::createDerived<vel::services::logging::ThreadedLogger>(clock);
    (void)logger.openLogFiles({argv[4], "Subscribers-" + side});

    int status = 0;
    {
        // Declared before the subscribers, so it is destroyed after them and their handlers do not
        // count into a dead object. The block ends both before the logger, the clock and the work
        // queues are torn down below.
        Arrivals arrivals(static_cast<uint64_t>(count));
        std::string error;
        std::unique_ptr<Subscribers> subscribers;
        // Any word other than "ours" selects the bare clients.
        if (side == "ours") subscribers = std::make_unique<OurSubscribers>(port, tls, type, count, arrivals, error);
        else subscribers = std::make_unique<BareSubscribers>(port, tls, type, count, arrivals, error);
        if (!error.empty()) {
            std::cout << "error " << error << std::endl;
            status = 1;
        } else {
            std::cout << "ready" << std::endl;
            status = serve(*subscribers, arrivals);
        }
    }
    Singleton<vel::ILogger>::destroy();
    Singleton<vel::IClock>::destroy();
    vel::foundation::stopAllWorkQueueThreads();
    vel::foundation::termWorkQueueSystem();
    return status;
}
