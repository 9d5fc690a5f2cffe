#include <vel/domain/messages/application/ApplicationStateChanged.h>

#include <PackedMessage.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vel::domain::messages::application {
namespace {

using domain::messagecore::test::packMessage;
using Quarn::Test::ToHex;

TEST(ApplicationStateChanged, BothFormsOfBothStatesAndBack) {
    struct Case {
        int32_t state;
        std::string binaryHex;
        std::string json;
    };
    const Case cases[] = {
            {ApplicationStateChanged::kOnline, "01000000", R"({"state":1})"},
            {ApplicationStateChanged::kOffline, "02000000", R"({"state":2})"},
            // Little-endian whole word, sign included.
            {-2, "feffffff", R"({"state":-2})"},
    };
    for (const Case& c : cases) {
        const auto packed = packMessage(ApplicationStateChanged{c.state});
        EXPECT_EQ(packed.typeName, "vel::domain::messages::application::ApplicationStateChanged");
        EXPECT_EQ(ToHex(packed.binary), c.binaryHex);
        EXPECT_EQ(packed.json, c.json);
        packed.checkFactories(packed.binary, packed.json);
    }
}

TEST(ApplicationStateChanged, ShortPayloadsAreRefused) {
    namespace messaging = vel::foundation::messaging;
    for (const std::string& payload : {std::string(), std::string("\x01\x00\x00", 3)}) {
        EXPECT_TRUE(messaging::makeMessageFromBinary<ApplicationStateChanged>(payload).isError()) << payload.size();
    }
    for (const std::string payload : {"", R"({"state":"1"})", R"({})", "[1]"}) {
        EXPECT_TRUE(messaging::makeMessageFromJson<ApplicationStateChanged>(payload).isError()) << payload;
    }
}

}  // namespace
}  // namespace vel::domain::messages::application
