#include <vel/domain/messages/ui/ShowErrorDialog.h>
#include <vel/domain/messages/ui/SplashMessages.h>
#include <vel/domain/messages/ui/StartupMessages.h>

#include <WireLayoutCheck.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vel::domain::messages::ui {
namespace {

using messagecore::test::row;
using messagecore::test::Row;
using Quarn::Test::ToHex;

ChangeSplashVisibility splash(uint32_t reason, uint32_t type, uint32_t processId) {
    return {static_cast<ChangeSplashVisibility::Reason>(reason), static_cast<ChangeSplashVisibility::Type>(type),
            processId};
}

ShowErrorDialog withContext(int32_t code, vel::KVPs context) {
    return {code, std::make_shared<vel::KVPs>(std::move(context))};
}

// The same rows as ui_messages.py.
std::vector<Row> rows() {
    vel::KVPs context{{"stage", "download"},
                      {"\xc3\xbc"
                       "ber",
                       "\"x\"\\"},
                      {"", ""}};
    context.comments = {"first", "", "\xe6\x97\xa5\xe6\x9c\xac"};
    return {
            row("ChangeSplashVisibility", ChangeSplashVisibility{}),
            row("ChangeSplashVisibility.connectionLost", splash(10, 2, 0)),
            row("ChangeSplashVisibility.extremes", splash(UINT32_MAX, 3, UINT32_MAX)),
            row("SplashArtworkUpdated", SplashArtworkUpdated{"/opt/Quarn/art/k\xc3\xa9y art.png", ""}),
            row("ShowSplashErrorDialog", ShowSplashErrorDialog{UINT64_MAX,
                                                               -1,
                                                               "Update \"failed\"",
                                                               "Line 1\nLine 2\t\\",
                                                               {"Retry now", "", "\"Quit\"", " padded "}}),
            row("ShowSplashErrorDialog.empty", ShowSplashErrorDialog{}),
            row("SplashErrorDialogShowing", SplashErrorDialogShowing{7}),
            row("SplashErrorDialogButtonPressed", SplashErrorDialogButtonPressed{UINT64_MAX, UINT32_MAX}),
            row("CheckAuthViewVisibility", CheckAuthViewVisibility{}),
            row("FocusMainWindowRequest", FocusMainWindowRequest{}),
            row("StartupUiUserAcknowledged", StartupUiUserAcknowledged{}),
            row("StartupUiUserAcknowledged.retry", StartupUiUserAcknowledged{StartupUiUserAcknowledged::kRetry}),
            row("LocalHostSpaNavigationRequest", LocalHostSpaNavigationRequest{UINT64_MAX, INT32_MIN}),
            row("LocalHostSpaNavigationResponse", LocalHostSpaNavigationResponse{}),
            row("ShowErrorDialog", ShowErrorDialog{ShowErrorDialog::kBackgroundAgentUnavailable, nullptr}),
            row("ShowErrorDialog.emptyContext", withContext(-110, {})),
            row("ShowErrorDialog.context", withContext(ShowErrorDialog::kPersistentUpdateError, context), false),
    };
}

TEST(UiMessagesOracle, EveryRowAgreesWithThePythonReaderAndEncoder) {
    messagecore::test::checkAgainstPython(rows(), "ui_messages",
                                          {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MESSAGES_UI_TEST_DIR},
                                          "vel::domain::messages::ui::");
}

TEST(UiMessages, PinnedForms) {
    std::map<std::string, Row> byName;
    for (Row& r : rows()) byName.emplace(r.name, std::move(r));
    const auto hex = [&](const char* name) { return ToHex(byName.at(name).binary); };
    EXPECT_EQ(hex("ChangeSplashVisibility"), std::string(24, '0'));
    EXPECT_EQ(byName.at("ChangeSplashVisibility").json, R"({"reason":0,"type":0,"antiCheatProcessId":0})");
    // The service's close after ClientDisconnected.
    EXPECT_EQ(hex("ChangeSplashVisibility.connectionLost"),
              "0a000000"
              "02000000"
              "00000000");
    EXPECT_EQ(hex("StartupUiUserAcknowledged"), "ffffffff");
    EXPECT_EQ(byName.at("StartupUiUserAcknowledged").json, R"({"action":-1})");
    EXPECT_EQ(hex("ShowErrorDialog"),
              "6c000000"
              "00000000");
    EXPECT_EQ(byName.at("ShowErrorDialog").json, R"({"errorCode":108,"additionalContexts":{"ptr_wrapper":{"id":0}}})");
    EXPECT_EQ(byName.at("ShowErrorDialog.emptyContext").json,
              R"({"errorCode":-110,"additionalContexts":{"ptr_wrapper":{"id":2147483649,)"
              R"("data":{"mKvps":{},"mComments":[]}}}})");
    EXPECT_EQ(hex("ShowErrorDialog.emptyContext"),
              "92ffffff"
              "01000080" +
                      std::string(32, '0'));
    EXPECT_EQ(hex("ShowSplashErrorDialog.empty"), std::string(2 * (8 + 4 + 8 + 8 + 8), '0'));
    EXPECT_EQ(byName.at("ShowSplashErrorDialog.empty").json,
              R"({"dialogId":0,"errorCode":0,"title":"","body":"","buttons":[]})");
    EXPECT_EQ(hex("CheckAuthViewVisibility"), "");
    EXPECT_EQ(byName.at("FocusMainWindowRequest").json, "{}");
    EXPECT_EQ(hex("LocalHostSpaNavigationRequest"),
              "ffffffffffffffff"
              "00000080");
}

}  // namespace
}  // namespace vel::domain::messages::ui
