/*
 * Works in two directions. Keys coming from the browser pass through OnPreKeyEvent, which compares
 * them with one of two shortcut tables and fires the matching event. Qt key events going to the
 * browser are converted by toCefKeyEvent and sent by sendNativeKeyEvent, with a character event
 * after a key-down that has text. Separate from both, two mapping functions turn macOS-style
 * control keys and editing command names into lists of plain key events, and sendNativeKeyEvent
 * leaves them out on purpose.
 */
#include <vel/services/cefUtils/KeyboardHandler.h>

#include <vel/services/cefQtUtils/InputForwarding.h>
#include <vel/services/logging/Log.h>

#include <cef/CefPageHandlers.h>

#include <QKeyEvent>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace vel::services::cefUtils {

namespace {

// Control stands where the macOS shortcuts use Command: Linux's editing keys are Ctrl+C and the like.
constexpr int kShortcutModifier = EVENTFLAG_CONTROL_DOWN;

// Keeps the event's address, not a copy. The events are members of the same handler as the tables,
// so the pointers hold as long as the handler stays where it was built.
KeyShortcut shortcut(int keyCode, std::vector<int> modifiers, vel::foundation::Event<>& event) {
    return KeyShortcut{keyCode, std::move(modifiers), &event};
}

// Extra modifiers do not prevent a match: Ctrl+Shift+C has code 67 and Control down, so it fires
// copy just as Ctrl+C does. An entry that needs more modifiers must therefore stand before a
// looser one with the same code.
bool matches(const KeyShortcut& entry, const CefKeyEvent& event) {
    if (event.windows_key_code != entry.keyCode) return false;
    return std::all_of(entry.requiredModifiers.begin(), entry.requiredModifiers.end(),
                       [&](int flag) { return (event.modifiers & static_cast<uint32_t>(flag)) != 0; });
}

// The key events the mappings send instead: a key-down with only the native code and character.
CefKeyEvent templateKey(int nativeKeyCode, char16_t character, uint32_t modifiers = 0) {
    CefKeyEvent event;
    event.type = KEYEVENT_KEYDOWN;
    event.native_key_code = nativeKeyCode;
    event.character = character;
    event.unmodified_character = character;
    event.modifiers = modifiers;
    return event;
}

// The argument becomes the event's modifiers: home() moves the caret, home(kShift) extends the
// selection to the same place.
CefKeyEvent home(uint32_t m = 0) { return templateKey(0x73, 0xF729, m); }
CefKeyEvent end(uint32_t m = 0) { return templateKey(0x77, 0xF72B, m); }
CefKeyEvent left(uint32_t m = 0) { return templateKey(0x7B, 0xF702, m); }
CefKeyEvent right(uint32_t m = 0) { return templateKey(0x7C, 0xF703, m); }
CefKeyEvent up(uint32_t m = 0) { return templateKey(0x7E, 0xF700, m); }
CefKeyEvent down(uint32_t m = 0) { return templateKey(0x7D, 0xF701, m); }
CefKeyEvent forwardDelete() { return templateKey(0x75, 0xF728); }
CefKeyEvent backspace() { return templateKey(0x33, 0x7F); }
constexpr uint32_t kShift = EVENTFLAG_SHIFT_DOWN;

// xcb keycodes of the keypad (evdev code + 8): *, 7 to ., Enter, /, =.
bool isKeypadKeycode(quint32 code) {
    // The range also takes in keypad minus (82) and plus (86), which lie between the digits.
    return code == 63 || (code >= 79 && code <= 91) || code == 104 || code == 106 || code == 125;
}

// Gives the Windows virtual-key code that the shortcut tables compare. Key_5 becomes 0x35 on the
// main row and 0x65 on the keypad, Key_F5 becomes 0x74. A key without an entry gives 0, which no
// shortcut uses.
int windowsKeyCode(int key, bool keypad) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return 0x41 + (key - Qt::Key_A);
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return (keypad ? 0x60 : 0x30) + (key - Qt::Key_0);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return 0x70 + (key - Qt::Key_F1);
    static const std::unordered_map<int, int> table = {
            {Qt::Key_Backspace, 0x08}, {Qt::Key_Tab, 0x09},    {Qt::Key_Backtab, 0x09},  {Qt::Key_Clear, 0x0C},
            {Qt::Key_Return, 0x0D},    {Qt::Key_Enter, 0x0D},  {Qt::Key_Shift, 0x10},    {Qt::Key_Control, 0x11},
            {Qt::Key_Alt, 0x12},       {Qt::Key_Pause, 0x13},  {Qt::Key_CapsLock, 0x14}, {Qt::Key_Escape, 0x1B},
            {Qt::Key_Space, 0x20},     {Qt::Key_PageUp, 0x21}, {Qt::Key_PageDown, 0x22}, {Qt::Key_End, 0x23},
            {Qt::Key_Home, 0x24},      {Qt::Key_Left, 0x25},   {Qt::Key_Up, 0x26},       {Qt::Key_Right, 0x27},
            {Qt::Key_Down, 0x28},      {Qt::Key_Insert, 0x2D}, {Qt::Key_Delete, 0x2E},   {Qt::Key_Meta, 0x5B},
            {Qt::Key_NumLock, 0x90},
    };
    // Period and comma share a code because the keypad's single decimal key types one or the
    // other, depending on the layout.
    static const std::unordered_map<int, int> keypadTable = {
            {Qt::Key_Asterisk, 0x6A}, {Qt::Key_Plus, 0x6B},  {Qt::Key_Minus, 0x6D},
            {Qt::Key_Period, 0x6E},   {Qt::Key_Comma, 0x6E}, {Qt::Key_Slash, 0x6F},
    };
    // Asked only for keypad keys, so a slash from the main row does not come out as the keypad's
    // 0x6F. Keypad keys missing from this table, such as Enter or the arrows, fall through to the
    // general one.
    if (keypad) {
        if (const auto it = keypadTable.find(key); it != keypadTable.end()) return it->second;
    }
    const auto it = table.find(key);
    return it == table.end() ? 0 : it->second;
}

// Empty text gives 0, which sendNativeKeyEvent takes to mean that there is no character to send.
char16_t firstUnit(const QString& text) { return text.isEmpty() ? 0 : static_cast<char16_t>(text.at(0).unicode()); }

// The character of the key without Shift or Control: letters lower-cased, other printable
// ASCII keys as Qt names them, else the event's own text.
char16_t unmodifiedCharacter(const QKeyEvent& event) {
    const int key = event.key();
    // Letters have to be tested first, because their codes also lie inside the printable range
    // below and would come out in upper case. With Ctrl+A the event's text is usually the control
    // character 0x01, while this still gives 'a'.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<char16_t>(u'a' + (key - Qt::Key_A));
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) return static_cast<char16_t>(key);
    return firstUnit(event.text());
}

}  // namespace

KeyboardHandler::KeyboardHandler() {
    // First match wins: Shift+Z stands before Z so that redo is not taken for undo.
    mNavigationShortcuts = {
            shortcut(37, {kShortcutModifier}, backRequested),
            shortcut(39, {kShortcutModifier}, forwardRequested),
            shortcut(48, {kShortcutModifier}, zoomResetRequested),
            shortcut(96, {kShortcutModifier}, zoomResetRequested),
    };
    mEditingShortcuts = {
            shortcut(65, {kShortcutModifier}, selectAllRequested),
            shortcut(67, {kShortcutModifier}, copyRequested),
            shortcut(86, {kShortcutModifier}, pasteRequested),
            shortcut(88, {kShortcutModifier}, cutRequested),
            shortcut(90, {kShortcutModifier, EVENTFLAG_SHIFT_DOWN}, redoRequested),
            shortcut(90, {kShortcutModifier}, undoRequested),
    };
}

bool KeyboardHandler::OnPreKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent& event, CefEventHandle,
                                    bool* isKeyboardShortcut) {
    const std::vector<KeyShortcut>* table = nullptr;
    // The focus decides before the key does: in an editable field Ctrl+Left is never looked up as
    // "back", so it stays with the field for moving the caret.
    if (event.focus_on_editable_field != 0) {
        table = &mEditingShortcuts;
    } else if (event.type == KEYEVENT_KEYUP) {
        table = &mNavigationShortcuts;
    } else {
        return false;
    }
    for (const KeyShortcut& entry : *table) {
        if (!matches(entry, event)) continue;
        // Listeners are called before this method returns, so slow work in one holds up the
        // browser's UI thread.
        entry.event->notify();
        if (isKeyboardShortcut != nullptr) *isKeyboardShortcut = true;
        return true;
    }
    return false;
}

std::optional<CefKeyEvent> toCefKeyEvent(const QKeyEvent* event) {
    if (event == nullptr) return std::nullopt;
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return std::nullopt;
    CefKeyEvent out;
    out.type = event->type() == QEvent::KeyPress ? KEYEVENT_KEYDOWN : KEYEVENT_KEYUP;
    out.native_key_code = static_cast<int>(event->nativeScanCode());
    out.modifiers = cefQtUtils::toCefEventFlags(event->modifiers()) | cefQtUtils::lockKeyFlags();
    // Either sign is enough. Keypad 5, for example, has keycode 84, which lies in the range 79 to
    // 91; it gets the keypad flag and, as Key_5, the code 0x65.
    const bool keypad = event->modifiers().testFlag(Qt::KeypadModifier) || isKeypadKeycode(event->nativeScanCode());
    if (keypad) out.modifiers |= EVENTFLAG_IS_KEY_PAD;
    out.windows_key_code = windowsKeyCode(event->key(), keypad);
    // Modifier keys keep both characters at 0, so pressing Shift alone produces a key-down and no
    // character event.
    if (!isModifierKey(event->key())) {
        out.character = firstUnit(event->text());
        out.unmodified_character = unmodifiedCharacter(*event);
    }
    return out;
}

// Narrower than its name: releasing a letter gives false, only the release of a modifier key gives
// true.
bool isKeyUpEvent(const QKeyEvent* event) {
    return event != nullptr && event->type() == QEvent::KeyRelease && isModifierKey(event->key());
}

void sendNativeKeyEvent(CefRefPtr<CefBrowser> browser, const QKeyEvent* event) {
    const std::optional<CefKeyEvent> key = toCefKeyEvent(event);
    // A null event or one that is not a key event has already become an empty optional, so this
    // one test covers those cases too.
    if (!key || !browser) return;
    CefRefPtr<CefBrowserHost> host = browser->GetHost();
    if (!host) return;
    // keyEventsForControlKey is not asked: its macOS bindings (Control+A to Home and the like)
    // would take select-all and the page's own shortcuts from Linux users.
    host->SendKeyEvent(*key);
    // The character event must follow its key-down and differs from it only in type. The arrow
    // keys have no text and stop at the key-down; a release never gets a character.
    if (key->type == KEYEVENT_KEYDOWN && key->character != 0) {
        CefKeyEvent character = *key;
        character.type = KEYEVENT_CHAR;
        host->SendKeyEvent(character);
    }
}

// The native codes compared here are macOS ones, whereas toCefKeyEvent fills the same field with
// xcb keycodes; its events would match the wrong keys.
std::optional<std::vector<CefKeyEvent>> keyEventsForControlKey(const CefKeyEvent& event) {
    if (event.type != KEYEVENT_KEYDOWN) return std::nullopt;
    const uint32_t m = event.modifiers;
    const bool control = (m & EVENTFLAG_CONTROL_DOWN) != 0;
    const bool command = (m & EVENTFLAG_COMMAND_DOWN) != 0;
    const bool option = (m & EVENTFLAG_ALT_DOWN) != 0;
    const bool shift = (m & EVENTFLAG_SHIFT_DOWN) != 0;
    // Control must stand alone: with Shift, Option or Command added, the key is left unmapped by
    // this block.
    if (control && !command && !option && !shift) {
        switch (event.native_key_code) {
        case 0x00: return std::vector{home()};
        case 0x0E: return std::vector{end()};
        case 0x0B: return std::vector{left()};
        case 0x03: return std::vector{right()};
        case 0x23: return std::vector{up()};
        case 0x2D: return std::vector{down()};
        case 0x02: return std::vector{forwardDelete()};
        case 0x04: return std::vector{backspace()};
        // Two steps whose order matters: Shift+End selects to the end of the line, then backspace
        // removes the selection.
        case 0x28: return std::vector{end(kShift), backspace()};
        // The empty list swallows the key; nullopt would let it be handled normally.
        case 0x10: logUnmappedEditingCommandOnce("Ctrl+Y"); return std::vector<CefKeyEvent>{};
        case 0x11: logUnmappedEditingCommandOnce("Ctrl+T"); return std::vector<CefKeyEvent>{};
        default: return std::nullopt;
        }
    }
    if (command && !control && !option) {
        // Shift is carried over, so Command+Right becomes End and Command+Shift+Right becomes
        // Shift+End, which selects.
        const uint32_t keepShift = m & EVENTFLAG_SHIFT_DOWN;
        switch (event.native_key_code) {
        case 0x33:
            if (shift) return std::nullopt;
            return std::vector{home(kShift), backspace()};
        case 0x7C: return std::vector{end(keepShift)};
        case 0x7B: return std::vector{home(keepShift)};
        default: return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<CefKeyEvent>> keyEventsForEditingCommand(const std::string& command) {
    // Built on the first call and never changed afterwards. Callers receive copies of the lists.
    // Line and paragraph commands share the same keys, since both are expressed with Home and End.
    static const std::unordered_map<std::string, std::vector<CefKeyEvent>> table = {
            {"moveToBeginningOfParagraph:", {home()}},
            {"moveToBeginningOfLine:", {home()}},
            {"moveToEndOfParagraph:", {end()}},
            {"moveToEndOfLine:", {end()}},
            {"moveLeft:", {left()}},
            {"moveBackward:", {left()}},
            {"moveRight:", {right()}},
            {"moveForward:", {right()}},
            {"moveUp:", {up()}},
            {"moveDown:", {down()}},
            {"moveToBeginningOfParagraphAndModifySelection:", {home(kShift)}},
            {"moveToBeginningOfLineAndModifySelection:", {home(kShift)}},
            {"moveToEndOfParagraphAndModifySelection:", {end(kShift)}},
            {"moveToEndOfLineAndModifySelection:", {end(kShift)}},
            {"moveLeftAndModifySelection:", {left(kShift)}},
            {"moveBackwardAndModifySelection:", {left(kShift)}},
            {"moveRightAndModifySelection:", {right(kShift)}},
            {"moveForwardAndModifySelection:", {right(kShift)}},
            {"moveUpAndModifySelection:", {up(kShift)}},
            {"moveDownAndModifySelection:", {down(kShift)}},
            {"deleteForward:", {forwardDelete()}},
            {"deleteBackward:", {backspace()}},
            {"deleteToEndOfLine:", {end(kShift), backspace()}},
            {"deleteToEndOfParagraph:", {end(kShift), backspace()}},
            {"deleteToBeginningOfLine:", {home(kShift), backspace()}},
            {"deleteToBeginningOfParagraph:", {home(kShift), backspace()}},
    };
    // Commands the browser handles from the key itself: not worth a log line.
    static const std::unordered_set<std::string> quiet = {
            "insertNewline:",
            "insertNewlineIgnoringFieldEditor:",
            "insertLineBreak:",
            "insertParagraphSeparator:",
            "insertTab:",
            "insertBacktab:",
            "insertTabIgnoringFieldEditor:",
            "cancelOperation:",
            "noop:",
    };
    if (const auto it = table.find(command); it != table.end()) return it->second;
    // Quiet and unknown commands both return nullopt; the set decides only whether a line is
    // logged.
    if (!quiet.contains(command)) logUnmappedEditingCommandOnce(command);
    return std::nullopt;
}

void logUnmappedEditingCommandOnce(const std::string& command) {
    // Main thread in practice; the lock keeps a stray caller from corrupting the set.
    static std::mutex mutex;
    static std::set<std::string> logged;
    {
        std::lock_guard lock(mutex);
        // insert() reports false for a name already present, so the test and the recording are one
        // step under the lock. The log call below runs after the lock is released.
        if (!logged.insert(command).second) return;
    }
    VEL_LOG(INFO, "Unmapped macOS editing command [{}]", command);
}

// Has two users: toCefKeyEvent leaves out the characters of these keys, and isKeyUpEvent accepts
// only their releases. A key added here changes both.
bool isModifierKey(int key) {
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock: return true;
    default: return false;
    }
}

}  // namespace vel::services::cefUtils
