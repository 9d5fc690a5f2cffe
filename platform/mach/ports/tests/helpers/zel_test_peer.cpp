// A peer of the overlay IPC proxy for the tests, driven by lines on standard input.
//   zel_test_peer host <service>: registers as host; "allow <pids...>" and "raw <hex>" send
//     control messages; introductions are answered and printed as "client <pid>", data is
//     echoed back.
//   zel_test_peer proxy <service>: runs a proxy on the service, prints "started" or "failed".
//   zel_test_peer game <service>: "hello [pid]" introduces it (greeting: its own pid or the one
//     given), "wait" prints the answer, "talk" runs 100 exact round trips of 1024 bytes.
// Every event is one line on standard output.

#include <ambrel/mac/MachPort.h>
#include <ambrel/mac/ZelIPCProxy.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Ambrel::Mac;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool readLine(std::string& line, int timeoutMs) {
    pollfd input{0, POLLIN, 0};
    if (::poll(&input, 1, timeoutMs) <= 0) return timeoutMs < 0 ? false : (line.clear(), true);
    line.clear();
    char c;
    while (::read(0, &c, 1) == 1) {
        if (c == '\n') return true;
        line += c;
    }
    std::exit(0);  // end of input: the test is done with us
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

int host(const char* service) {
    MachPort lookup(service);
    if (!lookup.IsValid()) return say("no service"), 1;
    MachPort listen(512);
    MachPortSet set;
    set.Add(&listen);
    MachPort control(0u, false, false);
    struct Client {
        MachPort fromHost{0u, false, false};
        MachPort mine{512};
    };
    std::list<Client> clients;
    std::string line;
    readLine(line, -1);  // "hello": the test knows our pid by now
    listen.ForwardSendRights(lookup, const_cast<char*>("host"), 4, 2000);
    for (;;) {
        char data[kMaxInlineData];
        unsigned long length = 0;
        MachPort right(0u, false, false);
        const MachPort member = set.Listen(data, sizeof(data), 10, &length, &right, nullptr);
        if (member.Name() == listen.Name() && right.IsValid()) {
            if (!control.IsValid()) {
                control = right;
                say("registered");
            } else {
                int32_t pid = 0;
                if (length >= 4) std::memcpy(&pid, data, 4);
                Client& client = clients.emplace_back();
                client.fromHost = right;
                set.Add(&client.mine);
                client.mine.ForwardSendRights(client.fromHost, const_cast<char*>("conn"), 4, 2000);
                say("client " + std::to_string(pid));
            }
        } else if (member.Name() != 0) {
            for (Client& client : clients)
                if (client.mine.Name() == member.Name()) client.fromHost.Send(data, length, 2000);
        }
        if (readLine(line, 0) && !line.empty()) {
            std::istringstream words(line);
            std::string command;
            words >> command;
            std::vector<uint8_t> message;
            if (command == "allow") {
                std::vector<int32_t> pids;
                for (int32_t pid; words >> pid;) pids.push_back(pid);
                message.resize(8 + 4 * pids.size());
                const int32_t head[2] = {1, int32_t(4 * pids.size())};
                std::memcpy(message.data(), head, 8);
                if (!pids.empty()) std::memcpy(message.data() + 8, pids.data(), 4 * pids.size());
            } else if (command == "raw") {
                std::string hex;
                words >> hex;
                message = fromHex(hex);
            }
            say(control.Send(message.data(), message.size(), 2000) == kMPSuccess ? "sent" : "failed");
        }
    }
}

int game(const char* service) {
    std::unique_ptr<MachPort> mine;
    MachPort toHost(0u, false, false);
    std::string line;
    while (readLine(line, -1)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "hello") {
            int32_t pid = ::getpid();
            words >> pid;
            MachPort lookup(service);
            mine = std::make_unique<MachPort>(512);
            say(mine->ForwardSendRights(lookup, &pid, 4, 2000) == kMPSuccess ? "sent" : "failed");
        } else if (command == "wait" && mine) {
            char data[kMaxInlineData];
            unsigned long length = 0;
            MachPort right(0u, false, false);
            const int result = mine->Recv(data, sizeof(data), -1, &length, &right);
            toHost = right;
            say("answered " + std::to_string(result) + " " + std::string(data, length) +
                (toHost.IsValid() ? " right" : ""));
        } else if (command == "watch" && toHost.IsValid()) {
            MachPort watcher(-1);
            watcher.Watch(toHost);
            say(watcher.Recv(nullptr, 0, -1, nullptr, nullptr) == kMPDeadName ? "dead" : "alive");
        } else if (command == "talk" && mine) {
            int good = 0;
            for (int i = 0; i < 100; ++i) {
                std::vector<char> out(1024, char('a' + i % 26));
                std::memcpy(out.data(), &i, sizeof(i));
                if (toHost.Send(out.data(), out.size(), 2000) != kMPSuccess) break;
                char data[kMaxInlineData];
                unsigned long length = 0;
                if (mine->Recv(data, sizeof(data), -1, &length, nullptr) != kMPSuccess) break;
                if (length == out.size() && std::memcmp(data, out.data(), length) == 0) ++good;
            }
            say("talked " + std::to_string(good));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string role = argv[1];
    if (role == "host") return host(argv[2]);
    if (role == "game") return game(argv[2]);
    if (role == "proxy") {
        ZelIPCProxy proxy(ZelIPCProxyConfig{argv[2], {}, {}, {}});
        say(proxy.start() ? "started" : "failed");
        std::string line;
        while (readLine(line, -1)) {}
    }
    return 2;
}
