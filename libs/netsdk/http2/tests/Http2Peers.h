#pragma once
// Peers of the HTTP/2 client tests: nghttpd over TLS with the test chain,
// and helpers that drive a NetHttp2 instance.
#include <netsdk/http2/NetHttp2.h>

#include "../../http/tests/HttpPeers.h"

namespace http2test {

using httptest::PeerProcess;
using tlstest::TestPki;

inline std::int32_t control(NetHttp2RefT* ref, const char (&selector)[5], std::int32_t value = 0,
                            void* pointer = nullptr) {
    return NetHttp2Control(ref, -1, TolmFourCc(selector), value, 0, pointer);
}
inline std::int32_t status(NetHttp2RefT* ref, std::int32_t stream, const char (&selector)[5], void* buffer = nullptr,
                           std::int32_t size = 0) {
    return NetHttp2Status(ref, stream, TolmFourCc(selector), buffer, size);
}

// Updates until the condition holds or the time is up.
inline bool driveUntil(NetHttp2RefT* ref, const std::function<bool()>& done, int timeoutMs = tlstest::kWaitMs) {
    return httptest::stepUntil([ref] { NetHttp2Update(ref); }, done, timeoutMs);
}

// Reads the stream's body as it comes: the last result (-1 complete, or a
// failure code).
inline std::int32_t readAll(NetHttp2RefT* ref, std::int32_t stream, std::string& body,
                            int timeoutMs = tlstest::kWaitMs) {
    return httptest::readPieces(
            [ref] { NetHttp2Update(ref); },
            [ref, stream](char* buffer, std::int32_t size) { return NetHttp2Recv(ref, stream, buffer, 1, size); },
            kNetHttp2NotYet, body, timeoutMs);
}

// nghttpd on 127.0.0.1 over TLS with the test chain, serving a folder
// (extra options before the port). With verbose, its frame log is read line
// by line; a long exchange then needs the log read as it goes, as nghttpd
// blocks on a full pipe.
class Nghttpd {
public:
    Nghttpd(const std::string& root, const std::vector<std::string>& options = {}, bool verbose = true) {
        const tlstest::Issued& leaf = TestPki::get().rsaLeaf;
        for (int attempt = 0; attempt < 20 && mPort == 0; ++attempt) {
            const int port = httptest::freePort();
            std::vector<std::string> argv{"nghttpd", "-a", "127.0.0.1", "-d", root};
            if (verbose) argv.push_back("-v");
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), {std::to_string(port), leaf.keyFile, leaf.certFile});
            auto process = std::make_unique<PeerProcess>(argv);
            if (httptest::waitForPort(port, *process)) {
                mPort = port;
                mProcess = std::move(process);
            }
        }
    }
    int port() const { return mPort; }
    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(mPort) + path; }
    // Reads the log up to the next line holding the text.
    bool waitFor(const std::string& text, int timeoutMs = tlstest::kWaitMs) {
        std::string line;
        return mProcess != nullptr && mProcess->waitFor(text, line, timeoutMs);
    }
    const std::string& log() const { return mProcess->log(); }
    // The "[id=N]" connection of the first log line holding the text.
    std::string connectionOf(const std::string& text) const {
        const std::string& all = log();
        const std::size_t at = all.find(text);
        if (at == std::string::npos) return "none";
        const std::size_t start = all.rfind('\n', at);
        const std::size_t begin = start == std::string::npos ? 0 : start + 1;
        return all.substr(begin, all.find(']', begin) - begin + 1);
    }

private:
    std::unique_ptr<PeerProcess> mProcess;
    int mPort = 0;
};

// The TLS modules as the HTTP tests have them; NetHttp2 instances made here
// are destroyed after each test.
class Http2Peers : public httptest::HttpPeers {
protected:
    void TearDown() override {
        for (NetHttp2RefT* ref : mHttp2) NetHttp2Destroy(ref);
        mHttp2.clear();
        httptest::HttpPeers::TearDown();
    }
    NetHttp2RefT* make2(std::int32_t size = 32768) {
        NetHttp2RefT* ref = NetHttp2Create(size);
        if (ref != nullptr) mHttp2.push_back(ref);
        return ref;
    }
    std::vector<NetHttp2RefT*> mHttp2;
};

}  // namespace http2test
