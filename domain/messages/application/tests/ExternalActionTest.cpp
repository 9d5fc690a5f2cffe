#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/messages/application/ExternalAction.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>

namespace vel::domain::messages::application {
namespace {

using foundation::messaging::packBinary;
using foundation::messaging::packJson;
using foundation::messaging::unpackBinary;
using foundation::messaging::unpackJson;
using namespace vel::domain::model;

// The same action as model_wire.ACTION.
ExternalAction action() {
    ExternalAction a;
    a.type = ExternalActionType::GameLaunch;
    a.userInfo = {"code-1", "id.token", "1000123", model::auth::AuthCode("platform\"token"), "steam:765", true};
    a.anyCatalogIds = {AnyCatalogId(), AnyCatalogId(std::string("any-1")), AnyCatalogId(OfferId("OFR.9"))};
    a.offerKey = {OfferId("OFR.1"), -3};
    a.slug = Slug("slug-a");
    a.requestData = {static_cast<ownership::PlatformType>(7),
                     static_cast<ownership::RequestSource>(-2),
                     INT64_MIN,
                     "p2",
                     1700000000123ull,
                     "user-1"};
    a.cmdParams = "-cmd";
    a.launchHelperArgument = "helper";
    a.trackingId = "track-1";
    a.externalAppId = ExternalAppId("570");
    a.platformType = ownership::PlatformType::Steam;
    a.cookieToInject = "c=1";
    a.clientPage = "store";
    a.gameInvite = {4, "lobby", 76561198000000000ull, true};
    a.thirdPartyPresence = -1;
    a.protocolUrl = "quarn2://game/launch?offerIds=OFR.9";
    a.isLauncherElevated = true;
    a.shutdownAfter = false;
    a.requiresPreservation = true;
    return a;
}

TEST(ExternalActionOracle, BothFormsAgreeWithThePythonEncoder) {
    auto run = Quarn::Test::RunPython(
            "import sys\nsys.dont_write_bytecode = True\nsys.path[:0] = sys.argv[1:3]\nimport model_wire as m\n"
            "m.emit(m.ACTION)\n",
            {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MODELWIRE_TEST_DIR});
    ASSERT_TRUE(run.ok()) << run.err;
    const size_t split = run.out.find('\n');
    const std::string binary = Quarn::Test::FromHexString(run.out.substr(0, split));
    const std::string json = Quarn::Test::FromHexString(run.out.substr(split + 1));
    EXPECT_EQ(Quarn::Test::ToHex(packBinary(action()).peekUnchecked()), Quarn::Test::ToHex(binary));
    EXPECT_EQ(packJson(action()).peekUnchecked(), json);
    auto fromBinary = unpackBinary<ExternalAction>(binary);
    auto fromJson = unpackJson<ExternalAction>(json);
    ASSERT_TRUE(fromBinary.isOk()) << fromBinary.peekErrorUnchecked();
    ASSERT_TRUE(fromJson.isOk()) << fromJson.peekErrorUnchecked();
    EXPECT_EQ(fromBinary.peekUnchecked(), action());
    EXPECT_EQ(fromJson.peekUnchecked(), action());
}

TEST(ExternalAction, EmptyListsPrefixesAndErrorChains) {
    const ExternalAction empty;
    const std::string json = packJson(empty).peekUnchecked();
    EXPECT_NE(json.find(R"("anyCatalogIds":[],)"), std::string::npos) << json;
    const std::string bytes = packBinary(empty).peekUnchecked();
    EXPECT_EQ(bytes.substr(4 + 5 * 8 + 1, 8), std::string(8, '\0'));

    const std::string full = packBinary(action()).peekUnchecked();
    for (size_t length = 0; length < full.size(); ++length) {
        auto result = unpackBinary<ExternalAction>(full.substr(0, length));
        ASSERT_TRUE(result.isError()) << length;
        EXPECT_NE(result.peekErrorUnchecked().find("Binary input declares "), std::string::npos)
                << length << ": " << result.peekErrorUnchecked();
    }

    std::string badId = packJson(action()).peekUnchecked();
    badId.replace(badId.find(R"("index":2)"), 9, R"("index":6)");
    EXPECT_EQ(unpackJson<ExternalAction>(badId).peekErrorUnchecked(),
              "[][Invalid 'index' selector when deserializing std::variant]\nWhile processing "
              "<vel::domain::model::AnyCatalogId> in <vel::domain::messages::application::ExternalAction()>");
    std::string badInvite = packJson(action()).peekUnchecked();
    badInvite.replace(badInvite.find(R"("fromUserId":)"), 13, R"("fromUser":)");
    EXPECT_EQ(unpackJson<ExternalAction>(badInvite).peekErrorUnchecked(),
              "[][JSON Parsing failed - provided NVP (fromUserId) not found]\nWhile processing "
              "<vel::domain::messages::gls::PlatformGameInviteAccepted> in "
              "<vel::domain::messages::application::ExternalAction()>");
}

}  // namespace
}  // namespace vel::domain::messages::application
