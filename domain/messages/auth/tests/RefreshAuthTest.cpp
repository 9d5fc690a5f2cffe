#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/messages/auth/RefreshAuth.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vel::domain::messages::auth {
namespace {

namespace messaging = vel::foundation::messaging;
using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

TEST(RefreshAuthOracle, BothFormsAgreeWithThePythonReaderAndWriter) {
    const std::string rows =
            "ROWS = [('default', rec((b'force', 'bool')), [False]), "
            "('forced', rec((b'force', 'bool')), [True])]\n";
    std::string ours;
    for (const bool force : {false, true}) {
        const messaging::MessagePtr message =
                std::make_shared<const messaging::detail::ConcreteMessage<RefreshAuth>>(RefreshAuth{force});
        EXPECT_EQ(message->serialize(1).peekUnchecked().typeName, "vel::domain::messages::auth::RefreshAuth");
        ours += std::string(force ? "forced " : "default ") + ToHex(message->serialize(0).peekUnchecked().payload) +
                " " + ToHex(message->serialize(1).peekUnchecked().payload) + "\n";
    }
    auto run = Quarn::Test::RunPython(
            "import sys\nsys.dont_write_bytecode = True\nsys.path[:0] = sys.argv[1:2]\n"
            "from wirevalues import *\n" +
                    rows + "emit_rows(ROWS)\ncheck_rows(ROWS, sys.stdin)\n",
            {DOMAIN_MESSAGECORE_TEST_DIR}, ours);
    ASSERT_TRUE(run.ok()) << run.err;
    EXPECT_EQ(run.out, ours);  // python writes the same bytes and reads ours without a complaint
    for (const bool force : {false, true}) {
        auto binary = messaging::makeMessageFromBinary<RefreshAuth>(force ? "\x01" : std::string(1, '\0'));
        auto json = messaging::makeMessageFromJson<RefreshAuth>(force ? R"({"force":true})" : R"({"force":false})");
        ASSERT_TRUE(binary.isOk() && json.isOk());
        EXPECT_EQ(binary.peekUnchecked()->get<RefreshAuth>()->force, force);
        EXPECT_EQ(json.peekUnchecked()->get<RefreshAuth>()->force, force);
    }
}

TEST(RefreshAuth, FailuresNameTheMessage) {
    const std::string within = "]\nWhile processing <vel::domain::messages::auth::RefreshAuth>";
    EXPECT_EQ(messaging::makeMessageFromJson<RefreshAuth>(R"({"force":1})").peekErrorUnchecked(),
              "[][rapidjson internal assertion failure: IsBool()" + within);
    EXPECT_EQ(messaging::makeMessageFromJson<RefreshAuth>(R"({"forced":true})").peekErrorUnchecked(),
              "[][JSON Parsing failed - provided NVP (force) not found" + within);
    EXPECT_EQ(messaging::makeMessageFromBinary<RefreshAuth>("").peekErrorUnchecked(),
              "[][Binary input declares 1 bytes with only 0 bytes remaining" + within);
    EXPECT_TRUE(messaging::makeMessageFromBinary<RefreshAuth>(std::string("\x01\x07", 2)).isOk());
}

}  // namespace
}  // namespace vel::domain::messages::auth
