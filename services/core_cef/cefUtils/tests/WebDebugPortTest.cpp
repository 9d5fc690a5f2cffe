#include <vel/services/cefUtils/WebDebugPort.h>

#include <vel/apps/InternalUser.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vel::LogSeverity;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;
using vel::services::cefUtils::getWebDebugPort;

TEST(WebDebugPort, GatesInOrder) {
    const std::string ownKey = "app." + vel::foundation::getExecutableName() + ".webDebugPort";
    struct Case {
        const char* name;
        bool internal;
        bool developerMode;
        std::optional<std::string> qtEnabled;
        std::optional<std::string> cefEnabled;
        std::string portKey;
        std::optional<std::string> port;
        int expected;
    };
    const Case cases[] = {
            {"open", true, true, "true", std::nullopt, ownKey, "9222", 9222},
            {"not internal", false, true, "true", "true", ownKey, "9222", 0},
            {"not in developer mode", true, false, "true", "true", ownKey, "9222", 0},
            {"cef key off", true, true, "true", "false", ownKey, "9222", 0},
            {"cef key on without the qt key", true, true, std::nullopt, "true", ownKey, "9222", 9222},
            {"neither key", true, true, std::nullopt, std::nullopt, ownKey, "9222", 0},
            {"no port key", true, true, "true", std::nullopt, ownKey, std::nullopt, 0},
            {"negative port", true, true, "true", std::nullopt, ownKey, "-5", 0},
            {"another executable's port", true, true, "true", std::nullopt, "app.QuarnCrashReporter.webDebugPort",
             "9222", 0},
    };
    for (const Case& c : cases) {
        RecordingServices services;
        auto& config = Singleton<ConfigSystem>::create();
        if (c.qtEnabled) config.set("qt.webDebugEnabled", *c.qtEnabled, ConfigScope::App);
        if (c.cefEnabled) config.set("cef.webDebugEnabled", *c.cefEnabled, ConfigScope::App);
        if (c.port) config.set(c.portKey, *c.port, ConfigScope::App);
        vel::apps::setInternalUser(c.internal);
        vel::gDeveloperMode = c.developerMode;

        EXPECT_EQ(getWebDebugPort(), c.expected) << c.name;
        const auto lines = services.logger.lines();
        if (c.expected > 0) {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0].severity, LogSeverity::WARN);
            EXPECT_NE(lines[0].message.find("[9222]"), std::string::npos) << lines[0].message;
        } else {
            EXPECT_TRUE(lines.empty()) << c.name;
        }

        vel::gDeveloperMode = false;
        vel::apps::setInternalUser(false);
        Singleton<ConfigSystem>::destroy();
    }
}

}  // namespace
