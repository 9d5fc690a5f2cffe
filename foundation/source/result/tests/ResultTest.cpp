/*
 * Checks vel::Result in its three conditions, ok, error and invalid, and that misuse is first
 * reported and then thrown. The AssertRecorder collects the reports, so execution goes on to the
 * throw, which logicErrorText() turns into a comparable string.
 */
#include <vel/foundation/result/Result.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace {

using vel::Result;
using vel::foundation::testing::AssertRecorder;

// Returns a fixed text when nothing is thrown, so a missing exception shows up as a mismatch.
// Exceptions of other types pass through and fail the test.
template <class F>
std::string logicErrorText(F&& f) {
    try {
        f();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "(no logic_error)";
}

// Value and error are both std::string here, so only the variant's index tells them apart. Peeking
// twice shows that it leaves the content in place; the unwraps come last because they make the
// result invalid.
TEST(Result, OkAndErrorWithSameTypes) {
    AssertRecorder recorder;
    Result<std::string, std::string> ok = vel::makeOk(std::string("value"));
    Result<std::string, std::string> err = vel::makeError(std::string("failure"));
    EXPECT_TRUE(ok.isOk());
    EXPECT_FALSE(ok.isError());
    EXPECT_TRUE(err.isError());
    EXPECT_EQ(ok.peekUnchecked(), "value");
    EXPECT_EQ(ok.peekUnchecked(), "value");
    EXPECT_EQ(err.peekErrorUnchecked(), "failure");
    EXPECT_EQ(ok.unwrapUnchecked(), "value");
    EXPECT_EQ(err.unwrapErrorUnchecked(), "failure");
    EXPECT_TRUE(recorder.reports().empty());
}

TEST(Result, InvalidQueriesReportAndAnswerFalse) {
    AssertRecorder recorder;
    Result<int, std::string> r;
    EXPECT_FALSE(r.isOk());
    EXPECT_FALSE(r.isError());
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "results must be set to ok/err before use");
    EXPECT_EQ(reports[0].condition, "valid()");
    EXPECT_EQ(reports[0].function, "isOk");
    EXPECT_EQ(reports[1].function, "isError");
}

TEST(Result, SecondUnwrapReportsAndThrows) {
    AssertRecorder recorder;
    Result<std::unique_ptr<int>, std::string> r = vel::makeOk(std::make_unique<int>(7));
    EXPECT_EQ(*r.unwrapUnchecked(), 7);
    EXPECT_EQ(logicErrorText([&] { r.unwrapUnchecked(); }), "Unwrapping error/invalid as success");
    // Counted by message because the second unwrap raises two reports: isError() first complains
    // about the invalid result, then unwrapUnchecked() adds its own, which is the last one.
    EXPECT_EQ(recorder.count("error/invalid result may not be unwrapped as success"), 1u);
    EXPECT_EQ(recorder.reports().back().function, "unwrapUnchecked");
    EXPECT_EQ(recorder.reports().back().condition, "kUnconditionalAssert");
}

TEST(Result, MisusedAccessorsReportThenThrow) {
    AssertRecorder recorder;
    Result<int, std::string> ok = vel::makeOk(1);
    Result<int, std::string> err = vel::makeError(std::string("e"));
    EXPECT_EQ(logicErrorText([&] { err.unwrapUnchecked(); }), "Unwrapping error/invalid as success");
    EXPECT_EQ(logicErrorText([&] { err.peekUnchecked(); }), "Unwrapping error as success");
    EXPECT_EQ(logicErrorText([&] { ok.unwrapErrorUnchecked(); }), "Success result unwrapped as error");
    EXPECT_EQ(logicErrorText([&] { ok.peekErrorUnchecked(); }), "Success result unwrapped as error");
    EXPECT_EQ(recorder.count("error result may not be unwrapped as success"), 1u);
    EXPECT_EQ(recorder.count("success result may not be unwrapped as an error"), 2u);
    // The failed accessors left both results as they were.
    EXPECT_EQ(ok.peekUnchecked(), 1);
    EXPECT_EQ(err.peekErrorUnchecked(), "e");
}

TEST(Result, UnwrappingAMovedOutErrorThrowsBadVariantAccess) {
    AssertRecorder recorder;
    Result<int, std::string> err = vel::makeError(std::string("e"));
    EXPECT_EQ(err.unwrapErrorUnchecked(), "e");
    // The result is invalid now, neither ok nor error. isOk() reports that and answers false, so
    // the exception comes from std::get and not from the logic_error branch.
    EXPECT_THROW(err.unwrapErrorUnchecked(), std::bad_variant_access);
}

TEST(Result, VoidValue) {
    AssertRecorder recorder;
    Result<void, std::string> ok = vel::makeOk();
    EXPECT_TRUE(ok.isOk());
    ok.unwrapUnchecked();
    EXPECT_EQ(logicErrorText([&] { ok.unwrapUnchecked(); }), "Unwrapping error/invalid as success");
}

}  // namespace
