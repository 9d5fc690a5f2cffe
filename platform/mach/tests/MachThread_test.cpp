#include <vel/platform/mach/MachThread.h>

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

using namespace vel::platform::mach;

void Nap(long ns) {
    timespec t{0, ns};
    nanosleep(&t, nullptr);
}

// A thread that counts rounds of a blocking sleep until released.
struct Sleeper {
    std::atomic<ThreadPort> port{0};
    std::atomic<uint64_t> rounds{0};
    std::atomic<bool> release{false};
    std::atomic<uintptr_t> stackMark{0};
    std::thread thread{[this] {
        volatile char mark = 0;
        stackMark.store(reinterpret_cast<uintptr_t>(&mark));
        port.store(currentThreadPort());
        while (!release.load()) {
            Nap(1000000);
            rounds.fetch_add(1);
        }
    }};

    Sleeper() {
        while (port.load() == 0 || rounds.load() < 2) Nap(1000000);
    }
    ~Sleeper() {
        release.store(true);
        thread.join();
    }
    // Whether the thread made progress within 30 ms.
    bool Moves() {
        const uint64_t before = rounds.load();
        for (int i = 0; i < 30; ++i) {
            Nap(1000000);
            if (rounds.load() != before) return true;
        }
        return false;
    }
};

TEST(MachThread, SuspensionsNestAndTheLastResumeReleases) {
    Sleeper sleeper;
    const ThreadPort port = sleeper.port.load();
    ThreadRegisters registers;
    EXPECT_FALSE(getThreadRegisters(port, registers));
    EXPECT_FALSE(resumeThread(port));

    ASSERT_TRUE(suspendThread(port));
    ASSERT_TRUE(suspendThread(port));
    EXPECT_FALSE(sleeper.Moves());
    ASSERT_TRUE(getThreadRegisters(port, registers));
    EXPECT_NE(registers.rip, 0u);
    EXPECT_NE(registers.rsp, 0u);
    // The stack pointer lies just below the thread's own frames. (rbp proves nothing:
    // the thread may stop inside the C library, which keeps no frame pointer.)
    EXPECT_LT(registers.rsp, sleeper.stackMark.load());
    EXPECT_LT(sleeper.stackMark.load() - registers.rsp, 1u << 20);

    ASSERT_TRUE(resumeThread(port));
    EXPECT_FALSE(sleeper.Moves());
    EXPECT_TRUE(getThreadRegisters(port, registers));
    ASSERT_TRUE(resumeThread(port));
    EXPECT_TRUE(sleeper.Moves());
    EXPECT_FALSE(resumeThread(port));
    EXPECT_FALSE(getThreadRegisters(port, registers));

    // And again, after a full release.
    ASSERT_TRUE(suspendThread(port));
    EXPECT_FALSE(sleeper.Moves());
    ASSERT_TRUE(resumeThread(port));
    EXPECT_TRUE(sleeper.Moves());
}

TEST(MachThread, TheCallingThreadAndUnknownThreadsAreRefused) {
    EXPECT_FALSE(suspendThread(currentThreadPort()));
    EXPECT_FALSE(suspendThread(0));
    ThreadPort ended = 0;
    std::thread([&] { ended = currentThreadPort(); }).join();
    EXPECT_FALSE(suspendThread(ended));
}

TEST(MachThread, SuspendersOnSeveralThreadsShareOneSuspension) {
    Sleeper sleeper;
    const ThreadPort port = sleeper.port.load();
    std::atomic<int> suspended{0};
    std::atomic<bool> done{false};
    std::thread others[3];
    for (std::thread& t : others) {
        t = std::thread([&] {
            if (suspendThread(port)) suspended.fetch_add(1);
            while (!done.load()) Nap(1000000);
            resumeThread(port);
        });
    }
    while (suspended.load() < 3) Nap(1000000);
    EXPECT_FALSE(sleeper.Moves());
    done.store(true);
    for (std::thread& t : others) t.join();
    EXPECT_TRUE(sleeper.Moves());
}

}  // namespace
