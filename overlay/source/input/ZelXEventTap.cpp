#include <input/ZelInputTap.h>
#include <input/ZelXEventTap.h>
#include <input/ZelXKeys.h>

#include <input/ZelInput.h>

#include <X11/extensions/XI2.h>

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

}  // namespace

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
