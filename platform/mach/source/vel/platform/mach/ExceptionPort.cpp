#include <vel/platform/mach/ExceptionPort.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vel::platform::mach {

namespace {

// Everything the signal handler touches is plain memory, atomics and system calls: no lock,
// no allocation, nothing the faulting thread may hold.
enum SlotState : uint32_t {
    kFree = 0,      // no message
    kFilling = 1,   // a faulting thread writes its message
    kPosted = 2,    // waiting for the receiver's answer
    kAnswered = 3,  // the answer is in mAnswer
};

constexpr char kMessageByte = 'M';
constexpr char kStopByte = 0x3A;  // reserved: never a message

struct Slot {
    std::atomic<uint32_t> state{kFree};
    std::atomic<int> answer{0};
    ExceptionMessage message;
};

Slot gSlot;
SavedExceptionHandlers gSaved;  // written before registration, read by the handler
std::atomic<bool> gOpen{false};
std::atomic<int> gReadFd{-1};
std::atomic<int> gWriteFd{-1};
std::atomic<int> gWriters{0};  // handlers between loading the write end and writing to it
std::atomic<pid_t> gOwnerPid{0};
std::atomic<pid_t> gReceiverTid{0};

uint32_t* Word(std::atomic<uint32_t>& value) { return reinterpret_cast<uint32_t*>(&value); }

void FutexWait(std::atomic<uint32_t>& value, uint32_t expected) {
    syscall(SYS_futex, Word(value), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>& value) {
    syscall(SYS_futex, Word(value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

pid_t Gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void OnExceptionSignal(int signal, siginfo_t* info, void* context);

bool IsOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &OnExceptionSignal;
}

// The saved action of the signal; the default when none was saved (or it was ours).
struct sigaction PreviousAction(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int i = 0; i < gSaved.count; ++i) {
        if (gSaved.entries[i].signal == signal && !IsOurs(gSaved.entries[i].action)) return gSaved.entries[i].action;
    }
    return action;
}

// Gives the signal back to the previous action: a fault recurs into it when the handler
// returns; a signal that cannot recur (sent by abort, raise or kill) is raised again and
// delivered once the handler returns.
void Decline(int signal, const siginfo_t* info, const struct sigaction& previous) {
    sigaction(signal, &previous, nullptr);
    if (info == nullptr || info->si_code <= 0) raise(signal);
}

void CallPrevious(int signal, siginfo_t* info, void* context, const struct sigaction& previous) {
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr)
        previous.sa_handler(signal);
}

// Waits for the slot, posts the message, wakes the receiver and waits for its answer.
ExceptionReply Post(int signal, const siginfo_t* info, const void* context) {
    for (;;) {
        if (!gOpen.load()) return ExceptionReply::kDecline;
        uint32_t state = kFree;
        if (gSlot.state.compare_exchange_strong(state, kFilling)) break;
        FutexWait(gSlot.state, state);  // another fault is being handled: wait like a queued message
    }
    ExceptionMessage& message = gSlot.message;
    message.signal = signal;
    if (info != nullptr) std::memcpy(&message.info, info, sizeof message.info);
    else std::memset(&message.info, 0, sizeof message.info);
    if (context != nullptr) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        std::memcpy(message.registers, uc->uc_mcontext.gregs, sizeof message.registers);
    } else {
        std::memset(message.registers, 0, sizeof message.registers);
    }
    message.threadId = Gettid();
    message.thread = pthread_self();
    gSlot.state.store(kPosted);

    gWriters.fetch_add(1);
    const int fd = gWriteFd.load();
    bool sent = false;
    if (fd >= 0) {
        ssize_t written;
        do {
            written = write(fd, &kMessageByte, 1);
        } while (written < 0 && errno == EINTR);
        sent = written == 1;
    }
    gWriters.fetch_sub(1);
    if (!sent || !gOpen.load()) {
        // Nobody will read it: take it back, unless the closing side answered it already.
        uint32_t state = kPosted;
        if (gSlot.state.compare_exchange_strong(state, kFree)) {
            FutexWakeAll(gSlot.state);
            return ExceptionReply::kDecline;
        }
    }
    uint32_t state;
    while ((state = gSlot.state.load()) == kPosted) FutexWait(gSlot.state, kPosted);
    const auto reply = static_cast<ExceptionReply>(gSlot.answer.load());
    gSlot.state.store(kFree);
    FutexWakeAll(gSlot.state);
    return reply;
}

void OnExceptionSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (getpid() != gOwnerPid.load()) {
        // A forked child inherited the handler but not the receiver: die of the signal.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        Decline(signal, info, fallback);
        errno = savedErrno;
        return;
    }
    const struct sigaction previous = PreviousAction(signal);
    // The receiver itself cannot wait for its own answer.
    const ExceptionReply reply =
            Gettid() == gReceiverTid.load() ? ExceptionReply::kDecline : Post(signal, info, context);
    if (reply == ExceptionReply::kForward) CallPrevious(signal, info, context, previous);
    Decline(signal, info, previous);
    errno = savedErrno;
}

// An alternate signal stack the thread owns; unmapped when the thread ends.
struct AlternateStack {
    void* memory = nullptr;
    size_t size = 0;
    ~AlternateStack() {
        if (memory == nullptr) return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(memory) + Guard()) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(memory, size);
    }
    static size_t Guard() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
};

thread_local AlternateStack tAlternateStack;

constexpr size_t kAlternateStackSize = 128 * 1024;

}  // namespace

bool openExceptionPort(SavedExceptionHandlers& saved) {
    if (gOpen.load()) {
        saved = gSaved;
        return true;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // A full pipe must never block a faulting thread; the slot keeps at most one message.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    SavedExceptionHandlers table;
    for (int signal : kExceptionSignals) {
        SavedExceptionHandlers::Entry& entry = table.entries[table.count];
        entry.signal = signal;
        if (sigaction(signal, nullptr, &entry.action) == 0) ++table.count;
    }
    gSaved = table;
    saved = table;
    gReadFd.store(fds[0]);
    gWriteFd.store(fds[1]);
    gOpen.store(true);
    return true;
}

bool exceptionPortIsOpen() { return gOpen.load(); }

bool registerExceptionPort() {
    if (!gOpen.load()) return false;
    gOwnerPid.store(getpid());
    struct sigaction action {};
    action.sa_sigaction = &OnExceptionSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kExceptionSignals) {
        if (sigaction(signal, &action, nullptr) != 0) return false;
    }
    return true;
}

bool restoreExceptionHandlers() {
    for (int i = 0; i < gSaved.count; ++i) {
        const SavedExceptionHandlers::Entry& entry = gSaved.entries[i];
        if (IsOurs(entry.action)) continue;
        if (sigaction(entry.signal, &entry.action, nullptr) != 0) return false;
    }
    return true;
}

void closeExceptionPort() {
    if (!gOpen.exchange(false)) return;
    uint32_t state = kPosted;
    gSlot.answer.store(static_cast<int>(ExceptionReply::kDecline));
    if (gSlot.state.compare_exchange_strong(state, kAnswered)) FutexWakeAll(gSlot.state);
    const int writeFd = gWriteFd.exchange(-1);
    while (gWriters.load() != 0) sched_yield();
    if (writeFd >= 0) close(writeFd);
    const int readFd = gReadFd.exchange(-1);
    if (readFd >= 0) close(readFd);
}

bool sendExceptionPortStop() {
    gWriters.fetch_add(1);
    const int fd = gWriteFd.load();
    ssize_t written = -1;
    if (fd >= 0) {
        do {
            written = write(fd, &kStopByte, 1);
        } while (written < 0 && errno == EINTR);
    }
    gWriters.fetch_sub(1);
    return written == 1;
}

ReceiveResult receiveExceptionMessage(ExceptionMessage& message) {
    gReceiverTid.store(Gettid());
    for (;;) {
        const int fd = gReadFd.load();
        if (fd < 0) return ReceiveResult::kError;
        char byte = 0;
        const ssize_t got = read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return ReceiveResult::kError;
        if (byte == kStopByte) return ReceiveResult::kStop;
        if (gSlot.state.load() == kPosted) {
            message = gSlot.message;
            return ReceiveResult::kMessage;
        }
        // A byte whose sender took its message back.
    }
}

void replyToExceptionMessage(ExceptionReply reply) {
    gSlot.answer.store(static_cast<int>(reply));
    uint32_t state = kPosted;
    if (gSlot.state.compare_exchange_strong(state, kAnswered)) FutexWakeAll(gSlot.state);
}

bool ensureAlternateSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;
    const size_t guard = AlternateStack::Guard();
    const size_t total = kAlternateStackSize + guard;
    void* memory = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return false;
    mprotect(memory, guard, PROT_NONE);  // an overflow of the handler itself faults instead of writing on
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + guard;
    stack.ss_size = kAlternateStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, total);
        return false;
    }
    if (tAlternateStack.memory != nullptr) munmap(tAlternateStack.memory, tAlternateStack.size);
    tAlternateStack.memory = memory;
    tAlternateStack.size = total;
    return true;
}

}  // namespace vel::platform::mach
