/*
 * Exercises Event, Lifetime and AutoRemoveEventHandler: listener ids and removal, exceptions,
 * queued delivery, and the end of an owner or event before its callbacks are done. Raw listeners
 * run inside notify, while handlers given to add() wait in the fixture's queue until runQueued
 * drains it on the test's own thread, which lets a test act between the two moments. Reports
 * raised by the code under test are collected by the recorder and compared there.
 */
#include <vel/foundation/event/Event.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace vel::foundation;
using vel::foundation::testing::AssertRecorder;

class Events : public ::testing::Test {
protected:
    struct System {
        System() { initWorkQueueSystem({{"q", {}}}); }
        ~System() { termWorkQueueSystem(); }
    };

    // Runs what the queue holds on this thread.
    int runQueued() {
        int count = 0;
        WorkItem item;
        // The count is of tasks executed, not handlers reached: a task whose owner has ended still
        // counts as one. Work posted by a running task is picked up by the same loop.
        while (queue.tryPop(item)) {
            item.execute();
            ++count;
        }
        return count;
    }

    // The order of these members matters. The queue handle is made after the system has started
    // and destroyed before it stops, and the recorder, being first, covers both the start and the
    // stop.
    AssertRecorder recorder;
    System system;
    WorkQueueHandle queue{std::string("q")};
};

// Ids are counted per Event instantiation in a static counter. A type used by no other test keeps
// the expected ids at 1 and 2; Event<int> would depend on which tests ran before.
struct FreshTag {};

TEST_F(Events, IdsCountPerEventTypeAndRemoveFindsEachOnce) {
    Event<FreshTag> event;
    int calls = 0;
    const uint32_t first =
            event.addListener({[&](FreshTag) { ++calls; }, Event<FreshTag>::nextId(), VEL_SOURCE_LOCATION});
    const uint32_t second =
            event.addListener({[&](FreshTag) { calls += 10; }, Event<FreshTag>::nextId(), VEL_SOURCE_LOCATION});
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_TRUE(event.remove(first));
    EXPECT_FALSE(event.remove(first));
    event.notify(FreshTag{});
    EXPECT_EQ(calls, 10);
}

TEST_F(Events, ThrowingListenerIsReportedAndTheNextOneRuns) {
    Event<int> event;
    int seen = 0;
    event.addListener({[](int) { throw std::runtime_error("boom"); }, Event<int>::nextId(),
                       SourceLocation{"a/b.cpp", "subscriber", 9}});
    event.addListener({[&](int v) { seen = v; }, Event<int>::nextId(), VEL_SOURCE_LOCATION});
    event.notify(5);
    EXPECT_EQ(seen, 5);
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].message, "UncaughtException boom: in b.cpp:subscriber:9");
    EXPECT_EQ(reports[0].function, "operator()");

    Event<int> other;
    // An int is not a std::exception, so the guard around the listener does not catch it and it
    // leaves through notify.
    other.addListener({[](int) { throw 7; }, Event<int>::nextId(), VEL_SOURCE_LOCATION});
    EXPECT_THROW(other.notify(1), int);
}

TEST_F(Events, QueuedHandlerRunsOnlyWhileItsOwnerLives) {
    Event<const std::string&, std::shared_ptr<int>> event;
    std::vector<std::string> received;
    std::optional<Lifetime> owner(std::in_place);
    event.add(
            queue, *owner,
            [&](const std::string& text, std::shared_ptr<int> value) {
                received.push_back(text + std::to_string(*value));
            },
            VEL_SOURCE_LOCATION);

    {
        std::string text = "first";
        event.notify(text, std::make_shared<int>(1));
        text = "changed";  // the task holds its own copy
    }
    EXPECT_TRUE(received.empty());  // never on the notifying thread
    EXPECT_EQ(runQueued(), 1);
    EXPECT_EQ(received, std::vector<std::string>{"first1"});

    auto message = std::make_shared<int>(2);
    std::weak_ptr<int> watch = message;
    // The event takes its own copy of the pointer, so after the reset below the queued task is the
    // only owner left.
    event.notify("second", message);
    message.reset();
    EXPECT_FALSE(watch.expired());  // the queued task keeps the argument
    owner.reset();                  // the owner ends between notify and the run
    // The task still runs, hence the 1, but finds the token expired and skips the handler. Its
    // stored argument is freed with the work item.
    EXPECT_EQ(runQueued(), 1);
    EXPECT_EQ(received.size(), 1u);
    EXPECT_TRUE(watch.expired());

    // With submission off the task is dropped at once, and the argument with it.
    Lifetime alive;
    event.add(
            queue, alive, [&](const std::string&, std::shared_ptr<int>) { received.push_back("late"); },
            VEL_SOURCE_LOCATION);
    disableWorkSubmission();
    auto dropped = std::make_shared<int>(3);
    std::weak_ptr<int> droppedWatch = dropped;
    // Moving the pointer in leaves no owner in this frame, so the watch expires only if neither
    // listener's task was kept.
    event.notify("third", std::move(dropped));
    EXPECT_TRUE(droppedWatch.expired());
    EXPECT_TRUE(recorder.reports().empty());
}

TEST_F(Events, EmptyQueuedHandlerIsReportedByTheTaskRun) {
    Event<int> event;
    Lifetime owner;
    // add() wraps the empty handler in a forwarding callback that is not empty itself, so notify
    // does not skip it. The call fails later, inside the task, and the report therefore carries
    // the task's location, with its empty file name, instead of the one given here.
    event.add(queue, owner, Event<int>::Callback(), VEL_SOURCE_LOCATION);
    event.notify(1);
    EXPECT_EQ(runQueued(), 1);
    EXPECT_EQ(recorder.countContaining("UncaughtException bad_function_call: in :operator():"), 1u);
}

TEST_F(Events, ListenersMayChangeTheEventWhileItNotifies) {
    Event<> event;
    int removerCalls = 0;
    int victimCalls = 0;
    int addedCalls = 0;
    uint32_t victim = 0;
    uint32_t remover = 0;
    // The lambda reads both ids by reference, because they are assigned only after addListener
    // returns. It may call back into the event since notify releases the mutex before calling, and
    // it may remove itself since notify runs a copy of the list.
    remover = event.addListener({[&] {
                                     ++removerCalls;
                                     event.remove(remover);
                                     event.remove(victim);
                                     event.addListener({[&] { ++addedCalls; }, Event<>::nextId(), VEL_SOURCE_LOCATION});
                                 },
                                 Event<>::nextId(), VEL_SOURCE_LOCATION});
    victim = event.addListener({[&] { ++victimCalls; }, Event<>::nextId(), VEL_SOURCE_LOCATION});
    event.notify();
    EXPECT_EQ(removerCalls, 1);
    EXPECT_EQ(victimCalls, 1);  // removed during this notify, still called by it
    EXPECT_EQ(addedCalls, 0);   // added during this notify, not called by it
    event.notify();
    EXPECT_EQ(removerCalls, 1);
    EXPECT_EQ(victimCalls, 1);
    EXPECT_EQ(addedCalls, 1);
}

TEST_F(Events, AutoRemoveEventHandler) {
    AutoRemoveEventHandler removers;
    auto gone = std::make_unique<Event<int>>();
    Event<int> kept;
    int calls = 0;
    // The remover holds a plain reference to the event and is guarded by the event's own Lifetime,
    // which is what makes it harmless after the reset below.
    removers.add(*gone, gone->addListener({[](int) {}, Event<int>::nextId(), VEL_SOURCE_LOCATION}));
    removers.add(kept, kept.addListener({[&](int) { ++calls; }, Event<int>::nextId(), VEL_SOURCE_LOCATION}));
    gone.reset();
    removers.removeAll();  // the destroyed event's remover does nothing
    kept.notify(1);
    EXPECT_EQ(calls, 0);
}

TEST(Lifetime, GuardedCall) {
    std::optional<Lifetime> lifetime(std::in_place);
    auto twice = lifetime->guardedCall([](int v) { return v * 2; });
    EXPECT_EQ(twice(4), 8);
    lifetime.reset();
    // With the token gone the lambda is not called, and the wrapper returns a value-initialised
    // int.
    EXPECT_EQ(twice(4), 0);
}

TEST(Lifetime, TheEndWaitsForACallRunningElsewhere) {
    std::optional<Lifetime> lifetime(std::in_place, Lifetime::EndWaits::ForRunningCalls);
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> ended{false};
    std::atomic<bool> callSawTheEnd{false};
    auto call = lifetime->guardedCall([&] {
        entered.set_value();
        release.get_future().wait();
        callSawTheEnd = ended.load();
    });
    std::thread caller(call);
    // The call must be counted as running before the destroyer starts. If the lifetime ended
    // first, the call would be skipped, and nothing would be left to wait for.
    entered.get_future().wait();
    std::thread destroyer([&] {
        lifetime.reset();
        // Set only once the destructor has returned. As that waits for the call to leave, the call
        // must still read false.
        ended = true;
    });
    // Gives an end that does not wait the time to get past the call; one that waits cannot.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This has to precede both joins: the destroyer waits for the call, and the call waits for
    // this promise.
    release.set_value();
    caller.join();
    destroyer.join();
    EXPECT_FALSE(callSawTheEnd);

    // Ended from inside its own call: nothing to wait for on this thread.
    std::optional<Lifetime> own(std::in_place, Lifetime::EndWaits::ForRunningCalls);
    // The only running call belongs to the destroying thread, so the wait ends at once. The
    // bookkeeping is shared with the call, which can still sign off after the Lifetime is gone.
    auto endsItself = own->guardedCall([&] { own.reset(); });
    endsItself();
    EXPECT_FALSE(own.has_value());
}

}  // namespace
