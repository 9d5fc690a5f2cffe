/*
 * Reads the keyboard and pointer, sends key and button events, and sets cursors and pointer grabs
 * over X11. Most functions take a DisplayLock and work on the overlay's own connection; those
 * whose names end in On work on the display they are given and take no DisplayLock. Some Xlib
 * functions are reached by name through realFunction, whose lookup can be replaced, while the
 * others are called directly. The cursors and the XKB selection belong to one connection, so each
 * is kept with its generation number and made again when that number changes.
 */
#include <vel/platform/x11/X11Display.h>
#include <vel/platform/x11/X11ErrorGuard.h>
#include <vel/platform/x11/X11Input.h>
#include <vel/platform/x11/X11Keys.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

namespace vel::platform::x11 {

namespace {

// RTLD_NEXT searches only the objects after the one that holds this code, so a function of the
// same name defined in this object is passed over. The result is null when there is none, which
// callers have to test.
void* nextFunction(const char* name) { return ::dlsym(RTLD_NEXT, name); }

// Never null, as setRealFunctionLookup puts nextFunction in place of null; realFunction therefore
// calls it without a test. Being atomic, it can be replaced while other threads look functions up.
std::atomic<FunctionLookup> sLookup{&nextFunction};

// Nothing checks Fn against the function found: the caller must spell out its exact signature, or
// the call is undefined.
template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(realFunction(name));
}

struct Shape {
    const char* name;
    unsigned glyph;
};
// A row's position is also the place of its cursor in sShapeCursors, which takes its size from
// this table.
constexpr Shape kShapes[] = {
        {"left_ptr", XC_left_ptr},
        {"crosshair", XC_crosshair},
        {"hand2", XC_hand2},
        {"xterm", XC_xterm},
        {"fleur", XC_fleur},
        {"bottom_left_corner", XC_bottom_left_corner},
        {"sb_v_double_arrow", XC_sb_v_double_arrow},
        {"bottom_right_corner", XC_bottom_right_corner},
        {"sb_h_double_arrow", XC_sb_h_double_arrow},
};
// The shapes' cursors, made once on the connection and kept (it lives until the process ends).
Cursor sShapeCursors[std::size(kShapes)] = {};  // guarded by the DisplayLock
// 0 stands for no connection, as the first one opened has generation 1; the first use thus finds a
// difference and adopts the connection.
unsigned long sShapesMadeOn = 0;                // guarded by the DisplayLock: their connection

// The caller holds the DisplayLock. x and y are relative to the root window, and mask carries both
// modifiers and buttons. False also comes back when the pointer is on another screen than the
// default one.
bool queryPointerLocked(Display* display, int& x, int& y, unsigned& mask, Window* child = nullptr) {
    auto query = real<Bool (*)(Display*, Window, Window*, Window*, int*, int*, int*, int*, unsigned*)>("XQueryPointer");
    if (query == nullptr) return false;
    Window root = 0, under = 0;
    int winX = 0, winY = 0;
    if (!query(display, DefaultRootWindow(display), &root, &under, &x, &y, &winX, &winY, &mask)) return false;
    if (child != nullptr) *child = under;
    return true;
}

}  // namespace

void setRealFunctionLookup(FunctionLookup lookup) { sLookup.store(lookup != nullptr ? lookup : &nextFunction); }

void* realFunction(const char* name) { return sLookup.load()(name); }

// Code n is bit n % 8 of byte n / 8, so code 65 is bit 1 of byte 8. The map is cleared first, so
// it reads as no key held when this returns false.
bool readVirtualKeyMap(uint8_t map[16]) {
    std::memset(map, 0, 16);
    DisplayLock lock;
    Display* display = lock.display();
    auto queryKeymap = real<int (*)(Display*, char*)>("XQueryKeymap");
    if (display == nullptr || queryKeymap == nullptr) return false;
    char keys[32] = {};
    queryKeymap(display, keys);
    // The protocol's keycodes begin at 8. The server's answer is laid out like the map: keycode 38
    // is bit 6 of byte 4.
    for (int keycode = 8; keycode < 256; ++keycode) {
        if ((static_cast<unsigned char>(keys[keycode / 8]) & (1u << (keycode % 8))) == 0) continue;
        // Group 0 and level 0 are asked for whatever layout or Shift is active, so a key keeps its
        // code while those change.
        const KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
        const int code = keysym != NoSymbol ? virtualKeyForKeysym(static_cast<uint32_t>(keysym)) : -1;
        // The map has room for 128 codes; a key without a code in that range is left out.
        if (code >= 0 && code < 128) map[code / 8] |= static_cast<uint8_t>(1u << (code % 8));
    }
    return true;
}

namespace {
// The one event type that all XKB events share, -1 until fetchKeymap has asked for it. Atomic
// because keymapChanged reads it without the DisplayLock.
std::atomic<int> sXkbEventBase{-1};
unsigned long sXkbSelectedOn = 0;  // guarded by the DisplayLock: the connection that selected the notices
}  // namespace

// The caller owns the result and hands it to freeKeymap; null means no display or a failed
// request.
_XkbDesc* fetchKeymap() {
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr) return nullptr;
    // The generation matters beside the event base: in a forked child the base is already set, yet
    // the new connection has selected nothing.
    if (sXkbEventBase.load() < 0 || sXkbSelectedOn != lock.generation()) {
        int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) return nullptr;
        constexpr unsigned long kNotices = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
        // Selected before the map is fetched, so a change that falls between the two still brings
        // a notice. The other way round it could be missed and the old map kept.
        XkbSelectEvents(display, XkbUseCoreKbd, kNotices, kNotices);
        sXkbEventBase.store(event);
        sXkbSelectedOn = lock.generation();
    }
    return XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
}

// With True the whole description is freed and the component mask of 0 plays no part. No display
// is needed, so no lock is taken.
void freeKeymap(_XkbDesc* keymap) {
    if (keymap != nullptr) XkbFreeKeyboard(keymap, 0, True);
}

// Covers the core protocol's notice and the two XKB ones. A MappingNotify for the pointer only
// reorders buttons and leaves the keys as they were. Before the first fetchKeymap no XKB event is
// recognised.
bool keymapChanged(const XEvent& event) {
    if (event.type == MappingNotify) return event.xmapping.request != MappingPointer;
    const int base = sXkbEventBase.load();
    if (base < 0 || event.type != base) return false;
    // The event may be read as an XKB one only after its type has matched; xkb_type then tells the
    // kinds apart.
    const int kind = reinterpret_cast<const XkbAnyEvent&>(event).xkb_type;
    return kind == XkbMapNotify || kind == XkbNewKeyboardNotify;
}

// The pointer query serves here because its mask also reports the keyboard's modifiers. 0 means
// either that none is active or that the query failed.
uint64_t currentModifierBits() {
    DisplayLock lock;
    Display* display = lock.display();
    int x = 0, y = 0;
    unsigned mask = 0;
    if (display == nullptr || !queryPointerLocked(display, x, y, mask)) return 0;
    return modifierBitsForState(mask);
}

// The code is turned into a keysym and that into a keycode of the present keyboard mapping; when
// either is missing, nothing is sent. The event goes to the window alone: XSendEvent does not
// change the server's own record of which keys are down.
bool sendVirtualKey(unsigned long window, int code, bool down) {
    const uint32_t keysym = keysymForVirtualKey(code);
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr || keysym == 0 || window == 0) return false;
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    if (keycode == 0) return false;
    int x = 0, y = 0;
    unsigned mask = 0;
    // The result is not needed: if the query cannot be made, the event carries position 0, 0 and
    // no modifiers.
    queryPointerLocked(display, x, y, mask);
    XKeyEvent event{};
    event.type = down ? KeyPress : KeyRelease;
    event.display = display;
    event.window = window;
    event.root = DefaultRootWindow(display);
    event.subwindow = None;
    event.time = CurrentTime;
    event.x_root = x;
    event.y_root = y;
    // As the server sets it: the modifiers before this key's change.
    event.state = mask & (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask);
    event.keycode = keycode;
    event.same_screen = True;
    // The window may belong to another client and vanish at any time; the guard turns the
    // resulting BadWindow into a false return.
    ErrorGuard guard(display);
    XSendEvent(display, window, False, down ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&event));
    return guard.clean();
}

bool queryPointer(int& x, int& y, unsigned& mask) {
    DisplayLock lock;
    return lock.display() != nullptr && queryPointerLocked(lock.display(), x, y, mask);
}

bool warpPointer(int x, int y) {
    DisplayLock lock;
    Display* display = lock.display();
    auto warp = real<int (*)(Display*, Window, Window, int, int, unsigned, unsigned, int, int)>("XWarpPointer");
    if (display == nullptr || warp == nullptr) return false;
    // With None as the source window the move is unconditional, and with the root as the
    // destination x and y are absolute positions.
    warp(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
    // The server has moved it once the call returns.
    XSync(display, False);
    return true;
}

// Takes root coordinates and has the server translate them, as a button event carries both these
// and the position within the window.
bool sendButtonRelease(unsigned long window, unsigned button, int rootX, int rootY) {
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr || window == 0) return false;
    ErrorGuard guard(display);
    int x = 0, y = 0;
    Window child = 0;
    // A window that is already gone shows up here, before an event is built for it.
    if (!XTranslateCoordinates(display, DefaultRootWindow(display), window, rootX, rootY, &x, &y, &child) ||
        !guard.clean()) {
        return false;
    }
    int px = 0, py = 0;
    unsigned mask = 0;
    queryPointerLocked(display, px, py, mask);
    XButtonEvent event{};
    event.type = ButtonRelease;
    event.display = display;
    event.window = window;
    event.root = DefaultRootWindow(display);
    event.subwindow = None;
    event.time = CurrentTime;
    event.x = x;
    event.y = y;
    event.x_root = rootX;
    event.y_root = rootY;
    // The state before the release: the button still held.
    const unsigned held = button == 1 ? Button1Mask : button == 3 ? Button3Mask : 0;
    // Modifiers are kept and the bits of other buttons dropped: releasing button 1 while button 3
    // is down gives Button1Mask and no Button3Mask.
    event.state = (mask & ~(Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) | held;
    event.button = button;
    event.same_screen = True;
    // Propagation is on, unlike for keys: if no client selected releases on the window, the event
    // climbs to the nearest ancestor where one did.
    XSendEvent(display, window, True, ButtonReleaseMask, reinterpret_cast<XEvent*>(&event));
    return guard.clean();
}

namespace {

// Makes one request on each window (request(display, window)) with their errors caught, in one
// round trip for all; the windows whose request failed are added to failed.
template <typename Request>
void eachWindow(Display* display, const std::vector<unsigned long>& windows, std::vector<unsigned long>* failed,
                Request request) {
    // Without windows there is nothing to ask, and the guard and its round trip are spared.
    if (windows.empty()) return;
    std::vector<unsigned long> serials, errors;
    serials.reserve(windows.size());
    errors.reserve(windows.size());
    {
        ErrorGuard guard(display, &errors);
        for (const unsigned long window : windows) {
            // NextRequest gives the number the coming request will carry, so it must be read
            // before the request is made. The caller's DisplayLock keeps other users of this
            // connection from getting in between.
            serials.push_back(NextRequest(display));
            request(display, window);
        }
    }
    if (failed == nullptr) return;
    // Xlib may put a request of its own between two (a sync every 65536 without a reply).
    for (const unsigned long serial : errors) {
        // The serials rise in the order of the windows, which the binary search needs. With
        // serials 100, 101 and 103, an error at 103 names the third window, while one at 102 finds
        // 103, is not equal and is ignored.
        const auto at = std::lower_bound(serials.begin(), serials.end(), serial);
        if (at != serials.end() && *at == serial) failed->push_back(windows[size_t(at - serials.begin())]);
    }
}

}  // namespace

// An unknown shape returns false before any request is made. True means the requests were sent,
// even if some failed; those windows are appended to refused, which is not cleared first.
bool defineShapeCursors(const std::vector<unsigned long>& windows, const char* shape,
                        std::vector<unsigned long>& refused) {
    size_t index = std::size(kShapes);
    for (size_t i = 0; i < std::size(kShapes); ++i) {
        if (std::strcmp(kShapes[i].name, shape) == 0) index = i;
    }
    DisplayLock lock;
    Display* display = lock.display();
    auto define = real<int (*)(Display*, Window, Cursor)>("XDefineCursor");
    if (display == nullptr || define == nullptr || index == std::size(kShapes)) return false;
    // A cursor's id is valid only for the connection it was made on. Those of an earlier one are
    // forgotten and not freed, since after a fork they are the parent's.
    if (sShapesMadeOn != lock.generation()) {
        std::fill(std::begin(sShapeCursors), std::end(sShapeCursors), Cursor(0));
        sShapesMadeOn = lock.generation();
    }
    if (sShapeCursors[index] == 0) {
        // A guard of its own, so that a failure in making or naming the cursor is not counted
        // against one of the windows.
        ErrorGuard guard(display);
        sShapeCursors[index] = XCreateFontCursor(display, kShapes[index].glyph);
        if (sShapeCursors[index] != 0) XFixesSetCursorName(display, sShapeCursors[index], kShapes[index].name);
    }
    const Cursor cursor = sShapeCursors[index];
    eachWindow(display, windows, &refused, [&](Display* on, Window window) { define(on, window, cursor); });
    return true;
}

// Each pair is a window and its cursor; cursor 0 removes the window's own, so that its parent's
// shows again. Windows that fail are passed over silently.
void defineWindowCursors(const std::vector<std::pair<unsigned long, unsigned long>>& cursors) {
    DisplayLock lock;
    Display* display = lock.display();
    auto define = real<int (*)(Display*, Window, Cursor)>("XDefineCursor");
    auto undefine = real<int (*)(Display*, Window)>("XUndefineCursor");
    if (display == nullptr || define == nullptr || undefine == nullptr) return;
    std::vector<unsigned long> windows;
    windows.reserve(cursors.size());
    for (const auto& [window, cursor] : cursors) windows.push_back(window);
    size_t next = 0;
    eachWindow(display, windows, nullptr, [&](Display* on, Window window) {
        // Relies on eachWindow calling once for each window in the order given, which keeps next
        // in step with the pairs.
        const unsigned long cursor = cursors[next++].second;
        if (cursor != 0) {
            define(on, window, cursor);
        } else {
            undefine(on, window);
        }
    });
}

// Appends to gone the windows whose request failed. False means there was no display to ask, and
// says nothing about the windows.
bool goneWindows(const std::vector<unsigned long>& windows, std::vector<unsigned long>& gone) {
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr) return false;
    // An empty value mask: the server looks the window up (BadWindow when it is gone) and changes
    // nothing.
    XSetWindowAttributes none{};
    eachWindow(display, windows, &gone,
               [&](Display* on, Window window) { XChangeWindowAttributes(on, window, 0, &none); });
    return true;
}

// viewable is true only if every window is, and so also for an empty list. serial is the number of
// the first request made here; without a display both outputs stay untouched.
bool windowsViewable(const std::vector<unsigned long>& windows, bool& viewable, unsigned long& serial) {
    DisplayLock lock;
    Display* display = lock.display();
    if (display == nullptr) return false;
    serial = NextRequest(display);
    viewable = true;
    ErrorGuard guard(display);
    for (const unsigned long window : windows) {
        XWindowAttributes attributes{};
        // map_state is read only after the call has filled it in. IsViewable needs the ancestors
        // mapped too: a mapped window in an unmapped parent does not count.
        if (XGetWindowAttributes(display, window, &attributes) == 0 || !guard.clean() ||
            attributes.map_state != IsViewable)
            viewable = false;
    }
    return true;
}

int screenHeight() {
    DisplayLock lock;
    Display* display = lock.display();
    return display != nullptr ? DisplayHeight(display, DefaultScreen(display)) : 0;
}

// The server keeps hidden cursors per client, so this has to be called on the connection that hid
// the cursor.
void showCursorOn(Display* display, unsigned long window) {
    auto show = real<void (*)(Display*, Window)>("XFixesShowCursor");
    if (display == nullptr || show == nullptr) return;
    show(display, window);
    // No reply is awaited, so without the flush the request could sit in Xlib's buffer until some
    // later call.
    XFlush(display);
}

void hideCursorOn(Display* display, unsigned long window) {
    auto hide = real<void (*)(Display*, Window)>("XFixesHideCursor");
    if (display == nullptr || hide == nullptr) return;
    hide(display, window);
    XFlush(display);
}

// Ends only a grab made by this display's own client; another client's grab stays.
void ungrabPointerOn(Display* display) {
    auto ungrab = real<int (*)(Display*, Time)>("XUngrabPointer");
    if (display == nullptr || ungrab == nullptr) return;
    ungrab(display, CurrentTime);
    XFlush(display);
}

// Returns XGrabPointer's status, GrabSuccess when it took hold. A missing display or function is
// reported as GrabNotViewable, so callers have one kind of failure to handle. No flush is needed,
// as the call waits for the server's reply.
int grabPointerOn(Display* display, const PointerGrab& grab, unsigned long* serial) {
    auto grabPointer = real<int (*)(Display*, Window, Bool, unsigned, int, int, Window, Cursor, Time)>("XGrabPointer");
    if (display == nullptr || grabPointer == nullptr) return GrabNotViewable;
    // Under the display's lock (XNextRequest takes it): the game's threads send on it too.
    if (serial != nullptr) *serial = XNextRequest(display);
    return grabPointer(display, grab.window, grab.ownerEvents ? True : False, grab.eventMask, grab.pointerMode,
                       grab.keyboardMode, grab.confineTo, grab.cursor, CurrentTime);
}

}  // namespace vel::platform::x11
