#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/messages/cloudsync/CloudSyncRequests.h>

#include <WireLayoutCheck.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vel::domain::messages::cloudsync {
namespace {

namespace messaging = vel::foundation::messaging;
using messagecore::test::row;
using messagecore::test::Row;
using model::OfferId;
using model::cloudsync::CloudId;
using model::cloudsync::CloudSyncConflictResolution;
using model::cloudsync::CloudSyncType;
using model::content::OfferKey;
using model::ownership::PlatformType;
using Quarn::Test::ToHex;

using Factory = vel::Result<messaging::MessagePtr, std::string> (*)(const std::string&);

StartCloudSyncRequest start(OfferKey key, uint32_t owner, uint32_t type) {
    return {std::move(key), static_cast<PlatformType>(owner), static_cast<CloudSyncType>(type)};
}

ResolvePrivilegedCloudSyncConflict resolve(std::string cloudId, int32_t resolution) {
    return {{CloudId(std::move(cloudId)), static_cast<CloudSyncConflictResolution>(resolution)}};
}

// The same rows as the python ones below.
std::vector<Row> rows() {
    return {
            row("StartCloudSyncRequest", StartCloudSyncRequest{}),
            row("StartCloudSyncRequest.steam", start({OfferId("OFR.50:12"), 2}, 2, 1)),
            row("StartCloudSyncRequest.extremes", start({OfferId("\xc3\xa9\"\\"), INT32_MIN}, UINT32_MAX, 3)),
            row("ResolvePrivilegedCloudSyncConflict", ResolvePrivilegedCloudSyncConflict{}),
            row("ResolvePrivilegedCloudSyncConflict.local", resolve("cloud-7", 0)),
            row("ResolvePrivilegedCloudSyncConflict.odd", resolve("c\n", -1)),
            row("RestorePrivilegedBackupRequest", RestorePrivilegedBackupRequest{}),
            row("RestorePrivilegedBackupRequest.full",
                RestorePrivilegedBackupRequest{OfferId("OFR.9"), "1000123", model::EntitlementId("1005551234")}),
    };
}

constexpr const char* kPythonRows = R"PY(
OFFER_KEY = [('offerId', 's'), ('externalType', 'i')]
START = [('offerKey', OFFER_KEY), ('requestOwner', 'I'), ('syncType', 'I')]
RESOLVE = [('resolve', [('cloudId', 's'), ('resolution', 'i')])]
RESTORE = [('offerId', 's'), ('userId', 's'), ('entitlementId', 's')]
def start(offer, external, owner, kind):
    return (START, {'offerKey': {'offerId': offer, 'externalType': external}, 'requestOwner': owner, 'syncType': kind})
def resolve(cloud, resolution): return (RESOLVE, {'resolve': {'cloudId': cloud, 'resolution': resolution}})
ROWS = {
    'StartCloudSyncRequest': start(b'', 0, 0, 0),
    'StartCloudSyncRequest.steam': start(b'OFR.50:12', 2, 2, 1),
    'StartCloudSyncRequest.extremes': start('\u00e9"\\'.encode(), -2147483648, 4294967295, 3),
    'ResolvePrivilegedCloudSyncConflict': resolve(b'', 2),
    'ResolvePrivilegedCloudSyncConflict.local': resolve(b'cloud-7', 0),
    'ResolvePrivilegedCloudSyncConflict.odd': resolve(b'c\n', -1),
    'RestorePrivilegedBackupRequest': (RESTORE, {'offerId': b'', 'userId': b'', 'entitlementId': b''}),
    'RestorePrivilegedBackupRequest.full': (RESTORE, {'offerId': b'OFR.9', 'userId': b'1000123',
                                                      'entitlementId': b'1005551234'}),
}
)PY";

TEST(CloudSyncRequestsOracle, EveryRowAgreesWithThePythonReaderAndEncoder) {
    messagecore::test::checkAgainstPython(rows(), kPythonRows, {DOMAIN_MESSAGECORE_TEST_DIR},
                                          "vel::domain::messages::cloudsync::");
}

TEST(CloudSyncRequests, PinnedForms) {
    std::map<std::string, Row> byName;
    for (Row& r : rows()) byName.emplace(r.name, std::move(r));
    EXPECT_EQ(ToHex(byName.at("StartCloudSyncRequest").binary), std::string(40, '0'));
    EXPECT_EQ(byName.at("StartCloudSyncRequest").json,
              R"({"offerKey":{"offerId":"","externalType":0},"requestOwner":0,"syncType":0})");
    // Nothing but the inner record's cloud id and resolution, "Cancel" when new.
    EXPECT_EQ(ToHex(byName.at("ResolvePrivilegedCloudSyncConflict").binary), std::string(16, '0') + "02000000");
    EXPECT_EQ(byName.at("ResolvePrivilegedCloudSyncConflict").json, R"({"resolve":{"cloudId":"","resolution":2}})");
    EXPECT_EQ(ToHex(byName.at("RestorePrivilegedBackupRequest").binary), std::string(48, '0'));
    EXPECT_EQ(byName.at("RestorePrivilegedBackupRequest").json, R"({"offerId":"","userId":"","entitlementId":""})");
    EXPECT_EQ(ToHex(byName.at("StartCloudSyncRequest.extremes").binary.substr(12)),
              "00000080"
              "ffffffff"
              "03000000");
}

TEST(CloudSyncRequests, FailuresAndValuesThatTravelUnchecked) {
    const std::string ns = "vel::domain::messages::cloudsync::";
    const std::string assertion = "[][rapidjson internal assertion failure: ";
    const std::string offerKeyIn =
            "]\nWhile processing <vel::domain::model::content::OfferKey> in <" + ns + "StartCloudSyncRequest()>";
    const std::string conflictIn = "]\nWhile processing <" + ns + "ResolveCloudSyncConflict> in <" + ns +
                                   "ResolvePrivilegedCloudSyncConflict()>";
    const std::string full = rows()[7].binary;
    struct Case {
        Factory factory;
        std::string payload;
        std::string error;  // empty: decodes, and packs back to the same text
    };
    const std::vector<Case> cases = {
            {&messaging::makeMessageFromJson<StartCloudSyncRequest>,
             R"({"offerKey":{"offerId":"OFR.1"},"requestOwner":1,"syncType":0})",
             "[][JSON Parsing failed - provided NVP (externalType) not found" + offerKeyIn},
            {&messaging::makeMessageFromJson<StartCloudSyncRequest>,
             R"({"offerKey":{"offerId":"OFR.1","externalType":2147483648},"requestOwner":1,"syncType":0})",
             assertion + "data_.f.flags & kIntFlag" + offerKeyIn},
            {&messaging::makeMessageFromJson<StartCloudSyncRequest>,
             R"({"offerKey":{"offerId":"OFR.1","externalType":1},"requestOwner":1,"syncType":3})", ""},
            {&messaging::makeMessageFromJson<StartCloudSyncRequest>,
             R"({"offerKey":{"offerId":"OFR.1","externalType":-1},"requestOwner":4294967295,"syncType":7})", ""},
            {&messaging::makeMessageFromJson<StartCloudSyncRequest>,
             R"({"offerKey":{"offerId":"OFR.1","externalType":1},"requestOwner":-1,"syncType":0})",
             assertion + "data_.f.flags & kUintFlag]\nWhile processing <" + ns + "StartCloudSyncRequest>"},
            {&messaging::makeMessageFromJson<StartCloudSyncRequest>,
             R"({"offerKey":{"offerId":"OFR.1","externalType":1},"requestOwner":0,"syncType":4294967296})",
             assertion + "data_.f.flags & kUintFlag]\nWhile processing <" + ns + "StartCloudSyncRequest>"},
            {&messaging::makeMessageFromJson<ResolvePrivilegedCloudSyncConflict>,
             R"({"resolve":{"cloudId":"c","resolution":-1}})", ""},
            {&messaging::makeMessageFromJson<ResolvePrivilegedCloudSyncConflict>,
             R"({"resolve":{"cloudId":"c","resolution":2147483648}})",
             assertion + "data_.f.flags & kIntFlag" + conflictIn},
            {&messaging::makeMessageFromJson<ResolvePrivilegedCloudSyncConflict>, R"({"resolve":{"resolution":0}})",
             "[][JSON Parsing failed - provided NVP (cloudId) not found" + conflictIn},
            {&messaging::makeMessageFromJson<RestorePrivilegedBackupRequest>, R"({"offerId":"o","userId":"u"})",
             "[][JSON Parsing failed - provided NVP (entitlementId) not found]\nWhile processing <" + ns +
                     "RestorePrivilegedBackupRequest>"},
            // Cut inside "entitlementId": 10 bytes declared, 7 left.
            {&messaging::makeMessageFromBinary<RestorePrivilegedBackupRequest>, full.substr(0, full.size() - 3),
             "[][Binary input declares 10 bytes with only 7 bytes remaining]\nWhile processing <" + ns +
                     "RestorePrivilegedBackupRequest>"},
            // Cut inside the external type of the offer key.
            {&messaging::makeMessageFromBinary<StartCloudSyncRequest>, std::string(10, '\0'),
             "[][Binary input declares 4 bytes with only 2 bytes remaining" + offerKeyIn},
            {&messaging::makeMessageFromJson<StartCloudSyncRequest>, "7",
             "Failed to unpack " + ns + "StartCloudSyncRequest: [rapidjson internal assertion failure: IsObject()]"},
    };
    for (const Case& c : cases) {
        auto made = c.factory(c.payload);
        if (c.error.empty()) {
            ASSERT_TRUE(made.isOk()) << c.payload << ": " << made.peekErrorUnchecked();
            EXPECT_EQ(made.peekUnchecked()->serialize(1).peekUnchecked().payload, c.payload);
        } else {
            EXPECT_EQ(made.isError() ? made.peekErrorUnchecked() : "decoded", c.error) << ToHex(c.payload);
        }
    }
    auto odd = messaging::unpackJson<StartCloudSyncRequest>(cases[2].payload);
    EXPECT_EQ(odd.peekUnchecked().syncType, static_cast<CloudSyncType>(3));
    auto minus = messaging::unpackJson<ResolvePrivilegedCloudSyncConflict>(cases[6].payload);
    EXPECT_EQ(static_cast<int32_t>(minus.peekUnchecked().resolve.resolution), -1);

    for (const Row& r : rows()) {
        const auto& made = r.fromBinary(r.binary);
        ASSERT_TRUE(made.isOk()) << r.name;
        EXPECT_EQ(made.peekUnchecked()->serialize(2).peekErrorUnchecked(), "Unknown serialization method");
    }
}

// Every shorter binary payload is short input; under the sanitizers every prefix of the JSON text
// and every changed byte of either form gives an error or a message, never a report.
TEST(CloudSyncRequests, PrefixesAndChangedBytesGiveAnErrorOrAMessage) {
    for (const Row& r : rows()) messagecore::test::checkDamagedPayloads(r, r.name);
}

}  // namespace
}  // namespace vel::domain::messages::cloudsync
