// quarn-zel-host: the stand-in overlay host, or with --game the probe game.
//
//     quarn-zel-host [--service <name>] [--telemetry-service <name> | --no-telemetry] [--proxy]
//                    [--commands | --show [--windows <n>]] [--ready-file <path>] [--debug]
//     quarn-zel-host --game [--service <name>] [--commands]
//
// The service defaults to "quarn.ambrel.zel", the telemetry channel to "quarn.ambrel.tel"; the
// sockets live in the port layer's folder ($XDG_RUNTIME_DIR/quarn). --proxy reaches the games
// through the relay that serves the service. --commands reads commands from standard input
// (see HostTool.h and GameProbe.h). --show sends each game only Start and one window of one
// colour, 200 x 100 at (40, 60), in place of the built-in script, and answers each Reset of the
// game (its overlay cleared its windows) with the window again (ResetWindows and its image), one
// answer for the Resets that came before it went; --windows <n> makes it n such windows side by
// side (1 to 3). --ready-file names a file the host makes once it serves.
// --debug prints every game's statistics (sent each frame), not one line a minute, and every
// input event it sends while the overlay is open.

#include <zeltool/GameProbe.h>
#include <zeltool/HostTool.h>

#include <ZelIPC.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// The named array allocation the runtime libraries call; only the size matters here.
void* operator new[](std::size_t size, const char*, int, unsigned, const char*, int) { return ::operator new[](size); }

namespace {

int usage(std::FILE* to = stderr, int status = 2) {
    std::fprintf(to,
                 "usage: quarn-zel-host [--service <name>] [--telemetry-service <name> | --no-telemetry] [--proxy] "
                 "[--commands | --show [--windows <n>]] [--ready-file <path>] [--debug]\n"
                 "       quarn-zel-host --game [--service <name>] [--commands]\n");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    ZelTool::HostOptions host;
    host.service = ZelIPC::kOverlayServiceName;
    host.telemetryService = ZelIPC::kTelemetryServiceName;
    bool game = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--help" || option == "-help" || option == "-h") {
            return usage(stdout, 0);
        } else if (option == "--game") {
            game = true;
        } else if (option == "--service" && hasValue) {
            host.service = argv[++i];
        } else if (option == "--telemetry-service" && hasValue) {
            host.telemetryService = argv[++i];
        } else if (option == "--no-telemetry") {
            host.telemetry = false;
        } else if (option == "--proxy") {
            host.proxy = true;
        } else if (option == "--commands") {
            host.commands = true;
        } else if (option == "--show") {
            host.show = true;
        } else if (option == "--windows" && hasValue) {
            const std::string value = argv[++i];
            if (value.size() != 1 || value[0] < '1' || value[0] > char('0' + ZelTool::kMaxShowWindows)) {
                std::fprintf(stderr, "quarn-zel-host: --windows takes 1 to %d\n", ZelTool::kMaxShowWindows);
                return usage();
            }
            host.showWindows = value[0] - '0';
        } else if (option == "--debug") {
            host.debug = true;
        } else if (option == "--ready-file" && hasValue) {
            host.readyFile = argv[++i];
        } else {
            const bool takesValue = option == "--service" || option == "--telemetry-service" ||
                                    option == "--ready-file" || option == "--windows";
            std::fprintf(stderr,
                         takesValue ? "quarn-zel-host: [%s] takes a value\n" : "quarn-zel-host: unknown option [%s]\n",
                         option.c_str());
            return usage();
        }
    }
    if (game) return ZelTool::RunGame(ZelTool::GameOptions{host.service, host.commands});
    return ZelTool::RunHost(host);
}
