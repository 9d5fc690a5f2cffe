#pragma once

// The library's locks and threads across a fork of the game. Before the fork the forking thread
// takes every lock a participant names, outer ones first, so that no other thread is inside
// them; after it the parent gives them back, and the child also forgets the threads, which exist
// only in the parent: a child that ends with exit() then waits for nothing of the parent's.

#include <ctime>

namespace AmbrelZel {

// Outer locks first, each taken only where the ones before it may be held: the C API's calls,
// the hook installation, the frame's update (which draws the windows, asks for the application,
// takes textures, reports the view, moves the cursor and looks up the real Xlib functions, all
// of which log), then the log and the telemetry, then the leaves, which take no other of ours,
// then libX11's global lock (the overlay's connection's open takes it under that connection's
// lock), and last the thread library's table, which a thread's start or end takes under any of
// them.
enum class ForkRank {
    Api,
    Installation,
    Frame,
    Windows,
    Application,
    Textures,
    View,
    Cursor,
    Hooks,
    Logger,
    Telemetry,
    Leaf,
    Xlib,
    Threads,
};

struct ForkHandlers {
    void (*prepare)();  // takes the locks
    void (*parent)();   // gives them back
    void (*child)();    // drops the parent's threads, then gives the locks back
    // For locks whose holder may wait on the game or the server (an Xlib call on the game's
    // display, a round trip on the overlay's connection, a write to the host), in place of
    // prepare: takes them all before the deadline, which the whole prepare shares, or none. When
    // it took none the fork goes on without them: parent is not called, and the child calls
    // childWithout, which makes them anew; nothing they guard is read or changed there.
    bool (*tryPrepare)(const timespec& deadline) = nullptr;
    void (*childWithout)() = nullptr;
};

// How long a fork's prepare waits, in all, for the locks of tryPrepare: as long as a game's
// cursor call waits for the cursor's lock.
inline constexpr long kForkPrepareWaitNs = 100'000'000;

// In a child forked without one of those locks: the overlay does not run there (its frames,
// resets and cursor go straight on to the real functions). False in the parent.
bool ForkedWithoutState();

// Before the deadline (CLOCK_MONOTONIC).
bool BeforeForkDeadline(const timespec& deadline);
// A short sleep between two tries of a lock held by another thread.
void PauseForFork();

// Tries take (a try lock: true when it took it) until it does or the deadline passes.
template <class Take>
bool TakeBeforeForkDeadline(const timespec& deadline, Take take) {
    for (;;) {
        if (take()) return true;
        if (!BeforeForkDeadline(deadline)) return false;
        PauseForFork();
    }
}

// From static initialisation: registered once with pthread_atfork for all, any number of them,
// in rank order (those of one rank in the order they came). False, with a line in the system log
// (the overlay's own log takes nothing this early), when they could not be kept: they never run.
// The handlers run inside the game's fork(), where nothing is allocated or locked for them; a
// participant registered while another thread forks takes part from the next fork on.
bool RegisterForkHandlers(ForkRank rank, ForkHandlers handlers);

// A lock held only briefly and across nothing of the game's or the server's, as a participant
// of its own: taken before the fork, given back after it in both processes.
template <auto& Lock>
bool RegisterForkLock(ForkRank rank) {
    return RegisterForkHandlers(rank, {[] { Lock.lock(); }, [] { Lock.unlock(); }, [] { Lock.unlock(); }});
}

}  // namespace AmbrelZel
