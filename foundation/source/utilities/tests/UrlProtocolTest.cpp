#include <vel/foundation/utilities/UrlProtocol.h>

#include <gtest/gtest.h>

namespace {

using vel::foundation::getProtocol;

TEST(UrlProtocol, TextBeforeTheFirstColon) {
    struct Case {
        const char* url;
        const char* protocol;
    };
    const Case cases[] = {
            {"https://a.test:8443/x", "https"},
            {"GAMELAUNCH://run/1", "GAMELAUNCH"},
            {"mailto:a@b.test", "mailto"},
            {":rest", ""},
    };
    for (const Case& c : cases) {
        auto result = getProtocol(c.url);
        ASSERT_TRUE(result.isOk()) << c.url;
        EXPECT_EQ(result.unwrapUnchecked(), c.protocol) << c.url;
    }
}

TEST(UrlProtocol, NoSeparatorIsAnError) {
    auto result = getProtocol("no-scheme/here");
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.unwrapErrorUnchecked(), "Failed to find protocol separator ':' in url[no-scheme/here]");
}

}  // namespace
