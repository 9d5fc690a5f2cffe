/*
 * Floods three kernels with broadcasts from eight threads and checks that each kernel's component
 * gets every message once and in each sender's order. A Stamp carries its sender and sequence; the
 * component compares it with the number it expects next and reports to the shared Totals once the
 * full count has arrived. The test waits for three such reports, terminates the controller and
 * only then reads the components' counters.
 */
#include "Recording.h"

#include <vel/foundation/component/KernelController.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vel::domain::messages::test {
struct Stamp {
    int sender = 0;
    int sequence = 0;
};
}  // namespace vel::domain::messages::test

namespace vel::foundation::core {
namespace {

using domain::messages::test::Stamp;
using StampMessage = messaging::detail::ConcreteMessage<Stamp>;

constexpr int kSenders = 8;
constexpr int kPerSender = 12'500;  // 100,000 in all

struct Totals {
    std::mutex mutex;
    std::condition_variable changed;
    int complete = 0;
};

// Checks that each sender's messages arrive once each, in sending order.
class CountingComponent : public AppComponentBase {
public:
    CountingComponent(WorkQueueHandle queue, const char* name, Totals& totals)
        : AppComponentBase(name, queue), mTotals(totals), mNext(kSenders, 0) {
        mMailbox.subscribe(StampMessage::kPayloadTypeHash,
                           messaging::MessageHandler(
                                   [this](const messaging::MessagePtr& m) {
                                       const Stamp* stamp = m->get<Stamp>();
                                       // A gap, a repeat or a swap shows up here. If 5 is expected
                                       // and 7 arrives, one mismatch is counted and 8 is expected
                                       // next, so a single gap does not mark every later message
                                       // as wrong.
                                       if (stamp->sequence != mNext[stamp->sender]) {
                                           ++mOutOfOrder;
                                       }
                                       mNext[stamp->sender] = stamp->sequence + 1;
                                       // Equality makes this fire once, at message 100,000; a
                                       // surplus message cannot report completion twice.
                                       if (++mReceived == kSenders * kPerSender) {
                                           {
                                               // Changed under the waiter's mutex, so the update
                                               // cannot slip in between its check of the predicate
                                               // and its sleep.
                                               std::lock_guard lock(mTotals.mutex);
                                               ++mTotals.complete;
                                           }
                                           mTotals.changed.notify_all();
                                       }
                                   },
                                   VEL_SOURCE_LOCATION),
                           messaging::SubscriptionType::Shared);
    }

    // Read after term, when the kernel thread has been joined.
    int received() const { return mReceived; }
    int outOfOrder() const { return mOutOfOrder; }
    const std::vector<int>& next() const { return mNext; }

private:
    Totals& mTotals;
    // Indexed by sender: the sequence number expected next, starting at 0.
    std::vector<int> mNext;
    int mReceived = 0;
    int mOutOfOrder = 0;
};

TEST(KernelStress, EightSendersThreeKernelsNothingLostDuplicatedOrReordered) {
    messaging::PostOffice::detail::resetForTests();
    initWorkQueueSystem({{"kernel0", {}}, {"kernel1", {}}, {"kernel2", {}}});
    testing::AssertRecorder asserts;
    Totals totals;
    // Declared outside the controller's scope, so the components are still there to be checked
    // after the controller is gone.
    std::vector<std::shared_ptr<CountingComponent>> components;
    {
        KernelController controller;
        for (const char* name : {"kernel0", "kernel1", "kernel2"}) {
            auto kernel = controller.createKernel(name, 30.0).lock();
            components.push_back(kernel->createComponent<CountingComponent>(name, totals));
        }
        controller.preInit();
        controller.start();

        // Holds the senders back until all eight threads exist, so that their broadcasts overlap
        // instead of running one after another.
        std::atomic<bool> go{false};
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([s, &go] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < kPerSender; ++i) {
                    messaging::Mailbox::broadcast(std::make_shared<const StampMessage>(Stamp{s, i}));
                }
            });
        }
        go = true;
        // Joining proves only that everything was sent; the kernels may still be handling
        // messages, hence the wait that follows.
        for (auto& t : senders) t.join();
        {
            std::unique_lock lock(totals.mutex);
            // A timeout is recorded as a failure without leaving the test, so the termination
            // below still runs.
            EXPECT_TRUE(totals.changed.wait_for(lock, std::chrono::seconds(120), [&] { return totals.complete == 3; }));
        }
        controller.term();
    }
    for (const auto& component : components) {
        EXPECT_EQ(component->received(), kSenders * kPerSender) << component->getName();
        EXPECT_EQ(component->outOfOrder(), 0) << component->getName();
        // The last sequence sent is 12,499, so each of the eight slots must end at 12,500.
        EXPECT_EQ(component->next(), std::vector<int>(kSenders, kPerSender)) << component->getName();
    }
    // A backlog warning of the queues may come; nothing else.
    for (const auto& report : asserts.reports()) EXPECT_EQ(report.level, AssertLevel::Warning) << report.message;
    // Drops the test's references to the components, which carry queue handles, before the work
    // queue system is terminated.
    components.clear();
    termWorkQueueSystem();
    messaging::PostOffice::detail::resetForTests();
}

}  // namespace
}  // namespace vel::foundation::core
