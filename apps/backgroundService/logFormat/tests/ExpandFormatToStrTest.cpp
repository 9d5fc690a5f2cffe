#include <vel/ExpandFormatToStr.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(ExpandFormatToStr, PrintfStyle) {
    EXPECT_EQ(vel::expandFormatToStr("mThreadSig != KernelSignal::SigNone,  mThreadSig:%d", 3),
              "mThreadSig != KernelSignal::SigNone,  mThreadSig:3");
    EXPECT_EQ(vel::expandFormatToStr("illegal work queue handle (%zu)", size_t{7}), "illegal work queue handle (7)");
    EXPECT_EQ(vel::expandFormatToStr("queue names must be unique (%s)", "kernel0"),
              "queue names must be unique (kernel0)");
    std::string_view view = std::string_view("abcdef").substr(0, 3);
    EXPECT_EQ(vel::expandFormatToStr("[%s]", view), "[abc]");
}

TEST(ExpandFormatToStr, PercentFormatWithoutArgumentsIsNotPassedToPrintf) {
    EXPECT_EQ(vel::expandFormatToStr("100%% done, %s left\n"), "100% done, %s left");
}

TEST(ExpandFormatToStr, PrintfMatchesGlibc) {
    char expected[64];
    std::snprintf(expected, sizeof(expected), "%5.2f|%x|%c|%ld", 3.14159, 255u, 'q', -12L);
    EXPECT_EQ(vel::expandFormatToStr("%5.2f|%x|%c|%ld", 3.14159, 255u, 'q', -12L), expected);
}

TEST(ExpandFormatToStr, PrintfRemovesLastNewlineOnly) {
    EXPECT_EQ(vel::expandFormatToStr("line %d\n", 1), "line 1");
    EXPECT_EQ(vel::expandFormatToStr("a\nb %d", 2), "ab 2");
    EXPECT_EQ(vel::expandFormatToStr("a\nb\n%d", 2), "a\nb2");
}

TEST(ExpandFormatToStr, PrintfOutputIsCutAt4094Characters) {
    const std::string big(5000, 'x');
    const std::string result = vel::expandFormatToStr("%s", big.c_str());
    EXPECT_EQ(result, std::string(4094, 'x'));
}

TEST(ExpandFormatToStr, BraceStyle) {
    EXPECT_EQ(vel::expandFormatToStr("Allocating a large section of memory, {}", 1073741824),
              "Allocating a large section of memory, 1073741824");
    EXPECT_EQ(vel::expandFormatToStr("{} and {}", std::string("text"), 2.5), "text and 2.5");
    EXPECT_EQ(vel::expandFormatToStr("no arguments"), "no arguments");
}

TEST(ExpandFormatToStr, BadBraceFormatGivesErrorText) {
    const std::string result = vel::expandFormatToStr("{} {}", 1);
    EXPECT_EQ(result.rfind("[ERROR] LOG or ASSERT may have an invalid format or arguments: fmt[{} {}], exception[", 0),
              0u)
            << result;
    EXPECT_NE(result.find("argument"), std::string::npos) << result;
}

TEST(ExpandFormatToStr, PercentWithNonPrintfArgumentGivesErrorTextInsteadOfStopping) {
    const std::string result = vel::expandFormatToStr("100% {}", std::string("done"));
    EXPECT_EQ(result.rfind("[ERROR] LOG or ASSERT may have an invalid format or arguments: fmt[100% {}]", 0), 0u)
            << result;
}

enum class Colour : int { Red = 4 };

TEST(ExpandFormatToStr, EnumerationsPrintAsNumbers) {
    EXPECT_EQ(vel::expandFormatToStr("{}", Colour::Red), "4");
    EXPECT_EQ(vel::expandFormatToStr("%d", Colour::Red), "4");
}

}  // namespace
