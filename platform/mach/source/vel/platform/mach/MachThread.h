// Suspending a thread of this process and reading its registers, as the Mach thread calls do.
#pragma once

#include <cstdint>

namespace vel::platform::mach {

// A thread of this process by its kernel thread id (gettid); 0 names none.
using ThreadPort = uint32_t;

// The registers a walk of the thread's stack starts from.
struct ThreadRegisters {
    uint64_t rip = 0;
    uint64_t rsp = 0;
    uint64_t rbp = 0;
};

ThreadPort currentThreadPort();

// The reserved real-time signal that stops a thread.
int suspendSignal();

// How long a suspension waits for the thread's answer, in milliseconds (default 1000).
void setSuspendTimeout(int milliseconds);
int suspendTimeout();

// Stops the thread (another thread of this process) until as many resumeThread calls as
// successful suspensions have been made. False when the thread does not exist, is the calling
// thread, blocks the signal or does not answer within the time-out; nothing is left pending.
bool suspendThread(ThreadPort thread);
// Drops one suspension; false when the thread is not suspended.
bool resumeThread(ThreadPort thread);
// The registers of a suspended thread where it was stopped; false when it is not suspended.
bool getThreadRegisters(ThreadPort thread, ThreadRegisters& registers);

}  // namespace vel::platform::mach
