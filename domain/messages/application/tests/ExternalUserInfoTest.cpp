#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/messages/application/ExternalUserInfo.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace vel::domain::messages::application {
namespace {

using foundation::messaging::packBinary;
using foundation::messaging::packJson;
using foundation::messaging::unpackBinary;
using foundation::messaging::unpackJson;

// The platform token is the launch record's authorization code type: it formats masked.
static_assert(std::is_same_v<decltype(ExternalUserInfo::platformToken), model::auth::AuthCode>);

const ExternalUserInfo kUser{"code-1",    "id.token", "1000123", model::auth::AuthCode("platform\"token"),
                             "steam:765", true};

TEST(ExternalUserInfoOracle, BothFormsAgreeWithThePythonEncoder) {
    auto run = Quarn::Test::RunPython(
            "import sys\nsys.dont_write_bytecode = True\nsys.path[:0] = sys.argv[1:3]\nimport model_wire as m\n"
            "m.emit(m.USER)\n",
            {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MODELWIRE_TEST_DIR});
    ASSERT_TRUE(run.ok()) << run.err;
    const size_t split = run.out.find('\n');
    const std::string binary = Quarn::Test::FromHexString(run.out.substr(0, split));
    const std::string json = Quarn::Test::FromHexString(run.out.substr(split + 1));
    EXPECT_EQ(Quarn::Test::ToHex(packBinary(kUser).peekUnchecked()), Quarn::Test::ToHex(binary));
    EXPECT_EQ(packJson(kUser).peekUnchecked(), json);
    EXPECT_EQ(unpackBinary<ExternalUserInfo>(binary).peekUnchecked(), kUser);
    EXPECT_EQ(unpackJson<ExternalUserInfo>(json).peekUnchecked(), kUser);
}

TEST(ExternalUserInfo, EveryPrefixIsShortInputAndKeysAreRequired) {
    const std::string full = packBinary(kUser).peekUnchecked();
    for (size_t length = 0; length < full.size(); ++length) {
        auto result = unpackBinary<ExternalUserInfo>(full.substr(0, length));
        ASSERT_TRUE(result.isError()) << length;
        EXPECT_NE(result.peekErrorUnchecked().find("Binary input declares "), std::string::npos) << length;
    }
    std::string json = packJson(kUser).peekUnchecked();
    json.replace(json.find(",\"shouldRefreshSPA\":true"), 24, "");
    EXPECT_EQ(unpackJson<ExternalUserInfo>(json).peekErrorUnchecked(),
              "[][JSON Parsing failed - provided NVP (shouldRefreshSPA) not found]\nWhile processing "
              "<vel::domain::messages::application::ExternalUserInfo>");
}

}  // namespace
}  // namespace vel::domain::messages::application
