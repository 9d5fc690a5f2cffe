#include <vel/services/cefUtils/CefRuntime.h>
#include <vel/services/cefUtils/UserAgentTag.h>

#include <cef/CefResource.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using vel::services::cefUtils::setSkirrowVersion;
using vel::services::cefUtils::tagUserAgent;

class UserAgentTag : public ::testing::Test {
protected:
    void TearDown() override { setSkirrowVersion(""); }

    static std::string tagged(const std::string& agent) {
        CefRefPtr<CefRequest> request = CefRequest::Create();
        request->SetHeaderByName("User-Agent", agent, true);
        tagUserAgent(request);
        return request->GetHeaderByName("user-agent").ToString();
    }
};

TEST_F(UserAgentTag, TokenGoesBeforeTheFirstChrome) {
    setSkirrowVersion("7.1");
    struct Case {
        const char* agent;
        const char* expected;
    };
    const Case cases[] = {
            {"P Chrome/128.0.6613.138", "P Skirrow/7.1 Chrome/128.0.6613.138"},
            {"Mozilla/5.0 (Macintosh) Chrome/128.0 Safari/537.36 Chrome/9",
             "Mozilla/5.0 (Macintosh) Skirrow/7.1 Chrome/128.0 Safari/537.36 Chrome/9"},
            {"P Skirrow/6.0 Chrome/128", "P Skirrow/6.0 Chrome/128"},
            {"NoChromeHere/1.0", "NoChromeHere/1.0"},
            {"PChrome/1", "PChrome/1"},
            {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tagged(c.agent), c.expected) << c.agent;
}

TEST_F(UserAgentTag, TwiceLeavesOneTokenAndNoVersionNothing) {
    setSkirrowVersion("7.1");
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetHeaderByName("User-Agent", "P Chrome/128", true);
    tagUserAgent(request);
    tagUserAgent(request);
    EXPECT_EQ(request->GetHeaderByName("User-Agent").ToString(), "P Skirrow/7.1 Chrome/128");
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    EXPECT_EQ(headers.size(), 1u);

    setSkirrowVersion("");
    EXPECT_EQ(tagged("P Chrome/128"), "P Chrome/128");
}

}  // namespace
