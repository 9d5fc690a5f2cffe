#include <vel/platform/x11/X11Display.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <atomic>
#include <mutex>

namespace vel::platform::x11 {

namespace {

struct Connection {
    std::mutex mutex;
    Display* display = nullptr;  // guarded by mutex
    std::atomic<Display*> opened{nullptr};
};

Connection& connection() {
    static Connection* const c = new Connection;  // used until the process ends
    return *c;
}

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

DisplayLock::DisplayLock() {
    Connection& c = connection();
    c.mutex.lock();
    if (c.display == nullptr) {
        int major = XkbMajorVersion;
        int minor = XkbMinorVersion;
        int reason = 0;
        c.display = XkbOpenDisplay(nullptr, nullptr, nullptr, &major, &minor, &reason);
        c.opened.store(c.display);
    }
    mDisplay = c.display;
    mHeld = true;
}

DisplayLock::DisplayLock(std::try_to_lock_t) {
    Connection& c = connection();
    if (!c.mutex.try_lock()) return;
    mHeld = true;
    mDisplay = c.display;
}

Display* DisplayLock::opened() { return connection().opened.load(); }

DisplayLock::~DisplayLock() {
    if (mHeld) connection().mutex.unlock();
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
