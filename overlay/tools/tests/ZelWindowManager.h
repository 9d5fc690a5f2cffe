#pragma once

// A real window manager from Debian on the test's display (openbox, fluxbox, xfwm4 with its
// compositor; icewm for the rows that name it), started by the test and ended with it, and the game
// rows run under each of the first three as well as bare. The manager's home, XDG folders and session bus are the test's own: everything it
// writes stays in the folder given.

#include "ZelHostSupport.h"

#include <quarn/test/RunningChild.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace ZelHostTest {

enum class Manager { Bare, Openbox, Fluxbox, Xfwm4, Icewm };

inline const char* NameOf(Manager manager) {
    switch (manager) {
    case Manager::Bare: return "Bare";
    case Manager::Openbox: return "Openbox";
    case Manager::Fluxbox: return "Fluxbox";
    case Manager::Xfwm4: return "Xfwm4";
    case Manager::Icewm: return "Icewm";
    }
    return "Unknown";
}

// Every manager a game row runs under, bare first.
inline std::vector<Manager> EveryManager() {
    return {Manager::Bare, Manager::Openbox, Manager::Fluxbox, Manager::Xfwm4};
}

// A row of a table run under a manager: the row's name, then the manager's.
template <class Row>
struct OnManager {
    Row row;
    Manager manager;
};

template <class Row>
void PrintTo(const OnManager<Row>& run, std::ostream* out) {
    *out << run.row.name << "_" << NameOf(run.manager);
}

// Each row under each of the managers (every one by default).
template <class Row>
std::vector<OnManager<Row>> UnderManagers(const std::vector<Row>& rows,
                                          const std::vector<Manager>& managers = EveryManager()) {
    std::vector<OnManager<Row>> runs;
    for (const Row& row : rows) {
        for (Manager manager : managers) runs.push_back({row, manager});
    }
    return runs;
}

template <class Row>
std::string ManagedRowName(const testing::TestParamInfo<OnManager<Row>>& info) {
    return std::string(info.param.row.name) + "_" + NameOf(info.param.manager);
}

inline std::string ManagerName(const testing::TestParamInfo<Manager>& info) { return NameOf(info.param); }

// The manager on $DISPLAY while the object lives, its folders under folder/wm. The constructor
// returns once the manager manages windows (it owns WM_S0 where it takes it, names a live
// _NET_SUPPORTING_WM_CHECK window, and frames a window mapped to see), or error() says why not.
// Bare starts nothing. It starts no helper a test does not need: fluxbox reads an init file of
// the test's whose style overlay leaves the background unset, so fbsetbg (and its dialog where no
// wallpaper setter is installed) never runs. It runs kept (Quarn::Test::KeptCommand) in a process group of
// its own: at its end it gets SIGTERM, is killed when it does not end within seconds (fluxbox's
// handler of SIGTERM may wait for ever on a lock it interrupted), and whatever it started goes
// with it, its session bus and what left its group or session included. A folder of stand-ins
// given comes first on its PATH.
class WindowManager {
public:
    WindowManager(Manager which, const std::string& folder, const std::string& standIns = "") : mWhich(which) {
        if (which == Manager::Bare) return;
        const std::string program = which == Manager::Openbox   ? "openbox"
                                    : which == Manager::Fluxbox ? "fluxbox"
                                    : which == Manager::Icewm   ? "icewm"
                                                                : "xfwm4";
        if (Quarn::Test::RunCommand({"/bin/sh", "-c", "command -v " + program}).out.empty()) {
            mError = program + " is missing (scripts/install-deps installs it)";
            return;
        }
        const std::string base = folder + "/wm";
        for (const std::string& dir : {base, base + "/home", base + "/config", base + "/cache", base + "/data",
                                       base + "/state", base + "/run"}) {
            ::mkdir(dir.c_str(), 0700);
        }
        const char* path = std::getenv("PATH");
        const std::string searched =
                (standIns.empty() ? "" : standIns + ":") + (path != nullptr ? path : "/usr/bin:/bin");
        std::vector<std::string> command{"/usr/bin/env", "-u", "LD_PRELOAD", "-u", "SESSION_MANAGER",
                                         "HOME=" + base + "/home", "XDG_CONFIG_HOME=" + base + "/config",
                                         "XDG_CACHE_HOME=" + base + "/cache", "XDG_DATA_HOME=" + base + "/data",
                                         "XDG_STATE_HOME=" + base + "/state", "XDG_RUNTIME_DIR=" + base + "/run",
                                         // No bus but the one below: nothing is started for a bus name.
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + base + "/run/no-bus", "NO_AT_BRIDGE=1",
                                         "PATH=" + searched, "/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
        if (which == Manager::Xfwm4) {
            // Its settings come from xfconfd, which a session bus of its own starts.
            command.insert(command.end(), {"dbus-run-session", "--", "xfwm4", "--compositor=on"});
        } else if (which == Manager::Fluxbox) {
            // Its folder made first: into a new one it copies the package's init over the one
            // named. "unset" leaves the root window alone ("none" still runs fbsetbg -z); the
            // configuration's version is the package's, so fluxbox-update_configs has nothing to do.
            const std::string own = base + "/home/.fluxbox", init = own + "/init", overlay = own + "/overlay";
            ::mkdir(own.c_str(), 0700);
            Quarn::Test::WriteFile(overlay, "background: unset\n");
            const std::string settings =
                    "session.configVersion: 13\nsession.styleOverlay: " + overlay + "\nsession.screen0.rootCommand:\n";
            Quarn::Test::WriteFile(init, settings);
            command.insert(command.end(), {"fluxbox", "-rc", init});
        } else {
            command.push_back(program);
        }
        mProcess.emplace(Quarn::Test::KeptCommand(command), 0, true);
        if (mProcess->pid() <= 0) {
            mError = program + " did not start";
            return;
        }
        if (!waitUntilManaging()) mError = program + " did not come to manage windows: " + mWaited;
        if (!mError.empty()) mError += "\n" + mProcess->said();
    }
    ~WindowManager() {
        // The keeper alone: it passes SIGTERM on to the manager and ends the rest itself.
        if (mProcess) mProcess->end(std::chrono::seconds(20));
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    Manager which() const { return mWhich; }
    // Its process group, 0 when bare.
    pid_t group() const { return mProcess ? mProcess->pid() : 0; }
    const char* error() const { return mError.empty() ? nullptr : mError.c_str(); }
    // What it said so far.
    std::string said() { return mProcess ? mProcess->said() : ""; }

private:
    // The window a property of the window names, or 0.
    static Window windowIn(Display* display, Window window, Atom property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window named = 0;
        if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                               &data) == Success &&
            type == XA_WINDOW && format == 32 && count == 1)
            named = Window(reinterpret_cast<unsigned long*>(data)[0]);
        if (data != nullptr) XFree(data);
        return named;
    }
    static int ignoreErrors(Display*, XErrorEvent*) { return 0; }

    bool waitUntilManaging() {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            mWaited = "no display";
            return false;
        }
        XErrorHandler previous = XSetErrorHandler(ignoreErrors);
        const Window root = DefaultRootWindow(display);
        const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        const Atom selection = XInternAtom(display, "WM_S0", False);
        const bool takesSelection = mWhich != Manager::Fluxbox;
        mWaited = takesSelection ? "WM_S0 owned and a live _NET_SUPPORTING_WM_CHECK window"
                                 : "a live _NET_SUPPORTING_WM_CHECK window";
        bool managing = Quarn::Test::WaitUntil(
                [&] {
                    if (mProcess->waitForEnd(std::chrono::seconds(0))) return true;
                    if (takesSelection && XGetSelectionOwner(display, selection) == 0) return false;
                    // A manager that ended leaves its property naming a window that is gone.
                    const Window supporting = windowIn(display, root, check);
                    return supporting != 0 && windowIn(display, supporting, check) == supporting;
                },
                std::chrono::seconds(60));
        if (managing && mProcess->waitForEnd(std::chrono::seconds(0))) {
            mWaited = "it ended";
            managing = false;
        }
        if (managing) {
            // A window mapped now is framed: its parent is no longer the root. (One mapped while
            // the manager was still starting may be left as it is: each try maps a new one.)
            mWaited = "a frame around a window mapped to see";
            managing = Quarn::Test::WaitUntil(
                    [&] {
                        const Window probe = XCreateSimpleWindow(display, root, 0, 0, 64, 64, 0, 0, 0);
                        XMapWindow(display, probe);
                        XSync(display, False);
                        const bool framed = Quarn::Test::WaitUntil(
                                [&] {
                                    Window rootOf = 0, parent = 0, *children = nullptr;
                                    unsigned count = 0;
                                    if (XQueryTree(display, probe, &rootOf, &parent, &children, &count) == 0)
                                        return false;
                                    if (children != nullptr) XFree(children);
                                    return parent != 0 && parent != root;
                                },
                                std::chrono::seconds(2));
                        XDestroyWindow(display, probe);
                        XSync(display, False);
                        return framed;
                    },
                    std::chrono::seconds(60));
        }
        XSetErrorHandler(previous);
        XCloseDisplay(display);
        return managing;
    }

    Manager mWhich;
    std::string mError, mWaited;
    std::optional<Process> mProcess;
};

}  // namespace ZelHostTest
