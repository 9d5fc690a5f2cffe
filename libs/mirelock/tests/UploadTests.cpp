// The uploaders' HTTP posts against the crash-service stand-in: what reaches it (paths,
// header lines, bodies with the context spliced in, connections) and what the callback
// is told, for every kind, and the failures a host must see as failures.
#include "MirelockTestKit.h"

#include <quarn/mirelock/MirelockMgr.h>
#include <quarn/mirelock/ReportFile.h>
#include <quarn/mirelock/ReportUploaders.h>
#include <quarn/mirelock/ServiceUrls.h>
#include <quarn/test/CrashService.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <netsdk/core/NetConn.h>
#include <netsdk/core/Tolm.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Quarn::Mirelock {
namespace {

using Quarn::Test::CrashService;

bool NetworkOpen() { return NetConnStatus(TolmFourCc("open"), 0, nullptr, 0) == 1; }

void ClearServiceUrls() {
    for (int32_t mode : {0, 1, 2}) {
        SetReportServiceUrl(mode, nullptr);
        SetTelemetryServiceUrl(mode, nullptr);
    }
}

// The JSON header lines after the client's own, for sku "ABC" and rel "prod".
const std::vector<std::string> kJsonHeaderLines{"Content-Type: application/json; charset=UTF-8",
                                                "x-quarn-game-id:\"ABC\"", "x-quarn-game-id-type:\"mlsku\"",
                                                "x-quarn-taxv:\"2.0\"", "x-quarn-env:\"prod\""};

// The header lines a request carries beyond the client's own: Host, Content-Length,
// Connection, User-Agent and, without lines of the caller's, Accept.
std::vector<std::string> ExtraHeaderLines(const CrashService::Request& request) {
    std::vector<std::string> extra;
    for (const std::string& line : request.HeaderLines()) {
        const std::string name = line.substr(0, line.find(':'));
        if (name != "Host" && name != "Content-Length" && name != "Connection" && name != "User-Agent" &&
            name != "Accept")
            extra.push_back(line);
    }
    return extra;
}

// A crash generator whose compact XML pass is a fixed text with a fixed context position;
// its JSON event is the real one.
class FixedCrashGenerator : public CrashReportGenerator {
public:
    bool GenerateXml(IReportWriter* writer, BugData*, const MirelockConfig*, bool) override {
        mContextDataOffset = offset;
        return xml.empty() ? false : writer->Write(xml.data(), static_cast<int32_t>(xml.size()));
    }
    std::string xml;
    int32_t offset = 0;
};

// Generates nothing at all: every text comes out empty.
class FailingCrashGenerator : public CrashReportGenerator {
public:
    bool GenerateXml(IReportWriter*, BugData*, const MirelockConfig*, bool) override { return false; }
    bool GenerateJson(IReportWriter*, BugData*, const MirelockConfig*) override { return false; }
};

class UploadOracle : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_GT(service.port(), 0);
        ClearServiceUrls();
        ASSERT_TRUE(SetReportServiceUrl(kModeTest, service.url().c_str()));
        ASSERT_TRUE(SetTelemetryServiceUrl(kModeTest, service.url("/telemetry").c_str()));
        config.mpAllocator = &allocator;
        config.mSku = "ABC";
        config.mRel.Set("prod");
        config.mSendJson = true;
        config.SetOptIn(true);
        config.mUploadCallback = &UploadOracle::Record;
        config.mpCallbackUserData = this;
    }
    void TearDown() override {
        ClearServiceUrls();
        for (int i = 0; i < 10 && NetworkOpen(); ++i) NetConnShutdown(kNetConnShutdownWait);
        EXPECT_FALSE(NetworkOpen());
        EXPECT_EQ(allocator.Outstanding(), 0);
    }

    // The host's own start of the network layer.
    void StartNetwork() { ASSERT_EQ(NetConnStartup("-noupnp -servicename=MirelockTests"), 0); }

    void Bind(BugData& record, ReportGenerator& generator) {
        reporter.mpCurrentRecord = &record;
        reporter.mpCurrentGenerator = &generator;
        reporter.mpConfig = &config;
    }

    // Drives an asynchronous uploader as the manager's Update does, until it is complete
    // or sending failed; the callbacks seen before the end are kept apart.
    void Drive(ReportUploader& uploader) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!uploader.IsComplete()) {
            resultsBeforeEnd = results.size();
            if (!uploader.SendMore()) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the upload never ended";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static void Record(const UploadResult* result, void* user) {
        auto* self = static_cast<UploadOracle*>(user);
        self->results.push_back(*result);
        for (uint8_t byte : result->body) EXPECT_EQ(byte, 0);
    }

    CrashService service;
    Quarn::Test::TestAllocator allocator;
    MirelockConfig config = Kit::MakeConfig();
    Reporter reporter;
    std::vector<UploadResult> results;
    size_t resultsBeforeEnd = 0;
};

std::string Letters(size_t size, char first) {
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 26);
    return text;
}

TEST_F(UploadOracle, CrashSplicesTheContextAndPostsTheEventWithItsHeaderLines) {
    StartNetwork();
    CrashData crash = Kit::MakeRecord<CrashData>();
    const std::string context = Letters(100, 'a');
    crash.mContextData = context.c_str();
    FixedCrashGenerator generator;
    generator.xml = Letters(1000, 'A');
    generator.offset = 600;
    Bind(crash, generator);
    {
        CrashReportUploader uploader(&allocator);
        uploader.Upload(reporter);
        EXPECT_FALSE(uploader.StartedNetwork());
        EXPECT_TRUE(uploader.IsComplete());
        EXPECT_FALSE(uploader.SendMore());
    }
    // The host's network layer is left running.
    EXPECT_TRUE(NetworkOpen());

    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/submit/");
    EXPECT_EQ(requests[0].Field("Content-Length"), "1100");
    EXPECT_EQ(requests[0].body, generator.xml.substr(0, 600) + context + generator.xml.substr(600));
    EXPECT_TRUE(ExtraHeaderLines(requests[0]).empty());

    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/telemetry");
    const std::vector<std::string> lines = requests[1].HeaderLines();
    ASSERT_GE(lines.size(), kJsonHeaderLines.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(kJsonHeaderLines.size()), lines.end()),
              kJsonHeaderLines);
    EXPECT_EQ(ExtraHeaderLines(requests[1]), kJsonHeaderLines);
    EXPECT_EQ(Kit::MaskTimestamps(requests[1].body),
              Kit::MaskTimestamps(Kit::GenerateJson(generator, crash, config).text));
    EXPECT_EQ(requests[1].Field("Content-Length"), std::to_string(requests[1].body.size()));

    ASSERT_EQ(results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i].json, i);
        EXPECT_EQ(results[i].type, 2);
        EXPECT_EQ(results[i].httpStatus, 200);
        EXPECT_TRUE(results[i].succeeded);
    }
}

TEST_F(UploadOracle, CrashStartsTheNetworkItselfAndWithoutXmlPostsTheEventOnly) {
    ASSERT_FALSE(NetworkOpen());
    config.mSendXml = false;
    CrashData crash = Kit::MakeRecord<CrashData>();
    CrashReportGenerator generator;
    Bind(crash, generator);
    {
        CrashReportUploader uploader(&allocator);
        uploader.Upload(reporter);
        EXPECT_TRUE(uploader.StartedNetwork());
        EXPECT_TRUE(NetworkOpen());
        // The SDK knows no 'nste': the start did not wait for it.
        EXPECT_EQ(NetConnStatus(TolmFourCc("nste"), 0, nullptr, 0), -12);
    }
    EXPECT_FALSE(NetworkOpen());
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/telemetry");
    EXPECT_EQ(ExtraHeaderLines(requests[0]), kJsonHeaderLines);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].json, 1);
    EXPECT_EQ(results[0].type, 2);
    EXPECT_TRUE(results[0].succeeded);
}

struct FailureCase {
    const char* name;
    std::function<void(UploadOracle&)> arrange;  // runs before the uploader is made
    bool json;                                   // the JSON post too
    int32_t status;                              // what the callback sees
    size_t posts;                                // what reaches the stand-in
};

// The case's name stands in the test's name (ctest shows it in place of the index).
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class UploadOracleFailures : public UploadOracle, public ::testing::WithParamInterface<FailureCase> {
public:
    void SetAnswer(CrashService::Answer answer, double delay = 0) { ASSERT_TRUE(service.SetAnswer(answer, delay)); }
    void UseGenerator(ReportGenerator* generator) { reporter.mpCurrentGenerator = generator; }
    FailingCrashGenerator failing;
};

TEST_P(UploadOracleFailures, ReachTheCallbackAsFailed) {
    const FailureCase& c = GetParam();
    StartNetwork();
    config.mSendJson = c.json;
    CrashData crash = Kit::MakeRecord<CrashData>();
    CrashReportGenerator generator;
    Bind(crash, generator);
    c.arrange(*this);
    {
        CrashReportUploader uploader(&allocator);
        uploader.Upload(reporter);
    }
    EXPECT_EQ(service.Requests().size(), c.posts);
    ASSERT_EQ(results.size(), c.json ? 2u : 1u);
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_FALSE(results[i].succeeded);
        EXPECT_EQ(results[i].httpStatus, c.status);
        EXPECT_EQ(results[i].json, i);
        EXPECT_EQ(results[i].type, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Crash, UploadOracleFailures,
        ::testing::Values(FailureCase{"ServerError",
                                      [](UploadOracle& t) {
                                          static_cast<UploadOracleFailures&>(t).SetAnswer(
                                                  CrashService::Answer::kServerError);
                                      },
                                      true, 500, 2},
                          FailureCase{"ConnectionClosed",
                                      [](UploadOracle& t) {
                                          static_cast<UploadOracleFailures&>(t).SetAnswer(CrashService::Answer::kDrop);
                                      },
                                      true, 0, 2},
                          // Silent for longer than the crash uploader's 10 s time-out.
                          FailureCase{"SilentPastTheTimeOut",
                                      [](UploadOracle& t) {
                                          static_cast<UploadOracleFailures&>(t).SetAnswer(CrashService::Answer::kDelay,
                                                                                          40);
                                      },
                                      false, 0, 1},
                          FailureCase{"GeneratorFails",
                                      [](UploadOracle& t) {
                                          auto& f = static_cast<UploadOracleFailures&>(t);
                                          f.UseGenerator(&f.failing);
                                      },
                                      true, 0, 0},
                          FailureCase{"NoPostBuffers", [](UploadOracle& t) { t.allocator.FailNext(2); }, true, 0, 0},
                          FailureCase{"NoAddress", [](UploadOracle&) { ClearServiceUrls(); }, true, 0, 0}));

struct SplicingCase {
    const char* name;
    int32_t type;
    const char* path;
    const char* element;  // of the context
    std::function<std::unique_ptr<ReportUploader>(Quarn::Allocator::ICoreAllocator*)> make;
};

void PrintTo(const SplicingCase& c, std::ostream* out) { *out << c.name; }

class UploadOracleSplicing : public UploadOracle, public ::testing::WithParamInterface<SplicingCase> {};

TEST_P(UploadOracleSplicing, ContextGoesInAtItsPlaceWhileUpdatesDriveThePosts) {
    const SplicingCase& c = GetParam();
    StartNetwork();
    const std::string context = Letters(300000, 'a');
    DesyncData desync = Kit::MakeRecord<DesyncData>();
    desync.mDesyncData = context.c_str();
    desync.mCategoryId = "category";
    desync.mDesyncId = "desync-id";
    ServerData server = Kit::MakeRecord<ServerData>();
    server.mCategoryId = "category";
    server.mServerName = "name";
    server.mServerType = "type";
    server.mErrorKind = kServerDisconnect;
    server.mContextData = MakeSharedText(context.c_str());
    SessionData session = Kit::MakeRecord<SessionData>();
    session.mSessionType = kSessionBoot;
    session.mContextData = MakeSharedText(context.c_str());
    DesyncReportGenerator desyncGenerator;
    ServerReportGenerator serverGenerator;
    SessionReportGenerator sessionGenerator;
    BugData* record = c.type == kTypeDesync   ? static_cast<BugData*>(&desync)
                      : c.type == kTypeServer ? static_cast<BugData*>(&server)
                                              : static_cast<BugData*>(&session);
    ReportGenerator* generator = c.type == kTypeDesync   ? static_cast<ReportGenerator*>(&desyncGenerator)
                                 : c.type == kTypeServer ? static_cast<ReportGenerator*>(&serverGenerator)
                                                         : static_cast<ReportGenerator*>(&sessionGenerator);
    Bind(*record, *generator);
    {
        std::unique_ptr<ReportUploader> uploader = c.make(&allocator);
        uploader->Upload(reporter);
        // The shared context stays with the uploader even when the record lets it go.
        server.mContextData.reset();
        session.mContextData.reset();
        Drive(*uploader);
        EXPECT_TRUE(uploader->IsComplete());
    }
    server.mContextData = MakeSharedText(context.c_str());
    session.mContextData = MakeSharedText(context.c_str());

    ASSERT_TRUE(service.WaitForRequests(2));
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const CrashService::Request& xml = requests[0].path == c.path ? requests[0] : requests[1];
    const CrashService::Request& json = requests[0].path == c.path ? requests[1] : requests[0];
    EXPECT_EQ(xml.path, c.path);
    // The spliced body is the full report, the context at its place.
    EXPECT_EQ(Kit::MaskCreateTime(xml.body), Kit::MaskCreateTime(Kit::GenerateXml(*generator, *record, config).text));
    const std::string element = c.element;
    EXPECT_NE(xml.body.find("<" + element + ">" + context + "</" + element + ">"), std::string::npos);
    EXPECT_EQ(xml.Field("Content-Length"), std::to_string(xml.body.size()));
    EXPECT_EQ(json.path, "/telemetry");
    EXPECT_EQ(ExtraHeaderLines(json), kJsonHeaderLines);
    EXPECT_EQ(Kit::MaskTimestamps(json.body), Kit::MaskTimestamps(Kit::GenerateJson(*generator, *record, config).text));

    // Each finished post is told on every call that finds it finished: at least once each.
    bool sawXml = false, sawJson = false;
    for (const UploadResult& result : results) {
        EXPECT_EQ(result.type, c.type);
        EXPECT_TRUE(result.succeeded);
        EXPECT_EQ(result.httpStatus, 200);
        (result.json ? sawJson : sawXml) = true;
    }
    EXPECT_TRUE(sawXml);
    EXPECT_TRUE(sawJson);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UploadOracleSplicing,
                         ::testing::Values(SplicingCase{"Desync", kTypeDesync, "/submit/", "desyncdata",
                                                        [](Quarn::Allocator::ICoreAllocator* a) {
                                                            return std::make_unique<DesyncReportUploader>(a);
                                                        }},
                                           SplicingCase{"Server", kTypeServer, "/submit/", "contextdata",
                                                        [](Quarn::Allocator::ICoreAllocator* a) {
                                                            return std::make_unique<ServerReportUploader>(a);
                                                        }},
                                           SplicingCase{"Session", kTypeSession, "/session/", "contextdata",
                                                        [](Quarn::Allocator::ICoreAllocator* a) {
                                                            return std::make_unique<SessionReportUploader>(a);
                                                        }}));

TEST_F(UploadOracle, WithoutTheNetworkLayerNothingIsPostedAndTheHostIsToldSo) {
    ASSERT_FALSE(NetworkOpen());
    DesyncData desync = Kit::MakeRecord<DesyncData>();
    DesyncReportGenerator generator;
    Bind(desync, generator);
    {
        DesyncReportUploader uploader(&allocator);
        uploader.Upload(reporter);
        EXPECT_TRUE(uploader.IsComplete());
        EXPECT_TRUE(uploader.SendMore());
    }
    EXPECT_FALSE(NetworkOpen());
    EXPECT_EQ(service.Requests().size(), 0u);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].succeeded);
    EXPECT_FALSE(results[1].succeeded);
    EXPECT_EQ(results[0].type, kTypeDesync);
}

TEST_F(UploadOracle, AsyncKindsTellAServerErrorAsFailed) {
    StartNetwork();
    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kServerError));
    SessionData session = Kit::MakeRecord<SessionData>();
    SessionReportGenerator generator;
    Bind(session, generator);
    {
        SessionReportUploader uploader(&allocator);
        uploader.Upload(reporter);
        Drive(uploader);
    }
    EXPECT_EQ(service.Requests().size(), 2u);
    ASSERT_FALSE(results.empty());
    for (const UploadResult& result : results) {
        EXPECT_FALSE(result.succeeded);
        EXPECT_EQ(result.httpStatus, 500);
    }
}

TEST_F(UploadOracle, AssertsReachTheAssertPathWithoutAnEvent) {
    StartNetwork();
    for (bool asynchronous : {false, true}) {
        SCOPED_TRACE(asynchronous ? "asynchronous" : "synchronous");
        results.clear();
        AssertData assertion = Kit::MakeRecord<AssertData>();
        assertion.mCondition = "x > 0";
        assertion.mMessage = "message";
        assertion.mFile = "file.cpp";
        assertion.mFunction = "function";
        assertion.mLine = 7;
        AssertReportGenerator generator;
        ASSERT_TRUE(generator.GenerateToMemory(assertion, config));
        const std::string report(reinterpret_cast<const char*>(generator.GetBuffer()->GetBytes()),
                                 static_cast<size_t>(generator.GetBuffer()->GetSize()));
        Bind(assertion, generator);
        const size_t before = service.Requests().size();
        {
            AssertReportUploader uploader(&allocator, asynchronous);
            uploader.Upload(reporter);
            EXPECT_EQ(generator.GetBuffer(), nullptr);
            if (asynchronous) Drive(uploader);
            EXPECT_TRUE(uploader.IsComplete());
        }
        ASSERT_TRUE(service.WaitForRequests(before + 1));
        const auto requests = service.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().path, "/assert/");
        EXPECT_EQ(requests.back().body, report);
        ASSERT_GE(results.size(), 1u);
        EXPECT_EQ(results.back().type, kTypeAssert);
        EXPECT_EQ(results.back().json, 0);
        EXPECT_TRUE(results.back().succeeded);
    }
}

TEST_F(UploadOracle, AReportFileGoesLineByLineOnOneConnection) {
    StartNetwork();
    Quarn::Test::TempDir dir("mirelock-upload");
    const std::string path = dir / "reports.xml";
    const std::vector<std::string> lines{"<?xml?><session><type>boot</type></session>\r\n",
                                         "<?xml?><report><n>2</n></report>\r\n",
                                         "<?xml?><report><n>3</n></report>\r\n"};
    for (const std::string& line : lines) {
        ReportFileWriter writer(path.c_str(), true);
        ASSERT_TRUE(writer.Write(line.data(), static_cast<int32_t>(line.size())));
    }
    BugData empty;
    CrashReportGenerator generator;
    Bind(empty, generator);
    {
        FileReportUploader uploader(&allocator, path.c_str(), false);
        uploader.Upload(reporter);
        Drive(uploader);
    }
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(service.Connections(), 1);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].path, i == 0 ? "/session/" : "/submit/");
        EXPECT_EQ(requests[i].body, lines[i]);
        EXPECT_EQ(requests[i].connection, 1);
        EXPECT_TRUE(ExtraHeaderLines(requests[i]).empty());
    }
    // One callback, when the third is answered.
    EXPECT_EQ(resultsBeforeEnd, 0u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].type, kTypeFile);
    EXPECT_EQ(results[0].json, 0);
    EXPECT_TRUE(results[0].succeeded);

    // An empty file posts and tells nothing.
    Quarn::Test::WriteFile(dir / "empty.xml", "");
    {
        FileReportUploader uploader(&allocator, (dir / "empty.xml").c_str(), false);
        uploader.Upload(reporter);
        EXPECT_TRUE(uploader.IsComplete());
    }
    EXPECT_EQ(service.Requests().size(), 3u);
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(UploadOracle, ALongLineGoesInPiecesAndEventFilesGoToTheTelemetryAddress) {
    StartNetwork();
    Quarn::Test::TempDir dir("mirelock-upload");
    const std::string line = std::string(600000, 'x') + "\r\n";
    Quarn::Test::WriteFile(dir / "long.xml", line);
    Quarn::Test::WriteFile(dir / "events.json", "{\"a\":1}\r\n{\"b\":2}\r\n");
    BugData empty;
    CrashReportGenerator generator;
    Bind(empty, generator);
    {
        FileReportUploader uploader(&allocator, (dir / "long.xml").c_str(), false);
        uploader.Upload(reporter);
        Drive(uploader);
    }
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body.size(), 524287u);
    EXPECT_EQ(requests[0].body + requests[1].body, line);

    {
        FileReportUploader uploader(&allocator, (dir / "events.json").c_str(), true);
        uploader.Upload(reporter);
        Drive(uploader);
    }
    requests = service.Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(requests[i].path, "/telemetry");
        EXPECT_EQ(ExtraHeaderLines(requests[i]), kJsonHeaderLines);
    }
    EXPECT_EQ(requests[3].body, "{\"b\":2}\r\n");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].json, 1);
    EXPECT_TRUE(results[1].succeeded);
}

TEST_F(UploadOracle, AFileLineThatFailsIsToldAtOnce) {
    StartNetwork();
    Quarn::Test::TempDir dir("mirelock-upload");
    Quarn::Test::WriteFile(dir / "reports.xml", "<report>1</report>\r\n<report>2</report>\r\n");
    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kServerError));
    BugData empty;
    CrashReportGenerator generator;
    Bind(empty, generator);
    {
        FileReportUploader uploader(&allocator, (dir / "reports.xml").c_str(), false);
        uploader.Upload(reporter);
        Drive(uploader);
    }
    EXPECT_EQ(service.Requests().size(), 2u);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(resultsBeforeEnd, 1u);
    for (const UploadResult& result : results) {
        EXPECT_FALSE(result.succeeded);
        EXPECT_EQ(result.httpStatus, 500);
    }
}

TEST_F(UploadOracle, ALineBreakOrQuoteInTheHeaderTextsMakesNoEventPost) {
    StartNetwork();
    CrashData crash = Kit::MakeRecord<CrashData>();
    CrashReportGenerator generator;
    Bind(crash, generator);
    const struct {
        const char* sku;
        const char* rel;
    } cases[] = {{"ABC\r\nX-Injected: 1", "prod"}, {"ABC", "prod\"\r\nX: 1"}, {"A\"BC", "prod"}};
    size_t posts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sku);
        results.clear();
        config.mSku = c.sku;
        config.mRel.Set(c.rel);
        ::testing::internal::CaptureStderr();
        {
            CrashReportUploader uploader(&allocator);
            uploader.Upload(reporter);
        }
        const std::string errors = ::testing::internal::GetCapturedStderr();
        size_t lines = 0;
        for (const std::string& line : Quarn::Test::Lines(errors)) lines += line.find("ERROR") != std::string::npos;
        EXPECT_EQ(lines, 1u) << errors;
        // The report still goes; the event does not.
        posts += 1;
        const auto requests = service.Requests();
        ASSERT_EQ(requests.size(), posts);
        EXPECT_EQ(requests.back().path, "/submit/");
        ASSERT_EQ(results.size(), 2u);
        EXPECT_TRUE(results[0].succeeded);
        EXPECT_EQ(results[1].json, 1);
        EXPECT_FALSE(results[1].succeeded);
    }
}

TEST(ServiceUrls, AnAddressMustLeaveRoomForItsLongestUrl) {
    ClearServiceUrls();
    const std::string base54 = "http://" + std::string(47, 'h');
    ASSERT_EQ(base54.size(), 54u);
    EXPECT_FALSE(SetReportServiceUrl(kModeTest, (base54 + "x").c_str()));
    char buffer[kServiceUrlCapacity];
    EXPECT_FALSE(GetReportServiceUrl(kModeTest, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(SetReportServiceUrl(kModeTest, base54.c_str()));
    EXPECT_TRUE(GetReportServiceUrl(kModeTest, buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), base54);
    // A refused address leaves the one before.
    EXPECT_FALSE(SetReportServiceUrl(kModeTest, (base54 + "/more").c_str()));
    EXPECT_TRUE(GetReportServiceUrl(kModeTest, buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), base54);
    const std::string base63 = "http://" + std::string(56, 't');
    EXPECT_FALSE(SetTelemetryServiceUrl(kModeTest, (base63 + "x").c_str()));
    EXPECT_TRUE(SetTelemetryServiceUrl(kModeTest, base63.c_str()));
    // Too small a buffer gets nothing.
    char small[10];
    EXPECT_FALSE(GetTelemetryServiceUrl(kModeTest, small, sizeof small));
    EXPECT_STREQ(small, "");
    ClearServiceUrls();
}

TEST(ServiceUrls, ModesPickTheirAddresses) {
    ClearServiceUrls();
    ASSERT_TRUE(SetReportServiceUrl(0, "http://zero"));
    ASSERT_TRUE(SetReportServiceUrl(kModeTest, "http://test"));
    ASSERT_TRUE(SetReportServiceUrl(kModeProduction, "http://prod"));
    ASSERT_TRUE(SetTelemetryServiceUrl(kModeTest, "http://tel-test"));
    ASSERT_TRUE(SetTelemetryServiceUrl(kModeProduction, "http://tel-prod"));
    const struct {
        int32_t mode;
        const char* report;
        const char* telemetry;
    } cases[] = {{0, "http://zero", "http://tel-test"},
                 {1, "http://test", "http://tel-test"},
                 {2, "http://prod", "http://tel-prod"},
                 {7, "http://prod", "http://tel-prod"},
                 {-1, "http://prod", "http://tel-prod"}};
    for (const auto& c : cases) {
        char report[kServiceUrlCapacity], telemetry[kServiceUrlCapacity];
        ASSERT_TRUE(GetReportServiceUrl(c.mode, report, sizeof report)) << c.mode;
        ASSERT_TRUE(GetTelemetryServiceUrl(c.mode, telemetry, sizeof telemetry)) << c.mode;
        EXPECT_STREQ(report, c.report) << c.mode;
        EXPECT_STREQ(telemetry, c.telemetry) << c.mode;
    }
    // Setting mode 0's telemetry address sets the test one it shares.
    ASSERT_TRUE(SetTelemetryServiceUrl(0, "http://shared"));
    char telemetry[kServiceUrlCapacity];
    ASSERT_TRUE(GetTelemetryServiceUrl(kModeTest, telemetry, sizeof telemetry));
    EXPECT_STREQ(telemetry, "http://shared");
    ClearServiceUrls();
}

TEST(ServiceUrls, SettersAndLookUpsOnManyThreadsKeepWholeAddresses) {
    ClearServiceUrls();
    const std::string first = "http://" + std::string(40, 'a');
    const std::string second = "http://" + std::string(20, 'b');
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) SetReportServiceUrl(kModeTest, (i % 2 ? first : second).c_str());
    });
    for (int i = 0; i < 2000; ++i) {
        char buffer[kServiceUrlCapacity];
        if (GetReportServiceUrl(kModeTest, buffer, sizeof buffer)) {
            const std::string seen = buffer;
            EXPECT_TRUE(seen == first || seen == second) << seen;
        }
    }
    writer.join();
    ClearServiceUrls();
}

}  // namespace
}  // namespace Quarn::Mirelock
