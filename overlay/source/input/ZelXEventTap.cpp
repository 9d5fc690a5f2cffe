#include <input/ZelInputTap.h>
#include <input/ZelXEventTap.h>
#include <input/ZelXKeys.h>

#include <input/ZelInput.h>
#include <view/ZelViewTracking.h>

#include <vel/platform/x11/X11Input.h>

#include <X11/extensions/XI2.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

using namespace AmbrelZel;

// The last press, for the double-click (X has no click count). Reader's thread only.
unsigned sLastButton = 0;
Time sLastPressTime = 0;
bool sLastPressValid = false;

// The XInput opcode of each display seen; a few connections at most.
struct Opcode {
    Display* display;
    int opcode;
};
std::mutex sOpcodesLock;
Opcode sOpcodes[8] = {};  // guarded by sOpcodesLock
size_t sOpcodeCount = 0;  // guarded by sOpcodesLock

int inputOpcode(Display* display) {
    {
        std::lock_guard lock(sOpcodesLock);
        for (size_t i = 0; i < sOpcodeCount; ++i)
            if (sOpcodes[i].display == display) return sOpcodes[i].opcode;
    }
    int opcode = -1, event = 0, error = 0;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error) == 0) opcode = -1;
    std::lock_guard lock(sOpcodesLock);
    if (sOpcodeCount < std::size(sOpcodes)) sOpcodes[sOpcodeCount++] = {display, opcode};
    return opcode;
}

double screenHeight(Display* display) {
    return display != nullptr ? static_cast<double>(DisplayHeight(display, DefaultScreen(display))) : 0.0;
}

size_t serializeKey(const TapEvent& event, uint8_t* out, size_t capacity) {
    return WriteKeyRecord(*static_cast<const XKeyDescription*>(event.native), out, capacity);
}

// Pointer events: positions from the root, turned to y upward from the bottom of the screen.
void pointerPosition(Display* display, int xRoot, int yRoot, TapEvent& tap) {
    tap.x = xRoot;
    tap.y = screenHeight(display) - yRoot;
}

bool buttonEvent(Display* display, const XButtonEvent& button, TapEvent& tap) {
    pointerPosition(display, button.x_root, button.y_root, tap);
    const bool down = button.type == ButtonPress;
    if (button.button >= 4 && button.button <= 7) {
        if (!down) {
            // The wheel's release has no counterpart: taken with the other buttons.
            tap.type = kTapOtherUp;
            return true;
        }
        tap.type = kTapScrollWheel;
        if (button.button == 4) tap.scrollDelta1 = 1;
        if (button.button == 5) tap.scrollDelta1 = -1;
        if (button.button == 6) tap.scrollDelta2 = 1;
        if (button.button == 7) tap.scrollDelta2 = -1;
        return true;
    }
    if (down) {
        const bool twice =
                sLastPressValid && sLastButton == button.button && Time(button.time - sLastPressTime) < kDoubleClickMs;
        sLastPressValid = !twice;
        sLastButton = button.button;
        sLastPressTime = button.time;
        tap.clickState = twice ? 2 : 1;
        tap.type = button.button == 1 ? kTapLeftDown : button.button == 3 ? kTapRightDown : kTapOtherDown;
    } else {
        tap.type = button.button == 1 ? kTapLeftUp : button.button == 3 ? kTapRightUp : kTapOtherUp;
    }
    return true;
}

// The game windows watched, one per game connection and window; the oldest gives way when all
// are in use.
enum class Watch { Pending, Asking, Selected };
struct Watched {
    Display* display;
    Window window;
    long gameMask;  // what the game selects
    long added;     // what the overlay added to it
    Watch state;
    bool gameChanged;  // the game selected while the game's mask was asked for
};
constexpr size_t kMaxWatched = 4;
std::mutex sWatchLock;
Watched sWatched[kMaxWatched];  // guarded by sWatchLock
size_t sWatchedCount = 0;       // guarded by sWatchLock
std::atomic<long> sWantedMask{0};
std::atomic<GameWindowObserver> sObservers[4];

constexpr long kKeyMasks = KeyPressMask | KeyReleaseMask;

// What of wanted the overlay may add beside the game's mask (see AddGameWindowEventMask).
long addable(long wanted, long gameMask) {
    long added = wanted & ~gameMask;
    if ((gameMask & kKeyMasks) == 0) added &= ~kKeyMasks;
    return added;
}

Watched* findWatched(Display* display, Window window) {
    for (size_t i = 0; i < sWatchedCount; ++i)
        if (sWatched[i].display == display && sWatched[i].window == window) return &sWatched[i];
    return nullptr;
}

void dropWatched(Watched* entry) {
    const size_t at = size_t(entry - sWatched);
    std::memmove(&sWatched[at], &sWatched[at + 1], (sWatchedCount - at - 1) * sizeof sWatched[0]);
    --sWatchedCount;
}

// The window a structure event is about (the event's own window is the one it was selected on).
Window subjectOf(const XEvent& event) {
    switch (event.type) {
    case ConfigureNotify: return event.xconfigure.window;
    case MapNotify: return event.xmap.window;
    case UnmapNotify: return event.xunmap.window;
    case DestroyNotify: return event.xdestroywindow.window;
    case GravityNotify: return event.xgravity.window;
    case ReparentNotify: return event.xreparent.window;
    case CirculateNotify: return event.xcirculate.window;
    default: return event.xany.window;
    }
}

// The mask that brought the event to the window; 0 for kinds no mask selects (client messages,
// selections, mapping changes, extension events) and for motion, which the overlay never adds.
long maskOf(const XEvent& event) {
    switch (event.type) {
    case KeyPress: return KeyPressMask;
    case KeyRelease: return KeyReleaseMask;
    case ButtonPress: return ButtonPressMask;
    case ButtonRelease: return ButtonReleaseMask;
    case EnterNotify: return EnterWindowMask;
    case LeaveNotify: return LeaveWindowMask;
    case FocusIn:
    case FocusOut: return FocusChangeMask;
    case KeymapNotify: return KeymapStateMask;
    case Expose: return ExposureMask;
    case VisibilityNotify: return VisibilityChangeMask;
    case ConfigureNotify:
    case MapNotify:
    case UnmapNotify:
    case DestroyNotify:
    case GravityNotify:
    case ReparentNotify:
    case CirculateNotify: return subjectOf(event) == event.xany.window ? StructureNotifyMask : SubstructureNotifyMask;
    case PropertyNotify: return PropertyChangeMask;
    case ColormapNotify: return ColormapChangeMask;
    default: return 0;
    }
}

template <typename Fn>
Fn realXlib(const char* name) {
    return reinterpret_cast<Fn>(vel::platform::x11::realFunction(name));
}

using SelectInputFn = int (*)(Display*, Window, long);

// Under the display's lock, so that the game's own selection on another thread cannot come
// between the mask read and the request.
void sendSelection(Display* display, Window window, long mask) {
    if (auto select = realXlib<SelectInputFn>("XSelectInput")) select(display, window, mask);
}

// Asks the game's mask and adds the overlay's (the one round trip).
void selectOnGameWindow(Display* display, Window window) {
    XWindowAttributes attributes{};
    auto get = realXlib<Status (*)(Display*, Window, XWindowAttributes*)>("XGetWindowAttributes");
    const bool known = get != nullptr && get(display, window, &attributes) != 0;
    XLockDisplay(display);
    long send = -1;
    {
        std::lock_guard lock(sWatchLock);
        Watched* entry = findWatched(display, window);
        if (entry != nullptr && !known) {
            dropWatched(entry);
        } else if (entry != nullptr) {
            if (!entry->gameChanged) entry->gameMask = attributes.your_event_mask;
            entry->added = addable(sWantedMask.load(), entry->gameMask);
            entry->state = Watch::Selected;
            if (entry->added != 0) send = entry->gameMask | entry->added;
        }
    }
    if (send != -1) sendSelection(display, window, send);
    XUnlockDisplay(display);
}

void notifyObservers(Display* display, const XEvent& event) {
    for (const auto& slot : sObservers)
        if (GameWindowObserver observer = slot.load()) observer(display, event);
}

}  // namespace

void AddGameWindowEventMask(long mask) { sWantedMask.fetch_or(mask); }

void AmbrelZel::SelectTapEventsOnGameWindow() {
    AddGameWindowEventMask(KeyPressMask | KeyReleaseMask | FocusChangeMask);
}

bool AddGameWindowObserver(GameWindowObserver observer) {
    for (auto& slot : sObservers) {
        GameWindowObserver expected = nullptr;
        if (slot.load() == observer || slot.compare_exchange_strong(expected, observer)) return true;
    }
    return false;
}

bool OverlayTakesXEvent(Display* display, XEvent* event, bool mayWait) {
    if (display == nullptr || event == nullptr) return false;
    const Window window = event->type == GenericEvent ? 0 : event->xany.window;
    const Window main = reinterpret_cast<Window>(GetMainZelWindow());
    const long wanted = sWantedMask.load();
    bool watched = false, ask = false, hidden = false;
    long reselect = -1;
    if (window != 0) {
        std::lock_guard lock(sWatchLock);
        Watched* entry = findWatched(display, window);
        if (entry == nullptr && window == main && wanted != 0 && event->type != DestroyNotify) {
            if (sWatchedCount == kMaxWatched) dropWatched(&sWatched[0]);
            entry = &sWatched[sWatchedCount++];
            *entry = {display, window, 0, 0, Watch::Pending, false};
        }
        if (entry != nullptr) {
            watched = true;
            if (entry->state == Watch::Pending && mayWait) {
                entry->state = Watch::Asking;
                ask = true;
            } else if (entry->state == Watch::Selected) {
                const long kind = maskOf(*event);
                hidden = (kind & entry->added) != 0 && (kind & entry->gameMask) == 0;
                // Masks asked for since the selection need no round trip: the game's is known.
                const long added = addable(wanted, entry->gameMask);
                if ((added & ~entry->added) != 0) {
                    entry->added = added;
                    reselect = entry->gameMask | added;
                }
            }
            if (event->type == DestroyNotify && subjectOf(*event) == window) dropWatched(entry);
        }
    }
    if (reselect != -1) {
        XLockDisplay(display);
        sendSelection(display, window, reselect);
        XUnlockDisplay(display);
    }
    if (ask) selectOnGameWindow(display, window);
    if (watched || (window != 0 && window == main)) notifyObservers(display, *event);
    const bool tapTakes = TapTakesXEvent(display, event);
    return hidden || tapTakes;
}

void SelectPendingGameWindow(Display* display) {
    Window window = 0;
    {
        std::lock_guard lock(sWatchLock);
        for (size_t i = 0; i < sWatchedCount && window == 0; ++i) {
            if (sWatched[i].display != display || sWatched[i].state != Watch::Pending) continue;
            sWatched[i].state = Watch::Asking;
            window = sWatched[i].window;
        }
    }
    if (window != 0) selectOnGameWindow(display, window);
}

long GameSelectsInput(Display* display, Window window, long mask) {
    std::lock_guard lock(sWatchLock);
    Watched* entry = findWatched(display, window);
    if (entry == nullptr) return mask;
    entry->gameMask = mask;
    entry->gameChanged = true;
    if (entry->state != Watch::Selected) return mask;
    entry->added = addable(sWantedMask.load(), mask);
    return mask | entry->added;
}

void ResetGameWindowEvents() {
    {
        std::lock_guard lock(sWatchLock);
        sWatchedCount = 0;
    }
    sWantedMask.store(0);
    for (auto& slot : sObservers) slot.store(nullptr);
}

bool TapTakesXEvent(Display* display, XEvent* event) {
    if (event == nullptr) return false;
    InputTapHold context;
    if (!context) return false;
    TapEvent tap;
    XKeyDescription key;
    switch (event->type) {
    case KeyPress:
    case KeyRelease:
        key = DescribeXKey(event->xkey);
        tap.type = key.modifier != 0 ? kTapFlagsChanged : key.down ? kTapKeyDown : kTapKeyUp;
        tap.keyCode = key.virtualKey;
        tap.flags = key.bits;
        tap.serialize = serializeKey;
        tap.native = &key;
        break;
    case ButtonPress:
    case ButtonRelease: buttonEvent(display, event->xbutton, tap); break;
    case MotionNotify: {
        const unsigned state = event->xmotion.state;
        tap.type = (state & Button1Mask) != 0   ? kTapLeftDragged
                   : (state & Button3Mask) != 0 ? kTapRightDragged
                   : (state & Button2Mask) != 0 ? kTapOtherDragged
                                                : kTapMouseMoved;
        pointerPosition(display, event->xmotion.x_root, event->xmotion.y_root, tap);
        break;
    }
    case FocusIn:
    case FocusOut:
        // Keys go up and down elsewhere while the window is without the focus.
        if (event->xfocus.mode != NotifyGrab && event->xfocus.mode != NotifyUngrab) context->hotKeys.OnFocusChange();
        return false;
    case GenericEvent: {
        // XInput's key and pointer events carry nothing the core events do not: taken, without
        // a record, while the overlay is shown and would take input.
        if (!context->IsShown() || !context->Examines() || context->buttonsOutside.load() != 0) return false;
        if (display == nullptr || event->xcookie.extension != inputOpcode(display)) return false;
        const int type = event->xcookie.evtype;
        return (type >= XI_KeyPress && type <= XI_Motion) || (type >= XI_RawKeyPress && type <= XI_RawMotion) ||
               (type >= XI_TouchBegin && type <= XI_TouchEnd) || (type >= XI_RawTouchBegin && type <= XI_RawTouchEnd);
    }
    default: return false;
    }
    return !context->HandleEvent(tap);
}

void ResetXEventTap() {
    sLastPressValid = false;
    sLastButton = 0;
    sLastPressTime = 0;
    std::lock_guard lock(sOpcodesLock);
    sOpcodeCount = 0;
}
