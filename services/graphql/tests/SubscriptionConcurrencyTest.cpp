/*
 * Uses the subscription manager from several threads. The first test holds a connect inside the
 * fake transport while another thread destroys the manager; the second lets subscribers, transport
 * reports and session calls race. The second asserts only what holds under any interleaving, and
 * reads the shared results after all threads are joined and the queues are drained.
 */
#include "SubscriptionFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace subtest;
using Type = SubscriptionEventType;

using Concurrency = SubscriptionFixture;

// A connect that blocks in the transport (waiting for an old connection's thread, say) keeps
// the transport alive: destruction waits for it and then returns.
TEST_F(Concurrency, DestructionWaitsForABlockedConnect) {
    // Set before authenticate, because the connect runs on a work queue and may start at once. The
    // wait below makes sure it is inside the transport before destruction begins.
    log->blockConnect = true;
    manager->authenticate(AccessToken("tok"));
    ASSERT_TRUE(log->waitConnectEntered());

    // Destruction blocks until releaseConnect further down, so it needs its own thread; on the
    // test's thread the release would never be reached.
    std::thread destroyer([this] {
        manager->shutdown();
        manager.reset();
    });
    // The recorded disconnect shows that shutdown has reached the transport while the connect is
    // still held there.
    ASSERT_TRUE(log->waitForCall("disconnect"));
    {
        std::lock_guard lock(log->mutex);
        EXPECT_FALSE(log->destroyed);
    }
    log->releaseConnect();
    destroyer.join();

    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->destroyed);
    EXPECT_FALSE(log->destroyedWhileConnecting);
    EXPECT_FALSE(log->callsAfterDestruction);
    EXPECT_NE(std::find(log->calls.begin(), log->calls.end(), "connect:tok"), log->calls.end());
}

// Subscribers on their own threads, the connection thread's reports and the session's calls,
// all at once over the work queues' own timers.
TEST(ConcurrencyStress, ManyThreadsAtOnce) {
    // Made before the inner scope and destroyed after it, so the store outlives the manager and
    // the queues.
    vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
    {
        vel::foundation::testing::AssertRecorder asserts;
        QueueRig rig;
        EventRecorder events;
        auto log = std::make_shared<TransportLog>();
        auto manager = std::make_unique<GlobalComputeSubscriptionManager>(std::make_unique<FakeTransport>(log));

        constexpr int kRounds = 100;
        // One list per subscriber thread, sized before the threads start, so each thread writes
        // only its own element and no lock is needed.
        std::vector<std::vector<vel::services::graphql::SubscriptionHandle>> handles(3);
        std::vector<std::thread> threads;
        for (size_t s = 0; s < handles.size(); ++s) {
            threads.emplace_back([&, s] {
                for (int i = 0; i < kRounds; ++i) {
                    const auto handle = manager->addSubscription("subscription { x }", events.callback(),
                                                                 vel::foundation::WorkQueueHandle("subscriber"), "x");
                    handles[s].push_back(handle);
                    // Even rounds remove their subscription again, so each thread leaves 50 of its
                    // 100 in place.
                    if (i % 2 == 0) {
                        manager->removeSubscription(handle);
                    }
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                log->status(Status::Connected, i % 3 == 0 ? "graphql-ws" : "graphql-transport-ws");
                log->message(R"({"type":"connection_ack"})");
                // Round 0 sends `next` for id 1 and `complete` for id 2. Depending on the timing,
                // an id may be live, already removed or not yet given out, and the manager has to
                // cope with each.
                log->message(R"({"type":"next","id":)" + std::to_string(i + 1) + R"(,"payload":{"data":{}}})");
                log->message(R"({"type":"complete","id":)" + std::to_string(i + 2) + "}");
                log->message(R"({"type":"ping"})");
                log->pong();
                log->status(Status::Disconnected);
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                manager->authenticate(AccessToken("tok" + std::to_string(i)));
                if (i % 5 == 0) {
                    manager->suspend();
                    manager->resume();
                }
                if (i % 7 == 0) {
                    manager->clearAuthToken();
                }
            }
        });
        // The manager may be destroyed only when no thread can call it any more, and the handle
        // lists are read below without a lock.
        for (auto& thread : threads) {
            thread.join();
        }
        manager->shutdown();
        manager.reset();
        // Runs the work still queued, so that no event arrives after the events are taken.
        QueueRig::drainAll();

        std::set<vel::services::graphql::SubscriptionHandle> all;
        for (const auto& list : handles) {
            EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
            all.insert(list.begin(), list.end());
        }
        // 300 distinct handles with 1 as the lowest and 300 as the highest leave no gap and no
        // duplicate.
        EXPECT_EQ(all.size(), handles.size() * kRounds);
        EXPECT_EQ(*all.begin(), 1u);
        EXPECT_EQ(*all.rbegin(), handles.size() * kRounds);
        for (const auto& event : events.take()) {
            EXPECT_EQ(event.thread, rig.threadOf("subscriber"));
        }
        for (const auto& report : asserts.reports()) {
            // Lower levels are let through: a connect that meets an unexpected phase reports an
            // Error, and this mix of calls can bring that about.
            EXPECT_NE(report.level, vel::foundation::AssertLevel::Fatal) << report.message;
        }
    }
    vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
}

}  // namespace
