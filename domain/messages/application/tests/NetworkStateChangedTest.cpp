#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/NetworkStateChanged.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vel::domain::messages::application {
namespace {

using foundation::messaging::detail::ConcreteMessage;
using model::Connectivity;

NetworkStateChanged changed(int32_t system, int32_t user) {
    return {Connectivity{static_cast<Connectivity::System>(system), static_cast<Connectivity::User>(user)}};
}

TEST(NetworkStateChanged, ConnectedAndDefaultIsEightZeroBytes) {
    const foundation::messaging::MessagePtr message =
            std::make_shared<const ConcreteMessage<NetworkStateChanged>>(changed(0, 0));
    EXPECT_EQ(ConcreteMessage<NetworkStateChanged>::kTypeName,
              "vel::domain::messages::application::NetworkStateChanged");
    auto binary = message->serialize(0);
    ASSERT_TRUE(binary.isOk());
    EXPECT_EQ(binary.peekUnchecked().payload, std::string(8, '\0'));
    auto json = message->serialize(1);
    ASSERT_TRUE(json.isOk());
    EXPECT_EQ(json.peekUnchecked().payload, R"({"mUnderlyingState":{"system":0,"user":0}})");
    EXPECT_EQ(message->serialize(2).peekErrorUnchecked(), "Unknown serialization method");
}

// Both forms of several states, out-of-range values too, against the python encoder; and back.
TEST(NetworkStateChangedOracle, BothFormsAgreeWithThePythonEncoder) {
    const std::pair<int32_t, int32_t> states[] = {{0, 0}, {1, 0}, {2, 1}, {0, 2}, {7, -3}};
    for (const auto& [system, user] : states) {
        auto run = Quarn::Test::RunPython(
                "import sys\nsys.dont_write_bytecode = True\nsys.path[:0] = sys.argv[1:2]\nimport wireform as w\n"
                "s, u = int(sys.argv[2]), int(sys.argv[3])\n"
                "w.emit(w.record([(b'mUnderlyingState', w.record([(b'system', w.field('i', s)), "
                "(b'user', w.field('i', u))]))]))\n",
                {DOMAIN_MESSAGECORE_TEST_DIR, std::to_string(system), std::to_string(user)});
        ASSERT_TRUE(run.ok()) << run.err;
        const size_t split = run.out.find('\n');
        const std::string binary = Quarn::Test::FromHexString(run.out.substr(0, split));
        const std::string json = Quarn::Test::FromHexString(run.out.substr(split + 1));
        const NetworkStateChanged state = changed(system, user);
        EXPECT_EQ(Quarn::Test::ToHex(foundation::messaging::packBinary(state).peekUnchecked()),
                  Quarn::Test::ToHex(binary))
                << system << "/" << user;
        EXPECT_EQ(foundation::messaging::packJson(state).peekUnchecked(), json);
        EXPECT_EQ(foundation::messaging::unpackBinary<NetworkStateChanged>(binary).peekUnchecked(), state);
        EXPECT_EQ(foundation::messaging::unpackJson<NetworkStateChanged>(json).peekUnchecked(), state);
    }
}

}  // namespace
}  // namespace vel::domain::messages::application
