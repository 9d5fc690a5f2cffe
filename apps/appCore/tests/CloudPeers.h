#pragma once

// Peers of the cloud-configuration tests: an RSA key pair and signatures made by openssl, the
// public key in a resource collection made by rcc, and a python3 http.server on 127.0.0.1 that
// answers each path as a routes file says (re-read on every request).

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace cloudtest {

// Routes file: {"<path>": {"status": n, "body": "<file>", "signature": "<text>", "sleep": s}};
// a missing path answers 404. Every request logs "REQ <path>". Stops by itself after two minutes.
inline constexpr const char* kServerScript = R"PY(
import json, signal, sys, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
signal.alarm(120)
log = open(sys.argv[1], 'a', buffering=1)
routes_file = sys.argv[2]
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_GET(self):
        log.write('REQ %s\n' % self.path)
        with open(routes_file) as f:
            route = json.load(f).get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        time.sleep(route.get('sleep', 0))
        body = open(route['body'], 'rb').read() if route.get('body') else b''
        self.send_response(route.get('status', 200))
        if route.get('signature'):
            self.send_header('x-amz-meta-signature', route['signature'])
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
class Server(ThreadingHTTPServer):
    daemon_threads = True
server = Server(('127.0.0.1', 0), Handler)
log.write('PORT %d\n' % server.server_address[1])
server.serve_forever()
)PY";

class CloudServer {
public:
    explicit CloudServer(const Quarn::Test::TempDir& dir) : mLog(dir / "server.log"), mRoutes(dir / "routes.json") {
        Quarn::Test::WriteFile(mRoutes, "{}");
        const auto started = Quarn::Test::RunCommand(
                {"sh", "-c", "\"$0\" -c \"$1\" \"$2\" \"$3\" </dev/null >/dev/null 2>&1 & echo $!",
                 Quarn::Test::kPython, kServerScript, mLog, mRoutes});
        mPid = std::atoi(started.out.c_str());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (mPort == 0 && std::chrono::steady_clock::now() < deadline) {
            const std::string text = Quarn::Test::ReadFile(mLog);
            const size_t at = text.find("PORT ");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                mPort = std::atoi(text.c_str() + at + 5);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ~CloudServer() {
        if (mPid > 0) kill(mPid, SIGTERM);
    }
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    int port() const { return mPort; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }
    void setRoutes(const std::string& json) const {
        // Replaced whole, so a request never reads half a file.
        Quarn::Test::WriteFile(mRoutes + ".new", json);
        std::rename((mRoutes + ".new").c_str(), mRoutes.c_str());
    }
    size_t requests() const {
        const std::string text = Quarn::Test::ReadFile(mLog);
        size_t n = 0;
        for (size_t at = text.find("REQ "); at != std::string::npos; at = text.find("REQ ", at + 4)) ++n;
        return n;
    }

private:
    std::string mLog;
    std::string mRoutes;
    int mPid = 0;
    int mPort = 0;
};

// An RSA key made by openssl, its public half in a resource collection at
// ":/publicKeys/cloudConfig.pub", and openssl's signatures.
class Signer {
public:
    explicit Signer(const Quarn::Test::TempDir& dir) : mDir(dir) {
        const auto key = Quarn::Test::RunCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                                  "rsa_keygen_bits:2048", "-out", dir / "key.pem"});
        const auto pub = Quarn::Test::RunCommand(
                {"openssl", "pkey", "-in", dir / "key.pem", "-pubout", "-out", dir / "cloudConfig.pub"});
        Quarn::Test::WriteFile(dir / "keys.qrc",
                               "<RCC><qresource prefix=\"/publicKeys\"><file>cloudConfig.pub</file></qresource></RCC>");
        const auto rcc = Quarn::Test::RunCommand({"rcc", "--binary", "-o", dir / "keys.rcc", dir / "keys.qrc"});
        ok = key.ok() && pub.ok() && rcc.ok();
        error = key.err + pub.err + rcc.err;
    }

    std::vector<uint8_t> collection() const {
        const std::string bytes = Quarn::Test::ReadFile(mDir / "keys.rcc");
        return {bytes.begin(), bytes.end()};
    }

    // Standard base64 of the signature over the file's bytes.
    std::string sign(const std::string& file) const {
        const auto signature = Quarn::Test::RunCommand(
                {"sh", "-c", "openssl dgst -sha256 -sign \"$0\" \"$1\" | openssl base64 -A", mDir / "key.pem", file});
        return signature.out;
    }
    // The same text in the URL-safe alphabet without padding.
    static std::string urlSafe(std::string text) {
        for (char& c : text) {
            if (c == '+') c = '-';
            if (c == '/') c = '_';
        }
        while (!text.empty() && text.back() == '=') text.pop_back();
        return text;
    }

    bool ok = false;
    std::string error;

private:
    const Quarn::Test::TempDir& mDir;
};

}  // namespace cloudtest
