/*
 * Checks that a port is kept only within the 16-bit range, how it is formatted, and that a fixed
 * resolver gives the same port on each call.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/ipc/IpcPort.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vel::services::ipc {
namespace {

TEST(IpcPort, RangeFormattingAndTheFixedResolver) {
    foundation::testing::AssertRecorder asserts;
    EXPECT_TRUE(IpcPort().isNone());
    EXPECT_EQ(IpcPort(65535).value(), 65535);
    EXPECT_EQ(fmt::format("{}", IpcPort(8080)), "8080");
    EXPECT_EQ(toString(IpcPort(0)), "0");
    EXPECT_TRUE(asserts.reports().empty());

    // Out of range gives no port rather than a wrapped one.
    EXPECT_TRUE(IpcPort(65536 + 80).isNone());
    // 65616 cut to 16 bits would be 80, a plausible port; the result is none instead, and the
    // recorder sees one assert report.
    EXPECT_EQ(asserts.count("Port[65616] is out of range"), 1u);

    const auto resolver = fixedIpcPort(IpcPort(4242));
    EXPECT_EQ(resolver(), IpcPort(4242));
    EXPECT_EQ(resolver(), IpcPort(4242));
}

}  // namespace
}  // namespace vel::services::ipc
