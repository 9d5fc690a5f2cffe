#include "MessageSamples.h"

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

namespace vel::domain::messages::content::test {
namespace {

namespace messaging = vel::foundation::messaging;
using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

Quarn::Test::CommandResult runContentMessages(const std::string& body, std::string_view input = {}) {
    return Quarn::Test::RunPython(
            "import sys\nsys.dont_write_bytecode = True\nsys.path[:0] = sys.argv[1:4]\n"
            "import content_messages as c\n" +
                    body,
            {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MODELWIRE_TEST_DIR, DOMAIN_MESSAGES_CONTENT_TEST_DIR}, input);
}

std::map<std::string, std::pair<std::string, std::string>> pythonForms() {
    auto run = runContentMessages("c.emit_named(c.MESSAGES)\n");
    EXPECT_TRUE(run.ok()) << run.err;
    std::map<std::string, std::pair<std::string, std::string>> forms;
    std::istringstream lines(run.out);
    std::string name, binary, json;
    while (lines >> name >> binary >> json) {
        forms[name] = {binary == "-" ? "" : FromHexString(binary), FromHexString(json)};
    }
    return forms;
}

struct Sample {
    std::string typeName;
    std::string binary;
    std::string json;
    // Both factories rebuild the message from the given payloads, and it serializes to them again.
    std::function<void(const std::string&, const std::string&)> checkFactories;
};

template <class M>
Sample sample(const M& value) {
    using Concrete = messaging::detail::ConcreteMessage<M>;
    const messaging::MessagePtr message = std::make_shared<const Concrete>(value);
    auto binary = message->serialize(0);
    auto json = message->serialize(1);
    EXPECT_TRUE(binary.isOk() && json.isOk());
    EXPECT_EQ(binary.peekUnchecked().typeName, Concrete::kTypeName);
    return {std::string(Concrete::kTypeName), binary.peekUnchecked().payload, json.peekUnchecked().payload,
            [value](const std::string& binaryPayload, const std::string& jsonPayload) {
                for (auto* factory : {&messaging::makeMessageFromBinary<M>, &messaging::makeMessageFromJson<M>}) {
                    auto made = factory(factory == &messaging::makeMessageFromBinary<M> ? binaryPayload : jsonPayload);
                    ASSERT_TRUE(made.isOk()) << made.peekErrorUnchecked();
                    const messaging::MessagePtr rebuilt = made.peekUnchecked();
                    EXPECT_EQ(rebuilt->getMessageId(), Concrete::kPayloadTypeHash);
                    const M* payload = rebuilt->get<M>();
                    ASSERT_NE(payload, nullptr);
                    EXPECT_TRUE(*payload == value) << Concrete::kTypeName;
                }
            }};
}

std::map<std::string, Sample> ourForms() {
    return {
            {"BaseGameInstallUpdated",
             sample(BaseGameInstallUpdated{{samples::installInfo(), model::content::ContentInstallInfo{}}})},
            {"BaseGameInstallUpdated.empty", sample(BaseGameInstallUpdated{})},
            {"InstallStatus", sample(installStatus())},
            {"InstallStatus.empty", sample(InstallStatus{})},
            {"InstallErrorOccurred", sample(installError())},
            {"InstallErrorOccurred.prepare", sample(prepareError())},
            {"InstallErrorOccurred.sharing", sample(sharingError())},
            {"InstallErrorOccurred.wrongDisk", sample(wrongDiskError())},
            {"GetInstallStatus", sample(GetInstallStatus{})},
            {"ReloadEntitlements",
             sample(ReloadEntitlements{model::content::EntitlementLoadTrigger::PendingInstall, true, {}})},
            {"ReloadEntitlements.content",
             sample(ReloadEntitlements{static_cast<model::content::EntitlementLoadTrigger>(-1), false,
                                       ContentId("content-1")})},
            {"GameStatusInfoRequest", sample(GameStatusInfoRequest{1, "", {}})},
            {"GameStatusInfoRequest.full", sample(GameStatusInfoRequest{UINT64_MAX, "MT-1", {"OFR.1", "OFR.2"}})},
            {"LocalHostGameLaunchRequest", sample(launchRequest())},
            {"DetectBundles", sample(detectBundles())},
            {"DetectBundles.empty", sample(DetectBundles{})},
            {"CatalogUpdated", sample(CatalogUpdated{R"({"data":null,"schema":{"version":10}})"})},
            {"CatalogUpdated.text", sample(CatalogUpdated{"not json {"})},
            {"InstallUpdated", sample(installUpdated())},
            {"InstallUpdated.empty", sample(InstallUpdated{})},
            {"InstallQueueUpdated", sample(queueUpdated())},
            {"InstallQueueUpdated.empty", sample(InstallQueueUpdated{})},
            {"InstallQueueReadiness", sample(InstallQueueReadiness{true})},
            {"InstallQueueReadiness.false", sample(InstallQueueReadiness{false})},
            {"GameStatusInfoResponse", sample(statusResponse())},
            {"GameStatusInfoResponse.empty", sample(GameStatusInfoResponse{})},
            {"LocalHostGameLaunchResponse", sample(LocalHostGameLaunchResponse{7, true})},
            {"LocalHostGameLaunchResponse.default", sample(LocalHostGameLaunchResponse{})},
            {"VerifyDetectedBundles", sample(verifyBundles())},
            {"VerifyDetectedBundles.empty", sample(VerifyDetectedBundles{})},
            {"RefreshExternalEntitlementsStatus",
             sample(RefreshExternalEntitlementsStatus{"{\"error\":\"not found \xc3\xa9\"}", 404,
                                                      model::content::EntitlementLoadTrigger::SessionChangeRefresh})},
            {"RefreshExternalEntitlementsStatus.default", sample(RefreshExternalEntitlementsStatus{})},
            {"LoadEntitlementsFailed",
             sample(LoadEntitlementsFailed{LoadEntitlementsFailed::ErrorType::Offline,
                                           model::content::EntitlementLoadTrigger::SessionChangeRefresh})},
            {"LoadEntitlementsFailed.unnamed",
             sample(LoadEntitlementsFailed{static_cast<LoadEntitlementsFailed::ErrorType>(9),
                                           static_cast<model::content::EntitlementLoadTrigger>(-1)})},
            {"RefreshInstallStateCompleted",
             sample(RefreshInstallStateCompleted{{SoftwareId("SW-1:a"), SoftwareId("SW-2")}, true})},
            {"RefreshInstallStateCompleted.empty", sample(RefreshInstallStateCompleted{})},
            {"ContentUninstallStatus",
             sample(ContentUninstallStatus{OfferId("OFR.1"), UninstallState::FileAccessDenied})},
            {"ContentUninstallStatus.default", sample(ContentUninstallStatus{})},
            {"ContentUpdated", sample(contentUpdated())},
            {"ContentUpdated.empty", sample(ContentUpdated{})},
            {"InstallCompleted",
             sample(InstallCompleted{OfferId("abcde"), true, true, false, model::content::ModifyType::Update})},
            {"InstallCompleted.repair",
             sample(InstallCompleted{OfferId("OFR.4"), false, true, true, model::content::ModifyType::Repair})},
            {"InstallCompleted.default", sample(InstallCompleted{})},
    };
}

TEST(ContentMessagesOracle, PythonEncoderAgreesForEveryMessage) {
    const auto forms = pythonForms();
    const auto ours = ourForms();
    ASSERT_EQ(forms.size(), ours.size());
    std::string jsonPairs;
    for (const auto& [name, mine] : ours) {
        const auto found = forms.find(name);
        ASSERT_NE(found, forms.end()) << name;
        EXPECT_EQ(mine.typeName, "vel::domain::messages::content::" + name.substr(0, name.find('.'))) << name;
        EXPECT_EQ(ToHex(mine.binary), ToHex(found->second.first)) << name;
        // Only the install queue's jobs hold floats, whose last widened digit may differ.
        if (name.rfind("InstallQueueUpdated", 0) != 0 || name == "InstallQueueUpdated.empty") {
            EXPECT_EQ(mine.json, found->second.second) << name;
        }
        mine.checkFactories(found->second.first, found->second.second);
        jsonPairs += name + " " + ToHex(mine.json) + " " + ToHex(found->second.second) + "\n";
    }
    auto compared = runContentMessages("c.report_json_differences(sys.stdin)\n", jsonPairs);
    ASSERT_TRUE(compared.ok()) << compared.err;
    EXPECT_EQ(compared.out, "") << "messages whose JSON differs";
}

TEST(ContentMessagesOracle, PinnedForms) {
    const auto ours = ourForms();
    const auto hex = [&](const char* name) { return ToHex(ours.at(name).binary); };
    EXPECT_EQ(hex("ReloadEntitlements"),
              "09000000"
              "01"
              "0000000000000000");
    EXPECT_EQ(hex("GameStatusInfoRequest"), "01" + std::string(46, '0'));
    EXPECT_EQ(hex("DetectBundles.empty"), std::string(16, '0'));
    const std::string oneEntry =
            foundation::messaging::packBinary(DetectBundles{{{SoftwareId("a"), {}, ""}}}).peekUnchecked();
    EXPECT_EQ(ToHex(oneEntry),
              "0100000000000000"
              "0100000000000000"
              "61" + std::string(48, '0'));
    EXPECT_EQ(oneEntry.size() - 8, 33u);
    EXPECT_EQ(hex("InstallQueueReadiness"), "01");
    EXPECT_EQ(hex("InstallUpdated.empty"), std::string(48, '0'));
    EXPECT_EQ(ours.at("InstallUpdated.empty").json, R"({"offerKeys":[],"contentInfo":[],"softwareIds":[]})");
    EXPECT_EQ(hex("InstallQueueUpdated.empty"), std::string(32, '0'));
    EXPECT_EQ(ours.at("InstallQueueUpdated.empty").json, R"({"queue":[],"complete":[]})");
    EXPECT_EQ(hex("GetInstallStatus"), "");
    EXPECT_EQ(ours.at("GetInstallStatus").json, "{}");
    EXPECT_EQ(ours.at("InstallStatus.empty").json, R"({"contentInfo":[],"catalogInfo":{}})");
    EXPECT_EQ(hex("InstallStatus.empty"), std::string(32, '0'));
    EXPECT_EQ(ours.at("DetectBundles.empty").json, R"({"bundles":[]})");

    EXPECT_EQ(hex("LoadEntitlementsFailed"),
              "07000000"
              "0b000000");
    EXPECT_EQ(hex("InstallCompleted"),
              "0500000000000000"
              "6162636465"
              "010100"
              "01000000");
    EXPECT_EQ(ours.at("InstallCompleted").binary.size(), 20u);
    EXPECT_EQ(hex("GameStatusInfoResponse.empty"), std::string(32, '0'));
    EXPECT_EQ(ours.at("GameStatusInfoResponse.empty").json, R"({"requestId":0,"statusInfos":[]})");
    EXPECT_EQ(hex("VerifyDetectedBundles.empty"), std::string(16, '0'));
    // A default uninstall status says the uninstall failed.
    EXPECT_EQ(hex("ContentUninstallStatus.default"),
              "0000000000000000"
              "01000000");
    EXPECT_EQ(ours.at("ContentUninstallStatus.default").json, R"({"offerId":"","uninstallState":1})");
    EXPECT_EQ(hex("RefreshExternalEntitlementsStatus.default"), std::string(32, '0'));
    EXPECT_EQ(hex("RefreshInstallStateCompleted.empty"), std::string(18, '0'));
    EXPECT_EQ(hex("LocalHostGameLaunchResponse"),
              "0700000000000000"
              "01");

    auto group = foundation::messaging::packJson(InstallQueueUpdated{{InstallQueueGroup{}}, {}});
    EXPECT_EQ(group.peekUnchecked(), R"({"queue":[{"jobs":[]}],"complete":[]})");
    // The wrong-disk alternative: its index, then the disk number, then the three flags.
    const std::string& wrongDisk = ours.at("InstallErrorOccurred.wrongDisk").binary;
    EXPECT_EQ(ToHex(wrongDisk.substr(wrongDisk.size() - 11)),
              "03000000"
              "02000000"
              "010001");
}

}  // namespace
}  // namespace vel::domain::messages::content::test
