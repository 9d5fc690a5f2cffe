/*
 * Checks the accessor of the global message pump: with no pump it returns null and records one
 * fatal assert, and with a pump it returns that same pointer and records nothing further.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/cefUtils/MessagePump.h>

#include <gtest/gtest.h>

namespace {

using vel::services::cefQtUtils::CefQtMessagePump;
using vel::services::cefQtUtils::PumpStatus;
using vel::services::cefUtils::getMessagePump;
using vel::services::cefUtils::gMessagePump;

TEST(ProcessMessagePump, AbsentIsReportedAndPresentIsHandedOut) {
    vel::foundation::testing::AssertRecorder asserts;
    gMessagePump.reset();
    EXPECT_EQ(getMessagePump(), nullptr);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "gMessagePump");

    gMessagePump = std::make_unique<CefQtMessagePump>(PumpStatus::Idle);
    EXPECT_EQ(getMessagePump(), gMessagePump.get());
    EXPECT_EQ(asserts.reports().size(), 1u);
    // The pump is global, so it is released here rather than left for the next test.
    gMessagePump.reset();
}

}  // namespace
