#pragma once

// The library's locks and threads across a fork of the game. Before the fork the forking thread
// takes every lock a participant names, outer ones first, so that no other thread is inside
// them; after it the parent gives them back, and the child also forgets the threads, which exist
// only in the parent: a child that ends with exit() then waits for nothing of the parent's.

namespace AmbrelZel {

// Outer locks first, each taken only where the ones before it may be held: the C API's calls,
// the hook installation, the frame's update (which draws the windows, asks for the application,
// takes textures, reports the view, moves the cursor and looks up the real Xlib functions, all
// of which log), then the log and the telemetry, and last the leaves, which take no other.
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
};

struct ForkHandlers {
    void (*prepare)();  // takes the locks
    void (*parent)();   // gives them back
    void (*child)();    // drops the parent's threads, then gives the locks back
};

// From static initialisation: registered once with pthread_atfork for all, any number of them,
// in rank order (those of one rank in the order they came). False, with a line in the system log
// (the overlay's own log takes nothing this early), when they could not be kept: they never run.
// The handlers run inside the game's fork(), where nothing is allocated or locked for them; a
// participant registered while another thread forks takes part from the next fork on.
bool RegisterForkHandlers(ForkRank rank, ForkHandlers handlers);

}  // namespace AmbrelZel
