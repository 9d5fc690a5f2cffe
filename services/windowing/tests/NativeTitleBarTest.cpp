/*
 * Checks the title bar helpers through the requests recorded for a native view id; the ids are
 * made up here and need no window. A colour text is cut to six digits, turned into channel
 * fractions and requested together with a transparent title bar. Each test has ids of its own,
 * because requests are looked up by id and nothing here clears them.
 */
#include <vel/platform/NativeWindows.h>
#include <vel/services/windowing/NativeTitleBar.h>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace appkit = vel::platform::appkit;
using vel::services::windowing::extractHexColor;
using vel::services::windowing::setFullScreenAuxiliary;
using vel::services::windowing::setTitlebarColor;

TEST(NativeTitleBar, ExtractHexColorTakesSixDigitsOfAWholeMatch) {
    const struct {
        const char* colour;
        const char* expected;
    } cases[] = {
            {"#1A2B3C", "1A2B3C"},   {"1a2b3c", "1a2b3c"}, {"#1A2B3Cxyz", "1A2B3C"},
            {"#801A2B3C", "801A2B"},  // an alpha in front is read as red
            {"#abc", "000000"},      {"", "000000"},       {" #1A2B3C", "000000"},
            {"##1A2B3C", "000000"},  {"#1A2B3", "000000"}, {"#1A2B3C\nxyz", "000000"},  // '.' stops at a line break
    };
    // The match starts at the first character, so a leading space or a second '#' fails, while a
    // tail on the same line is dropped. Letter case is kept, and a failed match gives "000000"
    // instead of an error.
    for (const auto& c : cases) EXPECT_EQ(extractHexColor(c.colour), c.expected) << '"' << c.colour << '"';
}

TEST(NativeTitleBar, TitlebarColorIsOpaqueOverATransparentTitleBar) {
    const WId view = 0x4a0001;
    setTitlebarColor(view, "#1A2B3C");
    appkit::WindowRequests requests = appkit::windowRequests(view);
    ASSERT_TRUE(requests.titlebarAppearsTransparent.has_value());
    EXPECT_TRUE(*requests.titlebarAppearsTransparent);
    ASSERT_TRUE(requests.backgroundColor.has_value());
    // The digit pairs 1A, 2B and 3C are 26, 43 and 60, each divided by 255; alpha is always 1.
    EXPECT_EQ(*requests.backgroundColor, (appkit::CalibratedColor{26 / 255.0, 43 / 255.0, 60 / 255.0, 1.0}));
    EXPECT_FALSE(requests.collectionBehavior.has_value());

    // A colour that does not match turns the bar black, still opaque and transparent.
    setTitlebarColor(view, "#abc");
    requests = appkit::windowRequests(view);
    EXPECT_EQ(requests.titlebarAppearsTransparent, true);
    EXPECT_EQ(requests.backgroundColor, (appkit::CalibratedColor{0, 0, 0, 1.0}));

    setTitlebarColor(view, "#ffFF00");
    EXPECT_EQ(appkit::windowRequests(view).backgroundColor, (appkit::CalibratedColor{1.0, 1.0, 0, 1.0}));
    EXPECT_FALSE(appkit::windowRequests(0x4a0002).backgroundColor.has_value()) << "another window";
}

TEST(NativeTitleBar, FullScreenAuxiliaryReplacesTheCollectionBehaviour) {
    const WId view = 0x4a0003;
    appkit::setCollectionBehavior(view, 1u | 128u);
    setFullScreenAuxiliary(view);
    // Replaced, not combined: the earlier 1 and 128 are gone, where adding the bit would have
    // given 385.
    EXPECT_EQ(appkit::windowRequests(view).collectionBehavior, 256u);
    EXPECT_FALSE(appkit::windowRequests(view).backgroundColor.has_value());
}

TEST(NativeTitleBar, NoViewTakesNoRequest) {
    // Id 0 is dropped, not recorded under 0, so the lookup below finds nothing.
    setTitlebarColor(0, "#1A2B3C");
    setFullScreenAuxiliary(0);
    const appkit::WindowRequests requests = appkit::windowRequests(0);
    EXPECT_FALSE(requests.titlebarAppearsTransparent.has_value());
    EXPECT_FALSE(requests.backgroundColor.has_value());
    EXPECT_FALSE(requests.collectionBehavior.has_value());
}

}  // namespace
