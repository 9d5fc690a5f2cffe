// The overlay's telemetry from the probe game to quarn-zel-host's telemetry channel: the ring of
// the newest 24, the 204-byte records with the session's fields, the text limit, the runtime
// library's formats, what is never sent, and the end of a session.

#include "ZelHostSupport.h"

#include <cstdio>

namespace ZelHostTest {
namespace {

const std::string kProduct = "QRN-PRODUCT-0123456789-ABCDEFGHIJKLMNOPQ";  // 40 characters
const std::string kTimestamp = "1767225600123";

// The telemetry records the host printed, in order.
std::vector<std::string> records(Process& host) {
    std::vector<std::string> found;
    for (const std::string& line : host.lines()) {
        if (line.rfind("host: telemetry id=", 0) == 0) found.push_back(line);
    }
    return found;
}

std::string textOf(const std::string& record) {
    const size_t at = record.find(" text=");
    return at == std::string::npos ? "" : record.substr(at + 6);
}

class ZelHostTelemetry : public ::testing::Test {
protected:
    void SetUp() override {
        mEnvironment.set("ZIG_TELEMETRY_PRODID", kProduct);
        mEnvironment.set("ZIG_TELEMETRY_TS", kTimestamp);
        mHost = std::make_unique<Process>(HostCommand());
        ASSERT_TRUE(mHost->waitFor("^host: telemetry on quarn.ambrel.tel$")) << mHost->said();
        ASSERT_TRUE(mHost->waitFor("^host: serving ")) << mHost->said();
        mGame = std::make_unique<Process>(GameCommand());
        mGamePid = PidOf(*mGame, "game");
        ASSERT_TRUE(mGame->waitFor("^game: start true$")) << mGame->said();
    }
    bool run(const std::string& what) {
        return bool(mGame->ask("tel " + what, "^game: tel " + what.substr(0, what.find(' ')) + " done$"));
    }
    // Waits until the host printed count records.
    std::vector<std::string> recordsWhen(size_t count) {
        for (auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
            auto found = records(*mHost);
            if (found.size() >= count) return found;
            mHost->waitFor("^host: telemetry id=", mHost->count(), nullptr, 1s);
        }
        return records(*mHost);
    }

    Environment mEnvironment;
    std::unique_ptr<Process> mHost;
    std::unique_ptr<Process> mGame;
    pid_t mGamePid = 0;
};

TEST_F(ZelHostTelemetry, TheNewest24GoOutAsRecordsOf204Bytes) {
    ASSERT_TRUE(run("burst 30"));
    ASSERT_TRUE(run("begin"));
    ASSERT_TRUE(run("record"));
    const auto found = recordsWhen(24);
    ASSERT_EQ(found.size(), 24u) << mHost->said();
    // The ring kept the newest 24 of the 31 queued: bursts 8 to 30, then the session's begin.
    for (size_t i = 0; i < 24; ++i) {
        const std::string& record = found[i];
        SCOPED_TRACE(record);
        EXPECT_EQ(FieldOf(record, "bytes"), "204");
        EXPECT_EQ(FieldOf(record, "version"), "1");
        EXPECT_EQ(FieldOf(record, "pid"), std::to_string(mGamePid));
        EXPECT_EQ(FieldOf(record, "id"), std::to_string(mGamePid));
        EXPECT_EQ(FieldOf(record, "ts"), kTimestamp);
        EXPECT_EQ(FieldOf(record, "product"), kProduct.substr(0, 31));
        EXPECT_EQ(FieldOf(record, "context"), "Generic");
        if (i < 23) {
            EXPECT_EQ(FieldOf(record, "fcn"), "1");
            EXPECT_EQ(FieldOf(record, "renderer"), "OPENGL");
            EXPECT_EQ(textOf(record), "burst " + std::to_string(i + 8));
        } else {
            EXPECT_EQ(FieldOf(record, "fcn"), "0");
            EXPECT_EQ(textOf(record), "");
        }
    }
    ASSERT_TRUE(run("end"));
    const auto ended = recordsWhen(25);
    ASSERT_EQ(ended.size(), 25u);
    EXPECT_EQ(FieldOf(ended.back(), "fcn"), "3");
    // The second end finds no worker and does nothing; what is sent after the end is only logged.
    ASSERT_TRUE(run("end"));
    ASSERT_TRUE(run("text 5"));
    ASSERT_EQ(mGame->finish(), 0);
    EXPECT_TRUE(mHost->waitFor("^host: telemetry disconnect id=" + std::to_string(mGamePid) + "$"));
    EXPECT_EQ(records(*mHost).size(), 25u) << mHost->said();

    const std::string log = mEnvironment.log("quarn-zel-game_Log");
    const std::string overflow = "Telemetry queue overflow: dropping oldest messages, retaining newest 24";
    const size_t first = log.find(overflow);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(overflow, first + 1), std::string::npos) << "once";
    EXPECT_NE(log.find("TelemetryMsg: fcn=1, ctxt=0, renderer:OPENGL,  msg:burst 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("TelemetryMsg: fcn=1, ctxt=1, renderer:METAL,  msg:abcde\n"), std::string::npos) << log;
}

TEST_F(ZelHostTelemetry, TextsFormatsAndWhatIsNeverSent) {
    ASSERT_TRUE(run("begin"));
    ASSERT_TRUE(run("record"));
    ASSERT_TRUE(run("text 200"));
    ASSERT_TRUE(run("stats"));
    ASSERT_TRUE(run("bad-renderer"));
    ASSERT_TRUE(run("null-format"));
    ASSERT_TRUE(run("event"));
    ASSERT_TRUE(run("end"));
    const auto found = recordsWhen(5);
    ASSERT_EQ(found.size(), 5u) << mHost->said();

    EXPECT_EQ(FieldOf(found[0], "fcn"), "0");
    std::string alphabet;
    for (int i = 0; i < 126; ++i) alphabet += char('a' + i % 26);
    EXPECT_EQ(textOf(found[1]), alphabet) << "cut at 126 characters";
    EXPECT_EQ(FieldOf(found[1], "context"), "3rdParty");
    EXPECT_EQ(FieldOf(found[1], "renderer"), "METAL");

    // glibc says what the format with a 64-bit unsigned gives.
    char expected[128];
    std::snprintf(expected, sizeof expected, "%f, %llu, %i, %i, %i", 2.5, 12345678901234ull, 1, -2, 3);
    EXPECT_EQ(textOf(found[2]), expected);
    EXPECT_EQ(FieldOf(found[2], "fcn"), "4");
    EXPECT_EQ(FieldOf(found[2], "context"), "Resource");
    EXPECT_EQ(FieldOf(found[2], "renderer"), "CALLBAC") << "seven characters of CALLBACK";

    // Renderer 11 and a null format sent nothing: the Event record follows the statistics.
    EXPECT_EQ(FieldOf(found[3], "fcn"), "5");
    EXPECT_EQ(FieldOf(found[3], "renderer"), "OPENGL");
    EXPECT_EQ(textOf(found[3]), "probe.cpp,probeEvent,42");
    EXPECT_EQ(FieldOf(found[4], "fcn"), "3");

    ASSERT_EQ(mGame->finish(), 0);
    const std::string log = mEnvironment.log("quarn-zel-game_Log");
    EXPECT_EQ(log.find("msg:bad"), std::string::npos) << "nothing logged either";
    EXPECT_EQ(log.find("TelemetryMsg: fcn=1, ctxt=0, renderer:OPENGL,  msg:\n"), std::string::npos);
    EXPECT_NE(log.find("Telemetry connect: " + std::to_string(mGamePid)), std::string::npos) << log;
}

}  // namespace
}  // namespace ZelHostTest
