/*
 * Drives real kernels on real threads through KernelController and checks what the hooks, tasks
 * and message handlers wrote into a shared Trace, along with recorded log lines and assertion
 * reports. waitFor holds the test until the kernel thread has got far enough, and fixed sleeps are
 * used where something must not happen. Assertions are recorded and execution goes on, so a test
 * can carry on past a refused call and count the report.
 */
#include "Recording.h"

#include <vel/foundation/component/KernelController.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vel::foundation::core {
namespace {

using namespace std::chrono_literals;
using test::note;
using test::RecordingComponent;
using test::Trace;
using Strings = std::vector<std::string>;

class KernelTest : public ::testing::Test {
protected:
    // Queues exist for kernel0, kernel1 and main alone; a kernel of another name finds none. The
    // reset on both sides of a test matters because the PostOffice is process-wide state, which
    // one test's stopForGood would otherwise leave for the next.
    void SetUp() override {
        messaging::PostOffice::detail::resetForTests();
        initWorkQueueSystem({{"kernel0", {}}, {"kernel1", {}}, {"main", {}}});
    }
    void TearDown() override {
        termWorkQueueSystem();
        messaging::PostOffice::detail::resetForTests();
    }

    // kernel0 at 30 updates a second with components A, B and C.
    std::vector<std::shared_ptr<RecordingComponent>> makeAbc() {
        auto kernel = controller.createKernel("kernel0", 30.0).lock();
        std::vector<std::shared_ptr<RecordingComponent>> components;
        for (const char* name : {"A", "B", "C"}) {
            components.push_back(kernel->createComponent<RecordingComponent>(name, trace));
        }
        return components;
    }

    size_t countWarnings(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) {
            // rfind with position 0 can match at the start alone, so this is a prefix test; the
            // bool adds 0 or 1.
            n += line.severity == LogSeverity::WARN && line.message.rfind(prefix, 0) == 0;
        }
        return n;
    }

    // Members are destroyed in reverse order: controller goes first, with the kernels and
    // components that write to trace, and the recorders go last.
    testing::RecordingServices services;
    testing::AssertRecorder asserts;
    Trace trace;
    KernelController controller;
};

TEST_F(KernelTest, UpdatePeriodFromRate) {
    // 1,000,000 / 30 is 33,333.3 and loses its fraction. No thread is involved, as neither kernel
    // gets preInit.
    EXPECT_EQ(Kernel("kernel0", 30.0).getUpdatePeriodUs(), 33'333u);
    EXPECT_EQ(Kernel("kernel0", 0.5).getUpdatePeriodUs(), 2'000'000u);
}

TEST_F(KernelTest, LifecycleTraceOfThreeComponents) {
    const auto components = makeAbc();
    EXPECT_EQ(components[0]->getName(), "A");
    const auto mainThread = std::this_thread::get_id();

    controller.preInit();
    EXPECT_EQ(trace.whoOf("onPreInit"), (Strings{"A", "B", "C"}));
    for (const auto& e : trace.of("onPreInit")) EXPECT_EQ(e.thread, mainThread);

    // The hooks run without start: the kernel thread calls onInit before it first waits for a
    // signal.
    ASSERT_TRUE(trace.waitFor("onInit", 3));
    EXPECT_EQ(trace.whoOf("onInit"), (Strings{"A", "B", "C"}));
    const auto kernelThread = trace.of("onInit")[0].thread;
    EXPECT_NE(kernelThread, mainThread);
    for (const auto& e : trace.of("onInit")) EXPECT_EQ(e.thread, kernelThread);

    // No tick before start.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(trace.count("onUpdate"), 0u);

    const auto started = std::chrono::steady_clock::now();
    controller.start();
    // Three components give three entries a tick, so 45 entries are 15 ticks.
    ASSERT_TRUE(trace.waitFor("onUpdate", 3 * 15));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    controller.term();

    // Each tick calls A, B, C in order. Ticks begin at least one period apart
    // (15 ticks take at least 14 periods); the typical gap is one period.
    const auto updates = trace.of("onUpdate");
    std::vector<std::chrono::steady_clock::duration> gaps;
    // Steps over one tick at a time; the bound leaves out an incomplete last group.
    for (size_t i = 0; i + 3 <= updates.size(); i += 3) {
        EXPECT_EQ(updates[i].who + updates[i + 1].who + updates[i + 2].who, "ABC");
        EXPECT_EQ(updates[i].thread, kernelThread);
        if (i >= 3) {
            gaps.push_back(updates[i].time - updates[i - 3].time);
        }
    }
    ASSERT_GE(gaps.size(), 14u);
    std::sort(gaps.begin(), gaps.end());
    // The median, element 7 of 14, is not moved by a few slow ticks.
    EXPECT_GE(gaps[gaps.size() / 2], 33ms);
    EXPECT_LT(gaps[gaps.size() / 2], 65ms);  // below two periods, with room for a loaded machine
    // 14 periods, 466,662 us, and not 15: the first deadline was set when the kernel was made and
    // has passed during the sleep above, so the first tick comes at once.
    EXPECT_GE(elapsed, 14 * 33'333us);

    EXPECT_EQ(trace.whoOf("onPreTerm"), (Strings{"C", "B", "A"}));
    EXPECT_EQ(trace.whoOf("onTerm"), (Strings{"C", "B", "A"}));
    EXPECT_EQ(trace.whoOf("onPostTerm"), (Strings{"C", "B", "A"}));
    for (const auto& e : trace.of("onPreTerm")) EXPECT_EQ(e.thread, kernelThread);
    for (const auto& e : trace.of("onTerm")) EXPECT_EQ(e.thread, kernelThread);
    for (const auto& e : trace.of("onPostTerm")) EXPECT_EQ(e.thread, mainThread);
    EXPECT_EQ(trace.count("onSuspend") + trace.count("onResume"), 0u);
    EXPECT_TRUE(asserts.reports().empty());
    // After onPostTerm the queue handle is invalid: nothing can be posted.
    EXPECT_FALSE(components[0]->queue().isValid());
    components[0]->queue().push(WrappedTask<void()>([] {}, VEL_SOURCE_LOCATION));
    EXPECT_EQ(asserts.count("use of uninitialized WorkQueueHandle handle"), 1u);
}

TEST_F(KernelTest, MailboxIsNamedAfterTheComponent) {
    auto kernel = controller.createKernel("kernel0", 30.0).lock();
    auto alpha = kernel->createComponent<RecordingComponent>("Alpha", trace);
    EXPECT_EQ(alpha->mailboxName(), "Alpha Inbox");
    controller.preInit();
    // The PostOffice runs after preInit, so this is delivered to the mailbox at once although the
    // kernel never starts.
    messaging::Mailbox::broadcast(note(1), "site.cpp", 7);
    controller.term();
    bool logged = false;
    for (const auto& line : services.logger.lines()) {
        // The log names the message by its mangled type name and by the call site given to
        // broadcast.
        logged |= line.message ==
                  "[Message] --- Mailbox [Alpha Inbox], added message [N3vel6domain8messages4test4NoteE][site.cpp:7]";
    }
    EXPECT_TRUE(logged);
}

TEST_F(KernelTest, KernelWithoutAQueueTicksWithoutSpinning) {
    auto kernel = controller.createKernel("nosuch", 30.0).lock();
    EXPECT_EQ(asserts.count("unable to locate queue with matching name (nosuch)"), 1u);
    kernel->createComponent<RecordingComponent>("A", trace);
    controller.preInit();
    controller.start();
    ASSERT_TRUE(trace.waitFor("onUpdate", 3));
    controller.term();
    EXPECT_EQ(trace.whoOf("onTerm"), (Strings{"A"}));
    // The queue is looked up once per post, not once per pass of the loop.
    EXPECT_LE(asserts.count("use of uninitialized WorkQueueHandle handle"), 1u);
    // requestDrain posts the barrier to a queue that is not there, so the drain finds nothing,
    // reports it once and still lets term finish.
    EXPECT_EQ(asserts.count("Kernel drain barrier is missing from work queue [nosuch]"), 1u);
}

TEST_F(KernelTest, KernelThreadIsNamedAndLogged) {
    auto kernel = controller.createKernel("kernel0", 30.0).lock();
    std::string name;
    // Writes through a reference to the test's own string, from the kernel thread; term joins that
    // thread before the test reads it.
    struct Namer : AppComponentBase {
        Namer(WorkQueueHandle q, std::string& out) : AppComponentBase("Namer", q), out(out) {}
        void onInit() override {
            char buffer[64] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
            out = buffer;
        }
        std::string& out;
    };
    kernel->createComponent<Namer>(name);
    controller.preInit();
    // No start is needed: onInit runs in any case before the thread takes the exit signal.
    controller.term();
    EXPECT_EQ(name, "kernel0");
    bool logged = false;
    for (const auto& line : services.logger.lines()) {
        logged |=
                line.severity == LogSeverity::VERBOSE && line.message.rfind("Thread started [kernel0], TID:[", 0) == 0;
    }
    EXPECT_TRUE(logged);
}

TEST_F(KernelTest, HeldBroadcastsFromTwoThreadsReachTheKernelThreadInOrder) {
    makeAbc();
    messaging::Mailbox::broadcast(note(1));
    // Joined at once, so that message 2 surely comes between 1 and 3.
    std::thread([] { messaging::Mailbox::broadcast(note(2)); }).join();
    messaging::Mailbox::broadcast(note(3));
    EXPECT_EQ(countWarnings("[Message] --- PostOffice not started yet, queuing message ["), 3u);

    controller.preInit();
    // Sent with the PostOffice running, so it is not held and adds no fourth warning.
    messaging::Mailbox::broadcast(note(4));
    ASSERT_TRUE(trace.waitFor("onInit", 3));
    // Delivered to the queue, not handled before start.
    EXPECT_EQ(trace.count("handle"), 0u);

    controller.start();
    ASSERT_TRUE(trace.waitFor("handle", 12));
    controller.term();

    const auto handled = trace.of("handle");
    ASSERT_EQ(handled.size(), 12u);
    const auto kernelThread = trace.of("onInit")[0].thread;
    Strings values;
    for (const auto& e : handled) {
        values.push_back(e.who);
        EXPECT_EQ(e.thread, kernelThread);
    }
    // Each message goes to A, B and C (each its own task) before the next.
    EXPECT_EQ(values, (Strings{"1", "1", "1", "2", "2", "2", "3", "3", "3", "4", "4", "4"}));
    EXPECT_EQ(countWarnings("[Message] --- PostOffice not started yet"), 3u);
}

TEST_F(KernelTest, TasksPostedBeforeStartRunAfterItInOrder) {
    auto kernel = controller.createKernel("kernel0", 30.0).lock();
    auto a = kernel->createComponent<RecordingComponent>("A", trace);
    controller.preInit();
    for (int i = 0; i < 3; ++i) {
        a->queue().push(WrappedTask<void()>([this, i] { trace.add("task", std::to_string(i)); }, VEL_SOURCE_LOCATION));
    }
    ASSERT_TRUE(trace.waitFor("onInit", 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(trace.count("task"), 0u);
    controller.start();
    ASSERT_TRUE(trace.waitFor("onUpdate", 1));
    controller.term();
    Strings sequence = trace.sequence();
    // Entries 0 and 1 are onPreInit and onInit of A; 2 to 5 are the tasks and the first tick, as
    // update runs the queued tasks before it ticks.
    EXPECT_EQ(Strings(sequence.begin() + 2, sequence.begin() + 6),
              (Strings{"task 0", "task 1", "task 2", "onUpdate A"}));
}

TEST_F(KernelTest, SuspendStopsTicksAndHandlersUntilResume) {
    const auto components = makeAbc();
    controller.preInit();
    controller.start();
    ASSERT_TRUE(trace.waitFor("onUpdate", 6));

    controller.suspend();
    ASSERT_TRUE(trace.waitFor("onSuspend", 3));
    EXPECT_EQ(trace.whoOf("onSuspend"), (Strings{"A", "B", "C"}));
    // Steady from here on: onSuspend runs after the update loop has been left, on the same thread.
    const size_t ticks = trace.count("onUpdate");
    messaging::Mailbox::broadcast(note(7));
    // Takes another way than the broadcast: the PostOffice holds the message, while this task lies
    // in the kernel's queue until update runs again.
    components[0]->queue().push(WrappedTask<void()>([this] { trace.add("task", "posted"); }, VEL_SOURCE_LOCATION));
    // About four and a half periods of 33 ms, in which a running kernel would have ticked.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(trace.count("onUpdate"), ticks);
    EXPECT_EQ(trace.count("handle"), 0u);
    EXPECT_EQ(trace.count("task"), 0u);

    controller.resume();
    ASSERT_TRUE(trace.waitFor("handle", 3));
    ASSERT_TRUE(trace.waitFor("onUpdate", ticks + 3));
    controller.term();

    EXPECT_EQ(trace.whoOf("onSuspend"), (Strings{"A", "B", "C"}));
    EXPECT_EQ(trace.whoOf("onResume"), (Strings{"A", "B", "C"}));
    EXPECT_EQ(trace.count("task"), 1u);
    // The held message arrives after the resume hooks.
    const Strings sequence = trace.sequence();
    const auto resumed = std::find(sequence.begin(), sequence.end(), "onResume C");
    const auto handled = std::find(sequence.begin(), sequence.end(), "handle 7");
    // runThread calls every onResume before its next update, and update is what runs the delivery.
    EXPECT_LT(resumed, handled);
}

TEST_F(KernelTest, ResumeWithoutSuspendCallsNoHook) {
    auto kernel = controller.createKernel("kernel0", 30.0).lock();
    kernel->createComponent<RecordingComponent>("A", trace);
    controller.preInit();
    controller.start();
    // The first tick shows that the kernel thread is inside its update loop, where a change from
    // SigStart to SigResume goes by without a hook.
    ASSERT_TRUE(trace.waitFor("onUpdate", 1));
    controller.resume();
    EXPECT_EQ(kernel->getSignal(), KernelSignal::SigResume);
    ASSERT_TRUE(trace.waitFor("onUpdate", 3));
    controller.term();
    EXPECT_EQ(trace.count("onResume"), 0u);
}

TEST_F(KernelTest, StopRunsPreTermMessagesBeforeTheBarrierAndRefusesTermBroadcasts) {
    auto kernel0 = controller.createKernel("kernel0", 30.0).lock();
    auto kernel1 = controller.createKernel("kernel1", 30.0).lock();
    auto a = kernel0->createComponent<RecordingComponent>("A", trace);
    auto b = kernel1->createComponent<RecordingComponent>("B", trace);
    std::atomic<bool> lateTaskRan{false};

    a->preTermAction = [&](RecordingComponent& self) {
        // Broadcast from onPreTerm: handled by A and B during their drains.
        messaging::Mailbox::broadcast(note(5));
        // A task for the drain that posts one more behind the barrier.
        self.queue().push(WrappedTask<void()>(
                [&, queue = self.queue()] {
                    // The barrier is already queued when this runs in the drain, so the inner task
                    // lands behind it and must never run.
                    trace.add("drainTask", "A");
                    queue.push(WrappedTask<void()>([&] { lateTaskRan = true; }, VEL_SOURCE_LOCATION));
                },
                VEL_SOURCE_LOCATION));
    };
    // A's onTerm runs on its kernel thread and B's onPostTerm on the main thread; both broadcasts
    // are refused, which gives the 2 reports below.
    a->termAction = [](RecordingComponent&) { messaging::Mailbox::broadcast(note(6)); };
    b->postTermAction = [](RecordingComponent&) { messaging::Mailbox::broadcast(note(8)); };

    controller.preInit();
    controller.start();
    ASSERT_TRUE(trace.waitFor("onUpdate", 2));
    controller.stop();
    EXPECT_EQ(kernel0->getSignal(), KernelSignal::SigStop);
    EXPECT_EQ(kernel1->getSignal(), KernelSignal::SigStop);
    // Message 5 reaches A and B, one handler call each. Both have run by the time stop returns, as
    // SigStop follows the drain.
    EXPECT_EQ(trace.count("handle"), 2u);
    EXPECT_EQ(trace.count("drainTask"), 1u);

    // A second stop does nothing; a restart is refused.
    controller.stop();
    controller.start();
    EXPECT_EQ(asserts.count("KernelController cannot restart after pre-termination has begun"), 1u);

    // term calls stop again, which returns at once because the stop is complete.
    controller.term();
    EXPECT_FALSE(lateTaskRan);
    EXPECT_EQ(trace.count("handle"), 2u);
    EXPECT_EQ(trace.count("onPreTerm"), 2u);
    const std::string refused =
            "Messages may not be broadcast during component termination or post-termination; publish shutdown messages "
            "from onPreTerm() instead";
    EXPECT_EQ(asserts.count(refused), 2u);
    for (const auto& report : asserts.reports()) EXPECT_EQ(report.level, AssertLevel::Fatal);
    // No tick during the drain or afterwards.
    const Strings sequence = trace.sequence();
    // Looks only at entries after A's pre-termination; its earlier ticks are expected.
    const auto preTerm = std::find(sequence.begin(), sequence.end(), "onPreTerm A");
    EXPECT_EQ(std::find(preTerm, sequence.end(), "onUpdate A"), sequence.end());
}

TEST_F(KernelTest, NeverStartedKernelStillTerminates) {
    const auto components = makeAbc();
    controller.preInit();
    ASSERT_TRUE(trace.waitFor("onInit", 3));
    // Pre-termination is accepted from SigNone too, so the whole shutdown runs without a single
    // tick.
    controller.term();
    EXPECT_EQ(trace.whoOf("onPreTerm"), (Strings{"C", "B", "A"}));
    EXPECT_EQ(trace.whoOf("onTerm"), (Strings{"C", "B", "A"}));
    EXPECT_EQ(trace.whoOf("onPostTerm"), (Strings{"C", "B", "A"}));
    EXPECT_EQ(trace.count("onUpdate"), 0u);
}

TEST_F(KernelTest, StopFromTheKernelThreadIsRefused) {
    auto kernel = controller.createKernel("kernel0", 30.0).lock();
    auto a = kernel->createComponent<RecordingComponent>("A", trace);
    controller.preInit();
    controller.start();
    a->queue().push(WrappedTask<void()>(
            [this] {
                // Refused before any signal is sent or mStopComplete is set, so the kernel keeps
                // running and the later term does the full shutdown.
                controller.stop();
                trace.add("stopReturned", "");
            },
            VEL_SOURCE_LOCATION));
    ASSERT_TRUE(trace.waitFor("stopReturned", 1));
    EXPECT_EQ(asserts.count("KernelController::stop cannot block a managed kernel thread [kernel0] waiting for itself"),
              1u);
    EXPECT_EQ(trace.count("onPreTerm"), 0u);
    controller.term();
    EXPECT_EQ(trace.count("onPreTerm"), 1u);
}

TEST_F(KernelTest, SignalRulesAndLateComponents) {
    auto kernel = controller.createKernel("kernel0", 30.0).lock();
    controller.preInit();
    // Four requests in a row that signalThread refuses; the signal stays SigNone, which the start
    // below depends on. 42 is no enumerator and takes the default case.
    kernel->signalThread(KernelSignal::SigStop);
    kernel->signalThread(KernelSignal::SigPreTermComplete);
    kernel->signalThread(KernelSignal::SigDrain);
    kernel->signalThread(static_cast<KernelSignal>(42));
    controller.start();
    kernel->signalThread(KernelSignal::SigStart);
    // Trips both checks of createComponent: the signal is SigStart, printed as 1, and the thread
    // is running.
    kernel->createComponent<RecordingComponent>("Late", trace);
    controller.term();
    EXPECT_EQ(asserts.count("SigStop may only be published by the kernel thread"), 1u);
    EXPECT_EQ(asserts.count("SigPreTermComplete may only be published by the kernel thread"), 1u);
    EXPECT_EQ(asserts.count("Kernel drain requested before pre-termination completed"), 1u);
    EXPECT_EQ(asserts.count("Unexpected signal"), 1u);
    EXPECT_EQ(asserts.count("Kernel [kernel0] may only be started once"), 1u);
    EXPECT_EQ(asserts.count("mThreadSig != KernelSignal::SigNone,  mThreadSig:1"), 1u);
    EXPECT_EQ(asserts.count("Kernel [kernel0] thread is running: component not added"), 1u);
    for (const auto& report : asserts.reports()) EXPECT_EQ(report.level, AssertLevel::Fatal);
    // Made while the kernel thread runs: not added, so no hook reaches it.
    EXPECT_TRUE(trace.entries().empty());
}

TEST_F(KernelTest, ReplacingAKernelIsRefusedOnceItsThreadStarted) {
    // The weak reference does not keep the kernel alive; the controller's map holds the owning
    // one, so replacing the entry destroys the first kernel.
    auto first = controller.createKernel("kernel0", 30.0);
    auto second = controller.createKernel("kernel0", 10.0);
    // Before preInit the second replaces the first.
    EXPECT_TRUE(first.expired());
    ASSERT_FALSE(second.expired());
    EXPECT_EQ(second.lock()->getUpdatePeriodUs(), 100'000u);

    controller.preInit();
    auto third = controller.createKernel("kernel0", 30.0);
    EXPECT_TRUE(third.expired());
    ASSERT_FALSE(second.expired());
    EXPECT_EQ(asserts.count("Kernel [kernel0] cannot be replaced once its thread has started"), 1u);
    controller.term();
    // term joins the thread and clears the flag but leaves the kernel in the map, so lock still
    // gives it.
    EXPECT_FALSE(second.lock()->isThreadStarted());
}

TEST_F(KernelTest, BroadcastAfterTermIsDroppedWithOneWarning) {
    makeAbc();
    controller.preInit();
    controller.start();
    controller.term();
    messaging::Mailbox::broadcast(note(9), "after.cpp", 1);
    // After term the PostOffice is stopped for good: the message is not kept for a later start, as
    // it would be after a suspend.
    EXPECT_EQ(messaging::PostOffice::heldMessageCount(), 0u);
    EXPECT_EQ(countWarnings("[Message] --- PostOffice stopped, dropping message "
                            "[N3vel6domain8messages4test4NoteE][after.cpp:1]"),
              1u);
}

}  // namespace
}  // namespace vel::foundation::core
