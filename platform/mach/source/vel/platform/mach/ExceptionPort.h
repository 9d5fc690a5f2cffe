// The task exception port, on signals: the faults of a mask of signals go, one at a time, to a
// receiving thread as messages, and the faulting thread waits in its signal handler for the
// answer. One port per process.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

namespace vel::platform::mach {

// The signals standing for the exception mask 0x40E (bad access, bad instruction, arithmetic,
// crash). SIGTRAP is not taken.
inline constexpr int kExceptionSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
inline constexpr int kExceptionSignalCount = 5;

// The actions the process had for the signals before registration.
struct SavedExceptionHandlers {
    static constexpr int kCapacity = 8;
    int count = 0;
    struct Entry {
        int signal;
        struct sigaction action;
    } entries[kCapacity];
};

// One fault, as the faulting thread's handler saw it.
struct ExceptionMessage {
    int signal = 0;
    siginfo_t info{};
    greg_t registers[NGREG]{};  // uc_mcontext.gregs
    pid_t threadId = 0;         // gettid
    pthread_t thread{};         // pthread_self
};

enum class ExceptionReply : int {
    kDecline = 0,  // the previous action takes the signal: the fault recurs into it, or is raised again
    kForward = 1,  // the faulting thread calls the previous handler, then declines
};

// Opens the port (a pipe) when none is open and saves the process's actions for the signals
// into the layer's table (which the handler reads to decline) and into saved. False when the
// pipe cannot be made.
bool openExceptionPort(SavedExceptionHandlers& saved);
bool exceptionPortIsOpen();
// The port's handlers for every signal, in the table's order; for this process (the pid at
// this call), so a forked child that inherits them restores the default and re-raises.
bool registerExceptionPort();
// Puts the saved actions back, entry by entry, stopping at the first failure.
bool restoreExceptionHandlers();
// Closes the port: a message posted meanwhile, and every fault after, is declined.
void closeExceptionPort();

// Asks the receiver to stop: it reads the reserved stop byte.
bool sendExceptionPortStop();

enum class ReceiveResult : int { kMessage, kStop, kError };
// Blocks until a message or the stop byte arrives. A message stays in the port's slot (and
// other faulting threads wait) until it is answered.
ReceiveResult receiveExceptionMessage(ExceptionMessage& message);
void replyToExceptionMessage(ExceptionReply reply);

// Gives the calling thread an alternate signal stack (kept when it has one), freed when the
// thread ends, so a stack overflow reaches the handler. False when none could be set.
bool ensureAlternateSignalStack();

}  // namespace vel::platform::mach
