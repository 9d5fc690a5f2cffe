#pragma once

// The overlay's window system on X11: one connection of its own to the X server that DISPLAY
// names, and the keyboard groups (XKB) of the core keyboard. Xlib's headers stay out of here.
//
// The connection is opened on first use (XkbOpenDisplay, so the server has XKB) and kept until
// the process ends (a forked child opens its own); while none could be opened every use tries
// again. Every Xlib call on it is
// made under its lock, so any thread may call these functions.

#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

struct _XDisplay;

namespace vel::platform::x11 {

// Holds the connection's lock for its lifetime; display() is null when there is no X server, or
// while the gate below holds.
class DisplayLock {
public:
    DisplayLock();
    // Only when no other thread holds the lock, and only on a connection open already: display()
    // is null otherwise (no wait, no connection made).
    explicit DisplayLock(std::try_to_lock_t);
    ~DisplayLock();
    DisplayLock(const DisplayLock&) = delete;
    DisplayLock& operator=(const DisplayLock&) = delete;

    _XDisplay* display() const { return mDisplay; }
    // Which connection display() is: a new one (after a fork) has another number, so what was
    // made on the one before (its cursors, its selections) is made again on it.
    unsigned long generation() const { return mGeneration; }

    // The connection once it is open (null before), read without the lock: it is never closed
    // (a forked child forgets it, below).
    static _XDisplay* opened();

private:
    _XDisplay* mDisplay = nullptr;
    unsigned long mGeneration = 0;
    bool mHeld = false;
};

// The connection's gate, set once by the layer above: while held() says so (a connection of this
// process holds the server grabbed, which then serves that connection alone), a DisplayLock finds
// no display at once, without waiting for the lock, the open or the server: any round trip on this
// connection would wait until that grab ends. Null (the default) never holds.
void setServerGrabbedHere(bool (*held)());
// The gate holds now: every use of the connection finds no display.
bool serverGrabbedHere();

// In a forked child (the overlay's fork handlers call it; this layer registers none itself): the
// connection is the parent's, its socket shared with the parent, so it is forgotten without a
// request (XCloseDisplay would write on it) and only the child's own copy of the socket is closed,
// which sends nothing while the parent keeps its own. Its lock is made anew, as a thread of the
// parent may have held it; the next use opens a connection of the child's.
void forgetConnectionAfterFork();

// libX11's global lock, null until XInitThreads made it (Debian's libX11 calls it as it loads).
// XOpenDisplay holds it across the connect, which waits as long as another client's server grab
// lasts, so the connection's open may hold it for as long.
pthread_mutex_t* xlibGlobalLock();
// A thread is inside the connection's open now (and may hold libX11's global lock for it).
bool connectionOpening();

// In a forked child (the overlay's fork handlers call it, before forgetConnectionAfterFork): with
// taken, the forking thread took libX11's global lock before the fork, and it is given back.
// Otherwise, when the lock was held at the fork by the thread opening the connection (which is not
// in the child, and changed nothing the lock guards while it waited in its connect), it is made
// anew as libX11 made it; held by any other thread it is left as it is, as without the overlay.
void xlibGlobalLockAfterFork(bool taken);

// Whether the connection is open (opening it when needed).
bool displayAvailable();

// The names of the core keyboard's groups in group order, as the server keeps them (ISO
// Latin-1 atom names; an unnamed group gives an empty name). Empty without X.
std::vector<std::string> keyboardGroupNames();

// The core keyboard's effective group, -1 without X.
int currentKeyboardGroup();

// Locks the core keyboard to the group (0 to the group count - 1) and waits until the server has
// taken it. False without X or for a group the keyboard does not have.
bool lockKeyboardGroup(int group);

}  // namespace vel::platform::x11
