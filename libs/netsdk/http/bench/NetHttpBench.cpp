// Download of a 1 GiB file over loopback TLS from nginx: NetHttp beside curl
// from the same server (curl's time over ours is printed as "vs_curl"; above
// 1 means NetHttp is faster).
#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/core/Socket.h>
#include <netsdk/http/NetHttp.h>
#include <netsdk/tls/NetSsl.h>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <quarn/test/TestKit.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr long long kFileSize = 1LL << 30;

bool run(const std::vector<std::string>& argv) { return Quarn::Test::RunCommand(argv, "").ok(); }

int freePort() { return Quarn::Test::FreeLoopbackPort(); }

// A test root, a leaf for localhost, the file and nginx serving it.
struct Server {
    Quarn::Test::TempDir dir{"quarn-http-bench"};
    pid_t pid = -1;
    int port = 0;
    std::string rootPem;

    Server() {
        const std::string ext = dir / "ext";
        Quarn::Test::WriteFile(ext,
                               "[req]\ndistinguished_name=dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:TRUE\n"
                               "keyUsage=keyCertSign\n[leaf]\nsubjectAltName=DNS:localhost\n");
        if (!run({"openssl", "req", "-x509", "-new", "-nodes", "-newkey", "rsa:2048", "-keyout", dir / "root.key",
                  "-out", dir / "root.crt", "-subj", "/CN=Bench Root", "-days", "2", "-config", ext, "-extensions",
                  "ca"}) ||
            !run({"openssl", "req", "-new", "-nodes", "-newkey", "rsa:2048", "-keyout", dir / "leaf.key", "-out",
                  dir / "leaf.csr", "-subj", "/CN=localhost", "-config", ext}) ||
            !run({"openssl", "x509", "-req", "-in", dir / "leaf.csr", "-CA", dir / "root.crt", "-CAkey",
                  dir / "root.key", "-CAcreateserial", "-days", "2", "-out", dir / "leaf.crt", "-extfile", ext,
                  "-extensions", "leaf", "-sha256"}))
            return;
        rootPem = Quarn::Test::ReadFile(dir / "root.crt");
        {
            std::ofstream file(dir / "big", std::ios::binary);
            std::vector<char> block(1 << 20);
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 7);
            for (long long written = 0; written < kFileSize; written += static_cast<long long>(block.size()))
                file.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        for (int attempt = 0; attempt < 10 && port == 0; ++attempt) {
            const int candidate = freePort();
            const std::string conf = dir / "nginx.conf";
            Quarn::Test::WriteFile(conf, "daemon off;\nmaster_process off;\nerror_log " + dir / "error.log" +
                                                 ";\npid " + dir / "nginx.pid" +
                                                 ";\nevents {}\nhttp {\n access_log off;\n server {\n  listen "
                                                 "127.0.0.1:" +
                                                 std::to_string(candidate) + " ssl;\n  ssl_certificate " +
                                                 dir / "leaf.crt" + ";\n  ssl_certificate_key " + dir / "leaf.key" +
                                                 ";\n  root " + dir.path() + ";\n }\n}\n");
            std::vector<std::string> words{"nginx", "-c", conf, "-p", dir.path()};
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            const std::string nginx = Quarn::Test::FindTool("nginx");
            if (nginx.empty() || posix_spawn(&pid, nginx.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
                pid = -1;
            // Its own listener: another program may have taken the port in between.
            for (int wait = 0; wait < 200 && !Quarn::Test::ListensOnLoopback(pid, candidate); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (Quarn::Test::ListensOnLoopback(pid, candidate)) port = candidate;
            else if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
                pid = -1;
            }
        }
    }
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string url() const { return "https://localhost:" + std::to_string(port) + "/big"; }
};

Server& server() {
    static Server instance;
    return instance;
}

double curlSeconds() {
    Server& s = server();
    const auto start = std::chrono::steady_clock::now();
    if (!run({"curl", "-s", "-o", "/dev/null", "--cacert", s.dir / "root.crt", s.url()})) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Download1GiB(benchmark::State& state) {
    Server& s = server();
    if (s.port == 0) {
        state.SkipWithError("nginx did not start");
        return;
    }
    SocketModuleCreate(10, 0, -1);
    NetSSLStartup();
    TolmCertCreate();
    char name[] = "bench";
    TolmCertControl(TolmFourCc("snam"), 0, 0, name);
    NetSSLAddCACertsUnverified(s.rootPem.data(), static_cast<std::int32_t>(s.rootPem.size()));
    std::vector<char> piece(1 << 16);
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        NetHttpRefT* ref = NetHttpCreate(1 << 17);
        const auto start = std::chrono::steady_clock::now();
        long long total = 0;
        NetHttpGet(ref, s.url().c_str(), 0);
        for (;;) {
            NetHttpUpdate(ref);
            const std::int32_t got = NetHttpRecv(ref, piece.data(), 1, static_cast<std::int32_t>(piece.size()));
            if (got > 0) total += got;
            else if (got != 0 && got != kNetHttpNotYet) break;
        }
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        NetHttpDestroy(ref);
        if (total != kFileSize) state.SkipWithError("short download");
        state.PauseTiming();
        theirs += curlSeconds();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileSize);
    if (ours > 0) state.counters["vs_curl"] = theirs / ours;
    TolmCertDestroy();
    NetSSLShutdown();
    SocketModuleDestroy();
}
BENCHMARK(BM_Download1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
