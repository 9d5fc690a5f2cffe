/*
 * Checks the two duties vel::Option puts on its user, testing before reading and testing before
 * dropping, by counting the reports an AssertRecorder collects. Options under test often live in
 * an inner scope, so that their destructors have run before the reports are counted.
 */
#include <vel/foundation/result/Option.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using vel::Option;
using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;

// Both hasValue() and the conversion to bool count as a test, for full and empty options alike.
TEST(Option, CheckedReadsReportNothing) {
    AssertRecorder recorder;
    {
        Option<std::string> full(std::string("entry"));
        Option<std::string> empty;
        ASSERT_TRUE(full.hasValue());
        EXPECT_EQ(full.value(), "entry");
        EXPECT_EQ(full->size(), 5u);
        EXPECT_FALSE(empty);
        Option<std::string> none = std::nullopt;
        EXPECT_FALSE(none.hasValue());
    }
    EXPECT_TRUE(recorder.reports().empty());
}

TEST(Option, UncheckedReadReportsAndStillGivesTheValue) {
    AssertRecorder recorder;
    {
        Option<int> option(7);
        EXPECT_EQ(option.value(), 7);
        ASSERT_EQ(recorder.reports().size(), 1u);
        const auto report = recorder.reports()[0];
        EXPECT_EQ(report.level, AssertLevel::Fatal);
        EXPECT_EQ(report.condition, "mChecked");
        EXPECT_EQ(report.message, "taking value of optional before checking");
        // Cleared inside the scope so that the count after it covers the destructor's report
        // alone.
        recorder.clear();
    }
    // Reading did not check it, so dropping it reports too.
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].message, "Checking the vel::Option value is mandatory.");
    EXPECT_EQ(recorder.reports()[0].function, "~Option");
    EXPECT_EQ(recorder.reports()[0].condition, "mChecked");
}

TEST(Option, EmptyReadThrowsAfterTheCheck) {
    AssertRecorder recorder;
    Option<int> empty;
    EXPECT_FALSE(empty.hasValue());
    // hasValue() has already set the checked flag, so the read raises no report and only the
    // exception from std::optional remains.
    EXPECT_THROW(empty.value(), std::bad_optional_access);
    EXPECT_TRUE(recorder.reports().empty());
}

TEST(Option, MoveHandsOverTheCheckedFlag) {
    AssertRecorder recorder;
    {
        Option<std::unique_ptr<int>> source(std::make_unique<int>(3));
        Option<std::unique_ptr<int>> target(std::move(source));
        // The source is checked now; the target carries the unchecked flag it took.
        EXPECT_EQ(recorder.reports().size(), 0u);
        ASSERT_TRUE(target.hasValue());
        EXPECT_EQ(*target.value(), 3);

        Option<std::unique_ptr<int>> checked(std::make_unique<int>(4));
        EXPECT_TRUE(checked.hasValue());
        // Never tested itself: the move assignment replaces its unchecked flag with the checked
        // one of its source.
        Option<std::unique_ptr<int>> assigned;
        assigned = std::move(checked);
        EXPECT_EQ(*assigned.value(), 4);  // checked flag came with the move
    }
    EXPECT_TRUE(recorder.reports().empty());

    {
        // Moving from this option marks it checked, so its own destructor stays silent.
        Option<int> unchecked(1);
        Option<int> moved(std::move(unchecked));
    }
    // Only the target, which took the unchecked flag, reports on destruction.
    EXPECT_EQ(recorder.count("Checking the vel::Option value is mandatory."), 1u);
}

}  // namespace
