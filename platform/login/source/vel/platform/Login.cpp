#include <vel/platform/Login.h>

#include <vel/platform/Folders.h>

#include <cstdlib>
#include <cstring>
#include <systemd/sd-login.h>

namespace vel::platform {

namespace {

struct FreeString {
    char* text = nullptr;
    ~FreeString() { std::free(text); }
};

}  // namespace

ConsoleSession consoleSession() {
    ConsoleSession session;
    FreeString id;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &id.text, &uid) < 0 || id.text == nullptr) return session;
    FreeString kind;
    if (sd_session_get_class(id.text, &kind.text) >= 0 && kind.text && std::strcmp(kind.text, "greeter") == 0) {
        session.state = ConsoleSession::State::Greeter;
        return session;
    }
    const long gid = groupOf(static_cast<unsigned>(uid));
    std::string name = userNameOf(static_cast<unsigned>(uid));
    if (name.empty() || gid < 0) return session;
    session.state = ConsoleSession::State::User;
    session.uid = static_cast<uint32_t>(uid);
    session.gid = static_cast<uint32_t>(gid);
    session.name = std::move(name);
    return session;
}

}  // namespace vel::platform
