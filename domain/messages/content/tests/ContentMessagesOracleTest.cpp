#include "ContentOracleForms.h"
#include "MessageSamples.h"

#include <PackedMessage.h>
#include <vel/domain/messagecore/ConcreteMessage.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The install-state rows both ways: python reads what we pack, member by member and to the last
// byte; what python packs our factories read back (InstallStoreAdded only packs, so it is only
// read) and we pack to the same bytes and text.
TEST(ContentMessagesOracle, InstallStateRowsReadBothWays) {
    const auto ours = ourForms();
    std::string packed;
    auto rows = runContentMessages("c.wv.emit_rows(c.ROWS)\n");
    ASSERT_TRUE(rows.ok()) << rows.err;
    std::istringstream lines(rows.out);
    std::string name, binary, json;
    size_t count = 0;
    while (lines >> name >> binary >> json) {
        ++count;
        const Sample& mine = ours.at(name);
        EXPECT_EQ(ToHex(mine.binary), binary) << name;
        EXPECT_EQ(ToHex(mine.json), json) << name;
        if (name != "InstallStoreAdded") mine.checkFactories(FromHexString(binary), FromHexString(json));
        packed += name + " " + ToHex(mine.binary) + " " + ToHex(mine.json) + "\n";
    }
    EXPECT_GT(count, 0u);
    auto read = runContentMessages("c.wv.check_rows(c.ROWS, sys.stdin)\n", packed);
    ASSERT_TRUE(read.ok()) << read.err;
    EXPECT_EQ(read.out, "");

    EXPECT_EQ(ours.at("InstallStoreAdded").json, R"({"installStoreCacheId":18446744073709551615})");
    EXPECT_EQ(ToHex(ours.at("InstallStoreAdded").binary), std::string(16, 'f'));
    EXPECT_EQ(ToHex(ours.at("InstallStoreAdded.zero").binary), std::string(16, '0'));
    EXPECT_TRUE(ToHex(ours.at("RefreshInstallStateCompleted").binary).ends_with("01"));
    const std::string& full = ours.at("InstallQueueUpdated.full").json;
    EXPECT_NE(full.find(R"("stepClocks":{"14":2.5})"), std::string::npos) << full;
    EXPECT_NE(full.find(R"("masterTitleIds":["MT-1"])"), std::string::npos) << full;
    EXPECT_TRUE(full.ends_with(R"("volumeInfo":null}]}],"complete":[]})")) << full;
    const Sample& invalid = ours.at("InstallQueueUpdated.invalidRequest");
    EXPECT_NE(invalid.json.find(R"("request":{"value":{"index":0,)"
                                R"("type":"vel::domain::model::InstallQueueRequest::InvalidContentRequest",)"
                                R"("data":{}}},"catalogData":null,"volumeInfo":null})"),
              std::string::npos)
            << invalid.json;
    // The invalid request is its four-byte index alone, then both optionals absent.
    EXPECT_TRUE(ToHex(invalid.binary)
                        .ends_with("00000000"
                                   "01"
                                   "01"));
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
    EXPECT_EQ(hex("InstallConfigUpdated"),
              "00"
              "00"
              "0000000000000000"
              "01");
    EXPECT_EQ(ours.at("InstallConfigUpdated").json.size(), 124u);
    EXPECT_EQ(ours.at("InstallConfigUpdated").json,
              R"({"automaticContentUpdates":false,"continuedContentInstalls":false,"throttleBandwidthKbps":0,)"
              R"("pauseDownloadsWhenInGame":true})");
    EXPECT_EQ(hex("ReloadEntitlements.default"),
              "00000000"
              "01"
              "0000000000000000");
    EXPECT_EQ(ours.at("ReloadEntitlements.default").json.size(), 68u);
    EXPECT_EQ(ours.at("DetectBundles.oneEmpty").json.size(), 98u);
    EXPECT_EQ(hex("DetectBundles.oneEmpty"), "01" + std::string(78, '0'));
    EXPECT_EQ(hex("ContentInstallStateChanged.default"), std::string(48, '0'));
    EXPECT_EQ(ours.at("ContentInstallStateChanged.default").json.size(), 57u);
    EXPECT_EQ(hex("BaseGameInstallStateChanged.default"), std::string(32, '0'));
    EXPECT_EQ(ours.at("BaseGameInstallStateChanged.default").json, R"({"installStoreCacheId":0,"softwareIds":[]})");
    EXPECT_EQ(hex("ChangeInstalledLocale.empty"), std::string(48, '0'));
    EXPECT_EQ(hex("RefreshInstallLocaleRequest.empty"), std::string(16, '0'));
    EXPECT_EQ(hex("CheckGameInstalledRequest.empty"), std::string(16, '0'));
    EXPECT_EQ(ours.at("ContentControlRequest.unnamed").json, R"({"controlType":7,"offerIds":[],"slug":""})");
    EXPECT_EQ(ours.at("CatalogRequestRefresh").json, R"({"offerIds":["a","b"]})");
    EXPECT_EQ(ToHex(ours.at("DownloadWarningOccurred").binary).substr(0, 16), "0f00000000000000");
    // The install request travels bare in binary and under "data" in JSON.
    const std::string request = foundation::messaging::packBinary(samples::installRequest()).peekUnchecked();
    EXPECT_EQ(ours.at("InstallContentRequestMsg").binary, request);
    EXPECT_EQ(ours.at("InstallContentRequestMsg").json,
              "{\"data\":" + foundation::messaging::packJson(samples::installRequest()).peekUnchecked() + "}");
    for (const char* name : {"ClearInstallFinishList", "GetCatalogStoreReq", "GetInstallQueue"}) {
        EXPECT_EQ(hex(name), "") << name;
        EXPECT_EQ(ours.at(name).json, "{}") << name;
    }
    // An absent lifecycle type is the flag 1 alone; a present 0 the flag 0 and four zero bytes.
    const std::string tail =
            "0000000000000000"
            "00";
    EXPECT_TRUE(hex("PreLaunchError.absent").ends_with("01" + tail));
    EXPECT_TRUE(hex("PreLaunchError.zero").ends_with("0000000000" + tail));
    EXPECT_NE(ours.at("PreLaunchError.absent").json.find(R"("lifecycleType":null,)"), std::string::npos);
    EXPECT_NE(ours.at("PreLaunchError.zero").json.find(R"("lifecycleType":0,)"), std::string::npos);
    const std::string& defaultError = ours.at("InstallErrorOccurred.default").binary;
    EXPECT_EQ(ToHex(defaultError.substr(defaultError.size() - 7)),
              "00000000"
              "010101");
    EXPECT_EQ(foundation::messaging::packJson(ModifyContentErrorData{}).peekUnchecked(),
              R"({"value":{"index":0,"type":"vel::domain::messages::content::ModifyContentErrorData::Invalid",)"
              R"("data":{}},"readAccess":true,"writeAccess":true,"executeAccess":true})");
    EXPECT_EQ(ours.at("InstallCompleted.default").json.size(), 101u);
    EXPECT_EQ(hex("InstallCompleted.default"), std::string(30, '0'));
    EXPECT_EQ(ours.at("InstallQueueReadiness").json.size(), 14u);
    EXPECT_EQ(ours.at("InstallQueueReadiness.false").json.size(), 15u);
    EXPECT_EQ(hex("InstallQueueReadiness.false"), "00");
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

// Members that may be missing: the optional ones and a variant's "type", which is never read.
bool mayBeMissing(const nlohmann::ordered_json& parent, const std::string& key) {
    return key == "lifecycleType" || key == "catalogData" || key == "volumeInfo" ||
           (key == "type" && parent.contains("index"));
}

// Every path to a member of an object, outside the maps (whose members are their entries).
void memberPaths(const nlohmann::ordered_json& node, nlohmann::json::json_pointer at,
                 std::vector<nlohmann::json::json_pointer>& paths) {
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            paths.push_back(at / key);
            if (key != "catalogInfo" && key != "stepClocks") memberPaths(value, at / key, paths);
        }
    } else if (node.is_array()) {
        for (size_t i = 0; i < node.size(); ++i) memberPaths(node[i], at / i, paths);
    }
}

bool endsInContext(const std::string& error, const std::string& typeName) {
    return error.ends_with("]\nWhile processing <" + typeName + ">") || error.ends_with(" in <" + typeName + "()>");
}

TEST(ContentMessageFailures, EveryPrefixIsShortAndEveryDroppedMemberNamed) {
    for (const auto& [name, mine] : ourForms()) {
        for (size_t length = 0; length < mine.binary.size(); ++length) {
            const std::string error = mine.binaryFactoryError(mine.binary.substr(0, length));
            EXPECT_EQ(error.rfind("[][Binary input declares ", 0), 0u) << name << " " << length << ": " << error;
            EXPECT_TRUE(endsInContext(error, mine.typeName)) << name << " " << length << ": " << error;
        }
        const auto document = nlohmann::ordered_json::parse(mine.json);
        std::vector<nlohmann::json::json_pointer> paths;
        memberPaths(document, nlohmann::json::json_pointer(), paths);
        for (const auto& path : paths) {
            auto dropped = document;
            dropped[path.parent_pointer()].erase(path.back());
            const std::string error = mine.jsonFactoryError(dropped.dump());
            if (mayBeMissing(document[path.parent_pointer()], path.back())) {
                EXPECT_EQ(error, "") << name << " " << path.to_string();
                continue;
            }
            EXPECT_EQ(error.rfind("[][JSON Parsing failed - provided NVP (" + path.back() + ") not found]\n", 0), 0u)
                    << name << " " << path.to_string() << ": " << error;
            EXPECT_TRUE(endsInContext(error, mine.typeName)) << name << " " << path.to_string() << ": " << error;
        }
    }
}

// Under the sanitizers a flipped byte gives an error or a message, never a report. Each binary
// byte is flipped whole and by its low and high bit; the JSON texts' bytes whole. The messages
// that carry whole catalog definitions are left to the model records' own tests.
TEST(ContentMessageFailures, FlippedBytesGiveAnErrorOrAMessage) {
    for (const auto& [name, mine] : ourForms()) {
        if (mine.binary.size() > 1024) continue;
        for (const auto& [payload, factory] :
             {std::pair{&mine.binary, &mine.binaryFactoryError}, std::pair{&mine.json, &mine.jsonFactoryError}}) {
            for (size_t i = 0; i < payload->size(); ++i) {
                for (const unsigned mask : payload == &mine.binary ? std::vector<unsigned>{0x01u, 0x80u, 0xFFu}
                                                                   : std::vector<unsigned>{0xFFu}) {
                    std::string flipped = *payload;
                    flipped[i] = static_cast<char>(flipped[i] ^ mask);
                    (void)(*factory)(flipped);
                }
            }
        }
    }
}

}  // namespace
}  // namespace vel::domain::messages::content::test
