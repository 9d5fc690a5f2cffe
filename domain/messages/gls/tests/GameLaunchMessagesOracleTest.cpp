#include "GlsSamples.h"

#include <PackedMessage.h>
#include <vel/domain/messagecore/ConcreteMessage.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace vel::domain::messages::gls::test {
namespace {

namespace messaging = vel::foundation::messaging;
using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

Quarn::Test::CommandResult runGlsMessages(const std::string& body, std::string_view input = {}) {
    return Quarn::Test::RunPython(
            "import sys\nsys.dont_write_bytecode = True\nsys.path[:0] = sys.argv[1:3]\n"
            "import gls_messages as g\n" +
                    body,
            {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MESSAGES_GLS_TEST_DIR}, input);
}

using Row = vel::domain::messagecore::test::PackedMessage;

template <class M>
Row row(const M& value) {
    return vel::domain::messagecore::test::packMessage(value);
}

template <class Carrier>
Row carrierRow() {
    return row(Carrier{runStatus()});
}

std::map<std::string, Row> ourRows() {
    ElevatedLaunchInfo info{"content-1", offerKey(), "MT-1", "/opt/G/game", "-x \"y\"", UINT64_MAX, true};
    GepLaunchGameRequest launch{launchGameInfo(), UINT32_MAX, 2};
    return {
            {"GameRunStatus.default", row(GameRunStatus{})},
            {"GameRunStatus", row(runStatus())},
            {"GameStartedSuspendedNotification", carrierRow<GameStartedSuspendedNotification>()},
            {"GameResumedNotification", carrierRow<GameResumedNotification>()},
            {"ExternalLauncherResult", carrierRow<ExternalLauncherResult>()},
            {"GepGameRunStatus", carrierRow<GepGameRunStatus>()},
            {"GepGameStartedSuspendedNotification", carrierRow<GepGameStartedSuspendedNotification>()},
            {"GepGameResumedNotification", carrierRow<GepGameResumedNotification>()},
            {"ResumeGameRequest.default", row(ResumeGameRequest{})},
            {"ResumeGameRequest", row(ResumeGameRequest{false})},
            {"LaunchGameInfo.default", row(model::gls::LaunchGameInfo{})},
            {"LaunchGameInfo", row(launchGameInfo())},
            {"ElevatedLaunchInfoRequest", row(ElevatedLaunchInfoRequest{UINT32_MAX})},
            {"ElevatedLaunchInfo", row(info)},
            {"ElevatedGameLaunchToken", row(ElevatedGameLaunchToken{"abc", 0, model::gls::GameErrorCode{16}})},
            {"ElevatedGameLaunchToken.full",
             row(ElevatedGameLaunchToken{"MT-2", 9007199254740993ull, model::gls::GameErrorCode{INT32_MIN}})},
            {"GepReady", row(GepReady{"MT-1", 12345678901234567890ull, 65535, model::gls::GameErrorCode{21}})},
            {"RequestElevatedGameLaunch", row(RequestElevatedGameLaunch{"MT-1", offerKey(), "-windowed \\ \"q\""})},
            {"RequestExternalLauncherElevatedRelaunch",
             row(RequestExternalLauncherElevatedRelaunch{"--relaunch \"a b\"",
                                                         static_cast<ownership::RequestSource>(-1)})},
            {"GepLaunchGameRequest.default", row(GepLaunchGameRequest{})},
            {"GepLaunchGameRequest", row(launch)},
            {"GepResumeGameRequest", row(GepResumeGameRequest{UINT64_MAX})},
            {"GepLaunchGameResponse.default", row(GepLaunchGameResponse{})},
            {"GepLaunchGameResponse", row(GepLaunchGameResponse{"MT-1", -1, UINT64_MAX})},
            {"GameLaunchProgressUpdate", row(GameLaunchProgressUpdate{"", 0.5f})},
            {"GameLaunchProgressUpdate.text", row(GameLaunchProgressUpdate{"Loading \xc3\xa9", 0.1f})},
            {"GameLaunchPending", row(GameLaunchPending{"helper-arg", requestData()})},
            {"GameLaunchPreparing", row(GameLaunchPreparing{launchGameInfo()})},
    };
}

std::string qualified(const std::string& rowName) {
    const std::string name = rowName.substr(0, rowName.find('.'));
    return (name == "LaunchGameInfo" ? "vel::domain::model::gls::" : "vel::domain::messages::gls::") + name;
}

// Python packs each row from its layout; we pack the same records to the same bytes and text,
// and rebuild them from python's payloads. Python's readers then take our packing back.
TEST(GameLaunchMessagesOracle, BothFormsAgreeWithThePythonLayouts) {
    auto emitted = runGlsMessages("g.emit_rows()\n");
    ASSERT_TRUE(emitted.ok()) << emitted.err;
    std::map<std::string, std::pair<std::string, std::string>> theirs;
    std::istringstream lines(emitted.out);
    std::string name, binary, json;
    while (lines >> name >> binary >> json) {
        theirs[name] = {binary == "-" ? "" : FromHexString(binary), FromHexString(json)};
    }
    const auto ours = ourRows();
    ASSERT_EQ(theirs.size(), ours.size());
    std::string ourPacking;
    for (const auto& [rowName, mine] : ours) {
        const auto found = theirs.find(rowName);
        ASSERT_NE(found, theirs.end()) << rowName;
        EXPECT_EQ(mine.typeName, qualified(rowName));
        EXPECT_EQ(ToHex(mine.binary), ToHex(found->second.first)) << rowName;
        EXPECT_EQ(mine.json, found->second.second) << rowName;
        mine.checkFactories(found->second.first, found->second.second);
        ourPacking += rowName + " " + (mine.binary.empty() ? "-" : ToHex(mine.binary)) + " " + ToHex(mine.json) + "\n";
    }
    auto checked = runGlsMessages("g.check_ours(sys.stdin)\n", ourPacking);
    ASSERT_TRUE(checked.ok()) << checked.err;
    EXPECT_EQ(checked.out, "");
}

}  // namespace
}  // namespace vel::domain::messages::gls::test
