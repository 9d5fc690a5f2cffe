// The range verdicts on real answers: nginx serves the files, curl asks with Range and
// If-Range, and the verdict is taken on the status and headers curl received.
#include <vel/services/http/HttpRanges.h>

#include <quarn/test/TestKit.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace vel::services;

bool portOpen(int port) {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool open = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return open;
}

// nginx on 127.0.0.1 with its own configuration, serving "ranges/" as usual and "whole/"
// with ranges switched off (every answer a 200 with the whole file).
class Nginx {
public:
    explicit Nginx(const std::string& root) {
        for (int attempt = 0; attempt < 10 && mPort == 0; ++attempt) {
            const int port = Quarn::Test::FreeLoopbackPort();
            const std::string conf = mDir / "nginx.conf";
            Quarn::Test::WriteFile(
                    conf, "daemon on;\nmaster_process off;\nworker_processes 1;\npid " + mDir / "nginx.pid" +
                                  ";\nerror_log " + mDir / "error.log" +
                                  ";\nevents { worker_connections 32; }\nhttp {\n  access_log off;\n"
                                  "  client_body_temp_path " +
                                  mDir / "body" + ";\n  proxy_temp_path " + mDir / "proxy" + ";\n  fastcgi_temp_path " +
                                  mDir / "fcgi" + ";\n  uwsgi_temp_path " + mDir / "uwsgi" + ";\n  scgi_temp_path " +
                                  mDir / "scgi" + ";\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                                  ";\n    root " + root + ";\n    location /whole/ { max_ranges 0; }\n  }\n}\n");
            const auto started =
                    Quarn::Test::RunCommand({"nginx", "-c", conf, "-p", mDir.path(), "-e", mDir / "error.log"});
            if (!started.ok()) continue;
            // The daemon writes its pid file after the starting process has returned.
            for (int wait = 0; wait < 500 && (mPid <= 0 || !portOpen(port)); ++wait) {
                if (mPid <= 0) mPid = std::atoi(Quarn::Test::ReadFile(mDir / "nginx.pid").c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (portOpen(port)) {
                mPort = port;
            } else {
                stop();
            }
        }
    }
    ~Nginx() { stop(); }
    int port() const { return mPort; }

private:
    void stop() {
        if (mPid > 0) kill(mPid, SIGTERM);
        // The pid file goes when nginx has stopped.
        for (int wait = 0; wait < 500 && mPid > 0 && kill(mPid, 0) == 0; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        mPid = 0;
    }

    Quarn::Test::TempDir mDir{"quarn-http-nginx"};
    int mPid = 0;
    int mPort = 0;
};

struct Answer {
    int32_t status = 0;
    HttpHeaders headers;
};

// The status and headers of curl's output (the first header block).
Answer parseCurlHead(const std::string& out) {
    Answer answer;
    size_t at = 0;
    bool first = true;
    while (at < out.size()) {
        size_t end = out.find("\r\n", at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 2;
        if (line.empty()) break;
        if (first) {
            first = false;
            const size_t space = line.find(' ');
            if (space != std::string::npos) answer.status = std::atoi(line.c_str() + space + 1);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t valueStart = colon + 1;
        while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
        answer.headers.add(line.substr(0, colon), line.substr(valueStart));
    }
    return answer;
}

class RangeOracle : public ::testing::Test {
protected:
    void SetUp() override {
        QUARN_REQUIRE_TOOL("nginx");
        QUARN_REQUIRE_TOOL("curl");
        for (const char* folder : {"ranges", "whole"}) {
            const std::string dir = mRoot / folder;
            ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
            Quarn::Test::WriteFile(dir + "/f100", std::string(100, 'a'));
            Quarn::Test::WriteFile(dir + "/f1000", std::string(1000, 'b'));
        }
        mNginx = std::make_unique<Nginx>(mRoot.path());
        ASSERT_NE(mNginx->port(), 0) << "nginx did not start";
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(mNginx->port()) + "/" + path;
    }

    Answer ask(const std::string& path, const HttpHeaders& request) const {
        std::vector<std::string> argv{"curl", "-si", "--max-time", "30"};
        for (const auto& [name, value] : request) {
            argv.push_back("-H");
            argv.push_back(name + ": " + value);
        }
        argv.push_back(url(path));
        const auto result = Quarn::Test::RunCommand(argv);
        EXPECT_TRUE(result.ok()) << result.err;
        return parseCurlHead(result.out);
    }

    Quarn::Test::TempDir mRoot{"quarn-http-ranges"};
    std::unique_ptr<Nginx> mNginx;
};

const char* name(RangeValidation verdict) {
    switch (verdict) {
    case RangeValidation::Satisfied: return "Satisfied";
    case RangeValidation::AlreadyComplete: return "AlreadyComplete";
    case RangeValidation::Invalid: return "Invalid";
    case RangeValidation::NotApplicable: return "NotApplicable";
    }
    return "?";
}

TEST_F(RangeOracle, VerdictsOnNginxAnswers) {
    const Answer head = ask("whole/f100", {});
    ASSERT_EQ(head.status, 200);
    const std::string etag = head.headers.get("ETag");
    const std::string lastModified = head.headers.get("Last-Modified");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(lastModified.empty());

    struct Case {
        std::string path, range, ifRange;
        int32_t status;  // what nginx is expected to answer
        RangeValidation expected;
    };
    using enum RangeValidation;
    const Case cases[] = {
            {"ranges/f1000", "bytes=0-99", "", 206, Satisfied},
            {"ranges/f1000", "bytes=-500", "", 206, Satisfied},
            {"ranges/f1000", "bytes=900-", "", 206, Satisfied},
            {"ranges/f1000", "bytes=990-2000", "", 206, Invalid},  // nginx clips the end
            {"ranges/f1000", "bytes=0-1,5-6", "", 206, NotApplicable},
            {"ranges/f100", "bytes=0-", "", 206, Satisfied},
            {"ranges/f100", "bytes=-2000", "", 206, Satisfied},
            {"ranges/f100", "bytes=100-", "", 416, NotApplicable},
            {"ranges/f100", "bytes=0-49", etag, 206, Satisfied},
            {"ranges/f100", "bytes=50-", "\"other\"", 200, Invalid},
            {"whole/f100", "bytes=100-", "", 200, AlreadyComplete},
            {"whole/f100", "bytes=100-", etag, 200, AlreadyComplete},
            {"whole/f100", "bytes=100-", lastModified, 200, AlreadyComplete},
            {"whole/f100", "bytes=100-", "\"other\"", 200, Invalid},
            {"whole/f100", "bytes=100-", "W/" + etag, 200, Invalid},
            {"whole/f100", "bytes=100-", "Thu, 01 Jan 1970 00:00:01 GMT", 200, Invalid},
            {"whole/f100", "bytes=150-", "", 200, Invalid},
            {"whole/f100", "bytes=0-49", "", 200, Invalid},
            {"whole/f100", "bytes=0-99", "", 200, Satisfied},
            {"whole/f1000", "bytes=-2000", "", 200, Satisfied},
            {"whole/f1000", "bytes=-500", "", 200, Invalid},
    };
    for (const Case& c : cases) {
        HttpHeaders request;
        request.add("Range", c.range);
        if (!c.ifRange.empty()) request.add("If-Range", c.ifRange);
        const Answer answer = ask(c.path, request);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.range << " " << c.ifRange;
        EXPECT_STREQ(name(validateRangeResponse(HttpRequestMethod::GET, request, answer.status, answer.headers)),
                     name(c.expected))
                << c.path << " " << c.range << " if-range[" << c.ifRange << "] status " << answer.status
                << " content-range[" << answer.headers.get("Content-Range") << "]";
    }
}

}  // namespace
