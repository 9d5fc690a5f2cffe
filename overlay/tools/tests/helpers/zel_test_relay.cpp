// The agent's relay for the relay tests: a ZelIPCProxy on the service whose host check admits
// one pid and whose client check admits the pids the host listed. Lines on standard output:
// "relay: started" or "relay: failed", "relay: warning <line>" for the relay's warnings,
// "relay: stopped". "stop" on standard input stops the relay; the end of input ends the program.
//
//     zel_test_relay <service> <host pid>

#include <ambrel/mac/ZelIPCProxy.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

namespace {

std::mutex gOutput;

void say(const std::string& line) {
    std::lock_guard lock(gOutput);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const pid_t host = pid_t(std::strtol(argv[2], nullptr, 10));
    ZelIPCProxyConfig config;
    config.serviceName = argv[1];
    config.hostVerifier = [host](pid_t pid) { return pid == host; };
    config.clientVerifier = [](pid_t pid, const std::vector<pid_t>& allowed) {
        return std::find(allowed.begin(), allowed.end(), pid) != allowed.end();
    };
    config.warningLog = [](const std::string& line) { say("relay: warning " + line); };
    ZelIPCProxy proxy(std::move(config));
    say(proxy.start() ? "relay: started" : "relay: failed");
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "stop") {
            proxy.stop();
            say("relay: stopped");
        }
    }
    return 0;
}
