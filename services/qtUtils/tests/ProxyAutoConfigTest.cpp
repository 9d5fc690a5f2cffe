#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/qtUtils/ProxyAutoConfig.h>

#include <quarn/test/TestKit.h>

#include <QCoreApplication>
#include <QJSEngine>
#include <QJSValue>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using namespace vel::services::qtUtils;

class ProxyAutoConfig : public ::testing::Test {
protected:
    void SetUp() override {
        vel::foundation::utils::Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
    }
    void TearDown() override { vel::foundation::utils::Singleton<vel::ILogger>::destroy(); }

    void set(const char* key, const char* value) { config.set(key, value, ConfigScope::App); }

    // FindProxyForURL of the script for each host, as a browser's JavaScript engine answers it.
    std::string answer(const std::string& script, const std::string& host) {
        QJSEngine engine;
        const QJSValue loaded = engine.evaluate(QString::fromStdString(script));
        if (loaded.isError()) return "error: " + loaded.toString().toStdString();
        const QJSValue result =
                engine.globalObject()
                        .property("FindProxyForURL")
                        .call({QString::fromStdString("http://" + host + "/"), QString::fromStdString(host)});
        return result.isError() ? "error: " + result.toString().toStdString() : result.toString().toStdString();
    }

    size_t warned(const std::string& text) const {
        const auto lines = static_cast<vel::foundation::testing::RecordingLogger&>(
                                   vel::foundation::utils::Singleton<vel::ILogger>::getMutable())
                                   .lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.severity == vel::LogSeverity::WARN && line.message.find(text) != std::string::npos;
        }));
    }

    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    ConfigSystem config;
};

TEST_F(ProxyAutoConfig, AForcedProxySendsEveryHostThroughIt) {
    set("qa.http.proxy", "http://p:8888");
    set("app.environment", "production");
    set("app.httpProxy", "http://q:1");
    set("app.proxyAllowedHosts", "a, b");
    if constexpr (!vel::isConfigurableBuild) {
        // A release build never reads the test key: production keeps the browser direct.
        EXPECT_FALSE(isProxyEnabled(config));
        return;
    }
    EXPECT_TRUE(isProxyEnabled(config));
    const std::string script = generatePacScript(config);
    EXPECT_EQ(script,
              "function FindProxyForURL(url, host) {\n"
              "    return \"PROXY p:8888\";\n"
              "}\n");
    for (const char* host : {"a", "c", "example.test"}) EXPECT_EQ(answer(script, host), "PROXY p:8888") << host;
}

TEST_F(ProxyAutoConfig, AllowedHostsGoThroughTheProxyAsWritten) {
    set("app.environment", "dev");
    set("app.httpProxy", "http://p:8080");
    set("app.proxyAllowedHosts", "a, B");
    EXPECT_TRUE(isProxyEnabled(config));
    const std::string script = generatePacScript(config);
    EXPECT_EQ(script,
              "const allowedList = ['a', 'B'];\n"
              "function FindProxyForURL(url, host) {\n"
              "    if (allowedList.includes(host.toLowerCase())) {\n"
              "        return \"PROXY p:8080\";\n"
              "    }\n"
              "    return 'DIRECT';\n"
              "}\n");
    EXPECT_EQ(answer(script, "a"), "PROXY p:8080");
    EXPECT_EQ(answer(script, "A"), "PROXY p:8080");
    // The entry "B" never matches a lower-cased host.
    EXPECT_EQ(answer(script, "b"), "DIRECT");
    EXPECT_EQ(answer(script, "c"), "DIRECT");
}

TEST_F(ProxyAutoConfig, WhenAProxyIsInForce) {
    struct Case {
        const char* what;
        const char* environment;
        const char* proxy;
        bool enabled;
    };
    for (const Case& c :
         {Case{"production", "production", "http://p:8080", false},
          Case{"no environment counts as production", "", "http://p:8080", false},
          Case{"an unknown one too", "staging", "http://p:8080", false},
          Case{"preview", "preview", "http://p:8080", true}, Case{"load", "load", "http://p:8080", true},
          Case{"no port", "dev", "http://p", false}, Case{"no proxy", "dev", "", false}}) {
        SCOPED_TRACE(c.what);
        ConfigSystem own;
        own.set("app.environment", c.environment, ConfigScope::App);
        own.set("app.httpProxy", c.proxy, ConfigScope::App);
        EXPECT_EQ(isProxyEnabled(own), c.enabled);
    }
    if constexpr (vel::isConfigurableBuild) {
        // A forced proxy without a port is in force nowhere, whatever the environment.
        set("qa.http.proxy", "http://p");
        set("app.environment", "dev");
        set("app.httpProxy", "http://q:1");
        EXPECT_FALSE(isProxyEnabled(config));
    }
}

TEST_F(ProxyAutoConfig, AnIpv6ProxyAndAnEmptyList) {
    set("app.environment", "dev");
    set("app.httpProxy", "http://[::1]:3128");
    const std::string script = generatePacScript(config);
    EXPECT_EQ(script.substr(0, script.find('\n')), "const allowedList = [];");
    EXPECT_NE(script.find("return \"PROXY [::1]:3128\";"), std::string::npos);
    for (const char* host : {"a", "", "localhost"}) EXPECT_EQ(answer(script, host), "DIRECT") << host;
}

TEST_F(ProxyAutoConfig, AnItemThatIsNoHostNameIsLeftOut) {
    set("app.environment", "dev");
    set("app.httpProxy", "http://p:8080");
    set("app.proxyAllowedHosts", "x'];evil();//, a, b c");
    const std::string script = generatePacScript(config);
    EXPECT_EQ(script.substr(0, script.find('\n')), "const allowedList = ['a'];");
    EXPECT_EQ(warned("[x'];evil();//]"), 1u);
    EXPECT_EQ(warned("[b c]"), 1u);
    EXPECT_EQ(answer(script, "a"), "PROXY p:8080");
    EXPECT_EQ(answer(script, "x"), "DIRECT");
}

TEST_F(ProxyAutoConfig, TheFileHoldsTheScriptAndAFailedWriteSaysSo) {
    set("app.environment", "dev");
    set("app.httpProxy", "http://p:8080");
    set("app.proxyAllowedHosts", "a");
    Quarn::Test::TempDir dir("pac");
    const std::string path = dir / "proxy_tests.pac";
    ASSERT_TRUE(createPacFile(config, path));
    EXPECT_EQ(Quarn::Test::ReadFile(path), generatePacScript(config));
    EXPECT_FALSE(createPacFile(config, ""));
    EXPECT_FALSE(createPacFile(config, dir / "missing/proxy.pac"));
}

TEST_F(ProxyAutoConfig, TheFileIsNamedAfterTheExecutableInTheDeveloperFolder) {
    const std::string path = getPacFilePath();
    const std::string executable = Quarn::Test::SelfPath();
    const std::string stem = executable.substr(executable.rfind('/') + 1);
    EXPECT_TRUE(path.ends_with("/QuarnDesktopDev/proxy_" + stem + ".pac")) << path;
}

// Writes the script to $QUARN_PAC_PATH and says whether it could; run as another user.
TEST_F(ProxyAutoConfig, DISABLED_WriteAsThisUser) {
    const char* path = std::getenv("QUARN_PAC_PATH");
    ASSERT_NE(path, nullptr);
    set("app.environment", "dev");
    set("app.httpProxy", "http://p:8080");
    std::cout << (createPacFile(config, path) ? "written" : "refused") << std::endl;
}

TEST_F(ProxyAutoConfig, AFolderTheUserCannotWriteGivesFalseAndKeepsTheOlderFile) {
    Quarn::Test::AnotherUser nobody;
    if (!nobody.reason().empty()) GTEST_SKIP() << nobody.reason();
    Quarn::Test::TempDir dir("pac", "/tmp");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir / "proxy.pac";
    const auto run = [&] {
        return nobody.Run({"/usr/bin/env", "QUARN_PAC_PATH=" + path, nobody.program(),
                           "--gtest_also_run_disabled_tests",
                           "--gtest_filter=ProxyAutoConfig.DISABLED_WriteAsThisUser"});
    };
    Quarn::Test::CommandResult fresh = run();
    EXPECT_NE(fresh.out.find("refused"), std::string::npos) << fresh.out << fresh.err;

    { std::ofstream(path) << "old"; }
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    Quarn::Test::CommandResult over = run();
    EXPECT_NE(over.out.find("refused"), std::string::npos) << over.out << over.err;
    EXPECT_EQ(Quarn::Test::ReadFile(path), "old");
}

}  // namespace
