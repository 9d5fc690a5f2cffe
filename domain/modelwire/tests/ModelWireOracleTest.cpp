#include "ModelOracleForms.h"
#include "ModelSamples.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace vel::domain::model::test {
namespace {

using foundation::messaging::unpackBinary;
using foundation::messaging::unpackJson;
using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

// Runs python with the shared encoder and this module's tables importable.
Quarn::Test::CommandResult runModelWire(const std::string& body, std::string_view input = {}) {
    return Quarn::Test::RunPython(
            "import sys\nsys.dont_write_bytecode = True\nsys.path[:0] = sys.argv[1:3]\n"
            "import model_wire\n" +
                    body,
            {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MODELWIRE_TEST_DIR}, input);
}

// name -> (binary, JSON) as the python encoder writes the fixed records.
std::map<std::string, std::pair<std::string, std::string>> pythonForms() {
    auto run = runModelWire("model_wire.emit_named(model_wire.FIXED)\n");
    EXPECT_TRUE(run.ok()) << run.err;
    std::map<std::string, std::pair<std::string, std::string>> forms;
    std::istringstream lines(run.out);
    std::string name, binary, json;
    while (lines >> name >> binary >> json) forms[name] = {FromHexString(binary), FromHexString(json)};
    return forms;
}

TEST(ModelWireOracle, PythonEncoderAgreesForEveryRecord) {
    const auto forms = pythonForms();
    const std::map<std::string, Sample> ours = modelForms();
    ASSERT_EQ(forms.size(), ours.size());
    std::string jsonPairs;
    for (const auto& [name, mine] : ours) {
        const auto found = forms.find(name);
        ASSERT_NE(found, forms.end()) << name;
        EXPECT_EQ(ToHex(mine.binary), ToHex(found->second.first)) << name;
        EXPECT_TRUE(mine.roundTrips(found->second.first, found->second.second)) << name;
        jsonPairs += name + " " + ToHex(mine.json) + " " + ToHex(found->second.second) + "\n";
    }
    // JSON: the same members in the same order with equal values (the last digit of a widened
    // float may differ between shortest-form writers).
    auto compared = runModelWire("model_wire.report_json_differences(sys.stdin)\n", jsonPairs);
    ASSERT_TRUE(compared.ok()) << compared.err;
    EXPECT_EQ(compared.out, "") << "records whose JSON differs";
    EXPECT_EQ(ours.at("installInfo").json, forms.at("installInfo").second);
}

// The fixed widths, each after the 8-byte-free holder: the holder adds nothing in binary.
TEST(ModelWireOracle, PinnedWidthsAndEmptyVectors) {
    EXPECT_EQ(binaryOf(foundation::file::VersionInfo(-1, 0, 0, 0)).size(), 16u);
    EXPECT_EQ(ToHex(binaryOf(foundation::file::VersionInfo(-1, 0, 0, 0))), "ffffffff000000000000000000000000");
    EXPECT_EQ(binaryOf(content::ContentInstallState{}).size(), 12u);
    EXPECT_EQ(ToHex(binaryOf(content::OptionalDate{true, 1})), "010100000000000000");
    EXPECT_EQ(binaryOf(content::CatalogDefinition::BuildMetaData{}).size(), 29u);
    EXPECT_EQ(binaryOf(InstallCounters{}).size(), 20u);
    EXPECT_EQ(binaryOf(ownership::RequestData{}), std::string(40, '\0'));

    const std::string json = jsonOf(content::ContentInstallInfo{});
    EXPECT_NE(json.find("\"dependentSoftwares\":[]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"launchers\":[]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"installCheck\":{\"mRegistryKey\":\"\",\"mSubfolder\":\"\"}"), std::string::npos) << json;
    EXPECT_NE(jsonOf(foundation::file::VersionInfo(-1, 0, 0, 0)).find("\"major\":-1"), std::string::npos);

    EXPECT_EQ(binaryOf(content::CatalogIds{}), std::string(72, '\0'));
    EXPECT_EQ(binaryOf(content::DetectedBundle{}), std::string(16, '\0'));
    // The two flags and then at once the external type.
    content::OstrelEntitlement flags;
    flags.isPreOrder = true;
    flags.isEntitledFromSubscription = true;
    flags.externalType = 0x0a0b0c0d;
    const std::string grant = binaryOf(flags);
    ASSERT_EQ(grant.size(), 98u);
    EXPECT_EQ(ToHex(grant.substr(48, 6)), "01010d0c0b0a");
    EXPECT_EQ(binaryOf(content::OstrelEntitlement{}), std::string(98, '\0'));
    const std::string related = jsonOf(content::Entitlement{});
    EXPECT_NE(related.find(R"("parentEntitlements":[],"childEntitlements":[]})"), std::string::npos) << related;
}

}  // namespace
}  // namespace vel::domain::model::test
