// Before Xlibint.h, whose min and max are macros.
#include <algorithm>
#include <iterator>

#include <vel/platform/x11/X11Display.h>
#include <vel/platform/x11/X11ErrorGuard.h>
#include <vel/platform/x11/X11Input.h>
#include <vel/platform/x11/X11Windows.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/extensions/XRes.h>
#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace vel::platform::x11 {

namespace {

// The handler is installed once, beside whatever the game has (Xlib has one per process): it
// counts the errors of the requests a guard made on its connection, from the guard's first
// serial on, and gives every other error to the handler that was there before.
std::atomic<Display*> sGuarded{nullptr};
std::atomic<unsigned long> sFirstSerial{0};
std::atomic<int> sErrors{0};
std::atomic<std::vector<unsigned long>*> sFailed{nullptr};
std::atomic<XErrorHandler> sPrevious{nullptr};

int onError(Display* display, XErrorEvent* error) {
    if (display == sGuarded.load() && error->serial >= sFirstSerial.load()) {
        sErrors.fetch_add(1);
        std::vector<unsigned long>* failed = sFailed.load();
        if (failed != nullptr && failed->size() < failed->capacity()) failed->push_back(error->serial);
        return 0;
    }
    const XErrorHandler previous = sPrevious.load();
    return previous != nullptr ? previous(display, error) : 0;
}

void installOnce() {
    static std::once_flag once;
    std::call_once(once, [] { sPrevious.store(XSetErrorHandler(onError)); });
}

}  // namespace

ErrorGuard::ErrorGuard(Display* display, std::vector<unsigned long>* failed) : mDisplay(display) {
    installOnce();
    XSync(display, False);
    sErrors.store(0);
    sFailed.store(failed);
    sFirstSerial.store(NextRequest(display));
    sGuarded.store(display);
}

ErrorGuard::~ErrorGuard() {
    XSync(mDisplay, False);
    sGuarded.store(nullptr);
    sFailed.store(nullptr);
}

bool ErrorGuard::clean() {
    XSync(mDisplay, False);
    return sErrors.exchange(0) == 0;
}

namespace {

Window topLevelLocked(Display* display, Window window) {
    Window current = window;
    for (int depth = 0; depth < 64; ++depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, current, &root, &parent, &children, &count) == 0) return 0;
        if (children != nullptr) XFree(children);
        if (current == root) return 0;
        if (parent == root) return current;
        current = parent;
    }
    return 0;
}

// The window and its ancestors below the root, the window first, at most capacity of them; 0
// when it is the root or gone.
size_t ancestorsLocked(Display* display, Window window, Window* out, size_t capacity) {
    size_t count = 0;
    for (Window current = window; count < capacity;) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned childCount = 0;
        if (XQueryTree(display, current, &root, &parent, &children, &childCount) == 0) return 0;
        if (children != nullptr) XFree(children);
        if (current == root) return 0;
        out[count++] = current;
        if (parent == root) return count;
        current = parent;
    }
    return 0;
}

bool hasWmState(Display* display, Window window) {
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool read = XGetWindowProperty(display, window, wmState, 0, 0, False, AnyPropertyType, &type, &format, &count,
                                         &after, &data) == Success;
    if (data != nullptr) XFree(data);
    return read && type != None;
}

// Whether a window manager runs on the window's screen: its root names a supporting window.
bool managedLocked(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool read = XGetWindowProperty(display, attributes.root, check, 0, 0, False, AnyPropertyType, &type, &format,
                                         &count, &after, &data) == Success;
    if (data != nullptr) XFree(data);
    return read && type != None;
}

bool overrideRedirectLocked(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.override_redirect;
}

// The window with WM_STATE below a manager's frame, breadth first over a bounded part of its tree
// (frames hold their client a level or two down); 0 for none.
Window clientBelowLocked(Display* display, Window frame) {
    constexpr size_t kLooked = 32;
    Window queue[kLooked];
    size_t head = 0, tail = 0;
    queue[tail++] = frame;
    while (head < tail) {
        const Window current = queue[head++];
        if (current != frame && hasWmState(display, current)) return current;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, current, &root, &parent, &children, &count) == 0) continue;
        for (unsigned i = 0; i < count && tail < kLooked; ++i) queue[tail++] = children[i];
        if (children != nullptr) XFree(children);
    }
    return 0;
}

// The client window holding the window (clientWindowOf), with its chain of ancestors up to the
// client in out (the window first) and their count in *chain; 0 when it is the root or gone.
Window clientLocked(Display* display, Window window, Window* out = nullptr, size_t* chain = nullptr) {
    Window ancestors[64];
    const size_t count = ancestorsLocked(display, window, ancestors, std::size(ancestors));
    if (count == 0) return 0;
    size_t upTo = count - 1;
    Window client = 0;
    for (size_t i = 0; i < count && client == 0; ++i) {
        if (hasWmState(display, ancestors[i])) {
            client = ancestors[i];
            upTo = i;
        }
    }
    // A frame (or a window of the manager's inside it) holds its client below; without a manager
    // the top level is the client (and its tree is not searched), and so is a top level no manager
    // frames (override-redirect: a popup, an unmanaged full-screen game), whose tree a search would
    // walk at every frame.
    if (client == 0 && !overrideRedirectLocked(display, ancestors[count - 1]) && managedLocked(display, window))
        client = clientBelowLocked(display, ancestors[count - 1]);
    if (client == 0) client = ancestors[count - 1];
    if (out != nullptr && chain != nullptr) {
        *chain = upTo + 1;
        std::copy_n(ancestors, upTo + 1, out);
    }
    return client;
}

bool hasFullScreenState(Display* display, Window window) {
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom fullScreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) !=
        Success) {
        return false;
    }
    bool found = false;
    if (data != nullptr && type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == fullScreen;
    }
    if (data != nullptr) XFree(data);
    return found;
}

}  // namespace

bool windowGeometry(unsigned long window, WindowGeometry& out) {
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr || window == 0) return false;
    ErrorGuard guard(display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || !guard.clean()) return false;
    Window child = 0;
    int left = 0, top = 0;
    if (XTranslateCoordinates(display, window, attributes.root, 0, 0, &left, &top, &child) == 0 || !guard.clean()) {
        return false;
    }
    WindowGeometry geometry;
    geometry.left = left;
    geometry.top = top;
    geometry.width = attributes.width;
    geometry.height = attributes.height;
    if (attributes.screen != nullptr) {
        geometry.screenWidth = WidthOfScreen(attributes.screen);
        geometry.screenHeight = HeightOfScreen(attributes.screen);
    }
    geometry.viewable = attributes.map_state == IsViewable;
    geometry.topLevel = topLevelLocked(display, window);
    // A manager sets the state on the client window; a game without one may set it on its top level.
    const Window client = geometry.topLevel != 0 ? clientLocked(display, window) : 0;
    geometry.fullScreenState = hasFullScreenState(display, window) ||
                               (client != 0 && client != window && hasFullScreenState(display, client)) ||
                               (geometry.topLevel != 0 && geometry.topLevel != window && geometry.topLevel != client &&
                                hasFullScreenState(display, geometry.topLevel));
    if (!guard.clean()) return false;
    out = geometry;
    return true;
}

namespace {

Window focusWindowLocked(Display* display) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus != PointerRoot) return focus;
    // The keys go to the top level under the pointer.
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask)) return 0;
    return child;
}

}  // namespace

unsigned long focusWindow() {
    DisplayLock lock;
    Display* display = lock.display();
    return display != nullptr ? focusWindowLocked(display) : 0;
}

namespace {

// X-Resource's answer for the client that made the window, -1 without the extension or its
// library (loaded when first asked: a game need not have it).
long clientProcessLocked(Display* display, unsigned long window) {
    using QueryIds = Status (*)(Display*, long, XResClientIdSpec*, long*, XResClientIdValue**);
    using ClientPid = pid_t (*)(XResClientIdValue*);
    using DestroyIds = void (*)(long, XResClientIdValue*);
    struct Library {
        QueryIds query = nullptr;
        ClientPid pid = nullptr;
        DestroyIds destroy = nullptr;
    };
    static const Library library = [] {
        Library loaded;
        void* handle = ::dlopen("libXRes.so.1", RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr) return loaded;
        loaded.query = reinterpret_cast<QueryIds>(::dlsym(handle, "XResQueryClientIds"));
        loaded.pid = reinterpret_cast<ClientPid>(::dlsym(handle, "XResGetClientPid"));
        loaded.destroy = reinterpret_cast<DestroyIds>(::dlsym(handle, "XResClientIdsDestroy"));
        if (loaded.query == nullptr || loaded.pid == nullptr || loaded.destroy == nullptr) loaded = Library{};
        return loaded;
    }();
    if (library.query == nullptr) return -1;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display, "X-Resource", &opcode, &event, &error)) return -1;
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    long result = -1;
    if (library.query(display, 1, &spec, &count, &ids) == Success) {
        for (long i = 0; i < count && result < 0; ++i) {
            if (ids[i].spec.mask == XRES_CLIENT_ID_PID_MASK) result = library.pid(&ids[i]);
        }
    }
    if (ids != nullptr) library.destroy(count, ids);
    return result;
}

// What asked finds of the window on the display, under its lock, the errors of its requests
// caught; failed without a display or a window, or after such an error.
template <typename Result, typename Ask>
Result askGuarded(unsigned long window, Result failed, Ask asked) {
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr || window == 0) return failed;
    ErrorGuard guard(display);
    const Result result = asked(display, window);
    return guard.clean() ? result : failed;
}

}  // namespace

unsigned long topLevelOf(unsigned long window) { return askGuarded<unsigned long>(window, 0, topLevelLocked); }

size_t ancestorsOf(unsigned long window, unsigned long* out, size_t capacity) {
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr || window == 0 || out == nullptr) return 0;
    ErrorGuard guard(display);
    Window ancestors[64];
    const size_t count = ancestorsLocked(display, window, ancestors, std::size(ancestors));
    if (!guard.clean()) return 0;
    const size_t kept = (std::min)(count, capacity);
    std::copy_n(ancestors, kept, out);
    return kept;
}

namespace {

long windowProcessLocked(Display* display, Window window) {
    const Atom pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long result = -1;
    if (XGetWindowProperty(display, window, pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
        data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
        result = static_cast<long>(*reinterpret_cast<const unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    if (result < 0) result = clientProcessLocked(display, window);
    return result;
}

}  // namespace

long windowProcess(unsigned long window) { return askGuarded<long>(window, -1, windowProcessLocked); }

unsigned long clientWindowOf(unsigned long window) {
    return askGuarded<unsigned long>(window, 0, [](Display* display, Window on) { return clientLocked(display, on); });
}

bool focusInClientOf(unsigned long window) {
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr || window == 0) return false;
    ErrorGuard guard(display);
    const Window client = clientLocked(display, window);
    const Window focus = client != 0 ? focusWindowLocked(display) : 0;
    const bool in = focus != 0 && focus != PointerRoot && clientLocked(display, focus) == client;
    return guard.clean() && in;
}

bool focusInProcess(long pid) {
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr) return false;
    ErrorGuard guard(display);
    const Window focus = focusWindowLocked(display);
    if (focus == 0 || focus == PointerRoot) return false;
    Window chain[64];
    size_t count = 0;
    const Window client = clientLocked(display, focus, chain, &count);
    if (client == 0) return false;
    // The client first (a game's top level, as a rule), then the windows from the focus up to it.
    bool ours = windowProcessLocked(display, client) == pid;
    for (size_t i = 0; i < count && !ours; ++i)
        if (chain[i] != client) ours = windowProcessLocked(display, chain[i]) == pid;
    return guard.clean() && ours;
}

int extensionOpcode(const char* name) {
    DisplayLock lock;
    Display* display = lock.display();
    int opcode = 0, event = 0, error = 0;
    if (display == nullptr) return -2;
    if (!XQueryExtension(display, name, &opcode, &event, &error)) return -1;
    return opcode;
}

long otherClientsEventMask(unsigned long window) {
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr || window == 0) return -1;
    ErrorGuard guard(display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || !guard.clean()) return -1;
    return attributes.all_event_masks & ~attributes.your_event_mask;
}

bool selectWindowEvents(unsigned long window, long mask) {
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr || window == 0) return false;
    ErrorGuard guard(display);
    XSelectInput(display, window, mask);
    return guard.clean();
}

ExposeResult exposeWindow(unsigned long window) {
    if (window == 0) return ExposeResult::Gone;
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr) return ExposeResult::Busy;
    ErrorGuard guard(display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || !guard.clean()) return ExposeResult::Gone;
    if (attributes.map_state != IsViewable) return ExposeResult::Gone;
    XExposeEvent event{};
    event.type = Expose;
    event.display = display;
    event.window = window;
    event.width = attributes.width;
    event.height = attributes.height;
    event.count = 0;
    XSendEvent(display, window, False, ExposureMask, reinterpret_cast<XEvent*>(&event));
    return guard.clean() ? ExposeResult::Sent : ExposeResult::Gone;
}

namespace {

// Under the display's own lock (when it has libX11's), with libX11's lock-held entry points, which
// no overlay interposes: a count and the take of what it counted are one step, so the holder of the
// connection and a reader beside it never take the same event or wait for one the other took.
size_t takeEventsOn(Display* display, XEvent* out, size_t capacity) {
    if (display == nullptr) return 0;
    size_t count = 0;
    LockDisplay(display);
    while (count < capacity && (display->qlen > 0 || _XEventsQueued(display, QueuedAfterReading) > 0)) {
        _XQEvent* entry = display->head;
        out[count] = entry->event;
        _XDeq(display, nullptr, entry);
        _XStoreEventCookie(display, &out[count]);
        ++count;
    }
    UnlockDisplay(display);
    return count;
}

}  // namespace

size_t takeEvents(XEvent* out, size_t capacity) {
    DisplayLock lock;
    return takeEventsOn(lock.display(), out, capacity);
}

size_t takeEventsIfFree(XEvent* out, size_t capacity) {
    {
        DisplayLock lock(std::try_to_lock);
        if (lock.display() != nullptr) return takeEventsOn(lock.display(), out, capacity);
    }
    // Another thread holds the connection, maybe across a round trip: with libX11's own locks
    // (XInitThreads came before it was opened) its queue is read as another thread of a game
    // reads one, under the display's lock, which libX11 gives up while it waits for a reply.
    // Without them only the holder may touch it: the events wait for the next call.
    Display* display = DisplayLock::opened();
    if (display == nullptr || display->lock_fns == nullptr) return 0;
    return takeEventsOn(display, out, capacity);
}

}  // namespace vel::platform::x11
