// The session announcement in both wire forms, read back by python's struct and json modules.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/messages/application/UserSessionChanged.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vel::domain::messages::application {
namespace {

using foundation::messaging::detail::ConcreteMessage;

TEST(UserSessionChangedOracle, BothFormsReadBackByPython) {
    const UserSessionChanged cases[] = {{3, 0x0123456789abcdefull}, {2, 0}, {-1, UINT64_MAX}};
    for (const auto& value : cases) {
        SCOPED_TRACE(value.eventType);
        const foundation::messaging::MessagePtr message =
                std::make_shared<const ConcreteMessage<UserSessionChanged>>(value);
        EXPECT_EQ(ConcreteMessage<UserSessionChanged>::kTypeName,
                  "vel::domain::messages::application::UserSessionChanged");
        const auto binary = message->serialize(0);
        const auto json = message->serialize(1);
        ASSERT_TRUE(binary.isOk());
        ASSERT_TRUE(json.isOk());
        ASSERT_EQ(binary.peekUnchecked().payload.size(), 12u);
        const auto run = Quarn::Test::RunPython(
                "import json, struct, sys\n"
                "data = bytes.fromhex(sys.argv[1])\n"
                "print(*struct.unpack('<iQ', data))\n"
                "doc = json.loads(sys.argv[2])\n"
                "print(list(doc), doc['eventType'], doc['userSessionCacheId'])\n",
                {Quarn::Test::ToHex(binary.peekUnchecked().payload), json.peekUnchecked().payload});
        ASSERT_TRUE(run.ok()) << run.err;
        const std::string type = std::to_string(value.eventType);
        const std::string id = std::to_string(value.userSessionCacheId);
        EXPECT_EQ(run.out, type + " " + id + "\n['eventType', 'userSessionCacheId'] " + type + " " + id + "\n");
        EXPECT_EQ(json.peekUnchecked().payload, "{\"eventType\":" + type + ",\"userSessionCacheId\":" + id + "}");

        // And back from both forms.
        const auto fromBinary = foundation::messaging::unpackBinary<UserSessionChanged>(binary.peekUnchecked().payload);
        const auto fromJson = foundation::messaging::unpackJson<UserSessionChanged>(json.peekUnchecked().payload);
        ASSERT_TRUE(fromBinary.isOk());
        ASSERT_TRUE(fromJson.isOk());
        EXPECT_EQ(fromBinary.peekUnchecked(), value);
        EXPECT_EQ(fromJson.peekUnchecked(), value);
    }
}

}  // namespace
}  // namespace vel::domain::messages::application
