#include <quarn/callstack/Callstack.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>
#include <quarn/thread/Thread.h>
#include <vel/platform/mach/MachThread.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Quarn::Callstack;

namespace {

// A hand-made chain of frame records: {saved frame pointer, return address}.
struct Record {
    Record* next;
    void* returnAddress;
};

void* Address(uintptr_t value) { return reinterpret_cast<void*>(value); }

__attribute__((noinline)) void* ReturnAddressOfThisCall() { return __builtin_return_address(0); }

struct Captured {
    size_t capacity = 48;
    void* addresses[48];
    size_t count;
    void* afterCapture;   // a return address into Capture itself, just after its GetCallstack call
    void* captureReturn;  // where Capture returns to
};

__attribute__((noinline)) void Capture(Captured& out) {
    out.count = GetCallstack(out.addresses, out.capacity, nullptr);
    out.afterCapture = ReturnAddressOfThisCall();
    out.captureReturn = __builtin_return_address(0);
}

__attribute__((noinline)) void CaptureThroughTwoCalls(Captured& out) {
    Capture(out);
    asm volatile("");  // keeps the call above from being a tail call
}

TEST(GetCallstack, WithoutAContextStartsWithTheReturnAddressIntoTheCaller) {
    Captured c{};
    CaptureThroughTwoCalls(c);
    ASSERT_GE(c.count, 3u);
    // The first address lies in Capture, before its next call returns.
    const auto first = reinterpret_cast<uintptr_t>(c.addresses[0]);
    EXPECT_GT(first, reinterpret_cast<uintptr_t>(&Capture));
    EXPECT_LT(first, reinterpret_cast<uintptr_t>(c.afterCapture));
    EXPECT_EQ(c.addresses[1], c.captureReturn);
    EXPECT_EQ(c.addresses[c.count], nullptr);
}

TEST(GetCallstack, OnAThreadWithARecordItsStackIsReadDirectly) {
    static Captured c{};
    c = Captured{};
    Quarn::Thread::Thread thread;
    thread.Begin(
            [](void*) -> intptr_t {
                CaptureThroughTwoCalls(c);
                return 0;
            },
            nullptr);
    thread.WaitForEnd();
    ASSERT_GE(c.count, 3u);
    EXPECT_GT(reinterpret_cast<uintptr_t>(c.addresses[0]), reinterpret_cast<uintptr_t>(&Capture));
    EXPECT_LT(reinterpret_cast<uintptr_t>(c.addresses[0]), reinterpret_cast<uintptr_t>(c.afterCapture));
    EXPECT_EQ(c.addresses[1], c.captureReturn);
}

TEST(GetCallstack, CapacityBoundsTheAddressesAndLeavesRoomForTheNull) {
    Captured c{};
    c.capacity = 3;
    for (void*& a : c.addresses) a = Address(1);
    CaptureThroughTwoCalls(c);
    EXPECT_EQ(c.count, 2u);
    EXPECT_EQ(c.addresses[1], c.captureReturn);
    EXPECT_EQ(c.addresses[2], nullptr);
    EXPECT_EQ(c.addresses[3], Address(1));
}

TEST(GetCallstack, ContextWalks) {
    // Records laid out upwards in one block, as on a stack growing down.
    Record stack[4]{};
    stack[0] = {&stack[1], Address(0x1001)};
    stack[1] = {&stack[2], Address(0x1002)};
    stack[2] = {&stack[3], Address(0x1003)};
    stack[3] = {nullptr, Address(0x1004)};
    const auto at = [&](int i) { return reinterpret_cast<uint64_t>(&stack[i]); };

    // A page that is no longer mapped.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    ASSERT_EQ(munmap(page, 4096), 0);
    const auto unmapped = reinterpret_cast<uint64_t>(page);

    struct Case {
        const char* what;
        CallstackContext context;
        size_t capacity;
        size_t expected;  // addresses, mIP included
    };
    const Case cases[] = {
            {"unbounded: ends at the null saved frame pointer", {0, 0, 0, 0x1000, 0, at(0)}, 16, 4},
            {"capacity 1: only the null entry", {0, 0, 0, 0x1000, 0, at(0)}, 1, 0},
            {"capacity 3: mIP and one return address", {0, 0, 0, 0x1000, 0, at(0)}, 3, 2},
            {"bounded: a saved frame pointer equal to the limit ends it", {at(3), at(1), 1, 0x1000, 0, at(0)}, 16, 1},
            {"bounded: one equal to the base is accepted", {at(2), 0, 1, 0x1000, 0, at(0)}, 16, 3},
            {"bounds are ignored without flag bit 0", {at(2), at(1), 0, 0x1000, 0, at(0)}, 16, 4},
            {"a frame in an unmapped page ends the walk", {0, 0, 0, 0x1000, 0, unmapped}, 16, 1},
            {"so does one beside the known stack", {at(3), at(0), 0, 0x1000, 0, unmapped}, 16, 1},
    };
    for (const Case& c : cases) {
        void* addresses[16];
        std::memset(addresses, 0xAB, sizeof addresses);
        ASSERT_EQ(GetCallstack(addresses, c.capacity, &c.context), c.expected) << c.what;
        if (c.expected > 0) {
            EXPECT_EQ(addresses[0], Address(0x1000)) << c.what;
        }
        for (size_t i = 1; i < c.expected; ++i) EXPECT_EQ(addresses[i], Address(0x1000 + i)) << c.what;
        EXPECT_EQ(addresses[c.expected], nullptr) << c.what;
    }

    // A saved frame pointer into the unmapped page: that record is stored, the walk ends there.
    stack[1].next = reinterpret_cast<Record*>(unmapped);
    void* addresses[16];
    CallstackContext context{0, 0, 0, 0x1000, 0, at(0)};
    EXPECT_EQ(GetCallstack(addresses, 16, &context), 3u);
    stack[1].next = &stack[2];

    // A misaligned frame inside the known stack is read like any other.
    CallstackContext misaligned{at(3) + 16, at(0), 0, 0x1000, 0, at(0) + 4};
    EXPECT_GE(GetCallstack(addresses, 16, &misaligned), 1u);

    // A null return address ends the walk before that record is stored.
    stack[1].returnAddress = nullptr;
    EXPECT_EQ(GetCallstack(addresses, 16, &context), 2u);

    // Without an instruction pointer nothing is written, not even the null.
    addresses[0] = Address(7);
    context.mIP = 0;
    EXPECT_EQ(GetCallstack(addresses, 16, &context), 0u);
    EXPECT_EQ(addresses[0], Address(7));
}

// The return addresses of the frames above this one, as far as the chain goes.
__attribute__((noinline)) size_t WalkOwnStack(void** addresses, size_t capacity, CallstackContext& context) {
    EXPECT_TRUE(GetCallstackContext(context, pthread_self()));
    const size_t count = GetCallstackWithinThreadStack(addresses, capacity, context);
    asm volatile("");
    return count;
}

TEST(GetCallstackWithinThreadStack, WalksOnlyInsideTheCallersStack) {
    void* addresses[64];
    CallstackContext context{};
    const size_t count = WalkOwnStack(addresses, 64, context);
    ASSERT_GE(count, 2u);
    // The context's record is that of the context call: its return address
    // leads back into WalkOwnStack, the next one into this test.
    const auto first = reinterpret_cast<uintptr_t>(addresses[0]);
    EXPECT_GT(first, reinterpret_cast<uintptr_t>(&WalkOwnStack));
    EXPECT_LT(first, reinterpret_cast<uintptr_t>(&WalkOwnStack) + 4096);

    EXPECT_EQ(GetCallstackWithinThreadStack(addresses, 0, context), 0u);
    EXPECT_EQ(GetCallstackWithinThreadStack(addresses, 1, context), 1u);
    CallstackContext edge{};
    for (uint64_t frame : {context.mStackBase, context.mStackLimit, uint64_t(0)}) {
        edge.mFP = frame;
        EXPECT_EQ(GetCallstackWithinThreadStack(addresses, 64, edge), 0u) << std::hex << frame;
    }
    // A hand-made record outside the stack is not followed.
    Record* heap = new Record{nullptr, Address(0x1234)};
    edge.mFP = reinterpret_cast<uint64_t>(heap);
    EXPECT_EQ(GetCallstackWithinThreadStack(addresses, 64, edge), 0u);
    delete heap;
}

__attribute__((noinline)) bool OwnContext(CallstackContext& context, pthread_t handle, void*& returnAddress) {
    const bool ok = GetCallstackContext(context, handle);
    returnAddress = ReturnAddressOfThisCall();
    return ok;
}

TEST(GetCallstackContext, OwnThreadByEveryHandleThatNamesIt) {
    for (pthread_t handle : {pthread_t(0), pthread_t(0x7FFFFFFF), pthread_self()}) {
        CallstackContext context;
        std::memset(&context, 0xAB, sizeof context);
        void* after = nullptr;
        ASSERT_TRUE(OwnContext(context, handle, after));
        EXPECT_GT(context.mIP, reinterpret_cast<uint64_t>(&OwnContext));
        EXPECT_LT(context.mIP, reinterpret_cast<uint64_t>(after));
        EXPECT_EQ(context.mSP, 0u);
        EXPECT_EQ(context.mThreadFlags, 0u);
        EXPECT_NE(context.mFP, 0u);
        EXPECT_LT(context.mStackLimit, context.mFP);
        EXPECT_GT(context.mStackBase, context.mFP);
    }
    CallstackContext context{};
    ASSERT_TRUE(GetCallstackContextFromMachThread(context, vel::platform::mach::currentThreadPort()));
    EXPECT_NE(context.mIP, 0u);
}

TEST(GetCallstackContext, StackAndInstructionPointerOfTheCaller) {
    void* sp = nullptr;
    void* ip = nullptr;
    GetStackPointer(sp);
    GetInstructionPointer(ip);
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // The stack pointer at the call lies in this frame, below its record.
    EXPECT_LT(reinterpret_cast<uintptr_t>(sp), here);
    EXPECT_GT(reinterpret_cast<uintptr_t>(sp), here - 65536);
    Dl_info a{};
    Dl_info b{};
    ASSERT_NE(dladdr(ip, &a), 0);
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&ReturnAddressOfThisCall), &b), 0);
    EXPECT_STREQ(a.dli_fname, b.dli_fname);
}

// A thread that sleeps in a blocking call until released.
struct Parked {
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> release{false};
    std::atomic<bool> blockSignal{false};
    std::atomic<uint64_t> rounds{0};

    static void Nap() {
        timespec t{0, 1000000};
        nanosleep(&t, nullptr);
    }

    __attribute__((noinline)) void Sleep() {
        while (!release.load()) {
            Nap();
            rounds.fetch_add(1);
        }
        asm volatile("");
    }

    void Run() {
        if (blockSignal.load()) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, vel::platform::mach::suspendSignal());
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
        }
        tid.store(vel::platform::mach::currentThreadPort());
        Sleep();
    }

    static intptr_t Entry(void* self) {
        static_cast<Parked*>(self)->Run();
        return 0;
    }

    void WaitUntilSleeping() {
        while (tid.load() == 0 || rounds.load() < 2) Nap();
    }
};

[[maybe_unused]] bool Contains(const void* const* addresses, size_t count, const void* function, size_t length) {
    for (size_t i = 0; i < count; ++i) {
        const auto a = reinterpret_cast<uintptr_t>(addresses[i]);
        const auto f = reinterpret_cast<uintptr_t>(function);
        if (a > f && a < f + length) return true;
    }
    return false;
}

TEST(GetCallstackContext, AnotherThreadByHandleAndByKernelId) {
    Parked parked;
    Quarn::Thread::Thread thread;
    const pthread_t handle = thread.Begin(Parked::Entry, &parked);
    parked.WaitUntilSleeping();

    CallstackContext byHandle{};
    ASSERT_TRUE(GetCallstackContext(byHandle, handle));
    CallstackContext byId{};
    ASSERT_TRUE(GetCallstackContextFromMachThread(byId, parked.tid.load()));
    for (const CallstackContext* c : {&byHandle, &byId}) {
        EXPECT_NE(c->mIP, 0u);
        EXPECT_NE(c->mSP, 0u);
        EXPECT_EQ(c->mThreadFlags, 0u);
        // The library's record knows the thread's stack, which holds its stack pointer.
        EXPECT_NE(c->mStackBase, 0u);
        EXPECT_LT(c->mStackLimit, c->mSP);
        EXPECT_GT(c->mStackBase, c->mSP);
    }

    // Inside a suspension of our own the walk shows Run, which called Sleep.
    ASSERT_TRUE(vel::platform::mach::suspendThread(parked.tid.load()));
    CallstackContext context{};
    ASSERT_TRUE(GetCallstackContext(context, handle));
    void* addresses[48];
    const size_t count = GetCallstack(addresses, 48, &context);
    ASSERT_TRUE(vel::platform::mach::resumeThread(parked.tid.load()));
    EXPECT_GE(count, 1u);
#ifndef QUARN_TSAN
    const auto run = &Parked::Run;
    void* runAddress = nullptr;
    std::memcpy(&runAddress, &run, sizeof runAddress);
    // ThreadSanitizer's interceptor of the sleep keeps no frame record, so
    // there the walk ends inside the C library.
    EXPECT_TRUE(Contains(addresses, count, runAddress, 2048)) << count;
#endif

    // It runs on.
    const uint64_t rounds = parked.rounds.load();
    while (parked.rounds.load() < rounds + 2) Parked::Nap();
    parked.release.store(true);
    thread.WaitForEnd();
}

TEST(GetCallstackContext, AThreadWithoutARecordHasNoBounds) {
    Parked parked;
    std::thread thread([&] { parked.Run(); });
    parked.WaitUntilSleeping();
    CallstackContext context{};
    EXPECT_TRUE(GetCallstackContextFromMachThread(context, parked.tid.load()));
    EXPECT_NE(context.mIP, 0u);
    EXPECT_EQ(context.mStackBase, 0u);
    EXPECT_EQ(context.mStackLimit, 0u);
    parked.release.store(true);
    thread.join();
}

TEST(GetCallstackContext, AThreadThatCannotBeSuspendedGivesFalse) {
    const int timeout = vel::platform::mach::suspendTimeout();
    vel::platform::mach::setSuspendTimeout(100);
    Parked parked;
    parked.blockSignal.store(true);
    std::thread thread([&] { parked.Run(); });
    parked.WaitUntilSleeping();
    CallstackContext context;
    std::memset(&context, 0xAB, sizeof context);
    EXPECT_FALSE(GetCallstackContextFromMachThread(context, parked.tid.load()));
    EXPECT_EQ(context.mIP, 0u);
    EXPECT_EQ(context.mSP, 0u);
    EXPECT_EQ(context.mFP, 0u);
    vel::platform::mach::setSuspendTimeout(timeout);
    // The signal left pending finds nothing to do once the thread takes it.
    parked.release.store(true);
    thread.join();

    // A thread that has ended.
    EXPECT_FALSE(GetCallstackContextFromMachThread(context, parked.tid.load()));
}

TEST(CallstackAllocator, TheDefaultIsTakenOnFirstUseAndCanBeReplaced) {
    Quarn::Test::TestAllocator first;
    Quarn::Test::TestAllocator second;
    SetAllocator(nullptr);
    {
        Quarn::Test::ScopedDefaultAllocator scoped(&first);
        EXPECT_EQ(GetAllocator(), &first);
    }
    EXPECT_EQ(GetAllocator(), &first);  // kept
    SetAllocator(&second);
    EXPECT_EQ(GetAllocator(), &second);
    SetAllocator(nullptr);
    Quarn::Test::InstallDefaultTestAllocator();
}

// The test binary's chain helper: main, f1, f2, f3 with f3 capturing.
TEST(CallstackOracle, ChainResolvesWithAddr2line) {
    QUARN_REQUIRE_TOOL("addr2line");
    const Quarn::Test::CommandResult run = Quarn::Test::RunCommand({CHAIN_HELPER});
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    std::vector<std::string> names;
    std::string module;
    std::string offset;
    while (names.size() < 4 && lines >> module >> offset) {
        // The return address less one lies in the call instruction.
        const unsigned long long at = std::stoull(offset, nullptr, 16) - 1;
        char hex[32];
        std::snprintf(hex, sizeof hex, "%llx", at);
        const Quarn::Test::CommandResult line = Quarn::Test::RunCommand({"addr2line", "-f", "-C", "-e", module, hex});
        ASSERT_TRUE(line.ok()) << line.err;
        names.push_back(line.out.substr(0, line.out.find_first_of("(\n")));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"f3", "f2", "f1", "main"})) << run.out;
}

// A function name as addr2line -C or gdb prints it, without its arguments.
std::string BareName(std::string name) {
    for (const std::string anonymous : {"(anonymous namespace)::"}) {
        for (size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
    }
    return name.substr(0, name.find_first_of(" (\n"));
}

// The function names gdb's backtrace gives for one thread, innermost first.
std::vector<std::string> GdbFrames(const std::string& output, uint32_t tid) {
    std::vector<std::string> names;
    std::istringstream lines(output);
    std::string line;
    bool inThread = false;
    while (std::getline(lines, line)) {
        if (line.rfind("Thread ", 0) == 0) {
            inThread = line.find("(LWP " + std::to_string(tid) + ")") != std::string::npos;
            continue;
        }
        if (!inThread || line.rfind("#", 0) != 0) continue;
        size_t at = line.find(" in ");
        at = at == std::string::npos ? line.find_first_not_of(' ', line.find(' ')) : at + 4;
        names.push_back(BareName(line.substr(at)));
    }
    return names;
}

TEST(CallstackOracle, SuspendedThreadWalkAgreesWithGdb) {
    QUARN_REQUIRE_TOOL("gdb");
    QUARN_REQUIRE_TOOL("addr2line");
    Quarn::Test::TempDir dir;
    const std::string out = dir / "walk.txt";
    const std::string go = dir / "go";
    const std::string helper = PARK_HELPER;
    std::vector<char*> argv{const_cast<char*>(helper.c_str()), const_cast<char*>(out.c_str()),
                            const_cast<char*>(go.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    std::string walk;
    for (int i = 0; i < 30000 && walk.find("ready\n") == std::string::npos; ++i) {
        usleep(1000);
        std::ifstream in(out);
        walk.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const Quarn::Test::CommandResult gdb = Quarn::Test::RunCommand(
            {"gdb", "-q", "-nx", "-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt"});
    Quarn::Test::WriteFile(go, "");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // It ran on after the suspension and ended.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << walk;

    std::istringstream lines(walk);
    std::string word;
    uint32_t tid = 0;
    lines >> word >> tid;
    std::vector<std::string> ours;
    std::string module;
    std::string offset;
    while (lines >> module && module != "ready" && lines >> offset) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%llx", std::stoull(offset, nullptr, 16) - (ours.empty() ? 0 : 1));
        const Quarn::Test::CommandResult line = Quarn::Test::RunCommand({"addr2line", "-f", "-C", "-e", module, hex});
        const std::string name = BareName(line.out);
        if (line.ok() && name != "??") ours.push_back(name);
    }
    const std::vector<std::string> theirs = GdbFrames(gdb.out, tid);
    ASSERT_FALSE(theirs.empty()) << gdb.out << gdb.err;
    // Frames of code without frame pointers (the C library) may be skipped, so
    // ours are theirs in order, perhaps with gaps; our own code is all there.
    size_t j = 0;
    for (const std::string& name : ours) {
        while (j < theirs.size() && theirs[j] != name) ++j;
        ASSERT_LT(j, theirs.size()) << name << " is not in gdb's backtrace:\n" << gdb.out << "\nours:\n" << walk;
    }
    ASSERT_FALSE(ours.empty()) << walk;
    EXPECT_EQ(ours[0], theirs[0]);
#ifndef QUARN_TSAN
    // Under ThreadSanitizer the sleep's interceptor keeps no frame record: the
    // walk ends there.
    for (const char* name : {"parked_here", "parked_thread_main"})
        EXPECT_NE(std::find(ours.begin(), ours.end(), name), ours.end()) << name << "\n" << walk;
#endif
}

}  // namespace
