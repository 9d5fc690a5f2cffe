#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/messages/gls/PlatformGameInviteAccepted.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>

namespace vel::domain::messages::gls {
namespace {

using foundation::messaging::packBinary;
using foundation::messaging::packJson;
using foundation::messaging::unpackBinary;
using foundation::messaging::unpackJson;

const PlatformGameInviteAccepted kInvite{4294967295u, "lobby=\"7\"\\x", 18446744073709551615ull, true};

TEST(PlatformGameInviteAcceptedOracle, BothFormsAgreeWithThePythonEncoder) {
    auto run = Quarn::Test::RunPython(
            "import sys\nsys.dont_write_bytecode = True\nsys.path.insert(0, sys.argv[1])\nfrom wireform import *\n"
            "emit(record([(b'platformType', field('I', 4294967295)), (b'payload', string(b'lobby=\"7\"\\\\x')),\n"
            "             (b'fromUserId', field('Q', 18446744073709551615)), (b'initial', boolean(True))]))\n",
            {DOMAIN_MESSAGECORE_TEST_DIR});
    ASSERT_TRUE(run.ok()) << run.err;
    const size_t split = run.out.find('\n');
    const std::string binary = Quarn::Test::FromHexString(run.out.substr(0, split));
    const std::string json = Quarn::Test::FromHexString(run.out.substr(split + 1));
    EXPECT_EQ(Quarn::Test::ToHex(packBinary(kInvite).peekUnchecked()), Quarn::Test::ToHex(binary));
    EXPECT_EQ(packJson(kInvite).peekUnchecked(), json);
    EXPECT_EQ(unpackBinary<PlatformGameInviteAccepted>(binary).peekUnchecked(), kInvite);
    EXPECT_EQ(unpackJson<PlatformGameInviteAccepted>(json).peekUnchecked(), kInvite);
}

TEST(PlatformGameInviteAccepted, ShortInputAndRanges) {
    const std::string full = packBinary(kInvite).peekUnchecked();
    EXPECT_EQ(full.size(), 4u + 8 + kInvite.payload.size() + 8 + 1);
    for (size_t length = 0; length < full.size(); ++length) {
        auto result = unpackBinary<PlatformGameInviteAccepted>(full.substr(0, length));
        ASSERT_TRUE(result.isError()) << length;
        EXPECT_NE(result.peekErrorUnchecked().find("Binary input declares "), std::string::npos) << length;
    }
    auto negative = unpackJson<PlatformGameInviteAccepted>(
            R"({"platformType":-1,"payload":"","fromUserId":0,"initial":false})");
    ASSERT_TRUE(negative.isError());
    EXPECT_EQ(negative.peekErrorUnchecked(),
              "[][rapidjson internal assertion failure: data_.f.flags & kUintFlag]\nWhile processing "
              "<vel::domain::messages::gls::PlatformGameInviteAccepted>");
}

}  // namespace
}  // namespace vel::domain::messages::gls
