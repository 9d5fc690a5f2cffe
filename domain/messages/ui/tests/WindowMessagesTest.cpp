#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/ui/WindowMessages.h>

#include <WireLayoutCheck.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vel::domain::messages::ui {
namespace {

namespace messaging = vel::foundation::messaging;
using messagecore::test::row;
using messagecore::test::Row;
using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

GameLaunchSplashProgress progress(const char* offer, int32_t type, std::string status, float value) {
    return {{model::OfferId(offer), type}, std::move(status), value};
}

// The same rows as window_messages.py.
std::vector<Row> rows() {
    return {
            row("UserInteracting", UserInteracting{}),
            row("UserInteracting.extremes", UserInteracting{INT32_MIN}),
            row("UserInteracting.top", UserInteracting{INT32_MAX}),
            row("GameLaunchSplashProgress", GameLaunchSplashProgress{}),
            row("GameLaunchSplashProgress.running",
                progress("Origin.OFR.50.0001234", -7, "Lancement \xc3\xa9 \"jeu\"\n", 0.5f)),
            row("GameLaunchSplashProgress.fraction", progress("OFR", INT32_MAX, "\x01\\", 0.1f)),
            row("HideMainWindow", HideMainWindow{}),
            row("HideMainWindow.set", HideMainWindow{true}),
            row("FocusMainWindow", FocusMainWindow{}),
            row("ShowNativeMessageBox", ShowNativeMessageBox{}),
            row("ShowNativeMessageBox.filled",
                ShowNativeMessageBox{"Disk full\tretry?", "\xe6\x97\xa5\xe6\x9c\xac \"x\"", "OK"}),
    };
}

TEST(WindowMessagesOracle, EveryRowAgreesWithThePythonReaderAndEncoder) {
    messagecore::test::checkAgainstPython(rows(), "from window_messages import ROWS",
                                          {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MESSAGES_UI_TEST_DIR},
                                          "vel::domain::messages::ui::");
}

TEST(WindowMessages, PinnedForms) {
    std::map<std::string, Row> byName;
    for (Row& r : rows()) byName.emplace(r.name, std::move(r));
    const auto hex = [&](const char* name) { return ToHex(byName.at(name).binary); };
    const auto json = [&](const char* name) { return byName.at(name).json; };

    EXPECT_EQ(hex("UserInteracting.extremes"), "00000080");
    EXPECT_EQ(json("UserInteracting.extremes"), R"({"engagementLevel":-2147483648})");
    EXPECT_EQ(hex("HideMainWindow.set"), "01");
    EXPECT_EQ(json("HideMainWindow.set"), R"({"hideIfOriginallyMinimized":true})");
    EXPECT_EQ(hex("FocusMainWindow"), "");
    EXPECT_EQ(json("FocusMainWindow"), "{}");

    // A new one: empty id, type 0, empty text, progress -1.
    EXPECT_EQ(hex("GameLaunchSplashProgress"),
              std::string(16, '0') + std::string(8, '0') + std::string(16, '0') + "000080bf");
    EXPECT_EQ(json("GameLaunchSplashProgress"),
              R"({"offerKey":{"offerId":"","externalType":0},"statusText":"","progress":-1.0})");
    EXPECT_EQ(hex("GameLaunchSplashProgress.running"), "1500000000000000" + ToHex("Origin.OFR.50.0001234") +
                                                               "f9ffffff" + "1300000000000000" +
                                                               ToHex("Lancement \xc3\xa9 \"jeu\"\n") + "0000003f");
    EXPECT_EQ(json("GameLaunchSplashProgress.running"),
              "{\"offerKey\":{\"offerId\":\"Origin.OFR.50.0001234\",\"externalType\":-7},"
              "\"statusText\":\"Lancement \xc3\xa9 \\\"jeu\\\"\\n\",\"progress\":0.5}");

    const ShowNativeMessageBox box{"Disk full\tretry?", "\xe6\x97\xa5\xe6\x9c\xac \"x\"", "OK"};
    EXPECT_EQ(byName.at("ShowNativeMessageBox.filled").binary.size(),
              24 + box.text.size() + box.caption.size() + box.buttonText.size());
    EXPECT_EQ(hex("ShowNativeMessageBox"), std::string(48, '0'));
    EXPECT_EQ(json("ShowNativeMessageBox"), R"({"text":"","caption":"","buttonText":""})");
}

using messagecore::test::Decode;
using messagecore::test::frame;
using messagecore::test::fromBinary;
using messagecore::test::fromJson;

const std::string kNs = "vel::domain::messages::ui::";

struct Case {
    const char* what;
    Decode decode;
    std::string error;     // empty: it decodes
    std::string repacked;  // then: its JSON form
};

TEST(WindowMessages, DecodingFailuresAndTheCasesThatPass) {
    const std::string twoEmptyTexts = FromHexString("0000000000000000 0000000000000000");
    const Case cases[] = {
            {"offer key without its type",
             fromJson<GameLaunchSplashProgress>(R"({"offerKey":{"offerId":"O"},"statusText":"","progress":0.5})"),
             frame("JSON Parsing failed - provided NVP (externalType) not found",
                   "vel::domain::model::content::OfferKey") +
                     " in <" + kNs + "GameLaunchSplashProgress()>",
             ""},
            {"progress as the integer 1",
             fromJson<GameLaunchSplashProgress>(
                     R"({"offerKey":{"offerId":"O","externalType":1},"statusText":"s","progress":1})"),
             "", R"({"offerKey":{"offerId":"O","externalType":1},"statusText":"s","progress":1.0})"},
            {"progress as text",
             fromJson<GameLaunchSplashProgress>(
                     R"({"offerKey":{"offerId":"O","externalType":1},"statusText":"s","progress":"1"})"),
             frame("rapidjson internal assertion failure: IsNumber()", kNs + "GameLaunchSplashProgress"), ""},
            {"level -1", fromJson<UserInteracting>(R"({"engagementLevel":-1})"), "", R"({"engagementLevel":-1})"},
            {"level 2147483648", fromJson<UserInteracting>(R"({"engagementLevel":2147483648})"),
             frame("rapidjson internal assertion failure: data_.f.flags & kIntFlag", kNs + "UserInteracting"), ""},
            {"level 1.5", fromJson<UserInteracting>(R"({"engagementLevel":1.5})"),
             frame("rapidjson internal assertion failure: data_.f.flags & kIntFlag", kNs + "UserInteracting"), ""},
            {"no level", fromJson<UserInteracting>(R"({"level":1})"),
             frame("JSON Parsing failed - provided NVP (engagementLevel) not found", kNs + "UserInteracting"), ""},
            {"hide flag 1", fromJson<HideMainWindow>(R"({"hideIfOriginallyMinimized":1})"),
             frame("rapidjson internal assertion failure: IsBool()", kNs + "HideMainWindow"), ""},
            {"hide flag true, unknown member", fromJson<HideMainWindow>(R"({"x":[],"hideIfOriginallyMinimized":true})"),
             "", R"({"hideIfOriginallyMinimized":true})"},
            {"box keys reversed", fromJson<ShowNativeMessageBox>(R"({"buttonText":"OK","caption":"C","text":"T"})"), "",
             R"({"text":"T","caption":"C","buttonText":"OK"})"},
            {"box text as a number", fromJson<ShowNativeMessageBox>(R"({"text":1,"caption":"C","buttonText":"OK"})"),
             frame("rapidjson internal assertion failure: IsString()", kNs + "ShowNativeMessageBox"), ""},
            {"focus from any object", fromJson<FocusMainWindow>(R"({"a":{"b":[1,2]},"c":null})"), "", "{}"},
            {"focus from an array", fromJson<FocusMainWindow>("[]"), "", "{}"},
            {"focus from a number", fromJson<FocusMainWindow>("7"),
             "Failed to unpack " + kNs + "FocusMainWindow: [rapidjson internal assertion failure: IsObject()]", ""},
            {"focus from any bytes", fromBinary<FocusMainWindow>("\xff\x00 junk"), "", "{}"},
            {"interacting of 3 bytes", fromBinary<UserInteracting>(FromHexString("ffffff")),
             frame("Binary input declares 4 bytes with only 3 bytes remaining", kNs + "UserInteracting"), ""},
            {"interacting of 5 bytes", fromBinary<UserInteracting>(FromHexString("feffffff 07")), "",
             R"({"engagementLevel":-2})"},
            {"hide of no bytes", fromBinary<HideMainWindow>(""),
             frame("Binary input declares 1 bytes with only 0 bytes remaining", kNs + "HideMainWindow"), ""},
            {"caption longer than what remains",
             fromBinary<ShowNativeMessageBox>(FromHexString("0000000000000000 ffffffffffff0000") + twoEmptyTexts),
             frame("Binary input declares too many container elements", kNs + "ShowNativeMessageBox"), ""},
            {"caption one byte too long",
             fromBinary<ShowNativeMessageBox>(FromHexString("0000000000000000 1100000000000000") + twoEmptyTexts),
             frame("Binary input declares 17 bytes with only 16 bytes remaining", kNs + "ShowNativeMessageBox"), ""},
            {"offer id longer than what remains",
             fromBinary<GameLaunchSplashProgress>(FromHexString("0900000000000000 4f")),
             frame("Binary input declares 9 bytes with only 1 bytes remaining",
                   "vel::domain::model::content::OfferKey") +
                     " in <" + kNs + "GameLaunchSplashProgress()>",
             ""},
    };
    for (const Case& c : cases) {
        auto made = c.decode();
        if (c.error.empty()) {
            ASSERT_TRUE(made.isOk()) << c.what << ": " << made.peekErrorUnchecked();
            auto repacked = made.peekUnchecked()->serialize(1);
            ASSERT_TRUE(repacked.isOk()) << c.what;
            EXPECT_EQ(repacked.peekUnchecked().payload, c.repacked) << c.what;
        } else {
            ASSERT_TRUE(made.isError()) << c.what;
            EXPECT_EQ(made.peekErrorUnchecked(), c.error) << c.what;
        }
    }
}

TEST(WindowMessages, UnknownSerializationMethod) {
    const std::vector<messaging::MessagePtr> messages = {
            std::make_shared<const messaging::detail::ConcreteMessage<UserInteracting>>(UserInteracting{}),
            std::make_shared<const messaging::detail::ConcreteMessage<GameLaunchSplashProgress>>(
                    GameLaunchSplashProgress{}),
            std::make_shared<const messaging::detail::ConcreteMessage<HideMainWindow>>(HideMainWindow{}),
            std::make_shared<const messaging::detail::ConcreteMessage<FocusMainWindow>>(FocusMainWindow{}),
            std::make_shared<const messaging::detail::ConcreteMessage<ShowNativeMessageBox>>(ShowNativeMessageBox{}),
    };
    for (const auto& message : messages) {
        for (const int method : {2, -1}) {
            auto packed = message->serialize(method);
            ASSERT_TRUE(packed.isError()) << message->getTypeName();
            EXPECT_EQ(packed.peekErrorUnchecked(), "Unknown serialization method");
        }
    }
}

// Every prefix of a golden payload is an error; under the sanitizers every changed byte gives an
// error or a message, never a report.
TEST(WindowMessages, PrefixesAndChangedBytesOfTheGoldenPayloads) {
    for (const Row& r : rows()) messagecore::test::checkDamagedPayloads(r, r.name);
}

}  // namespace
}  // namespace vel::domain::messages::ui
