#pragma once
// Real TLS peers for the handshake tests: a test PKI made with openssl,
// openssl s_server and gnutls-serv on 127.0.0.1 with a port the OS chose,
// and a client connection driven to its end.
#include "TlsTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

extern char** environ;

namespace tlstest {

// A program with its output (standard output and error together) read
// line by line; killed when the object goes.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (std::string& word : argv) args.push_back(word.data());
        args.push_back(nullptr);
        // The kit's search, so a peer in /usr/sbin (nghttpd) starts for a user whose PATH lacks it.
        const std::string tool = Quarn::Test::FindTool(argv[0]);
        if (posix_spawnp(&mPid, tool.empty() ? args[0] : tool.c_str(), &actions, nullptr, args.data(), environ) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        mOut = fds[0];
    }
    ~PeerProcess() {
        if (mPid > 0) {
            // A peer may only note SIGTERM and go on waiting in accept (tinyproxy does, when the
            // signal comes between its checks): one still there after a grace period is killed.
            kill(mPid, SIGTERM);
            const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(mPid, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > grace) {
                    kill(mPid, SIGKILL);
                    waitpid(mPid, nullptr, 0);
                    break;
                }
                usleep(10000);
            }
        }
        if (mOut >= 0) close(mOut);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return mPid; }
    // Whether the program still runs; one that ended is reaped here.
    bool running() {
        if (mPid <= 0) return false;
        if (waitpid(mPid, nullptr, WNOHANG) != mPid) return true;
        mPid = -1;
        return false;
    }

    // The next line that contains the text, or false after the time-out.
    bool waitFor(const std::string& text, std::string& line, int timeoutMs = tlstest::kWaitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (std::size_t end; (end = mBuffer.find('\n')) != std::string::npos;) {
                line = mBuffer.substr(0, end);
                mBuffer.erase(0, end + 1);
                mLog += line + "\n";
                if (line.find(text) != std::string::npos) return true;
            }
            const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (mOut < 0 || left.count() <= 0) return false;
            pollfd check{mOut, POLLIN, 0};
            if (poll(&check, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            const ssize_t n = read(mOut, chunk, sizeof chunk);
            if (n <= 0) return false;
            mBuffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    const std::string& log() const { return mLog; }

private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mBuffer;
    std::string mLog;
};

// A key and certificate made by openssl, PEM texts and their files.
struct Issued {
    std::string certFile;
    std::string keyFile;
    std::string certPem;
};

// Runs openssl; fails the test with its error text.
inline bool openssl(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back("openssl");
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = Quarn::Test::RunCommand(argv, "");
    EXPECT_TRUE(result.ok()) << result.err;
    return result.ok();
}

// The test PKI: made once per process, in its own folder.
class TestPki {
public:
    static TestPki& get() {
        static TestPki pki;
        return pki;
    }

    // "rsa:2048", "ec:P-256", "ec:P-384", "ed25519".
    static std::vector<std::string> keyArgs(const std::string& kind) {
        if (kind.rfind("rsa:", 0) == 0) return {"-newkey", kind};
        if (kind == "ed25519") return {"-newkey", "ed25519"};
        return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + kind.substr(3)};
    }

    // A certificate signed by the issuer (null: self-signed), with the
    // extensions given as openssl config lines.
    Issued issue(const std::string& name, const std::string& kind, const std::string& subject, const Issued* issuer,
                 const std::string& extensions, const std::vector<std::string>& prefix = {},
                 const std::string& days = "30") {
        Issued made{mDir / (name + ".crt"), mDir / (name + ".key"), {}};
        const std::string ext = mDir / (name + ".ext");
        Quarn::Test::WriteFile(ext, "[v3]\n" + extensions + "\n");
        std::vector<std::string> request = {"req", "-new", "-nodes", "-keyout", made.keyFile, "-subj", subject};
        for (const std::string& arg : keyArgs(kind)) request.push_back(arg);
        if (issuer == nullptr) {
            request.insert(request.end(),
                           {"-x509", "-days", days, "-out", made.certFile, "-config", ext, "-extensions", "v3"});
            // req -x509 needs a distinguished_name section.
            Quarn::Test::WriteFile(ext, "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" + extensions + "\n");
            if (!openssl(request, prefix)) return made;
        } else {
            const std::string csr = mDir / (name + ".csr");
            request.insert(request.end(), {"-out", csr});
            Quarn::Test::WriteFile(ext + ".req", "[req]\ndistinguished_name=dn\n[dn]\n");
            request.insert(request.end(), {"-config", ext + ".req"});
            if (!openssl(request)) return made;
            if (!openssl({"x509", "-req", "-in", csr, "-CA", issuer->certFile, "-CAkey", issuer->keyFile,
                          "-CAcreateserial", "-days", days, "-out", made.certFile, "-extfile", ext, "-extensions", "v3",
                          "-sha256"},
                         prefix))
                return made;
        }
        made.certPem = Quarn::Test::ReadFile(made.certFile);
        return made;
    }

    static constexpr const char* kCaExt = "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign";
    static constexpr const char* kLeafExt = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost";

    std::string path(const std::string& name) const { return mDir / name; }

    Quarn::Test::TempDir mDir{"quarn-tls-pki"};
    Issued root = issue("root", "rsa:2048", "/O=Quarn Test/CN=Quarn Test Root", nullptr, kCaExt);
    Issued rsaLeaf = issue("rsa-leaf", "rsa:2048", "/O=Quarn Test/CN=localhost", &root, kLeafExt);
    Issued ecLeaf = issue("ec-leaf", "ec:P-256", "/O=Quarn Test/CN=localhost", &root, kLeafExt);
    Issued ec384Leaf = issue("ec384-leaf", "ec:P-384", "/O=Quarn Test/CN=localhost", &root, kLeafExt);
    Issued edLeaf = issue("ed-leaf", "ed25519", "/O=Quarn Test/CN=localhost", &root, kLeafExt);

private:
    TestPki() = default;
};

// openssl s_server on 127.0.0.1, port chosen by the OS.
class OpensslServer {
public:
    OpensslServer(const Issued& cert, std::vector<std::string> options) {
        std::vector<std::string> argv = {"openssl",     "s_server", "-accept",    "127.0.0.1:0", "-cert",
                                         cert.certFile, "-key",     cert.keyFile, "-www",        "-no_dhe"};
        argv.insert(argv.end(), options.begin(), options.end());
        mProcess = std::make_unique<PeerProcess>(argv);
        std::string line;
        if (mProcess->waitFor("ACCEPT", line)) {
            const auto colon = line.rfind(':');
            if (colon != std::string::npos) mPort = std::atoi(line.c_str() + colon + 1);
        }
    }
    int port() const { return mPort; }
    std::string log() const { return mProcess->log(); }

private:
    std::unique_ptr<PeerProcess> mProcess;
    int mPort = 0;
};

// gnutls-serv on 127.0.0.1 with a free port (it takes no port 0): the
// port is probed and the start retried when another process took it.
class GnutlsServer {
public:
    GnutlsServer(const Issued& cert, const std::string& priority) {
        for (int attempt = 0; attempt < 20 && mPort == 0; ++attempt) {
            const int port = freePort();
            auto process = std::make_unique<PeerProcess>(std::vector<std::string>{
                    "gnutls-serv", "--http", "--port", std::to_string(port), "--x509certfile", cert.certFile,
                    "--x509keyfile", cert.keyFile, "--priority", priority, "--disable-client-cert"});
            std::string line;
            if (process->waitFor("listening", line, 10000) && line.find("127.0.0.1") != std::string::npos) {
                mPort = port;
                mProcess = std::move(process);
            }
        }
    }
    int port() const { return mPort; }

private:
    static int freePort() { return Quarn::Test::FreeLoopbackPort(); }
    std::unique_ptr<PeerProcess> mProcess;
    int mPort = 0;
};

// The modules with a CA-certificate client that has a service name (a
// secure connect needs one) and the test root in the store, unverified
// like the system roots.
class TlsPeers : public TlsModules {
protected:
    void SetUp() override {
        TlsModules::SetUp();
        ASSERT_EQ(TolmCertCreate(), 0);
        char name[] = "tests";
        ASSERT_EQ(TolmCertControl(TolmFourCc("snam"), 0, 0, name), 0);
        const std::string& root = TestPki::get().root.certPem;
        ASSERT_EQ(NetSSLAddCACertsUnverified(root.data(), static_cast<std::int32_t>(root.size())), 1);
    }

    // Connects to 127.0.0.1 as the host and drives the handshake to its end.
    NetSSLRef* connect(int port, const char* host = "localhost", void (*configure)(NetSSLRef*) = nullptr) {
        NetSSLRef* ref = create();
        if (configure != nullptr) configure(ref);
        EXPECT_EQ(NetSSLConnect(ref, 1, host, 0x7f000001, port), 0);
        pumpUntil(
                {ref}, [&] { return ref->state == kNetSSLSecure || ref->state >= kNetSSLFailUnknown; }, 30000);
        return ref;
    }

    // Sends a request and reads until the peer closes.
    static std::string fetch(NetSSLRef* ref, const std::string& request = "GET / HTTP/1.0\r\n\r\n") {
        std::string page;
        if (NetSSLSend(ref, request.data(), static_cast<std::int32_t>(request.size())) <= 0) return page;
        char buffer[20000];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::int32_t got = NetSSLRecv(ref, buffer, sizeof buffer - 1);
            if (got < 0) break;
            if (got == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                continue;
            }
            page.append(buffer, static_cast<std::size_t>(got));
            if (page.find("</HTML>") != std::string::npos || page.find("</html>") != std::string::npos) break;
        }
        return page;
    }

    static std::string describe(NetSSLRef* ref) {
        std::int32_t code = 0;
        std::string text = failText(ref, &code);
        char alert[16] = {};
        std::int32_t description = -1;
        if (status(ref, "alrt", alert, 16) > 0) std::memcpy(&description, alert, 4);
        return "state " + std::to_string(ref->state) + " (" + text + "), alert " + std::to_string(description);
    }

    static std::int32_t alertOf(NetSSLRef* ref) {
        char alert[16] = {};
        std::int32_t description = -1;
        if (status(ref, "alrt", alert, 16) > 0) std::memcpy(&description, alert, 4);
        return description;
    }
};

}  // namespace tlstest
