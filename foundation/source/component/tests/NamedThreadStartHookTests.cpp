/*
 * Installs a counting hook as the thread library's start hook, starts one thread through each of
 * the two factories, and compares what the hook recorded with what the thread body saw. The hook
 * reports through two atomics, the body through locals captured by reference, which are read only
 * after the thread has ended.
 */
#include <vel/foundation/component/NamedQuarnThread.h>
#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/thread/Thread.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> gHookRuns{0};
std::atomic<long> gHookThread{0};

void RecordingHook() {
    gHookRuns.fetch_add(1);
    gHookThread.store(syscall(SYS_gettid));
}

// Both factories run the thread library's start hook on the new thread, before its body.
TEST(NamedThreadStartHook, BothFactoriesRunItOnTheNewThreadFirst) {
    vel::foundation::testing::RecordingServices services;
    Quarn::Thread::SetThreadStartHook(&RecordingHook);
    for (int factory = 0; factory < 2; ++factory) {
        gHookRuns.store(0);
        gHookThread.store(0);
        // The counter cannot yield -1 here, so a body that never ran fails the check below.
        int runsSeenByBody = -1;
        long bodyThread = 0;
        auto body = [&] {
            runsSeenByBody = gHookRuns.load();
            bodyThread = syscall(SYS_gettid);
        };
        if (factory == 0) {
            auto thread = vel::makeNamedThread("HookStd", body);
            ASSERT_TRUE(thread.isOk());
            thread.unwrapUnchecked().join();
        } else {
            auto thread = vel::makeNamedQuarnThread("HookQuarn", body, Quarn::Thread::ThreadParameters{});
            ASSERT_TRUE(thread.isOk());
            thread.unwrapUnchecked().WaitForEnd();
        }
        EXPECT_EQ(runsSeenByBody, 1) << "factory " << factory;
        EXPECT_EQ(gHookThread.load(), bodyThread) << "factory " << factory;
        EXPECT_NE(bodyThread, syscall(SYS_gettid));
    }
    // Clears the static hook, so that threads started later in this process do not run it.
    Quarn::Thread::SetThreadStartHook(nullptr);
}

}  // namespace
