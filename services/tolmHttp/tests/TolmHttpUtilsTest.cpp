/*
 * Checks the URL, header and proxy helpers of the HTTP service against results worked out apart
 * from them. Host keys are compared with a hash computed in Python, so an error in the C++ hash
 * cannot hide in its own expected value. Header formatting and proxy choice take plain inputs, and
 * an AssertRecorder catches what they report on bad ones. The proxy cases run from a table, each
 * row with its own configuration.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/tolmHttp/TolmHttpUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vel::services;
using namespace vel::services::tolmHttp;
using vel::foundation::testing::AssertRecorder;

// Python integers do not overflow, so the mask after each multiplication keeps the low 64 bits, as
// uint64_t arithmetic does by itself. A failed run is only noted here, since ASSERT_TRUE cannot be
// used in a function that returns a value; stoull then throws if the output holds no number.
uint64_t pythonFnv1a(const std::string& text) {
    const auto result = Quarn::Test::RunPython(R"PY(
import sys
h = 0xcbf29ce484222325
for b in sys.argv[1].encode():
    h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
print(h)
)PY",
                                               {text});
    EXPECT_TRUE(result.ok()) << result.err;
    return std::stoull(result.out);
}

TEST(HostKey, MatchesPythonFnv1a) {
    const uint64_t https = pythonFnv1a("https::h::443");
    // Path and query stay out of the key, and a missing port is filled in from the scheme, so the
    // hashed text is "https::h::443".
    EXPECT_EQ(hostKeyFromUrl("https://h/a/b?c=1"), https);
    EXPECT_EQ(hostKeyFromUrl("https://h:443/other"), https);
    // Port 0 counts as no port and gets the scheme's default.
    EXPECT_EQ(hostKeyFromUrl("https://h:0/"), https);
    EXPECT_EQ(hostKeyFromUrl("http://h/"), pythonFnv1a("http::h::80"));
    EXPECT_NE(hostKeyFromUrl("http://h/"), https);
    EXPECT_EQ(hostKeyFromUrl("https://h:8443/"), pythonFnv1a("https::h::8443"));
    EXPECT_NE(hostKeyFromUrl("https://h:8443/"), https);
    // Scheme and host keep their case.
    EXPECT_EQ(hostKeyFromUrl("HTTPS://H/"), pythonFnv1a("HTTPS::H::443"));
    // Without "://" the scheme is empty, the whole text becomes the host and the port falls back
    // to 80.
    EXPECT_EQ(hostKeyFromUrl("no-scheme"), pythonFnv1a("::no-scheme::80"));
}

TEST(HostKey, HostOfUrl) {
    EXPECT_EQ(hostFromUrl("https://Api.Example:8443/x"), "Api.Example");
    EXPECT_EQ(hostFromUrl("http://h?q=1"), "h");
    EXPECT_EQ(hostFromUrl(""), "");
    EXPECT_EQ(hostFromUrl("https:///path"), "");
    const std::string longHost(200, 'a');
    // Hosts are cut at 127 characters: 200 go in, the first 127 come out.
    EXPECT_EQ(hostFromUrl("https://" + longHost + "/"), std::string(127, 'a'));
}

TEST(HeaderLines, OneLinePerHeaderWithAValue) {
    HttpHeaders headers;
    headers.add("Accept", "");
    headers.add("X-Token", "abc");
    EXPECT_EQ(formatHeaderLines(headers), "X-Token: abc\r\n");

    HttpHeaders several;
    several.add("Set-Cookie", "a=1");
    several.add("Set-Cookie", "b=2");
    EXPECT_EQ(formatHeaderLines(several), "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n");
}

TEST(HeaderLines, HeadersThatWouldAddLinesAreLeftOut) {
    HttpHeaders headers;
    headers.add("X-Good", "fine");
    headers.add("X-Value", "a\r\nInjected: 1");
    headers.add("X-Lf", "a\nb");
    // The explicit length keeps the NUL in the string; built from the literal alone, it would end
    // at "a".
    headers.add(std::string("X-Nul"), std::string("a\0b", 3));
    headers.add("X-Name\r\nInjected", "v");
    headers.add(std::string("X-N\0ul", 6), "v");
    AssertRecorder recorder;
    EXPECT_EQ(formatHeaderLines(headers), "X-Good: fine\r\n");
    const auto reports = recorder.reports();
    // Five of the six headers are dropped, with one report for each.
    ASSERT_EQ(reports.size(), 5u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.level, vel::foundation::AssertLevel::Error);
        // A report may carry neither the dropped value nor raw line breaks or NULs, or the header
        // could still add lines to a log.
        EXPECT_EQ(report.message.find("Injected: 1"), std::string::npos) << report.message;
        EXPECT_EQ(report.message.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
    }
}

TEST(ProxyHosts, ProxyForUrl) {
    struct Row {
        std::string qaProxy, environment, httpProxy, allowed, url;
        std::string expected;
    };
    // The test setting wins in every environment, but only where test settings are read.
    const std::string qa = vel::isConfigurableBuild ? "qa-proxy:3128" : "";
    // The allowed hosts are a comma-separated list, compared without regard to case or surrounding
    // white space: "other, \tApi.Example\r\n" admits API.EXAMPLE. An empty list admits no host,
    // and an empty environment gives no proxy.
    const Row rows[] = {
            {"qa-proxy:3128", "production", "", "", "https://any.example/", qa},
            {"qa-proxy:3128", "dev", "p:8080", "any.example", "https://any.example/",
             vel::isConfigurableBuild ? qa : "p:8080"},
            {"", "", "p:8080", "api.example", "https://api.example/", ""},
            {"", "production", "p:8080", "api.example", "https://api.example/", ""},
            {"", "dev", "p:8080", " Api.Example ", "https://api.example/x", "p:8080"},
            {"", "preview", "p:8080", "other, \tApi.Example\r\n", "https://API.EXAMPLE:8443/x", "p:8080"},
            {"", "integration", "p:8080", "api.example", "https://else.example/", ""},
            {"", "load", "", "api.example", "https://api.example/", ""},
            {"", "dev", "p:8080", "", "https://api.example/", ""},
            {"", "dev", "p:8080", "api.example", "", ""},
    };
    for (const Row& row : rows) {
        vel::config::ConfigSystem config;
        const auto scope = vel::config::ConfigScope::App;
        config.set("qa.http.proxy", row.qaProxy, scope);
        config.set("app.environment", row.environment, scope);
        config.set("app.httpProxy", row.httpProxy, scope);
        config.set("app.proxyAllowedHosts", row.allowed, scope);
        EXPECT_EQ(proxyForUrl(config, row.url), row.expected) << row.environment << " " << row.url;
    }
    // An unknown environment counts as production (and is reported where it is read).
    AssertRecorder recorder;
    vel::config::ConfigSystem config;
    config.set("app.environment", "staging", vel::config::ConfigScope::App);
    config.set("app.httpProxy", "p:8080", vel::config::ConfigScope::App);
    config.set("app.proxyAllowedHosts", "api.example", vel::config::ConfigScope::App);
    // The host is on the list and a proxy is set, so the environment alone is what rules the proxy
    // out.
    EXPECT_EQ(proxyForUrl(config, "https://api.example/"), "");
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].level, vel::foundation::AssertLevel::Warning);
}

TEST(CertificateInfo, NoneWithoutAHandle) { EXPECT_FALSE(getCertificateInfo(nullptr).has_value()); }

}  // namespace
