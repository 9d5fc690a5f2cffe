// A program that installs the exception handler and then crashes as asked:
//   debug_crash_helper <scenario> <folder> <mode>
// The report goes to <folder>/report.txt; a client appends the stages it sees to
// <folder>/events ("begin", "end"); an atexit handler writes <folder>/atexit.
// Scenarios:
//   chain           main -> f1 -> f2 -> f3, which stores through a null pointer (rax holds
//                   0x1122334455667788)
//   divzero, ud2, abort, int3    the fault of that name on the main thread
//   recurse-main, recurse-thread unbounded recursion on the main thread or on a library thread
//   earlier         like chain, with an earlier SIGSEGV handler that writes <folder>/earlier
//                   and ends with status 42
//   fork            a forked child runs chain; the parent writes its wait status to
//                   <folder>/child and exits 0
//   threads         three named threads park in park_a, park_b, park_c; writes
//                   <folder>/ready, waits for <folder>/go, then runs chain
//   client-fault    a client stores through a null pointer inside the begin stage
//   simulate        SimulateExceptionHandling(11), then exit 0
//   guarded         type 1, RunGuarded over a throw of std::runtime_error("boom"), then exit 0
//   busy            inside the begin stage of chain a client simulates an exception and
//                   writes the result to <folder>/busy
//   gpf, bus        a load from a non-canonical address; a load from a mapped file past its end
//   twice           chain with an earlier SIGSEGV handler that jumps back to main, which then
//                   divides by zero; twice-disable: a client disables the handling in the begin
//                   stage of the first
#include <quarn/debug/ExceptionHandler.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/thread/Thread.h>

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

std::string gFolder;
int gEventsFd = -1;

void WriteFile(const std::string& name, const std::string& text) {
    const int fd = open((gFolder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
    close(fd);
}

void Nap(long ns) {
    timespec t{0, ns};
    nanosleep(&t, nullptr);
}

extern "C" void f3();

void StoreThroughNull() { f3(); }

class RecordingClient : public Quarn::Debug::ExceptionHandlerClient {
public:
    void Notify(Quarn::Debug::ExceptionHandler* handler, int id) override {
        const char* text = nullptr;
        if (id == Quarn::Debug::ExceptionHandler::kEventExceptionBegin) text = "begin\n";
        if (id == Quarn::Debug::ExceptionHandler::kEventExceptionEnd) text = "end\n";
        if (text != nullptr && gEventsFd >= 0) {
            [[maybe_unused]] ssize_t n = write(gEventsFd, text, std::strlen(text));
        }
        if (id != Quarn::Debug::ExceptionHandler::kEventExceptionBegin) return;
        if (faultInBegin) StoreThroughNull();
        if (simulateInBegin) WriteFile("busy", std::to_string(handler->SimulateExceptionHandling(5)));
        if (disableInBegin) handler->Enable(false);
    }
    bool faultInBegin = false;
    bool simulateInBegin = false;
    bool disableInBegin = false;
};

void OnExit() { WriteFile("atexit", "ran"); }

char gEarlierPath[4096];
sigjmp_buf gBackToMain;

void JumpBackHandler(int) { siglongjmp(gBackToMain, 1); }

// Runs in a signal handler: system calls only.
void EarlierHandler(int) {
    const int fd = open(gEarlierPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    _exit(42);
}

}  // namespace

// The volatile local gives f3 a frame of its own at every optimisation level: without it an
// optimised leaf sets up none, and a frame-pointer walk would pass over f2.
extern "C" [[gnu::noinline, gnu::noipa]] void f3() {
    volatile int frame = 0;
    (void)frame;
    asm volatile(
            "movabs $0x1122334455667788, %%rax\n\t"
            "xor %%ecx, %%ecx\n\t"
            "mov %%rax, (%%rcx)\n\t" ::
                    : "rax", "rcx", "memory");
}

extern "C" [[gnu::noinline, gnu::noipa]] void f2() {
    f3();
    asm volatile("");
}

extern "C" [[gnu::noinline, gnu::noipa]] void f1() {
    f2();
    asm volatile("");
}

extern "C" [[gnu::noinline, gnu::noipa]] void divide_by_zero() {
    asm volatile(
            "xor %%ecx, %%ecx\n\t"
            "mov $1, %%eax\n\t"
            "xor %%edx, %%edx\n\t"
            "div %%ecx\n\t" ::
                    : "rax", "rcx", "rdx");
}

volatile int gRecursionLimit = 1 << 30;  // never reached: the stack ends first

extern "C" [[gnu::noinline, gnu::noipa]] int recurse(int depth) {
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    if (depth > gRecursionLimit) return 0;
    return recurse(depth + 1) + pad[0];
}

extern "C" [[gnu::noinline, gnu::noipa]] void park_loop(std::atomic<bool>* release) {
    while (!release->load()) Nap(1000000);
    asm volatile("");
}

extern "C" [[gnu::noinline, gnu::noipa]] void park_a(std::atomic<bool>* r) {
    park_loop(r);
    asm volatile("");
}
extern "C" [[gnu::noinline, gnu::noipa]] void park_b(std::atomic<bool>* r) {
    park_loop(r);
    asm volatile("");
}
extern "C" [[gnu::noinline, gnu::noipa]] void park_c(std::atomic<bool>* r) {
    park_loop(r);
    asm volatile("");
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string scenario = argv[1];
    gFolder = argv[2];
    const int mode = std::atoi(argv[3]);
    Quarn::Test::InstallDefaultTestAllocator();
    gEventsFd = open((gFolder + "/events").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    atexit(&OnExit);

    if (scenario == "earlier") {
        std::snprintf(gEarlierPath, sizeof gEarlierPath, "%s/earlier", gFolder.c_str());
        struct sigaction action {};
        action.sa_handler = &EarlierHandler;
        sigaction(SIGSEGV, &action, nullptr);
    }

    // The client outlives the handler, which tells it when it goes.
    static RecordingClient client;
    if (scenario == "twice" || scenario == "twice-disable") {
        struct sigaction action {};
        action.sa_handler = &JumpBackHandler;
        sigaction(SIGSEGV, &action, nullptr);
    }
    static Quarn::Debug::ExceptionHandler handler(true);
    handler.SetReportDirectory(gFolder.c_str());
    handler.SetName("report.txt");
    handler.SetMode(mode, -1);
    client.faultInBegin = scenario == "client-fault";
    client.simulateInBegin = scenario == "busy";
    client.disableInBegin = scenario == "twice-disable";
    handler.RegisterClient(&client, true, 0);
    if (scenario == "guarded") handler.SetType(1);
    if (!handler.Enable(true)) return 3;

    if (scenario == "chain" || scenario == "earlier" || scenario == "client-fault" || scenario == "busy") f1();
    if (scenario == "divzero") divide_by_zero();
    if (scenario == "twice" || scenario == "twice-disable") {
        if (sigsetjmp(gBackToMain, 1) == 0) f1();
        divide_by_zero();
    }
    if (scenario == "gpf") asm volatile("movabs $0x8000000000000000, %%rax\n\tmov (%%rax), %%rax" ::: "rax", "memory");
    if (scenario == "bus") {
        const std::string path = gFolder + "/mapped";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);  // the file is empty
        if (page == MAP_FAILED) return 8;
        asm volatile("mov (%0), %%al" ::"r"(page) : "rax", "memory");
    }
    if (scenario == "ud2") asm volatile("ud2");
    if (scenario == "int3") asm volatile("int3");
    if (scenario == "abort") abort();
    if (scenario == "recurse-main") return recurse(0);
    if (scenario == "recurse-thread") {
        Quarn::Thread::Thread thread;
        thread.Begin(
                [](void*) -> intptr_t {
                    Quarn::Thread::RunThreadStartHook();  // as the named-thread factories do
                    return recurse(0);
                },
                nullptr);
        thread.WaitForEnd();
        return 4;
    }
    if (scenario == "fork") {
        const pid_t child = fork();
        if (child == 0) {
            f1();
            _exit(5);
        }
        int status = 0;
        waitpid(child, &status, 0);
        WriteFile("child", std::to_string(status));
        return 0;
    }
    if (scenario == "simulate") {
        handler.SimulateExceptionHandling(11);
        return 0;
    }
    if (scenario == "guarded") {
        const bool caught = handler.RunGuarded([](void*) { throw std::runtime_error("boom"); }, nullptr);
        return caught ? 0 : 6;
    }
    if (scenario == "threads") {
        static std::atomic<bool> release{false};
        static const char* const kNames[] = {"parkA", "parkB", "parkC"};
        static void (*const kBodies[])(std::atomic<bool>*) = {park_a, park_b, park_c};
        static Quarn::Thread::Thread threads[3];
        static std::atomic<int> parked{0};
        for (int i = 0; i < 3; ++i) {
            Quarn::Thread::ThreadParameters parameters;
            parameters.mpName = kNames[i];
            threads[i].Begin(
                    [](void* body) -> intptr_t {
                        parked.fetch_add(1);
                        reinterpret_cast<void (*)(std::atomic<bool>*)>(body)(&release);
                        return 0;
                    },
                    reinterpret_cast<void*>(kBodies[i]), &parameters);
        }
        while (parked.load() < 3) Nap(1000000);
        Nap(20000000);
        WriteFile("ready", std::to_string(getpid()));
        struct stat st {};
        for (int i = 0; i < 60000 && stat((gFolder + "/go").c_str(), &st) != 0; ++i) Nap(1000000);
        f1();
    }
    return 7;
}
