#include <vel/platform/x11/X11Display.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

namespace vel::platform::x11 {

namespace {

struct Connection {
    std::mutex mutex;
    Display* display = nullptr;    // guarded by mutex
    unsigned long generation = 0;  // guarded by mutex; the connections opened
    std::atomic<Display*> opened{nullptr};
    // The thread in the connection's XkbOpenDisplay, 0 when none.
    std::atomic<pid_t> opening{0};
};

// Nothing to destroy at exit (used until the process ends), and made before any use.
constinit Connection sConnection;

Connection& connection() { return sConnection; }

std::atomic<bool (*)()> sGrabbedHere{nullptr};

// The group count and names of the core keyboard; false when the server gives neither.
bool readGroups(Display* display, std::vector<std::string>* names) {
    XkbDescPtr keyboard = XkbAllocKeyboard();
    if (keyboard == nullptr) return false;
    bool ok = XkbGetControls(display, XkbGroupsWrapMask, keyboard) == Success &&
              XkbGetNames(display, XkbGroupNamesMask, keyboard) == Success && keyboard->ctrls != nullptr &&
              keyboard->names != nullptr;
    if (ok) {
        const int count = keyboard->ctrls->num_groups;
        for (int group = 0; group < count && group < XkbNumKbdGroups; ++group) {
            const Atom atom = keyboard->names->groups[group];
            std::string name;
            if (atom != None) {
                if (char* text = XGetAtomName(display, atom)) {
                    name = text;
                    XFree(text);
                }
            }
            names->push_back(std::move(name));
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return ok;
}

}  // namespace

void setServerGrabbedHere(bool (*held)()) { sGrabbedHere.store(held); }

bool serverGrabbedHere() {
    bool (*held)() = sGrabbedHere.load();
    return held != nullptr && held();
}

DisplayLock::DisplayLock() {
    // Not even the lock: its holder may be inside a round trip that waits for the grab's end.
    if (serverGrabbedHere()) return;
    Connection& c = connection();
    c.mutex.lock();
    if (c.display == nullptr) {
        int major = XkbMajorVersion;
        int minor = XkbMinorVersion;
        int reason = 0;
        c.opening.store(::gettid());
        c.display = XkbOpenDisplay(nullptr, nullptr, nullptr, &major, &minor, &reason);
        c.opening.store(0);
        if (c.display != nullptr) ++c.generation;
        c.opened.store(c.display);
    }
    mDisplay = c.display;
    mGeneration = c.generation;
    mHeld = true;
}

DisplayLock::DisplayLock(std::try_to_lock_t) {
    if (serverGrabbedHere()) return;
    Connection& c = connection();
    if (!c.mutex.try_lock()) return;
    mHeld = true;
    mDisplay = c.display;
    mGeneration = c.generation;
}

Display* DisplayLock::opened() { return connection().opened.load(); }

DisplayLock::~DisplayLock() {
    if (mHeld) connection().mutex.unlock();
}

void forgetConnectionAfterFork() {
    Connection& c = connection();
    // The socket's number is set as the connection opens and never changes.
    if (c.display != nullptr) ::close(ConnectionNumber(c.display));
    new (&c.mutex) std::mutex;
    c.display = nullptr;
    c.opened.store(nullptr);
}

}  // namespace vel::platform::x11

// libX11's lock record: its only member the mutex (Xthreads.h' xmutex_t with POSIX threads).
struct _LockInfoRec {
    pthread_mutex_t* lock;
};

namespace vel::platform::x11 {

pthread_mutex_t* xlibGlobalLock() { return _Xglobal_lock != nullptr ? _Xglobal_lock->lock : nullptr; }

bool connectionOpening() { return connection().opening.load() != 0; }

void xlibGlobalLockAfterFork(bool taken) {
    // The child opens its own.
    const pid_t opening = connection().opening.exchange(0);
    pthread_mutex_t* lock = xlibGlobalLock();
    if (lock == nullptr) return;
    if (taken) {
        ::pthread_mutex_unlock(lock);
        return;
    }
    // glibc's mutex records its holder's thread (set as it is taken, under the lock); the child's
    // memory is that of the fork's instant, which no other thread changes any more.
    if (opening != 0 && lock->__data.__lock != 0 && lock->__data.__owner == opening)
        ::pthread_mutex_init(lock, nullptr);
}

bool displayAvailable() { return DisplayLock().display() != nullptr; }

std::vector<std::string> keyboardGroupNames() {
    DisplayLock lock;
    std::vector<std::string> names;
    if (lock.display() == nullptr || !readGroups(lock.display(), &names)) return {};
    return names;
}

int currentKeyboardGroup() {
    DisplayLock lock;
    if (lock.display() == nullptr) return -1;
    XkbStateRec state{};
    if (XkbGetState(lock.display(), XkbUseCoreKbd, &state) != Success) return -1;
    return state.group;
}

bool lockKeyboardGroup(int group) {
    DisplayLock lock;
    if (lock.display() == nullptr || group < 0) return false;
    std::vector<std::string> names;
    if (!readGroups(lock.display(), &names) || group >= static_cast<int>(names.size())) return false;
    if (!XkbLockGroup(lock.display(), XkbUseCoreKbd, static_cast<unsigned>(group))) return false;
    // The server has applied the request once a round trip after it comes back.
    XSync(lock.display(), False);
    return true;
}

}  // namespace vel::platform::x11
