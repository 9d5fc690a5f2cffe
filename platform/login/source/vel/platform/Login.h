#pragma once

// The user at the machine's console, as logind records it.

#include <cstdint>
#include <optional>
#include <string>

namespace vel::platform {

struct ConsoleSession {
    enum class State { None, Greeter, User };
    // None: no logind, no seat0 or no active session on it. Greeter: the log-in screen holds the
    // seat (the other fields are empty). User: uid, gid and name are the session user's.
    State state = State::None;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string name;
    // The session's X display (":0"), empty when logind names none; its type ("x11", "wayland",
    // "tty", ...), empty when unknown.
    std::string display{};
    std::string type{};
    // XAUTHORITY in the environment of the session's leader process, empty when it has none (or
    // it cannot be read).
    std::string xauthority{};
};

// Asked afresh on every call; any thread. Where logind names no user and a fallback is set,
// that user.
ConsoleSession consoleSession();

// The user consoleSession names where logind names none (a machine without a seat, as in CI);
// none clears it. False, and nothing set, for a uid the password database does not know.
bool setConsoleUserFallback(std::optional<uint32_t> uid);

}  // namespace vel::platform
