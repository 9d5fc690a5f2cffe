#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/messages/cloudsync/CloudSyncResults.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vel::domain::messages::cloudsync {
namespace {

namespace messaging = vel::foundation::messaging;
using model::OfferId;
using model::cloudsync::BackupRestorationResult;
using model::cloudsync::CloudId;
using model::cloudsync::SyncStatus;
using Quarn::Test::ToHex;

using Factory = vel::Result<messaging::MessagePtr, std::string> (*)(const std::string&);

struct Row {
    std::string name;
    std::string binary;
    std::string json;
    Factory fromBinary;
    Factory fromJson;
    std::function<bool(const messaging::Message&)> equals;
};

template <class M>
Row row(std::string name, const M& value) {
    const messaging::MessagePtr message = std::make_shared<const messaging::detail::ConcreteMessage<M>>(value);
    EXPECT_EQ(message->serialize(0).peekUnchecked().typeName,
              "vel::domain::messages::cloudsync::" + name.substr(0, name.find('.')));
    return {name,
            message->serialize(0).peekUnchecked().payload,
            message->serialize(1).peekUnchecked().payload,
            &messaging::makeMessageFromBinary<M>,
            &messaging::makeMessageFromJson<M>,
            [value](const messaging::Message& made) { return *made.get<M>() == value; }};
}

std::vector<Row> rows() {
    return {
            row("StartCloudSyncResponse", StartCloudSyncResponse{}),
            row("StartCloudSyncResponse.ok", StartCloudSyncResponse{OfferId("OFR.1"), true}),
            row("RestorePrivilegedBackupResponse", RestorePrivilegedBackupResponse{OfferId("OFR.2"), true}),
            row("RestoreBackupFinished", RestoreBackupFinished{OfferId("OFR.3"), BackupRestorationResult::NoAction}),
            row("RestoreBackupFinished.odd",
                RestoreBackupFinished{OfferId(""), static_cast<BackupRestorationResult>(-1)}),
            row("CloudSyncStatusUpdate", CloudSyncStatusUpdate{}),
            row("CloudSyncStatusUpdate.full",
                CloudSyncStatusUpdate{CloudId("cloud \"7\""), SyncStatus::Conflict, UINT64_MAX, 1700000000}),
            row("CloudSyncStatusUpdate.odd",
                CloudSyncStatusUpdate{CloudId("c"), static_cast<SyncStatus>(INT32_MIN), 0, UINT64_MAX}),
    };
}

constexpr const char* kPython = R"PY(
import sys
sys.dont_write_bytecode = True
sys.path[:0] = sys.argv[1:2]
from wirevalues import *
START = rec((b'offerId', 'str'), (b'success', 'bool'))
RESTORE = rec((b'offerId', 'str'), (b'isRestoreStarted', 'bool'))
FINISHED = rec((b'offerId', 'str'), (b'result', 'i32'))
STATUS = rec((b'cloudId', 'str'), (b'syncStatus', 'i32'), (b'localDataTimestamp', 'u64'), (b'remoteDataTimestamp', 'u64'))
ROWS = [
    ('StartCloudSyncResponse', START, [b'', False]),
    ('StartCloudSyncResponse.ok', START, [b'OFR.1', True]),
    ('RestorePrivilegedBackupResponse', RESTORE, [b'OFR.2', True]),
    ('RestoreBackupFinished', FINISHED, [b'OFR.3', 2]),
    ('RestoreBackupFinished.odd', FINISHED, [b'', -1]),
    ('CloudSyncStatusUpdate', STATUS, [b'', 0, 0, 0]),
    ('CloudSyncStatusUpdate.full', STATUS, [b'cloud "7"', 2, 18446744073709551615, 1700000000]),
    ('CloudSyncStatusUpdate.odd', STATUS, [b'c', -2147483648, 0, 18446744073709551615]),
]
emit_rows(ROWS)
check_rows(ROWS, sys.stdin)
)PY";

TEST(CloudSyncResultsOracle, EveryRowAgreesWithThePythonReaderAndWriter) {
    std::string ours;
    for (const Row& r : rows())
        ours += r.name + " " + (r.binary.empty() ? "-" : ToHex(r.binary)) + " " + ToHex(r.json) + "\n";
    auto run = Quarn::Test::RunPython(kPython, {DOMAIN_MESSAGECORE_TEST_DIR}, ours);
    ASSERT_TRUE(run.ok()) << run.err;
    EXPECT_EQ(run.out, ours);  // the same bytes, and ours read back without a complaint
    for (const Row& r : rows()) {
        for (const bool binary : {true, false}) {
            auto made = binary ? r.fromBinary(r.binary) : r.fromJson(r.json);
            ASSERT_TRUE(made.isOk()) << r.name << ": " << made.peekErrorUnchecked();
            EXPECT_TRUE(r.equals(*made.peekUnchecked())) << r.name;
        }
    }
    const auto full = rows()[6];
    EXPECT_EQ(full.json, R"({"cloudId":"cloud \"7\"","syncStatus":2,"localDataTimestamp":18446744073709551615,)"
                         R"("remoteDataTimestamp":1700000000})");
}

TEST(CloudSyncResults, FailuresAndTexts) {
    const std::string kAssertion = "rapidjson internal assertion failure: ";
    const std::string within = "]\nWhile processing <vel::domain::messages::cloudsync::";
    struct Case {
        Factory factory;
        std::string payload;
        std::string error;
    };
    const std::vector<Case> cases = {
            {&messaging::makeMessageFromJson<CloudSyncStatusUpdate>,
             R"({"cloudId":"c","syncStatus":"Complete","localDataTimestamp":0,"remoteDataTimestamp":0})",
             "[][" + kAssertion + "data_.f.flags & kIntFlag" + within + "CloudSyncStatusUpdate>"},
            {&messaging::makeMessageFromJson<CloudSyncStatusUpdate>,
             R"({"cloudId":"c","syncStatus":1,"localDataTimestamp":-1,"remoteDataTimestamp":0})",
             "[][" + kAssertion + "data_.f.flags & kUint64Flag" + within + "CloudSyncStatusUpdate>"},
            {&messaging::makeMessageFromJson<CloudSyncStatusUpdate>,
             R"({"cloudId":"c","syncStatus":1,"localDataTimestamp":0,"remoteDataTimestamp":1e3})",
             "[][" + kAssertion + "data_.f.flags & kUint64Flag" + within + "CloudSyncStatusUpdate>"},
            {&messaging::makeMessageFromJson<StartCloudSyncResponse>, R"({"offerId":1,"success":true})",
             "[][" + kAssertion + "IsString()" + within + "StartCloudSyncResponse>"},
            {&messaging::makeMessageFromJson<RestorePrivilegedBackupResponse>, R"({"offerId":""})",
             "[][JSON Parsing failed - provided NVP (isRestoreStarted) not found" + within +
                     "RestorePrivilegedBackupResponse>"},
            {&messaging::makeMessageFromBinary<RestoreBackupFinished>, std::string("\x09\0\0\0\0\0\0\0OFR", 11),
             "[][Binary input declares 9 bytes with only 3 bytes remaining" + within + "RestoreBackupFinished>"},
            {&messaging::makeMessageFromBinary<StartCloudSyncResponse>, std::string("\xff\0\0\0\0\0\0\0OFR", 11),
             "[][Binary input declares too many container elements" + within + "StartCloudSyncResponse>"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.factory(c.payload).peekErrorUnchecked(), c.error) << c.payload;
    for (const Row& r : rows()) {
        for (size_t length = 0; length < r.binary.size(); ++length) {
            EXPECT_TRUE(r.fromBinary(r.binary.substr(0, length)).isError()) << r.name << " " << length;
        }
    }

    // The numbers carry no text; the model names them, and an odd one is "Unknown".
    foundation::testing::AssertRecorder recorder;
    EXPECT_EQ(model::cloudsync::toString(static_cast<BackupRestorationResult>(3)), "Unknown");
    EXPECT_EQ(model::cloudsync::toString(SyncStatus::Conflict), "Conflict");
    EXPECT_FALSE(model::cloudsync::isTerminalCloudSyncStatus(SyncStatus::Conflict));
    EXPECT_TRUE(model::cloudsync::isTerminalCloudSyncStatus(SyncStatus::EmptyLocalState));
    EXPECT_EQ(recorder.count("Unknown BackupRestorationResult value 3"), 1u);
}

}  // namespace
}  // namespace vel::domain::messages::cloudsync
