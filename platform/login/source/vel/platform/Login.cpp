#include <vel/platform/Login.h>

#include <vel/platform/Folders.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <systemd/sd-login.h>
#include <sys/types.h>

namespace vel::platform {

namespace {

struct FreeString {
    char* text = nullptr;
    ~FreeString() { std::free(text); }
};

// -1: none.
std::atomic<int64_t> gFallbackUid{-1};

ConsoleSession userSession(uid_t uid) {
    ConsoleSession session;
    const long gid = groupOf(static_cast<unsigned>(uid));
    std::string name = userNameOf(static_cast<unsigned>(uid));
    if (name.empty() || gid < 0) return session;
    session.state = ConsoleSession::State::User;
    session.uid = static_cast<uint32_t>(uid);
    session.gid = static_cast<uint32_t>(gid);
    session.name = std::move(name);
    return session;
}

// XAUTHORITY in the process's environment as it was started.
std::string xauthorityOf(pid_t pid) {
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    constexpr std::string_view kName = "XAUTHORITY=";
    // An environment larger than this is no session leader's.
    constexpr size_t kMaxEntries = 4096;
    std::string entry;
    for (size_t n = 0; n < kMaxEntries && std::getline(environ, entry, '\0'); ++n) {
        if (entry.size() > kName.size() && entry.compare(0, kName.size(), kName) == 0)
            return entry.substr(kName.size());
    }
    return {};
}

// The session's leader, from logind's state file of the session (as sd-login reads it).
pid_t leaderOf(const char* sessionId) {
    if (std::strchr(sessionId, '/') != nullptr) return 0;
    std::ifstream state(std::string("/run/systemd/sessions/") + sessionId);
    std::string line;
    while (std::getline(state, line)) {
        if (line.rfind("LEADER=", 0) != 0) continue;
        const std::string value = line.substr(7);
        if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return 0;
        return static_cast<pid_t>(std::stol(value));
    }
    return 0;
}

ConsoleSession logindSession() {
    ConsoleSession session;
    FreeString id;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &id.text, &uid) < 0 || id.text == nullptr) return session;
    FreeString kind;
    if (sd_session_get_class(id.text, &kind.text) >= 0 && kind.text && std::strcmp(kind.text, "greeter") == 0) {
        session.state = ConsoleSession::State::Greeter;
        return session;
    }
    session = userSession(uid);
    if (session.state != ConsoleSession::State::User) return session;
    FreeString display;
    if (sd_session_get_display(id.text, &display.text) >= 0 && display.text != nullptr) session.display = display.text;
    FreeString type;
    if (sd_session_get_type(id.text, &type.text) >= 0 && type.text != nullptr) session.type = type.text;
    if (const pid_t leader = leaderOf(id.text); leader > 0) session.xauthority = xauthorityOf(leader);
    return session;
}

}  // namespace

ConsoleSession consoleSession() {
    ConsoleSession session = logindSession();
    const int64_t fallback = gFallbackUid.load();
    if (session.state == ConsoleSession::State::User || fallback < 0) return session;
    ConsoleSession stand = userSession(static_cast<uid_t>(fallback));
    return stand.state == ConsoleSession::State::User ? stand : session;
}

bool setConsoleUserFallback(std::optional<uint32_t> uid) {
    if (!uid) {
        gFallbackUid = -1;
        return true;
    }
    if (userNameOf(*uid).empty() || groupOf(*uid) < 0) return false;
    gFallbackUid = *uid;
    return true;
}

}  // namespace vel::platform
