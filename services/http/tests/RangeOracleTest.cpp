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

// nginx serving "ranges/" as usual and "whole/" with ranges switched off (every answer a 200
// with the whole file).
class RangeNginx : public Quarn::Test::Nginx {
public:
    explicit RangeNginx(const std::string& root)
        : Quarn::Test::Nginx(root, {"", "", "$request $status", "", "    location /whole/ { max_ranges 0; }\n"}) {}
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
        mNginx = std::make_unique<RangeNginx>(mRoot.path());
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
    std::unique_ptr<RangeNginx> mNginx;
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
