// For a test that needs a real display: the test runs itself again, alone, under xvfb-run.
//
//     TEST_F(Panels, ...) {
//         QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
//         ... the body, in the copy under xvfb-run ...
//     }
#pragma once

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace Quarn::Test {

// Whether Qt's xcb backend may make GL contexts (Mesa's software renderer on Xvfb's screen).
enum class XvfbGl { Off, On };

// The wrapper of the copy. libxkbcommon-x11 hands strndup a keymap name with no NUL inside its
// buffer, which is fine for strndup but fails AddressSanitizer's strict string checks: the copy
// runs without them. GL needs a true-colour screen; Xvfb's default is 8 bits deep.
// xvfb-run -a takes the first free display from its start number on, not atomically: copies
// started together would pick the same one, so each starts its search at its own number.
// screen: Xvfb's screen option, e.g. "-screen 0 1920x1080x24" (GL's true-colour one by default).
// "ASAN_OPTIONS=<this process's>:strict_string_checks=0", for a child that opens an X display.
inline std::string lenientAsanOptions() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
    return "ASAN_OPTIONS=" + options + "strict_string_checks=0";
}

inline std::vector<std::string> xvfbWrapper(XvfbGl gl = XvfbGl::Off, const std::string& screen = {}) {
    std::vector<std::string> wrapper{"env", lenientAsanOptions()};
    if (gl == XvfbGl::Off) wrapper.push_back("QT_XCB_GL_INTEGRATION=none");
    wrapper.insert(wrapper.end(), {"xvfb-run", "-a", "-n", std::to_string(100 + ::getpid() % 30000)});
    if (!screen.empty()) {
        wrapper.insert(wrapper.end(), {"-s", screen});
    } else if (gl == XvfbGl::On) {
        wrapper.insert(wrapper.end(), {"-s", "-screen 0 1280x1024x24"});
    }
    return wrapper;
}

}  // namespace Quarn::Test

// Outside the copy: reruns the test under xvfb-run (skips without it) and returns; the rest of
// the body runs in the copy. The arguments are xvfbWrapper's: the GL switch, then the screen.
#define QUARN_UNDER_XVFB(...)                                             \
    do {                                                                  \
        if (!::Quarn::Test::InRerun()) {                                  \
            QUARN_REQUIRE_TOOL("xvfb-run");                               \
            QUARN_RERUN_THROUGH(::Quarn::Test::xvfbWrapper(__VA_ARGS__)); \
            return;                                                       \
        }                                                                 \
    } while (0)
