#include "MessageSamples.h"

#include <vel/domain/messagecore/ConcreteMessage.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vel::domain::messages::content::test {
namespace {

using foundation::messaging::packBinary;
using foundation::messaging::packJson;
using foundation::messaging::unpackBinary;
using foundation::messaging::unpackJson;
using samples::binaryError;
using samples::in;
using samples::jsonError;
using samples::wrapped;

const std::string kAssertion = "rapidjson internal assertion failure: ";
const std::string kNs = "vel::domain::messages::content::";

TEST(InstallErrorOccurred, DefaultsAndThePrepareErrorAsPythonReadsIt) {
    const InstallErrorOccurred fresh;
    EXPECT_EQ(fresh.errorCategory, -1);
    EXPECT_EQ(fresh.errorCode, 0);
    EXPECT_EQ(fresh.errorData.value.index(), 0u);
    EXPECT_TRUE(fresh.errorData.readAccess && fresh.errorData.writeAccess && fresh.errorData.executeAccess);

    auto run = Quarn::Test::RunPython(
            "import json, sys\nm = json.loads(sys.stdin.read())\nd = m['errorData']\n"
            "print(json.dumps(d['value'], separators=(',', ':')))\n"
            "print(m['errorCategory'], repr(m['extraContext']), d['readAccess'], d['writeAccess'], "
            "d['executeAccess'])\n",
            {}, packJson(prepareError()).peekUnchecked());
    ASSERT_TRUE(run.ok()) << run.err;
    EXPECT_EQ(run.out, "{\"index\":0,\"type\":\"" + kNs +
                               "ModifyContentErrorData::Invalid\",\"data\":{}}\n"
                               "0 '' True True True\n");
}

TEST(InstallErrorOccurred, VariantIndexDecidesAndNarrowFieldsReadAs32Bits) {
    const std::string head = R"({"offerId":"","slug":"","errorCategory":2,"errorCode":)";
    const auto message = [&](const std::string& code, const std::string& value) {
        return head + code + R"(,"extraContext":"","errorDetail":"","errorData":{"value":)" + value +
               R"(,"readAccess":true,"writeAccess":false,"executeAccess":true}})";
    };
    // "type" is never read: the index picks the alternative.
    auto loaded = unpackJson<InstallErrorOccurred>(message(
            "300",
            R"({"index":3,"type":")" + kNs + R"(ModifyContentErrorData::DiskFull","data":{"expectingDiskNo":9}})"));
    ASSERT_TRUE(loaded.isOk()) << loaded.peekErrorUnchecked();
    EXPECT_EQ(loaded.peekUnchecked().errorCode, 44);  // 300 keeps its low byte
    const auto* disk = std::get_if<ModifyContentErrorData::WrongDiskInserted>(&loaded.peekUnchecked().errorData.value);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->expectingDiskNo, 9u);
    EXPECT_FALSE(loaded.peekUnchecked().errorData.writeAccess);

    const std::string data = kNs + "ModifyContentErrorData";
    const std::string outer = in(kNs + "InstallErrorOccurred");
    struct Case {
        const char* name;
        std::string payload;
        std::string error;
    };
    const std::vector<Case> cases = {
            {"index 4", message("0", R"({"index":4,"data":{}})"),
             wrapped("Invalid 'index' selector when deserializing std::variant", data) + outer},
            {"index -1", message("0", R"({"index":-1,"data":{}})"),
             wrapped("Error traversing variant during load", data) + outer},
            {"errorCode -1", message("-1", R"({"index":0,"data":{}})"),
             wrapped(kAssertion + "data_.f.flags & kUintFlag", kNs + "InstallErrorOccurred")},
            {"disk number negative", message("0", R"({"index":3,"data":{"expectingDiskNo":-2}})"),
             wrapped(kAssertion + "data_.f.flags & kUintFlag", data + "::WrongDiskInserted") + in(data) + outer},
            {"missing driveLetter",
             message("0", R"({"index":1,"data":{"diskSpaceRequired":1,"diskSpaceAvailable":2,)"
                          R"("diskSpaceAllocated":3,"isInPlaceUpdate":false}})"),
             wrapped("JSON Parsing failed - provided NVP (driveLetter) not found", data + "::DiskFull") + in(data) +
                     outer},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonError<InstallErrorOccurred>(c.payload), c.error) << c.name;

    // Binary: the index alone selects too.
    std::string binary = packBinary(wrongDiskError()).peekUnchecked();
    const size_t indexAt = binary.size() - 11;
    binary.replace(indexAt, 4, samples::le(4, 4));
    EXPECT_EQ(binaryError<InstallErrorOccurred>(binary),
              wrapped("Invalid 'index' selector when deserializing std::variant", data) + outer);
    binary.replace(indexAt, 4, samples::le(0xFFFFFFFF, 4));
    EXPECT_EQ(binaryError<InstallErrorOccurred>(binary), wrapped("Error traversing variant during load", data) + outer);
}

TEST(GetInstallStatus, AnyObjectOrArrayAndAnyBinaryPayloadLoads) {
    using foundation::messaging::makeMessageFromBinary;
    using foundation::messaging::makeMessageFromJson;
    for (const char* payload : {"{}", R"({"x":1})", "[]"}) {
        EXPECT_TRUE(makeMessageFromJson<GetInstallStatus>(payload).isOk()) << payload;
    }
    for (const char* payload : {"", "["}) {
        auto made = makeMessageFromJson<GetInstallStatus>(payload);
        ASSERT_TRUE(made.isError()) << payload;
        EXPECT_EQ(made.peekErrorUnchecked(),
                  "Failed to unpack " + kNs + "GetInstallStatus: [" + kAssertion + "IsObject()]");
    }
    for (const std::string& payload : {std::string(), std::string("\x00\xff\x01\x80zz\x07", 7)}) {
        EXPECT_TRUE(makeMessageFromBinary<GetInstallStatus>(payload).isOk()) << payload.size();
    }
}

TEST(ContentMessages, LoadsTakeWhatTheirKindsAllow) {
    const std::string reload = kNs + "ReloadEntitlements";
    auto negative = unpackJson<ReloadEntitlements>(
            R"({"contentId":"c","trigger":-1,"forceRefreshExternalEntitlements":false})");
    ASSERT_TRUE(negative.isOk()) << negative.peekErrorUnchecked();
    EXPECT_EQ(static_cast<int32_t>(negative.peekUnchecked().trigger), -1);
    EXPECT_EQ(negative.peekUnchecked().contentId, model::ContentId("c"));
    // The defaults of a new record never fill a missing member.
    const ReloadEntitlements fresh;
    EXPECT_EQ(fresh.trigger, model::content::EntitlementLoadTrigger::Unknown);
    EXPECT_TRUE(fresh.forceRefreshExternalEntitlements);

    auto text = unpackJson<CatalogUpdated>(R"({"serializedContent":"{not json"})");
    ASSERT_TRUE(text.isOk());
    EXPECT_EQ(text.peekUnchecked().serializedContent, "{not json");
    auto notReady = unpackJson<InstallQueueReadiness>(R"({"ready":false})");
    ASSERT_TRUE(notReady.isOk());
    EXPECT_FALSE(notReady.peekUnchecked().ready);
    auto largest =
            unpackJson<GameStatusInfoRequest>(R"({"requestId":18446744073709551615,"masterTitleId":"","offerIds":[]})");
    ASSERT_TRUE(largest.isOk());
    EXPECT_EQ(largest.peekUnchecked().requestId, UINT64_MAX);

    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    const std::vector<Case> cases = {
            {"trigger beyond 32 bits",
             jsonError<ReloadEntitlements>(
                     R"({"trigger":3000000000,"forceRefreshExternalEntitlements":true,"contentId":""})"),
             wrapped(kAssertion + "data_.f.flags & kIntFlag", reload)},
            {"contentId missing",
             jsonError<ReloadEntitlements>(R"({"trigger":1,"forceRefreshExternalEntitlements":true})"),
             wrapped("JSON Parsing failed - provided NVP (contentId) not found", reload)},
            {"ready a number", jsonError<InstallQueueReadiness>(R"({"ready":1})"),
             wrapped(kAssertion + "IsBool()", kNs + "InstallQueueReadiness")},
            {"requestId negative",
             jsonError<GameStatusInfoRequest>(R"({"requestId":-1,"masterTitleId":"","offerIds":[]})"),
             wrapped(kAssertion + "data_.f.flags & kUint64Flag", kNs + "GameStatusInfoRequest")},
            {"bundles a string", jsonError<DetectBundles>(R"({"bundles":"x"})"),
             wrapped(kAssertion + "IsObject()", kNs + "DetectBundles")},
            {"bundle without bundlePath",
             jsonError<DetectBundles>(
                     R"({"bundles":[{"softwareId":"a","installCheck":{"mRegistryKey":"","mSubfolder":""}}]})"),
             wrapped("JSON Parsing failed - provided NVP (bundlePath) not found",
                     "vel::domain::model::content::BGSBundleInfo") +
                     in(kNs + "DetectBundles")},
            {"install check leaving its folder",
             jsonError<DetectBundles>(R"({"bundles":[{"softwareId":"a","installCheck":{"mRegistryKey":"k",)"
                                      R"("mSubfolder":"../x"},"bundlePath":""}]})"),
             wrapped("Unable to parse registry file path from registryKey[k], subFolder[../x]",
                     "vel::domain::model::RegistryFilePath") +
                     in("vel::domain::model::content::BGSBundleInfo") + in(kNs + "DetectBundles")},
            {"request data not an object",
             jsonError<LocalHostGameLaunchRequest>(R"({"requestId":1,"offerId":"o","requestData":[],"cmdParams":""})"),
             wrapped("JSON Parsing failed - provided NVP (requestOwner) not found",
                     "vel::domain::model::ownership::RequestData") +
                     in(kNs + "LocalHostGameLaunchRequest")},
            {"offer key without externalType",
             jsonError<InstallUpdated>(R"({"offerKeys":[{"offerId":"o"}],"contentInfo":[],"softwareIds":[]})"),
             wrapped("JSON Parsing failed - provided NVP (externalType) not found",
                     "vel::domain::model::content::OfferKey") +
                     in(kNs + "InstallUpdated")},
            {"group without jobs", jsonError<InstallQueueUpdated>(R"({"queue":[{}],"complete":[]})"),
             wrapped("JSON Parsing failed - provided NVP (jobs) not found", "vel::domain::model::InstallQueueGroup") +
                     in(kNs + "InstallQueueUpdated")},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// One message's golden binary and where a count or string length of it sits.
struct Golden {
    std::string name;
    std::string binary;
    std::function<std::string(const std::string&)> error;
    size_t countAt;  // npos: no count
};

template <class M>
Golden golden(const M& value, size_t countAt) {
    return {std::string(foundation::utils::qualifiedTypeName<M>()), packBinary(value).peekUnchecked(),
            [](const std::string& payload) { return binaryError<M>(payload); }, countAt};
}

TEST(ContentMessages, ShortAndOverDeclaredBinaryInputFailsInContext) {
    const size_t none = std::string::npos;
    const std::vector<Golden> goldens = {
            golden(BaseGameInstallUpdated{{samples::installInfo()}}, 0),
            golden(installStatus(), 0),
            golden(installError(), 0),
            golden(sharingError(), 8),
            golden(wrongDiskError(), 21),
            golden(ReloadEntitlements{model::content::EntitlementLoadTrigger::PendingInstall, true,
                                      model::ContentId("content-1")},
                   5),
            golden(GameStatusInfoRequest{1, "MT-1", {"OFR.1"}}, 20),
            golden(launchRequest(), 8),
            golden(detectBundles(), 0),
            golden(CatalogUpdated{"{}"}, 0),
            golden(installUpdated(), 0),
            golden(queueUpdated(), 0),
            golden(InstallQueueReadiness{true}, none),
            golden(statusResponse(), 8),
            golden(LocalHostGameLaunchResponse{7, true}, none),
            golden(verifyBundles(), 0),
            golden(RefreshExternalEntitlementsStatus{"body", 200, {}}, 0),
            golden(LoadEntitlementsFailed{}, none),
            golden(RefreshInstallStateCompleted{{SoftwareId("SW-1")}, true}, 0),
            golden(ContentUninstallStatus{OfferId("OFR.1"), UninstallState::Started}, 0),
            golden(contentUpdated(), 0),
            golden(InstallCompleted{OfferId("abcde"), true, false, false, {}}, 0),
    };
    for (const Golden& g : goldens) {
        for (size_t length = 0; length < g.binary.size(); ++length) {
            const std::string error = g.error(g.binary.substr(0, length));
            EXPECT_EQ(error.rfind("[][Binary input declares ", 0), 0u) << g.name << " " << length << ": " << error;
            const bool innermost = error.ends_with("]\nWhile processing <" + g.name + ">");
            EXPECT_TRUE(innermost || error.ends_with(" in <" + g.name + "()>"))
                    << g.name << " " << length << ": " << error;
        }
        EXPECT_EQ(g.error(g.binary), "") << g.name;
        if (g.countAt == none) continue;
        std::string raised = g.binary;
        raised.replace(g.countAt, 8, samples::le(raised.size() + 1, 8));
        const std::string error = g.error(raised);
        EXPECT_EQ(error.rfind("[][Binary input declares too many container elements]\nWhile processing <", 0), 0u)
                << g.name << ": " << error;
        EXPECT_TRUE(error.ends_with("<" + g.name + ">") || error.ends_with(" in <" + g.name + "()>")) << error;
    }

    // The chain names every record from the innermost out.
    const std::string bundles = packBinary(detectBundles()).peekUnchecked();
    EXPECT_EQ(binaryError<DetectBundles>(bundles.substr(0, 8 + 8 + 1 + 4)),
              wrapped("Binary input declares 8 bytes with only 4 bytes remaining",
                      "vel::domain::model::RegistryFilePath") +
                      in("vel::domain::model::content::BGSBundleInfo") + in(kNs + "DetectBundles"));
}

}  // namespace
}  // namespace vel::domain::messages::content::test
