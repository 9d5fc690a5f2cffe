// The JSON event: the envelope byte for byte, its optional members, the host's custom
// object in its three places, escaping, every kind's members and the UTC timestamps.
#include "MirelockTestKit.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace Quarn::Mirelock {
namespace {

using Kit::GenerateJson;
using Kit::MaskTimestamps;

// The plain event: default configuration, sku "S", build signature "B".
struct EventFixture : ::testing::Test {
    // The configuration starts from its defaults. SetUp gives it a sku and a build signature, and
    // the Rows test replaces it with a fresh one for each case.
    MirelockConfig config;
    // Build signature, sku and session id in that order; the last comes back as "sid" in both the
    // envelope and the event.
    CrashData crash{"B", "S", "0123"};
    CrashReportGenerator generator;

    // Rows calls this again after resetting config, so everything the plain event needs from
    // config has to be set here. The crash record is not rebuilt between cases; its two fields
    // just get the same values again.
    void SetUp() override {
        config.mSku = "S";
        config.mBuildSignature = "B";
        crash.mSequenceNumber = 5;
        crash.mCategoryId = "C";
    }

    // Generates the crash event and replaces its two times with "T", the text the constants below
    // hold in their place, so whole documents can be compared as strings.
    std::string Event() {
        const auto generated = GenerateJson(generator, crash, config);
        EXPECT_TRUE(generated.ok);
        return MaskTimestamps(generated.text);
    }
};

// The envelope up to "et", left open: the pieces below are joined behind it, and optional envelope
// members such as "mac" or a top-level "custom" go between it and "events".
const std::string kHeader =
        "{\"taxv\":\"2.0\",\"tidt\":\"mlsku\",\"tid\":\"S\",\"rel\":\"prod\",\"v\":\"B\",\"sdkv\":\"20.4.1.1.0\","
        "\"sdkt\":\"mirelock\",\"ts_post\":\"T\",\"sid\":\"0123\",\"entity_type\":\"player\",\"plat\":\"mac\","
        "\"et\":\"client_mirelock\"";
// Opens the events array, the event and its core object, and closes none of them. It stops after
// "lev_name" because the optional core members, such as "pidm", "dob" or "exp_info", come next.
const std::string kCoreStart =
        ",\"events\":[{\"core\":{\"en\":\"error\",\"s\":\"5\",\"gid\":\"0\",\"pidt\":\"unknown\",\"pid\":\"unknown\","
        "\"ts_event\":\"T\",\"lev\":\"\",\"lev_name\":\"\"";
// The flags follow the optional core members and precede the core's custom object. The values are
// those of a default configuration.
const std::string kFlags = ",\"is_sess\":true,\"is_player\":true,\"is_mlu\":false";
// Follows the brace that closes core, then closes the event, the array and the document. The line
// end belongs to the document.
const std::string kCrashMembers = ",\"sid\":\"0123\",\"type\":\"crash\",\"catgid\":\"C\"}]}\r\n";

// Loads each document with json.loads and prints what the test asks by a Python
// expression over it (d), one line per document.
std::vector<std::string> Python(const std::vector<std::string>& documents, const std::string& expression) {
    Quarn::Test::TempDir dir("mirelock-json");
    // The script finds the expression in sys.argv[1] and the documents from sys.argv[2] on, so the
    // expression has to be the first argument.
    std::vector<std::string> args = {expression};
    for (size_t i = 0; i < documents.size(); ++i) {
        const std::string path = dir / ("event" + std::to_string(i) + ".json");
        Quarn::Test::WriteFile(path, documents[i]);
        args.push_back(path);
    }
    // The files are read as bytes so that the final CR LF is checked as written; a failed assert
    // ends the script with an error and shows up in the result. Sorted keys make the printed line
    // independent of the order of members in the document, so order is checked by the string
    // comparisons instead.
    const auto result = Quarn::Test::RunPython(R"(
import json, sys
for path in sys.argv[2:]:
    raw = open(path, 'rb').read()
    assert raw.endswith(b'}\r\n') and raw.count(b'\r\n') == 1, raw[-10:]
    d = json.loads(raw)
    print(json.dumps(eval(sys.argv[1]), sort_keys=True))
)",
                                               args);
    // A function that returns a value cannot use ASSERT, so a failed run is recorded here with
    // Python's error text and the caller's comparison then sees the lines printed so far.
    EXPECT_TRUE(result.ok()) << result.err;
    return Quarn::Test::Lines(result.out);
}

TEST_F(EventFixture, PlainEventByteForByte) {
    // The second brace after "null" closes core, not the custom object. The space after the colon
    // of "underage_flag" is part of the expected bytes.
    EXPECT_EQ(Event(), kHeader + kCoreStart + kFlags + ",\"custom\":{\"underage_flag\": \"null\"}}" + kCrashMembers);
}

TEST_F(EventFixture, PlainEventParsesOracle) {
    const auto lines = Python({GenerateJson(generator, crash, config).text},
                              "[d['tid'], d['events'][0]['core']['custom'], d['events'][0]['catgid']]");
    EXPECT_EQ(lines, std::vector<std::string>{"[\"S\", {\"underage_flag\": \"null\"}, \"C\"]"});
}

// Each case changes a fresh plain configuration and spells out the whole expected document, so a
// member that turns up in the wrong place fails as surely as a missing one.
TEST_F(EventFixture, Rows) {
    struct Case {
        const char* name;
        std::function<void(MirelockConfig&)> fill;
        std::string expected;
    };
    // The core's custom object as it stands without a date of birth, with the brace that closes
    // core.
    const std::string underage = ",\"custom\":{\"underage_flag\": \"null\"}}";
    const std::vector<Case> cases = {
            {"dob comes after lev_name and the custom object is empty",
             [](MirelockConfig& c) { c.mDob.Set("2001-02-03"); },
             kHeader + kCoreStart + ",\"dob\":\"2001-02-03\"" + kFlags + ",\"custom\":{}}" + kCrashMembers},
            {"with dob the custom object is the host's",
             [](MirelockConfig& c) {
                 c.mDob.Set("2001-02-03");
                 // The same text without a dob would be joined with "underage_flag"; with one it
                 // stands alone.
                 c.mCustom.Set("{\"a\":1}");
             },
             kHeader + kCoreStart + ",\"dob\":\"2001-02-03\"" + kFlags + ",\"custom\":{\"a\":1}}" + kCrashMembers},
            {"a custom object naming underage_flag is not merged",
             [](MirelockConfig& c) { c.mCustom.Set("{\"underage_flag\":\"yes\",\"b\":2}"); },
             kHeader + kCoreStart + kFlags + underage + kCrashMembers},
            {"opt-in with pid empty",
             [](MirelockConfig& c) {
                 // Opt-in lets the set pidt through, while the pid left empty is still written as
                 // "unknown".
                 c.SetOptIn(true);
                 c.mPidt.Set("persona");
             },
             kHeader +
                     ",\"events\":[{\"core\":{\"en\":\"error\",\"s\":\"5\",\"gid\":\"0\",\"pidt\":\"persona\","
                     "\"pid\":\"unknown\",\"ts_event\":\"T\",\"lev\":\"\",\"lev_name\":\"\"" +
                     kFlags + underage + kCrashMembers},
            {"no opt-in hides a set pid and pidm",
             [](MirelockConfig& c) {
                 // Without opt-in pid and pidt both read "unknown" and pidm is left out
                 // altogether, so the document equals the plain one.
                 c.mPid.Set("1234");
                 c.mPidt.Set("persona");
                 c.mPidm.Set("{\"x\":1}");
             },
             kHeader + kCoreStart + kFlags + underage + kCrashMembers},
            {"opt-in shows pid and pidm",
             [](MirelockConfig& c) {
                 // Here pidt is the one left unset and reads "unknown" despite the opt-in. The
                 // pidm text is JSON and goes in unquoted, right after "lev_name".
                 c.SetOptIn(true);
                 c.mPid.Set("1234");
                 c.mPidm.Set("{\"x\":1}");
             },
             kHeader +
                     ",\"events\":[{\"core\":{\"en\":\"error\",\"s\":\"5\",\"gid\":\"0\",\"pidt\":\"unknown\","
                     "\"pid\":\"1234\",\"ts_event\":\"T\",\"lev\":\"\",\"lev_name\":\"\",\"pidm\":{\"x\":1}" +
                     kFlags + underage + kCrashMembers},
            {"mid alone", [](MirelockConfig& c) { c.mMid.Set("M"); },
             kHeader + ",\"custom\":{\"game_attr\":{\"mid\":\"M\"}}" + kCoreStart + kFlags + underage + kCrashMembers},
            {"mid and goid",
             [](MirelockConfig& c) {
                 // Both ids go into "game_attr" of the envelope's custom object, ahead of
                 // "events"; the custom object in core stays as it was. The cases around this one
                 // check that either id alone leaves no stray comma.
                 c.mMid.Set("M");
                 c.mGoid.Set("G");
             },
             kHeader + ",\"custom\":{\"game_attr\":{\"mid\":\"M\",\"goid\":\"G\"}}" + kCoreStart + kFlags + underage +
                     kCrashMembers},
            {"goid alone", [](MirelockConfig& c) { c.mGoid.Set("G"); },
             kHeader + ",\"custom\":{\"game_attr\":{\"goid\":\"G\"}}" + kCoreStart + kFlags + underage + kCrashMembers},
            {"a title-id type with an empty custom text", [](MirelockConfig& c) { c.mTitleIdType = "T"; },
             "{\"taxv\":\"2.0\",\"tidt\":\"T\"" + kHeader.substr(kHeader.find(",\"tid\":")) +
                     ",\"custom\":{\"mlsku\": \"T\"}" + kCoreStart + kFlags + underage + kCrashMembers},
            {"optional members in their places",
             [](MirelockConfig& c) {
                 // Sets the optional members together to fix their order. The didm, exp_info and
                 // subs texts are JSON and appear unquoted, the others as strings; the prefix
                 // "bgs" takes the place of "client" in "et".
                 c.mPlat.Set("linux");
                 c.mEtPrefix.Set("bgs");
                 c.mMac.Set("$0a0b0c0d0e0f");
                 c.mDidm.Set("[1,2]");
                 c.mLoc.Set("de_DE");
                 c.mExpInfo.Set("{\"e\":true}");
                 c.mSubs.Set("[]");
                 c.mGameMode.Set("gm");
                 c.mModeType.Set("mt");
                 c.mGameType.Set("gt");
                 c.mMap.Set("mp");
                 c.mLev.Set("3");
                 c.mLevName.Set("three");
                 // Too large for 32 bits, so a narrowed id would show; it is written as a quoted
                 // string with its sign.
                 c.mGid = -9000000000LL;
                 // The three flags are turned against their defaults of true, true and false, so a
                 // flag that ignored the configuration would be noticed.
                 c.mIsSess = false;
                 c.mIsPlayer = false;
                 c.mIsMlu = true;
             },
             "{\"taxv\":\"2.0\",\"tidt\":\"mlsku\",\"tid\":\"S\",\"rel\":\"prod\",\"v\":\"B\",\"sdkv\":\"20.4.1.1.0\","
             "\"sdkt\":\"mirelock\",\"ts_post\":\"T\",\"sid\":\"0123\",\"entity_type\":\"player\",\"plat\":\"linux\","
             "\"et\":\"bgs_mirelock\",\"mac\":\"$0a0b0c0d0e0f\",\"didm\":[1,2],\"loc\":\"de_DE\","
             "\"events\":[{\"core\":{\"en\":\"error\",\"s\":\"5\",\"gid\":\"-9000000000\",\"pidt\":\"unknown\","
             "\"pid\":\"unknown\",\"ts_event\":\"T\",\"lev\":\"3\",\"lev_name\":\"three\",\"exp_info\":{\"e\":true},"
             "\"subs\":[],\"game_mode\":\"gm\",\"mode_type\":\"mt\",\"game_type\":\"gt\",\"map\":\"mp\","
             "\"is_sess\":false,\"is_player\":false,\"is_mlu\":true" +
                     underage + kCrashMembers},
    };
    for (const Case& c : cases) {
        // Drops what the previous case set. SetUp must follow, since the reset also clears the sku
        // and build signature, and fill comes last so that a case can override either.
        config = MirelockConfig();
        SetUp();
        c.fill(config);
        EXPECT_EQ(Event(), c.expected) << c.name;
    }
}

TEST_F(EventFixture, CustomObjectStaysWellFormedInAllThreePlacesOracle) {
    // A title-id type makes the envelope carry a custom object of its own, {"mlsku": "T"}, which
    // the host's members must join. The other two places are in core: beside "underage_flag"
    // without a dob, and alone with one.
    config.mTitleIdType = "T";
    std::vector<std::string> documents;
    for (const char* custom :
         {"{\"a\":1}", " { \"a\" : 1 , \"b\":[true,null] } ", "{}", "{\"a\":1", "not json", "{\"a\":1}}", "[1]"}) {
        // Seven texts with two dates each give fourteen documents, the one without a date first:
        // documents 0 and 1 belong to {"a":1}, 2 and 3 to the text with spaces.
        for (const char* dob : {"", "1999-12-31"}) {
            config.mCustom.Set(custom);
            config.mDob.Set(dob);
            documents.push_back(GenerateJson(generator, crash, config).text);
        }
    }
    const auto lines = Python(documents, "[d['custom'], d['events'][0]['core']['custom']]");
    // Two lines for each custom text, in the order the loops made them, with names sorted by the
    // script: "mlsku" is printed after "a" although the document has it first.
    const std::vector<std::string> expected = {
            R"([{"a": 1, "mlsku": "T"}, {"a": 1, "underage_flag": "null"}])",
            R"([{"a": 1, "mlsku": "T"}, {"a": 1}])",
            R"([{"a": 1, "b": [true, null], "mlsku": "T"}, {"a": 1, "b": [true, null], "underage_flag": "null"}])",
            R"([{"a": 1, "b": [true, null], "mlsku": "T"}, {"a": 1, "b": [true, null]}])",
            R"([{"mlsku": "T"}, {"underage_flag": "null"}])",
            R"([{"mlsku": "T"}, {}])",
            // Not one object: treated as empty.
            R"([{"mlsku": "T"}, {"underage_flag": "null"}])",
            R"([{"mlsku": "T"}, {}])",
            R"([{"mlsku": "T"}, {"underage_flag": "null"}])",
            R"([{"mlsku": "T"}, {}])",
            R"([{"mlsku": "T"}, {"underage_flag": "null"}])",
            R"([{"mlsku": "T"}, {}])",
            R"([{"mlsku": "T"}, {"underage_flag": "null"}])",
            R"([{"mlsku": "T"}, {}])",
    };
    EXPECT_EQ(lines, expected);
    // The host's members follow the title-id type behind a comma.
    EXPECT_NE(documents[0].find(",\"custom\":{\"mlsku\": \"T\" ,\"a\":1}"), std::string::npos);
}

TEST_F(EventFixture, TextsAreEscapedOracle) {
    // The samples cover a quote, a backslash, a tab and a control character. The title-id type is
    // checked twice because it is written both as "tidt" and as the value of "mlsku".
    config.mRel.Set("pr\"od\\");
    config.mLev.Set("tab\there");
    config.mTitleIdType = "q\"t";
    crash.mCategoryId = "a\"b\x01";
    const std::string json = GenerateJson(generator, crash, config).text;
    // The raw bytes are checked as well as the parsed values, since parsing would accept other
    // spellings of the same character. Control characters left unescaped would make json.loads
    // fail.
    EXPECT_NE(json.find(",\"rel\":\"pr\\\"od\\\\\""), std::string::npos);
    EXPECT_NE(json.find("\"catgid\":\"a\\\"b\\u0001\""), std::string::npos);
    const auto lines = Python({json},
                              "[d['rel'], d['tidt'], d['custom']['mlsku'], d['events'][0]['core']['lev'], "
                              "d['events'][0]['catgid']]");
    EXPECT_EQ(lines, std::vector<std::string>{R"(["pr\"od\\", "q\"t", "q\"t", "tab\there", "a\"b\u0001"])"});
}

// One document per kind and variant, eleven in all, is parsed in a single Python run; the cases
// that yield no complete event follow at the end.
TEST(JsonEventOracle, EveryKindParsesWithItsMembers) {
    MirelockConfig config = Kit::MakeConfig();
    CrashReportGenerator crashGenerator;
    DesyncReportGenerator desyncGenerator;
    ServerReportGenerator serverGenerator;
    SessionReportGenerator sessionGenerator;
    AssertReportGenerator assertGenerator;

    CrashData crash = Kit::MakeRecord<CrashData>();
    // No category id is set in this test, and the event's "catgid" is made from the stack: the one
    // address 0x7f12 gives " 0x7f12", leading space included.
    crash.mStack[0] = reinterpret_cast<void*>(uintptr_t{0x7f12});
    crash.mStackCount = 1;
    DesyncData desync = Kit::MakeRecord<DesyncData>();
    desync.mCategoryId = "dc";
    desync.mDesyncId = "did";
    ServerData server = Kit::MakeRecord<ServerData>();
    server.mCategoryId = "sc";
    server.mServerType = "st";
    server.mServerName = "sn";
    std::vector<std::string> documents;
    documents.push_back(GenerateJson(crashGenerator, crash, config).text);
    documents.push_back(GenerateJson(desyncGenerator, desync, config).text);
    // Kind 0 gives "connectionfailure", 1 gives "disconnect" and -1 the host's own text; 5 stands
    // for a value outside these and comes out as "disconnect".
    for (int32_t kind : {0, 1, -1, 5}) {
        server.mErrorKind = kind;
        // The text is null for the kinds that do not use it, which shows that they generate
        // without one.
        server.mErrorText = kind == -1 ? "text" : nullptr;
        documents.push_back(GenerateJson(serverGenerator, server, config).text);
    }
    SessionData session = Kit::MakeRecord<SessionData>();
    // These give "boot_start", "game_start" and "login", and the unlisted 9 falls back to
    // "boot_start". The login has no server set yet, so its server members read "unknown".
    for (int32_t type : {0, 1, 2, 9}) {
        session.mSessionType = type;
        documents.push_back(GenerateJson(sessionGenerator, session, config).text);
    }
    // The loop left the type at 9, whose event has no server members, so login is set again before
    // the names are.
    session.mSessionType = kSessionLogin;
    session.mServerType = "lt";
    session.mServerName = "ln";
    documents.push_back(GenerateJson(sessionGenerator, session, config).text);

    // Core is reduced to its "en", and the event's other members are printed whole, so an
    // unexpected member fails the test too. Session events show just "sid", plus the server
    // members for a login.
    const auto lines = Python(documents,
                              "[d['events'][0]['core']['en'], "
                              "{k: v for k, v in d['events'][0].items() if k != 'core'}]");
    const std::string sid = std::string("\"sid\": \"") + Kit::kSessionId + "\"";
    const std::vector<std::string> expected = {
            "[\"error\", {\"catgid\": \" 0x7f12\", " + sid + ", \"type\": \"crash\"}]",
            "[\"error\", {\"catgid\": \"dc\", \"errid\": \"did\", " + sid + ", \"type\": \"desync\"}]",
            "[\"error\", {\"catgid\": \"sc\", \"errid\": \"connectionfailure\", \"server_name\": \"sn\", "
            "\"server_type\": \"st\", " +
                    sid + ", \"type\": \"servererror\"}]",
            "[\"error\", {\"catgid\": \"sc\", \"errid\": \"disconnect\", \"server_name\": \"sn\", "
            "\"server_type\": \"st\", " +
                    sid + ", \"type\": \"servererror\"}]",
            "[\"error\", {\"catgid\": \"sc\", \"errid\": \"text\", \"server_name\": \"sn\", \"server_type\": \"st\", " +
                    sid + ", \"type\": \"servererror\"}]",
            "[\"error\", {\"catgid\": \"sc\", \"errid\": \"disconnect\", \"server_name\": \"sn\", "
            "\"server_type\": \"st\", " +
                    sid + ", \"type\": \"servererror\"}]",
            "[\"boot_start\", {" + sid + "}]",
            "[\"game_start\", {" + sid + "}]",
            "[\"login\", {\"server_name\": \"unknown\", \"server_type\": \"unknown\", " + sid + "}]",
            "[\"boot_start\", {" + sid + "}]",
            "[\"login\", {\"server_name\": \"ln\", \"server_type\": \"lt\", " + sid + "}]",
    };
    EXPECT_EQ(lines, expected);

    // Asserts have no event; a null text where a member needs one fails.
    AssertData assertion = Kit::MakeRecord<AssertData>();
    // Success with an empty text is how a kind without an event is told apart from a failure.
    const auto none = GenerateJson(assertGenerator, assertion, config);
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.text.empty());
    desync.mDesyncId = nullptr;
    const auto failed = GenerateJson(desyncGenerator, desync, config);
    EXPECT_FALSE(failed.ok);
    // What was written before the failing member stays in the text: it ends after "catgid", where
    // "errid" would have come.
    EXPECT_TRUE(failed.text.ends_with(",\"catgid\":\"dc\"")) << failed.text;
    // The record still has kind 5 and a null error text from the loop, a combination that
    // succeeded there, so the missing server name is what makes it fail.
    server.mServerName = nullptr;
    EXPECT_FALSE(GenerateJson(serverGenerator, server, config).ok);
    // Comes last because the config is shared by the checks above. The text stops just before
    // "tid", the member that needs the sku.
    config.mSku = nullptr;
    const auto noSku = GenerateJson(crashGenerator, crash, config);
    EXPECT_FALSE(noSku.ok);
    EXPECT_EQ(noSku.text, "{\"taxv\":\"2.0\",\"tidt\":\"mlsku\"");
}

// Seconds of "YYYY-MM-DDTHH:MM:SSZ" (or "YYYY-MM-DD HH:MM:SS") read as UTC.
time_t UtcSeconds(const std::string& text, const char* format) {
    // Zeroed first, since strptime fills in just the fields its format names.
    tm broken{};
    EXPECT_NE(strptime(text.c_str(), format, &broken), nullptr) << text;
    // timegm takes the fields as UTC whatever TZ says; mktime would apply the local zone, which
    // the test below changes.
    return timegm(&broken);
}

time_t DateNow() {
    // Asks a separate program, so the expected time does not rest on this process's zone settings.
    // strptime ignores the newline after the "Z".
    const auto date = Quarn::Test::RunCommand({"date", "-u", "+%FT%TZ"});
    EXPECT_TRUE(date.ok()) << date.err;
    return UtcSeconds(date.out, "%Y-%m-%dT%H:%M:%SZ");
}

// Both timestamps of an event and createtime of a crash report lie between two runs of
// `date -u` around them, whatever the machine's load. (time() reads the kernel's coarse clock,
// which may be a tick behind date's at the turn of a second: the earlier bound allows a second.)
void ExpectUtcNow() {
    MirelockConfig config = Kit::MakeConfig();
    CrashData crash = Kit::MakeRecord<CrashData>();
    CrashReportGenerator generator;
    // Taken before both documents are made, and its partner after both, so one pair of bounds
    // serves all three times.
    const time_t before = DateNow();
    const std::string json = GenerateJson(generator, crash, config).text;
    const std::string xml = Kit::GenerateXml(generator, crash, config).text;
    const time_t after = DateNow();
    auto expectBetween = [&](const std::string& text, const char* format) {
        const time_t seconds = UtcSeconds(text, format);
        EXPECT_GE(seconds, before - 1) << text;
        EXPECT_LE(seconds, after) << text;
    };
    static const std::regex stamp("\"(ts_post|ts_event)\":\"([^\"]*)\"");
    int stamps = 0;
    for (auto it = std::sregex_iterator(json.begin(), json.end(), stamp); it != std::sregex_iterator(); ++it) {
        const std::string text = (*it)[2];
        // "2001-02-03T04:05:06Z" has 20 characters. The length is checked separately because
        // strptime accepts text that goes on after the format ends.
        EXPECT_EQ(text.size(), 20u);
        expectBetween(text, "%Y-%m-%dT%H:%M:%SZ");
        ++stamps;
    }
    // Without this count a document with no timestamps would pass, as the loop would have nothing
    // to check.
    EXPECT_EQ(stamps, 2);
    std::smatch match;
    static const std::regex created("<createtime>([^<]*)</createtime>");
    // Ends the function when the element is missing, as match[1] would then hold no time to read.
    ASSERT_TRUE(std::regex_search(xml, match, created));
    expectBetween(match[1], "%Y-%m-%d %H:%M:%S");
}

TEST(JsonEventOracle, TimestampsAreUtcWhateverTheZone) {
    {
        // Berlin is ahead of UTC and New York behind it, so local time written by mistake would
        // break the upper bound in one and the lower bound in the other.
        Quarn::Test::ScopedEnv zone("TZ", "Europe/Berlin");
        tzset();
        ExpectUtcNow();
        // The zone changes between two documents of one process.
        ::setenv("TZ", "America/New_York", 1);
        // setenv changes just the variable; tzset makes the C library take up the new zone.
        tzset();
        ExpectUtcNow();
    }
    // Runs after the block so that the C library reads TZ as it stands once the guard is gone, and
    // does not keep New York's rules.
    tzset();
}

}  // namespace
}  // namespace Quarn::Mirelock
