#pragma once

// What the application asks of the input and cursor layers. So far the least forms: the game is
// the front process (the tests may say otherwise), its main window has focus, and the state
// changes are taken without effect.

#include <input/ZelCursorState.h>
#include <input/ZelInputTapHotKeys.h>

#include <ZelIPC.h>

#include <cstdint>

// The game is the active application. True unless a test says otherwise.
bool IsFrontProcess();
// Test seam: 1 front, 0 not, -1 back to the layer's own answer.
void SetFrontProcessOverride(int value);
// The game's main window has focus (API mode or hook mode).
bool MainZelWindowHasFocus(bool apiInUse);

void SetInputZelState(bool zelActive);
void SetInputFocusState(bool focused);
// The focus changes the tap has judged from the game's events so far (0 without the tap). A frame
// asks it before it asks the server, and gives its answer with it: an answer asked before the tap
// judged a change is older than what the tap knows, and is not taken.
uint64_t InputFocusChanges();
void SetInputFocusStateAsOf(bool focused, uint64_t asked);
// The state of the 256 virtual keys (high bit: down): with api, the API mode's input context's;
// otherwise the hook mode's, which has none yet (nothing is copied).
void GetKeyboardState(uint8_t* keys, bool api = true);
// The input hooks' own table of the 256 virtual keys (high bit: down); the debug panel's arrow
// keys read it. Zero so far (the tests fill it).
uint8_t* InputKeyState();

// The API mode's input context: translates one XEvent of the game (pointer events only on the
// main game window, GetMainZelWindow, an X window id) and hands the record to forward; non-zero when
// the game must drop the event (the overlay is shown or a hot key is held).
using ForwardInputEvent = bool (*)(const ZelIPC::InputEvent& event, const void* data);
int HandleAPIInputEvent(const void* event, ForwardInputEvent forward);
// Test seam: forgets the key state and the last click.
void ResetAPIInputContext();
// A second press of the same button within this many milliseconds of event time is a double-click.
constexpr uint32_t kDoubleClickMs = 400;

// The library's key-state array, refreshed once a frame from the input layer; the hot keys read it.
extern uint8_t gZelKeyboardData[256];
