// Parks a thread in parked_here(), suspends it, captures its context and walks
// its stack inside the suspension, resumes it, and writes to argv[1]:
//   tid <kernel thread id>
//   <module path> <hex offset from the module base>   (one line per address)
//   ready
// Then waits until the file argv[2] exists (the test has run gdb meanwhile),
// lets the thread finish, joins it and exits 0.
#include <quarn/callstack/Callstack.h>
#include <quarn/thread/Thread.h>
#include <vel/platform/mach/MachThread.h>

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<uint32_t> gTid{0};
std::atomic<bool> gRelease{false};
std::atomic<uint64_t> gRounds{0};

void Nap(long ns) {
    timespec t{0, ns};
    nanosleep(&t, nullptr);
}

}  // namespace

// Sleeps in a blocking call, so that the suspend signal reaches it also under
// ThreadSanitizer.
extern "C" __attribute__((noinline)) void wait_for_release() {
    while (!gRelease.load()) {
        Nap(1000000);
        gRounds.fetch_add(1);
    }
    asm volatile("");
}

extern "C" __attribute__((noinline)) void parked_here() {
    wait_for_release();
    asm volatile("");
}

extern "C" __attribute__((noinline)) intptr_t parked_thread_main(void*) {
    gTid.store(vel::platform::mach::currentThreadPort());
    parked_here();
    asm volatile("");
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    Quarn::Thread::Thread thread;
    thread.Begin(parked_thread_main, nullptr);
    while (gTid.load() == 0 || gRounds.load() < 2) Nap(1000000);
    const uint32_t tid = gTid.load();

    void* addresses[48];
    size_t count = 0;
    for (int attempt = 0;; ++attempt) {
        count = 0;
        if (!vel::platform::mach::suspendThread(tid)) return 3;
        Quarn::Callstack::CallstackContext context{};
        const bool captured = Quarn::Callstack::GetCallstackContextFromMachThread(context, tid);
        if (captured) count = Quarn::Callstack::GetCallstack(addresses, 48, &context);
        const uint64_t roundsWhileSuspended = gRounds.load();
        Nap(20000000);
        const bool stayedStill = gRounds.load() == roundsWhileSuspended;
        vel::platform::mach::resumeThread(tid);
        if (!captured) return 4;
        if (!stayedStill) return 5;
#ifdef QUARN_TSAN
        // On a busy machine the signal may meet the thread in the sanitizer's runtime between two
        // sleeps, where gdb, a moment later, finds it sleeping: walked again until it sleeps too.
        char module[1024];
        if (count > 0) Quarn::Callstack::GetModuleFileName(addresses[0], module, sizeof module);
        if (attempt < 50 && count > 0 && std::strstr(module, "libtsan") != nullptr) {
            Nap(1000000);
            continue;
        }
#endif
        break;
    }

    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) return 6;
    std::fprintf(out, "tid %u\n", tid);
    for (size_t i = 0; i < count; ++i) {
        char path[1024];
        Quarn::Callstack::GetModuleFileName(addresses[i], path, sizeof path);
        const uint64_t base = Quarn::Callstack::GetModuleBaseAddress(addresses[i]);
        std::fprintf(out, "%s %llx\n", path[0] ? path : "?",
                     static_cast<unsigned long long>(reinterpret_cast<uint64_t>(addresses[i]) - base));
    }
    std::fprintf(out, "ready\n");
    std::fclose(out);

    struct stat st {};
    for (int i = 0; i < 60000 && stat(argv[2], &st) != 0; ++i) Nap(1000000);
    // It runs on after the suspension.
    const uint64_t before = gRounds.load();
    while (gRounds.load() < before + 2) Nap(1000000);
    gRelease.store(true);
    thread.WaitForEnd();
    return 0;
}
