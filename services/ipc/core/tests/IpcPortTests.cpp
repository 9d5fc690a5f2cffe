#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/ipc/IpcPort.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace vel::services::ipc {
namespace {

using foundation::AssertLevel;

// Every range-checked constructor, with the text the report shows.
struct PortCase {
    std::function<IpcPort()> make;
    uint16_t value;
    const char* report;  // null: accepted
};

TEST(IpcPort, EveryConstructorChecksTheRangeAndKeepsTheLowBits) {
    const PortCase cases[] = {
            {[] { return IpcPort(0); }, 0, nullptr},
            {[] { return IpcPort(65535); }, 65535, nullptr},
            {[] { return IpcPort(65536u); }, 0, "Port[65536] is out of range"},
            {[] { return IpcPort(65535ul); }, 65535, nullptr},
            {[] { return IpcPort(65536l); }, 0, "Port[65536] is out of range"},
            {[] { return IpcPort(65536ul); }, 0, "Port[65536] is out of range"},
            {[] { return IpcPort(65536); }, 0, "Port[65536] is out of range"},
            {[] { return IpcPort(-1); }, 65535, "Port[-1] is out of range"},
            {[] { return IpcPort(-1l); }, 65535, "Port[-1] is out of range"},
            {[] { return IpcPort(uint16_t{65535}); }, 65535, nullptr},
    };
    for (const auto& c : cases) {
        foundation::testing::AssertRecorder asserts;
        EXPECT_EQ(c.make().value(), c.value);
        const auto reports = asserts.reports();
        if (c.report == nullptr) {
            EXPECT_TRUE(reports.empty()) << c.value;
        } else {
            ASSERT_EQ(reports.size(), 1u) << c.report;
            EXPECT_EQ(reports[0].message, c.report);
            EXPECT_EQ(reports[0].condition, "isPortInRange(portNumber)");
            EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
        }
    }
}

TEST(IpcPort, FormattingAndTheFixedResolverOutlivesItsPort) {
    EXPECT_TRUE(IpcPort().isNone());
    EXPECT_EQ(fmt::format("{}", IpcPort(8080)), "8080");
    EXPECT_EQ(toString(IpcPort(0)), "0");
    std::function<IpcPort()> resolver;
    {
        const IpcPort port(4242);
        resolver = fixedIpcPort(port);
    }
    EXPECT_EQ(resolver(), IpcPort(4242));
    EXPECT_EQ(resolver(), IpcPort(4242));
}

TEST(IpcPort, FromConfig) {
    foundation::testing::AssertRecorder asserts;
    foundation::utils::Singleton<config::ConfigSystem>::create();
    auto& cfg = *foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    cfg.set("app.bgsIpcPort", 31337, config::ConfigScope::App);
    cfg.set("app.wide", 70000, config::ConfigScope::App);
    EXPECT_EQ(IpcPort::fromConfig("app.bgsIpcPort").value(), 31337);
    EXPECT_TRUE(asserts.reports().empty());

    EXPECT_EQ(IpcPort::fromConfig("app.none").value(), 0);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].message, "IPC port config setting does not exist, flag[app.none]");
    EXPECT_EQ(asserts.reports()[0].condition, "cfg.exists(configFlag)");

    EXPECT_EQ(IpcPort::fromConfig("app.wide").value(), static_cast<uint16_t>(70000));
    EXPECT_EQ(asserts.count("Port[70000] is out of range"), 1u);
    foundation::utils::Singleton<config::ConfigSystem>::destroy();
}

}  // namespace
}  // namespace vel::services::ipc
