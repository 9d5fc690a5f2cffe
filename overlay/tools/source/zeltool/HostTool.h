#pragma once

// The stand-in overlay host. It serves the overlay service (a ZelIPCServer) or, with proxy, sits
// behind the agent's relay (a ZelIPCProxyHost, started again whenever the relay is back), and
// serves the telemetry channel with a second ZelIPCServer whose records it prints. Every message
// a game sends is printed with its fields ("host: received id=<pid> ..."), but for the statistics
// a game sends each frame (GameStats): one line a minute of each game, all of them with debug;
// GameRequestInfo is answered with the host's game texts and GameInitialInfoComplete.
//
// Without commands each game that connects gets the built-in script (Start, SetHotkey, three
// windows with generated BGRA images, a move, an animation, a close, SetZelMode and the game
// texts); with show each game gets only Start (the hot keys at their defaults, Shift+F1 opens
// the overlay) and window 2 of one colour (kShowColour), 200 x 100 at (40, 60), with showWindows
// above 1 also windows 3 and 4 beside it (kShowStep to the right), and after each Reset it sends
// (its overlay cleared its windows: a new context, a new size) ResetWindows naming them, which
// brings the background back, and their images again: one answer for all the Resets that came
// before it went, one a turn of the main thread at most. With commands the lines of standard
// input say what to send, and a Reset gets no answer:
//
//     script                  the built-in script, to every game
//     show [<n>]              Start and n show windows (1 to 3, default 1), to every game
//     images <n> [<w> <h>]    n WindowUpdates of w x h (256 x 256) for windows 1 to 3, frame ids
//                             1 to n, at most 32 not yet consumed (FrameConsumed) at a time
//     update <window> <bytes> one WindowUpdate with an image of that many bytes
//     mode [0|1]              SetZelMode (1: shown), to every game
//     cursor <type>           SetCursor with that cursor type, to every game
//     allow <pid>...          sendAllowedPids (behind the relay)
//     status                  the connected games
//     quit
//
// The handler runs on the server's thread; scripts and commands on the main thread.

#include <ZelIPCHandler.h>

#include <cstdint>
#include <string>

namespace ZelTool {

// The show window: its id, place, size and colour (0xRRGGBB, opaque).
constexpr uint32_t kShowWindow = 2;
constexpr int kShowX = 40, kShowY = 60, kShowWidth = 200, kShowHeight = 100;
constexpr uint32_t kShowColour = 0x20A0F0;
constexpr int kShowStep = 240;
constexpr int kMaxShowWindows = 3;

struct HostOptions {
    std::string service;
    std::string telemetryService;
    bool telemetry = true;
    bool proxy = false;
    bool commands = false;
    bool show = false;
    int showWindows = 1;  // 1 to kMaxShowWindows
    // Made (empty, 0600) once the host serves or, behind a relay, once it has started.
    std::string readyFile;
    // Every GameStats line, not one a minute.
    bool debug = false;
};

// Runs until SIGINT, SIGTERM, "quit" or the end of the commands; the exit status.
int RunHost(const HostOptions& options);

}  // namespace ZelTool
