// 1024-byte round trips game to host through the proxy, beside the same round trips over a bare
// SOCK_SEQPACKET socketpair; "ratio" is proxy time over bare time.
#include <ambrel/mac/MachPort.h>
#include <ambrel/mac/ZelIPCProxy.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

using namespace Ambrel::Mac;

namespace {

constexpr size_t kBytes = 1024;

// Echoes every data record on a client's port back to the client, until the quit port speaks.
void RunHost(const char* service, std::atomic<bool>& registered) {
    MachPort lookup(service);
    MachPort listen(512), mine(512);
    MachPortSet set;
    set.Add(&listen);
    set.Add(&mine);
    MachPort control(0u, false, false), fromHost(0u, false, false);
    listen.ForwardSendRights(lookup, nullptr, 0, 2000);
    char data[kMaxInlineData];
    for (;;) {
        unsigned long length = 0;
        MachPort right(0u, false, false);
        const MachPort member = set.Listen(data, sizeof(data), -1, &length, &right, nullptr);
        if (member.Name() == listen.Name() && right.IsValid()) {
            if (!control.IsValid()) {
                control = right;
                registered = true;
            } else {
                fromHost = right;
                mine.ForwardSendRights(fromHost, nullptr, 0, 2000);
            }
        } else if (member.Name() == mine.Name()) {
            if (length == 1 && data[0] == 'q') return;
            fromHost.Send(data, length, -1);
        }
    }
}

double BareRoundTripNs(int rounds) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    std::thread echo([&] {
        char buffer[2048];
        for (;;) {
            const ssize_t n = recv(pair[1], buffer, sizeof(buffer), 0);
            if (n <= 0) return;
            send(pair[1], buffer, size_t(n), MSG_NOSIGNAL);
        }
    });
    char out[kMsgSizeData] = {}, in[2048];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        send(pair[0], out, sizeof(out), MSG_NOSIGNAL);
        recv(pair[0], in, sizeof(in), 0);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    shutdown(pair[0], SHUT_RDWR);
    echo.join();
    close(pair[0]);
    close(pair[1]);
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / rounds;
}

void BM_ProxyRoundTrip1024(benchmark::State& state) {
    char folder[] = "/tmp/zel-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return state.SkipWithError("no folder");
    setenv("XDG_RUNTIME_DIR", folder, 1);
    setenv("QUARN_MACH_SERVICES", "quarn.bench.zel", 1);
    std::atomic<bool> first{true};
    double proxyNs = 0;
    {
        ZelIPCProxy proxy(ZelIPCProxyConfig{"quarn.bench.zel", [&](pid_t) { return first.exchange(false); }, {}, {}});
        if (!proxy.start()) return state.SkipWithError("proxy did not start");
        std::atomic<bool> registered{false};
        std::thread host(RunHost, "quarn.bench.zel", std::ref(registered));
        while (!registered) std::this_thread::yield();
        MachPort lookup("quarn.bench.zel");
        MachPort game(512), toHost(0u, false, false);
        int32_t pid = getpid();
        game.ForwardSendRights(lookup, &pid, 4, 2000);
        unsigned long length = 0;
        char data[kMaxInlineData];
        game.Recv(data, sizeof(data), -1, &length, &toHost);
        char out[kBytes];
        std::memset(out, 'x', sizeof(out));
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            toHost.Send(out, sizeof(out), -1);
            game.Recv(data, sizeof(data), -1, &length, nullptr);
        }
        proxyNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                                 .count()) /
                  double(std::max<int64_t>(state.iterations(), 1));
        toHost.Send("q", 1, -1);
        host.join();
        proxy.stop();
    }
    std::filesystem::remove_all(folder);
    const double bare = BareRoundTripNs(int(std::max<int64_t>(state.iterations(), 1000)));
    state.counters["bare_ns"] = bare;
    state.counters["proxy_ns"] = proxyNs;
    state.counters["ratio"] = bare > 0 ? proxyNs / bare : 0;
}
BENCHMARK(BM_ProxyRoundTrip1024)->UseRealTime();

}  // namespace
