// The service's IPC front with the project's IpcClient on both roads, over a work queue the test
// runs by hand.

#include <vel/apps/backgroundService/IpcServerBackgroundService.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/gls/PlatformGameInviteAccepted.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/ipc/IpcClient.h>

#include <quarn/test/TestKit.h>

#include "IpcTestCertificates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <sstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vel::apps::IpcServerBackgroundService;
using vel::foundation::messaging::MessagePtr;
using vel::foundation::utils::Singleton;
using Invite = vel::domain::messages::gls::PlatformGameInviteAccepted;
using Action = vel::domain::messages::application::ExternalAction;

// Bounds a hang only.
constexpr auto kDeadline = 30s;

template <class T>
MessagePtr message(T value) {
    return std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<T>>(std::move(value));
}
// Clients subscribe by this name, and the same string is looked up in querySubscriptions().
template <class T>
std::string typeName() {
    return std::string(vel::foundation::utils::qualifiedTypeName<T>());
}

// The queue "kernel0", whose items wait here until the test runs them.
class HeldQueue {
public:
    // Items arrive on whichever thread pushes them and are merely stored, so a test decides when
    // and on which thread they run. The callback keeps this, so the queue must outlive the work
    // queue system it sets up.
    HeldQueue() {
        EXPECT_TRUE(vel::foundation::initWorkQueueSystem(
                {vel::foundation::WorkQueueParams("kernel0", [this](vel::foundation::WorkItem&& item) {
                    {
                        std::lock_guard lock(mMutex);
                        mItems.push_back(std::move(item));
                    }
                    mChanged.notify_all();
                })}));
    }
    ~HeldQueue() {
        // Leftover items are destroyed while the work queue system still exists.
        clear();
        vel::foundation::termWorkQueueSystem();
    }
    vel::foundation::WorkQueueHandle handle() const { return vel::foundation::WorkQueueHandle("kernel0"); }

    // Waits for at least n items without running them; false means the deadline passed.
    bool waitForItems(size_t n) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kDeadline, [&] { return mItems.size() >= n; });
    }
    // Runs what is queued on the calling thread until done() holds.
    bool runUntil(const std::function<bool()>& done) {
        // One deadline covers the whole loop, however many batches arrive. done() is checked
        // between batches, so a batch that has begun runs to its end even if an early item already
        // satisfies it.
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!done()) {
            std::deque<vel::foundation::WorkItem> items;
            {
                std::unique_lock lock(mMutex);
                // On a timeout done() is asked once more, since another thread may have made it
                // true without queuing an item.
                if (!mChanged.wait_until(lock, end, [&] { return !mItems.empty(); })) return done();
                // The batch is taken out under the lock and run without it. An item can then push
                // new work, which would deadlock if the mutex were still held.
                items.swap(mItems);
            }
            for (auto& item : items) item.execute();
        }
        return true;
    }
    // Runs what is queued now; how many items.
    size_t runQueued() {
        // Takes a single batch: what the items push while they run stays queued and is not
        // counted.
        std::deque<vel::foundation::WorkItem> items;
        {
            std::lock_guard lock(mMutex);
            items.swap(mItems);
        }
        for (auto& item : items) item.execute();
        return items.size();
    }
    void clear() {
        // Declared before the lock so that it is destroyed after the lock is released. The items'
        // destructors thus run without the mutex and may push to the queue without a deadlock.
        std::deque<vel::foundation::WorkItem> items;
        std::lock_guard lock(mMutex);
        items.swap(mItems);
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<vel::foundation::WorkItem> mItems;
};

// What reached the front's owner, and on which thread.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
    std::vector<std::thread::id> threads;

    void add(std::string entry) {
        {
            std::lock_guard lock(mutex);
            entries.push_back(std::move(entry));
            threads.push_back(std::this_thread::get_id());
        }
        changed.notify_all();
    }
    bool empty() {
        std::lock_guard lock(mutex);
        return entries.empty();
    }
    size_t count(const std::string& entry) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry));
    }
    bool waitFor(const std::string& entry) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return std::count(entries.begin(), entries.end(), entry) > 0; });
    }
};

enum class Road { Pipe, Port };

// The fixture sets up the configuration but no front. A test calls makeFront() itself, then
// client() for its peers, and decides when the held queue runs.
class IpcFront : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override {
        QUARN_REQUIRE_TOOL("openssl");
        ASSERT_TRUE(certificates.ok);
        ::setenv("QUARN_MACHINE_ROOT", (dir / "machine").c_str(), 1);
        Quarn::Test::WriteFile(dir / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
        ::chmod((dir / "ipc.key").c_str(), 0600);
        // The settings for both roads are in place before a front or a client is made. The
        // singleton is created anew for each test and destroyed in TearDown().
        auto& config = Singleton<vel::config::ConfigSystem>::create();
        const auto app = vel::config::ConfigScope::App;
        config.set(vel::apps::kPipeIpcKeyFileSetting, dir / "ipc.key", app);
        config.set(vel::apps::kIpcServerCertificateFileSetting, certificates.path("server.pem"), app);
        config.set(vel::apps::kIpcServerKeyFileSetting, certificates.path("server.key"), app);
        config.set(vel::apps::kIpcClientCertificateFileSetting, certificates.path("ca.pem"), app);
    }
    void TearDown() override {
        // The front goes first, then the items it queued, and last the configuration it was built
        // with.
        front.reset();
        queue.clear();
        // TearDown() also runs when SetUp() stopped at an assertion, and then the singleton may
        // not have been created.
        if (Singleton<vel::config::ConfigSystem>::getMutableUnchecked())
            Singleton<vel::config::ConfigSystem>::destroy();
        ::unsetenv("QUARN_MACHINE_ROOT");
    }

    void makeFront() {
        // On the port road the front is given 0 and reports the port it really listens on in
        // mPort, which client() then uses.
        front = GetParam() == Road::Pipe ? std::make_shared<IpcServerBackgroundService>(queue.handle())
                                         : std::make_shared<IpcServerBackgroundService>(0, queue.handle());
        // Connection changes are recorded under the client's name, for example
        // "connected:some-tool". handleMessage stays unset here, since one test depends on its
        // absence.
        front->mConnectivityChanged.addListener({[this](const std::string& name, bool connected) {
                                                     seen.add((connected ? "connected:" : "disconnected:") + name);
                                                 },
                                                 vel::foundation::Event<const std::string&, bool>::nextId(),
                                                 {}});
    }
    void countMessages() {
        front->handleMessage = [this](const MessagePtr& m) {
            const Invite* invite = m->get<Invite>();
            // A message of another type is recorded as "message:?" instead of being dropped, so it
            // would still show up in the entries.
            seen.add("message:" + (invite ? invite->payload : std::string("?")));
        };
    }

    // The client is returned unconnected, and the test calls connect(). The front must exist
    // first, because the port road reads its mPort.
    std::unique_ptr<vel::services::ipc::IpcClient> client(const std::string& name,
                                                          std::vector<std::string> subscriptions) {
        const auto& registry = vel::foundation::messaging::getMessageRegistryBinary();
        std::unique_ptr<vel::services::ipc::IpcClient> made;
        if (GetParam() == Road::Pipe) {
            made = std::make_unique<vel::services::ipc::IpcClient>(vel::apps::getPipeIpcEndpoint("bgs"), name,
                                                                   std::move(subscriptions), registry);
        } else {
            made = std::make_unique<vel::services::ipc::IpcClient>(
                    vel::services::ipc::fixedIpcPort(front->mPort), certificates.clientOptions(), name,
                    std::move(subscriptions), registry, vel::services::ipc::IpcClient::SubscriptionsCheck::Disabled, 0);
        }
        // The client's name prefixes the entry, so several clients can share one record:
        // "subscribed:invite" and "other:invite" stay distinct.
        made->messageReceived.addListener(
                {[this, name](const MessagePtr& m) {
                     received.add(name + ":" + (m->get<Invite>() ? "invite" : m->get<Action>() ? "action" : "?"));
                 },
                 vel::foundation::Event<const MessagePtr&>::nextId(),
                 {}});
        return made;
    }

    Quarn::Test::TempDir dir{"quarn-bgs-front", "/tmp"};
    vel::services::ipc::test::TestCertificates certificates{
            {{"server", "DNS:localhost,IP:127.0.0.1", "serverAuth"}, {"client", "DNS:client-name", "clientAuth"}}};
    vel::foundation::testing::RecordingServices services;
    // Collects assertion reports, so a test can check a Fatal one and carry on.
    vel::foundation::testing::AssertRecorder asserts;
    HeldQueue queue;
    Seen seen;
    Seen received;
    // Declared after the queue and the records its callbacks use, so it would be destroyed before
    // them.
    std::shared_ptr<IpcServerBackgroundService> front;
};

TEST_P(IpcFront, DeliversOnTheQueueOnceItRunsAndRefiresConnections) {
    makeFront();
    ASSERT_TRUE(front);
    auto sender = client("some-tool", {});
    ASSERT_TRUE(sender->connect(kDeadline).isOk());
    ASSERT_TRUE(sender->send(message(Invite{1, "early", 9, false})).isOk());
    // The connection and the message wait on the queue; nothing reached the owner yet.
    ASSERT_TRUE(queue.waitForItems(2));
    EXPECT_TRUE(seen.empty());

    // The handler is set after the message arrived but before its item runs. The test thus expects
    // the callback to be looked up at delivery, not on arrival.
    countMessages();
    // The queue runs on a thread of its own, whose id is returned so that the recorded ids can be
    // compared with it.
    auto runner = std::async(std::launch::async, [&] {
        const bool done = queue.runUntil([&] { return seen.count("message:early") == 1; });
        return std::make_pair(done, std::this_thread::get_id());
    });
    const auto [done, queueThread] = runner.get();
    ASSERT_TRUE(done);
    {
        std::lock_guard lock(seen.mutex);
        // Guards the range below, which reads the first two entries.
        ASSERT_GE(seen.entries.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(seen.entries.begin(), seen.entries.begin() + 2),
                  (std::vector<std::string>{"connected:some-tool", "message:early"}));
        for (const auto& thread : seen.threads) EXPECT_EQ(thread, queueThread);
    }

    // Destroying the client ends its connection. The disconnection also passes through the queue,
    // which this time runs on the test's thread.
    sender.reset();
    EXPECT_TRUE(queue.runUntil([&] { return seen.count("disconnected:some-tool") == 1; }));
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_P(IpcFront, BroadcastReachesOnlyTheSubscribedClient) {
    makeFront();
    countMessages();
    auto subscribed = client("subscribed", {typeName<Invite>()});
    auto other = client("other", {typeName<Action>()});
    ASSERT_TRUE(subscribed->connect(kDeadline).isOk());
    ASSERT_TRUE(other->connect(kDeadline).isOk());
    // Connected is the channel; the plan counts once the server holds it.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // Polls until the server reports both subscriptions. A broadcast sent earlier could miss a
    // client whose subscription the server does not hold yet.
    while ((subscribed->querySubscriptions().count(typeName<Invite>()) == 0 ||
            other->querySubscriptions().count(typeName<Action>()) == 0) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    // From a thread that is not the queue's.
    std::thread([&] {
        // No one runs the held queue in this test, so a broadcast has to reach the clients without
        // it.
        front->broadcastToClients(message(Invite{2, "to-clients", 9, true}));
        front->broadcastToClients(message(Action{}));
    }).join();
    EXPECT_TRUE(received.waitFor("subscribed:invite"));
    // The other client's own type comes after the invite on the same stream.
    EXPECT_TRUE(received.waitFor("other:action"));
    EXPECT_EQ(received.count("other:invite"), 0u);
    EXPECT_EQ(received.count("subscribed:action"), 0u);
}

TEST_P(IpcFront, PortIsZeroOnThePipeAndTheListeningPortOtherwise) {
    makeFront();
    if (GetParam() == Road::Pipe) {
        // The pipe has no port, and 0 stands for that.
        EXPECT_EQ(front->mPort.value(), 0);
        return;
    }
    QUARN_REQUIRE_TOOL("ss");
    ASSERT_NE(front->mPort.value(), 0);
    const auto ss = Quarn::Test::RunCommand({"ss", "-ltnpH"});
    ASSERT_TRUE(ss.ok()) << ss.err;
    // Every listening socket of this process.
    std::vector<int> ports;
    const std::regex line(R"(:(\d+)\s+\S+\s+users:\(.*pid=)" + std::to_string(::getpid()) + R"(,)");
    std::istringstream in(ss.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_search(text, match, line)) ports.push_back(std::stoi(match[1]));
    }
    // Without this check the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(ports.empty()) << ss.out;
    for (const int port : ports) EXPECT_EQ(port, front->mPort.value()) << ss.out;
}

TEST_P(IpcFront, QueuedTasksOfADestroyedFrontDoNothing) {
    makeFront();
    // A plain int is enough, because the queued items run on the test's own thread.
    int delivered = 0;
    front->handleMessage = [&delivered](const MessagePtr&) { ++delivered; };
    auto sender = client("some-tool", {});
    ASSERT_TRUE(sender->connect(kDeadline).isOk());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender->send(message(Invite{1, "late", 9, false})).isOk());
    // Four items: the connection and the three messages. The closing client may add a
    // disconnection, hence the lower bound when they are run.
    ASSERT_TRUE(queue.waitForItems(4));
    sender.reset();
    // Drops the fixture's reference while the items are still queued. If they kept the front alive
    // or still reached it, delivered could rise to 3.
    front.reset();
    // What is queued runs now, against a front that is gone.
    EXPECT_GE(queue.runQueued(), 4u);
    EXPECT_EQ(delivered, 0);
    // The connectivity listener stays silent as well: not even the queued connection is announced.
    EXPECT_TRUE(seen.empty());
}

TEST_P(IpcFront, AnUnsetCallbackIsReportedAndDeliversNothing) {
    makeFront();
    auto sender = client("some-tool", {});
    ASSERT_TRUE(sender->connect(kDeadline).isOk());
    ASSERT_TRUE(sender->send(message(Invite{1, "lost", 9, false})).isOk());
    // handleMessage was left unset, so no message entry can appear; the loop stops at the
    // assertion report instead.
    ASSERT_TRUE(queue.runUntil([&] { return !asserts.reports().empty(); }));
    const auto reports = asserts.reports();
    // One undeliverable message gives exactly one report, and the connection queued before it
    // gives none.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "handleMessage");
    EXPECT_EQ(reports[0].function, "receiveAsMessage");
    EXPECT_EQ(reports[0].message, "");
    // The connection is still announced, so the missing callback affects messages alone.
    EXPECT_EQ(seen.count("connected:some-tool"), 1u);
}

// Runs the whole set of tests once per road, with Pipe or Port as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Roads, IpcFront, ::testing::Values(Road::Pipe, Road::Port),
                         [](const auto& info) { return info.param == Road::Pipe ? "Pipe" : "Port"; });

}  // namespace
