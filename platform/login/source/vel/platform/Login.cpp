#include <vel/platform/Login.h>

#include <vel/platform/Folders.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <systemd/sd-login.h>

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
