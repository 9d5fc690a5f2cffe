#pragma once

// The probe game: a ZelIPCClient on the overlay service that prints what arrives ("game:
// received ..."), reads each image through the image bin and releases it ("game: image window=..
// frame=.. bytes=.. offset=.. sha256=.."), answers FrameConsumed for images with a frame id and
// GameRequestInfo with the game texts it was given. Its telemetry goes through the overlay's
// dispatcher on the telemetry channel.
//
// Without commands it begins and records a telemetry session with a few messages, polls every
// millisecond and checks the pipe (reconnecting) every 100 ms. With commands the lines of
// standard input drive it:
//
//     start | check           ZelIPCClient::start, checkPipe(true)
//     freeze | advance <ms>   holds the up-time clock the attempts are timed by, moves it on
//     send <bytes>            a KeyboardEvent of that many payload bytes, directly
//     screen <w> <h>          a ScreenSize
//     stats <n>               n GameStats, as n frames send them
//     tel begin | record | end
//     tel burst <n>           n Setup messages "burst <i>"
//     tel text <n>            one message of n characters
//     tel stats               "%f, %I64u, %i, %i, %i" with 2.5, 12345678901234, 1, -2, 3
//     tel bad-renderer | null-format | event
//     quit

#include <string>

namespace ZelTool {

struct GameOptions {
    std::string service;
    bool commands = false;
};

int RunGame(const GameOptions& options);

}  // namespace ZelTool
