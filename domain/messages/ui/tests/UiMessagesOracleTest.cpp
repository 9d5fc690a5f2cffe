#include <vel/domain/messages/ui/ShowErrorDialog.h>
#include <vel/domain/messages/ui/SplashMessages.h>
#include <vel/domain/messages/ui/StartupMessages.h>

#include <WireLayoutCheck.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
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
    messagecore::test::checkAgainstPython(rows(), "from ui_messages import ROWS",
                                          {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MESSAGES_UI_TEST_DIR},
                                          "vel::domain::messages::ui::");
}

std::string hexOrDash(const std::string& bytes) { return bytes.empty() ? "-" : ToHex(bytes); }

// Random contexts: keys and values of UTF-8 pieces, escapes and control bytes among them; empty
// keys, values and comments; maps and comment lists of zero to six entries.
std::vector<vel::KVPs> randomContexts() {
    const std::vector<std::string> pieces = {
            "a",    "Z",    "0", " ", "\"", "\\",       "\n",           "\t",
            "\x01", "\x1f", "/", "=", "#",  "\xc3\xa9", "\xe6\xbc\xa2", "\xf0\x9f\x98\x80"};
    std::mt19937 random(100);
    const auto text = [&](int longest) {
        std::string out;
        for (int n = std::uniform_int_distribution<int>(0, longest)(random); n > 0; --n) {
            out += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
        }
        return out;
    };
    std::vector<vel::KVPs> contexts;
    for (int i = 0; i < 30; ++i) {
        vel::KVPs context;
        if (i % 5 == 0) context.pairs.emplace("", text(3));
        for (int n = std::uniform_int_distribution<int>(0, 6)(random); n > 0; --n)
            context.pairs.emplace(text(4), text(6));
        for (int n = std::uniform_int_distribution<int>(0, 3)(random); n > 0; --n) context.comments.push_back(text(5));
        contexts.push_back(std::move(context));
    }
    return contexts;
}

constexpr const char* kContextReader = R"PY(
import sys
sys.dont_write_bytecode = True
sys.path[:0] = sys.argv[1:2]
from wirelayout import *
LAYOUT = [('errorCode', 'i'), ('additionalContexts', ('ptr', 'kvps'))]
def h(t): return b'' if t == '-' else bytes.fromhex(t)
for line in sys.stdin:
    w = line.split()
    n = int(w[3])
    pairs = {h(w[4 + 2 * i]): h(w[5 + 2 * i]) for i in range(n)}
    comments = [h(c) for c in w[5 + 2 * n:]]
    want = {'errorCode': int(w[2]), 'additionalContexts': (0x80000001, (pairs, comments))}
    seen = (read_binary(LAYOUT, h(w[0])), read_json(LAYOUT, h(w[1])))
    if seen != (want, want):
        print('MISMATCH', repr(seen), repr(want))
    else:
        packed = pack_record(LAYOUT, want)
        print(packed[0].hex(), packed[1].hex())
)PY";

TEST(UiMessagesOracle, RandomContextsAsTheStructReaderAndJsonLoadsSeeThem) {
    const std::vector<vel::KVPs> contexts = randomContexts();
    std::string input;
    std::vector<ShowErrorDialog> dialogs;
    for (size_t i = 0; i < contexts.size(); ++i) {
        const ShowErrorDialog dialog = withContext(static_cast<int32_t>(i) - 3, contexts[i]);
        input += ToHex(foundation::messaging::packBinary(dialog).peekUnchecked()) + " " +
                 ToHex(foundation::messaging::packJson(dialog).peekUnchecked()) + " " +
                 std::to_string(dialog.errorCode) + " " + std::to_string(contexts[i].pairs.size());
        for (const auto& [key, value] : contexts[i].pairs) input += " " + hexOrDash(key) + " " + hexOrDash(value);
        input += " " + std::to_string(contexts[i].comments.size());
        for (const auto& comment : contexts[i].comments) input += " " + hexOrDash(comment);
        input += "\n";
        dialogs.push_back(dialog);
    }
    auto run = Quarn::Test::RunPython(kContextReader, {DOMAIN_MESSAGECORE_TEST_DIR}, input);
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    size_t i = 0;
    std::string binary, json;
    while (lines >> binary >> json) {
        ASSERT_NE(binary, "MISMATCH") << run.out;
        ASSERT_LT(i, dialogs.size());
        // Python's packing of the same pairs loads as the same context.
        auto fromBinary = foundation::messaging::unpackBinary<ShowErrorDialog>(Quarn::Test::FromHexString(binary));
        auto fromJson = foundation::messaging::unpackJson<ShowErrorDialog>(Quarn::Test::FromHexString(json));
        ASSERT_TRUE(fromBinary.isOk() && fromJson.isOk()) << i;
        EXPECT_TRUE(fromBinary.peekUnchecked() == dialogs[i]) << i;
        EXPECT_TRUE(fromJson.peekUnchecked() == dialogs[i]) << i;
        ++i;
    }
    EXPECT_EQ(i, dialogs.size()) << run.out;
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
