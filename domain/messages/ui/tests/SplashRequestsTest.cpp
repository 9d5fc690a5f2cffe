#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/messages/ui/SplashRequests.h>

#include <WireLayoutCheck.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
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
using Quarn::Test::ToHex;

using Factory = vel::Result<messaging::MessagePtr, std::string> (*)(const std::string&);

RequestChangeSplashVisibility change(uint32_t reason, uint32_t type, uint32_t processId) {
    return {{static_cast<ChangeSplashVisibility::Reason>(reason), static_cast<ChangeSplashVisibility::Type>(type),
             processId}};
}

// The same rows as splash_requests.py.
std::vector<Row> rows() {
    return {
            row("RequestChangeSplashVisibility", RequestChangeSplashVisibility{}),
            row("RequestChangeSplashVisibility.clientUpdate", change(3, 1, 0)),
            row("RequestChangeSplashVisibility.extremes", change(UINT32_MAX, 7, UINT32_MAX)),
            row("RequestSplashArtworkUpdate", RequestSplashArtworkUpdate{}),
            row("RequestSplashArtworkUpdate.paths",
                RequestSplashArtworkUpdate{{"/opt/Quarn/art/k\xc3\xa9y art.png", "logo \"1\"\\.png"}}),
    };
}

TEST(SplashRequestsOracle, EveryRowAgreesWithThePythonReaderAndEncoder) {
    messagecore::test::checkAgainstPython(rows(), "from splash_requests import ROWS",
                                          {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MESSAGES_UI_TEST_DIR},
                                          "vel::domain::messages::ui::");
}

TEST(SplashRequests, PinnedForms) {
    std::map<std::string, Row> byName;
    for (Row& r : rows()) byName.emplace(r.name, std::move(r));
    // The nested record's three numbers and nothing else.
    EXPECT_EQ(ToHex(byName.at("RequestChangeSplashVisibility.clientUpdate").binary),
              "03000000"
              "01000000"
              "00000000");
    EXPECT_EQ(byName.at("RequestChangeSplashVisibility.clientUpdate").json,
              R"({"change":{"reason":3,"type":1,"antiCheatProcessId":0}})");
    EXPECT_EQ(ToHex(byName.at("RequestSplashArtworkUpdate").binary), std::string(32, '0'));
    EXPECT_EQ(byName.at("RequestSplashArtworkUpdate").json, R"({"artwork":{"keyArtPath":"","logoPath":""}})");
    EXPECT_EQ(byName.at("RequestChangeSplashVisibility.extremes").json,
              R"({"change":{"reason":4294967295,"type":7,"antiCheatProcessId":4294967295}})");
}

TEST(SplashRequests, FailuresAndLenientReads) {
    const std::string ns = "vel::domain::messages::ui::";
    const std::string notUnsigned =
            "[][rapidjson internal assertion failure: data_.f.flags & kUintFlag]\nWhile "
            "processing <" +
            ns + "ChangeSplashVisibility> in <" + ns + "RequestChangeSplashVisibility()>";
    const auto withReason = [](const std::string& reason) {
        return R"({"change":{"reason":)" + reason + R"(,"type":0,"antiCheatProcessId":0}})";
    };
    const std::string twelve = rows()[1].binary;
    struct Case {
        Factory factory;
        std::string payload;
        std::string error;
    };
    const std::vector<Case> cases = {
            {&messaging::makeMessageFromJson<RequestChangeSplashVisibility>, withReason("-1"), notUnsigned},
            {&messaging::makeMessageFromJson<RequestChangeSplashVisibility>, withReason("4294967296"), notUnsigned},
            {&messaging::makeMessageFromJson<RequestChangeSplashVisibility>, withReason("1.5"), notUnsigned},
            {&messaging::makeMessageFromJson<RequestChangeSplashVisibility>, withReason("\"3\""), notUnsigned},
            {&messaging::makeMessageFromJson<RequestChangeSplashVisibility>, R"({"change":{"reason":3,"type":1}})",
             "[][JSON Parsing failed - provided NVP (antiCheatProcessId) not found]\nWhile processing <" + ns +
                     "ChangeSplashVisibility> in <" + ns + "RequestChangeSplashVisibility()>"},
            {&messaging::makeMessageFromJson<RequestChangeSplashVisibility>, R"({"reason":3,"type":1})",
             "[][JSON Parsing failed - provided NVP (change) not found]\nWhile processing <" + ns +
                     "RequestChangeSplashVisibility>"},
            {&messaging::makeMessageFromJson<RequestSplashArtworkUpdate>,
             R"({"artwork":{"keyArtPath":1,"logoPath":""}})",
             "[][rapidjson internal assertion failure: IsString()]\nWhile processing <" + ns +
                     "SplashArtworkUpdated> in <" + ns + "RequestSplashArtworkUpdate()>"},
            {&messaging::makeMessageFromBinary<RequestChangeSplashVisibility>, twelve.substr(0, 11),
             "[][Binary input declares 4 bytes with only 3 bytes remaining]\nWhile processing <" + ns +
                     "ChangeSplashVisibility> in <" + ns + "RequestChangeSplashVisibility()>"},
            {&messaging::makeMessageFromBinary<RequestSplashArtworkUpdate>, std::string("\x05\0\0\0\0\0\0\0/opt", 12),
             "[][Binary input declares 5 bytes with only 4 bytes remaining]\nWhile processing <" + ns +
                     "SplashArtworkUpdated> in <" + ns + "RequestSplashArtworkUpdate()>"},
    };
    for (const Case& c : cases) {
        auto made = c.factory(c.payload);
        EXPECT_EQ(made.isError() ? made.peekErrorUnchecked() : "decoded", c.error) << c.payload;
    }

    // Accepted: the largest reason, members in another order, a byte after the twelve.
    const auto decoded = [](auto result) {
        EXPECT_TRUE(result.isOk()) << result.peekErrorUnchecked();
        const auto& v = result.peekUnchecked().change;
        return std::vector<uint32_t>{static_cast<uint32_t>(v.reason), static_cast<uint32_t>(v.type),
                                     v.antiCheatProcessId};
    };
    EXPECT_EQ(decoded(messaging::unpackJson<RequestChangeSplashVisibility>(withReason("4294967295"))),
              (std::vector<uint32_t>{UINT32_MAX, 0, 0}));
    EXPECT_EQ(decoded(messaging::unpackJson<RequestChangeSplashVisibility>(
                      R"({"change":{"type":2,"reason":10,"antiCheatProcessId":0}})")),
              (std::vector<uint32_t>{10, 2, 0}));
    EXPECT_EQ(decoded(messaging::unpackBinary<RequestChangeSplashVisibility>(twelve + "\x09")),
              (std::vector<uint32_t>{3, 1, 0}));

    for (const Row& r : rows()) {
        auto made = r.fromJson(r.json);
        ASSERT_TRUE(made.isOk()) << r.name;
        EXPECT_EQ(made.peekUnchecked()->serialize(2).peekErrorUnchecked(), "Unknown serialization method");
    }
}

// Every shorter binary payload and JSON text fails; under the sanitizers every changed byte of
// either form gives an error or a message, never a report.
TEST(SplashRequests, PrefixesAndChangedBytesGiveAnErrorOrAMessage) {
    for (const Row& r : rows()) messagecore::test::checkDamagedPayloads(r, r.name);
}

}  // namespace
}  // namespace vel::domain::messages::ui
