/*
 * Checks the wire forms of the registry path, the content records and the map keyed by software
 * id, on good and on damaged input. Most tests pack a sample, change one spot in the text or
 * bytes, unpack it and compare either the loaded value or the complete error text. An error starts
 * with the innermost record and then names each enclosing one out to the holder One, whose member
 * is "v". The expected names are spelled out below, so renaming a record or changing its nesting
 * shows up here.
 */
#include "ModelSamples.h"

#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::domain::model::test {
namespace {

using foundation::messaging::packBinary;
using foundation::messaging::packJson;
using foundation::messaging::unpackBinary;
using foundation::messaging::unpackJson;
using foundation::testing::AssertRecorder;

const std::string kPath = "vel::domain::model::RegistryFilePath";
const std::string kLauncher = "vel::domain::model::content::Launcher";
const std::string kProperties = "vel::domain::model::content::LocalInstallProperties";
const std::string kInfo = "vel::domain::model::content::ContentInstallInfo";
const std::string kCatalog = "vel::domain::model::content::CatalogDefinition";
// The id is an instance of a strong-type template, and errors print that instance in full. Adding
// or reordering its template arguments therefore changes the expected text.
const std::string kSoftwareId =
        "vel::foundation::NamedStrongType<std::string, vel::domain::model::SoftwareIdTag, vel::foundation::Hashable, "
        "vel::foundation::Comparable, vel::foundation::Formattable, vel::foundation::CerealSerializable>";
const std::string kHolderOfPath = "vel::domain::model::test::One<vel::domain::model::RegistryFilePath>";
// The space between the two closing brackets belongs to the expected type name.
const std::string kHolderOfMap =
        "vel::domain::model::test::One<std::unordered_map<" + kSoftwareId + ", " + kCatalog + "> >";
// A failed RapidJSON assertion arrives as an error made of this prefix and the text of the
// condition, so the expectations below follow the wording inside that library.
const std::string kAssertion = "rapidjson internal assertion failure: ";

// Written by hand rather than packed from a path, because the pairs to be refused can't be built
// as a RegistryFilePath. The strings are escaped, which the case with backslashes needs to be
// valid JSON.
std::string pathJson(const std::string& key, const std::string& sub) {
    return R"({"v":{"mRegistryKey":)" + wire::compactJsonString(key) + R"(,"mSubfolder":)" +
           wire::compactJsonString(sub) + "}}";
}
// Each string stands behind its size, with no escaping.
std::string pathBinary(const std::string& key, const std::string& sub) {
    return le(key.size(), 8) + key + le(sub.size(), 8) + sub;
}

// A pair the path's constructor would refuse (with a fatal report) fails the load instead, in
// both forms, and raises no report; accepted pairs load as the constructor makes them.
TEST(RegistryFilePathWire, PairsTheConstructorRefusesFailTheLoadWithoutAReport) {
    // The field loadedSub is what the path holds after loading and counts only for accepted pairs.
    struct Case {
        std::string key;
        std::string sub;
        bool accepted;
        std::string loadedSub;
    };
    // Key and subfolder must be both empty or both filled once a leading slash is dropped:
    // "/lead/x" loads as "lead/x", and "/" passes without a key but fails with one. Two dots are
    // refused when they form a whole segment, with a backslash also counting as separator, so
    // "..x/y.." passes and "a\..\b" does not.
    const std::vector<Case> cases = {
            {"", "", true, ""},
            {"com.quarn.game", "a/b", true, "a/b"},
            {"com.quarn.game", "/lead/x", true, "lead/x"},
            {"com.quarn.game", "..x/y..", true, "..x/y.."},
            {"", "/", true, ""},
            {"k]", "x", true, "x"},
            {"com.quarn.game", "", false, ""},
            {"", "sub", false, ""},
            {"com.quarn.game", "/", false, ""},
            {"com.quarn.game", "a/../../etc", false, ""},
            {"com.quarn.game", "..", false, ""},
            {"com.quarn.game", "a\\..\\b", false, ""},
    };
    // Created before the loop so that it is in place during all the loads; the reports are checked
    // at the end.
    AssertRecorder asserts;
    for (const Case& c : cases) {
        const std::string& sub = c.sub;
        auto fromJson = unpackJson<One<RegistryFilePath>>(pathJson(c.key, c.sub));
        auto fromBinary = unpackBinary<One<RegistryFilePath>>(pathBinary(c.key, sub));
        // Must stop the test on a mismatch, because the peeks below read the value or the error
        // according to c.accepted.
        ASSERT_EQ(fromJson.isOk(), c.accepted) << c.key << " " << c.sub;
        ASSERT_EQ(fromBinary.isOk(), c.accepted) << c.key << " " << c.sub;
        if (c.accepted) {
            EXPECT_EQ(fromJson.peekUnchecked().v.registryKey(), c.key);
            EXPECT_EQ(fromJson.peekUnchecked().v.subFolder(), c.loadedSub);
            // Comparing the binary result with the JSON one ties both forms to the same
            // expectations.
            EXPECT_EQ(fromBinary.peekUnchecked().v, fromJson.peekUnchecked().v);
        } else {
            // The message quotes the subfolder as it was sent: for "/" it reads subFolder[/],
            // although the slash would be dropped on loading.
            const std::string expected = wrapped("Unable to parse registry file path from registryKey[" + c.key +
                                                         "], subFolder[" + sub + "]",
                                                 kPath) +
                                         in(kHolderOfPath);
            // One expected text serves both forms, so the message must not depend on the format.
            EXPECT_EQ(fromJson.peekErrorUnchecked(), expected);
            EXPECT_EQ(fromBinary.peekErrorUnchecked(), expected);
        }
    }
    EXPECT_TRUE(asserts.reports().empty());
}

// The names errors give for each record with a field list.
TEST(ModelWire, ContextNames) {
    // InstallClocks, InstallQueueRequest and RequestData are absent because they have hand-written
    // save and load functions that take their name from a constant instead of a field list.
    const std::vector<std::pair<std::string_view, std::string_view>> names = {
            {wire::contextName<foundation::file::VersionInfo>(), "vel::foundation::file::VersionInfo"},
            {wire::contextName<content::ContentInstallInfo>(), "vel::domain::model::content::ContentInstallInfo"},
            {wire::contextName<content::LocalInstallProperties>(),
             "vel::domain::model::content::LocalInstallProperties"},
            {wire::contextName<content::Launcher>(), "vel::domain::model::content::Launcher"},
            {wire::contextName<content::LocalUninstallProperties>(),
             "vel::domain::model::content::LocalUninstallProperties"},
            {wire::contextName<content::ContentInstallState>(), "vel::domain::model::content::ContentInstallState"},
            {wire::contextName<content::CatalogDefinition>(), "vel::domain::model::content::CatalogDefinition"},
            {wire::contextName<content::OptionalDate>(), "vel::domain::model::content::OptionalDate"},
            {wire::contextName<content::CatalogDefinition::BuildMetaData>(),
             "vel::domain::model::content::CatalogDefinition::BuildMetaData"},
            {wire::contextName<content::OfferKey>(), "vel::domain::model::content::OfferKey"},
            {wire::contextName<InstallQueueGroup>(), "vel::domain::model::InstallQueueGroup"},
            {wire::contextName<InstallQueueJob>(), "vel::domain::model::InstallQueueJob"},
            {wire::contextName<InstallMetrics>(), "vel::domain::model::InstallMetrics"},
            {wire::contextName<InstallCounters>(), "vel::domain::model::InstallCounters"},
            {wire::contextName<InstallContentRequest>(), "vel::domain::model::InstallContentRequest"},
            {wire::contextName<UpdateContentRequest>(), "vel::domain::model::UpdateContentRequest"},
            {wire::contextName<RepairContentRequest>(), "vel::domain::model::RepairContentRequest"},
            {wire::contextName<ChangeLanguageContentRequest>(), "vel::domain::model::ChangeLanguageContentRequest"},
            {wire::contextName<InstallQueueCatalogData>(), "vel::domain::model::InstallQueueCatalogData"},
            {wire::contextName<VolumeInfo>(), "vel::domain::model::VolumeInfo"},
    };
    for (const auto& [actual, expected] : names) EXPECT_EQ(actual, expected);
}

// Each check changes one member of a valid sample, so a failure can be put down to that member.
// The error chains are compared in full where the nesting matters and just for being non-empty
// elsewhere.
TEST(ContentWire, RangesKindsAndErrorChains) {
    using Info = One<content::ContentInstallInfo>;
    using Catalog = One<content::CatalogDefinition>;
    // Both texts already include the holder, {"v":...}, and can be unpacked as Info and Catalog
    // without more wrapping.
    const std::string info = jsonOf(installInfo());
    const std::string catalog = jsonOf(catalogDefinition());
    // Changes the first occurrence in its own copy of the text. If the pattern is gone, because a
    // sample has changed, it records a failure and returns the text as it was, since replace would
    // throw at npos.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };

    // "minAge" is uint32: -1 fails, the largest value loads.
    EXPECT_EQ(jsonError<Catalog>(replaced(catalog, "\"minAge\":4294967295", "\"minAge\":-1")),
              wrapped(kAssertion + "data_.f.flags & kUintFlag", kCatalog) +
                      in("vel::domain::model::test::One<" + kCatalog + ">"));
    // 4294967296 is 2^32, one more than a uint32 holds.
    EXPECT_NE(jsonError<Catalog>(replaced(catalog, "\"minAge\":4294967295", "\"minAge\":4294967296")), "");
    // The unedited sample already carries the largest value, so it serves as the accepting side of
    // the range check.
    auto largest = unpackJson<Catalog>(catalog);
    ASSERT_TRUE(largest.isOk()) << largest.peekErrorUnchecked();
    EXPECT_EQ(largest.peekUnchecked().v.minAge, 4294967295u);
    // A missing date member of an invalid date fails; "releaseDate" of a build takes 2^64-1.
    EXPECT_NE(jsonError<Catalog>(replaced(catalog, "\"downloadStartDate\":{\"valid\":false,\"date\":0}",
                                          "\"downloadStartDate\":{\"valid\":false}")),
              "");
    // The rank is signed, as the sample's -2 shows, and 2147483648 is one above the int32 maximum.
    EXPECT_NE(jsonError<Catalog>(replaced(catalog, "\"editionRank\":-2", "\"editionRank\":2147483648")), "");

    // The install properties' "supportedLocales" is one string, never an array.
    EXPECT_EQ(jsonError<Info>(replaced(info, "\"supportedLocales\":\"en_US,fr_FR\"", "\"supportedLocales\":[\"en\"]")),
              wrapped(kAssertion + "IsString()", kProperties) + in(kInfo) +
                      in("vel::domain::model::test::One<" + kInfo + ">"));

    // A first launcher without "cmdArgs": the launcher, then the properties, then the info.
    EXPECT_EQ(jsonError<Info>(replaced(info, "\"cmdArgs\":\"-windowed \\\\ \\\"q\\\"\",", "")),
              wrapped("JSON Parsing failed - provided NVP (cmdArgs) not found", kLauncher) + in(kProperties) +
                      in(kInfo) + in("vel::domain::model::test::One<" + kInfo + ">"));

    // Enumerations load as they arrive; negative versions keep their sign.
    auto odd = unpackJson<Info>(replaced(info, "\"installStatus\":9", "\"installStatus\":-7"));
    ASSERT_TRUE(odd.isOk()) << odd.peekErrorUnchecked();
    // Shows that the number -7 is kept as it came, with no mapping to a known status.
    EXPECT_EQ(static_cast<int32_t>(odd.peekUnchecked().v.detailedState.installStatus), -7);
    EXPECT_EQ(odd.peekUnchecked().v.localInstallProperties.localManifestVersion.rev, -5);

    // Members in any order; unknown ones ignored.
    auto reordered =
            unpackJson<One<foundation::file::VersionInfo>>(R"({"v":{"rev":4,"x":[1],"build":3,"minor":2,"major":-1}})");
    ASSERT_TRUE(reordered.isOk());
    // The arguments are major, minor, build and rev, so a load that went by position instead of by
    // name would give other numbers.
    EXPECT_EQ(reordered.peekUnchecked().v, foundation::file::VersionInfo(-1, 2, 3, 4));

    // The launcher's three flags are three bytes between its two strings.
    const std::string bytes = packBinary(launcher()).peekUnchecked();
    // The raw characters, 15 bytes; the JSON text above needs escapes for the same string.
    const std::string args = "-windowed \\ \"q\"";
    // The path takes 8 + 14 + 8 + 12 = 42 bytes and the arguments 8 + 15, so the flags stand at
    // byte 65 and the size of the next string, 9, at byte 68. The explicit length 3 keeps the zero
    // byte, which would otherwise end the literal.
    EXPECT_EQ(bytes.substr(pathBinary("com.quarn.game", "bin/game \"x\"").size() + 8 + args.size(), 3 + 8),
              std::string("\x01\x00\x01", 3) + le(9, 8));
}

// Every prefix of a full install info fails cleanly (the sanitizers watch the reads).
TEST(ContentWire, EveryPrefixOfAnInstallInfoIsShortInput) {
    // Uses the filled samples, so that the cuts also fall inside nested records.
    expectEveryPrefixShort<content::ContentInstallInfo>(packBinary(installInfo()).peekUnchecked());
    expectEveryPrefixShort<content::CatalogDefinition>(packBinary(catalogDefinition()).peekUnchecked());
}

// A key is first turned into its JSON text, then that text without its outer quotes becomes the
// member name and is escaped again. A quote in an id thus ends up as three backslashes and a
// quote, and a tab as two backslashes and a t.
TEST(SoftwareIdMapWire, KeyTable) {
    using Map = One<CatalogMap>;
    // The same default catalog is the value throughout the table, which leaves the key as the one
    // thing that varies.
    const content::CatalogDefinition fresh;
    const std::string freshJson = packJson(fresh).peekUnchecked();
    struct Case {
        const char* name;
        std::string id;
        std::string memberName;  // as it stands in the document, "" when the pack fails
    };
    // The last two ids are not UTF-8: 0xE9 opens a sequence that isn't continued, and 0x80
    // continues one that was not opened.
    const std::vector<Case> cases = {
            {"plain", "Origin.SFT.1:ab-c", "Origin.SFT.1:ab-c"},
            {"quote and backslash", "a\"b\\c", "a\\\\\\\"b\\\\\\\\c"},
            {"utf-8", "caf\xc3\xa9", "caf\xc3\xa9"},
            {"control", "tab\there", "tab\\\\there"},
            {"not utf-8", "bad\xe9", ""},
            {"lone continuation", "\x80", ""},
    };
    for (const Case& c : cases) {
        const Map map{{{SoftwareId(c.id), fresh}}};
        auto json = packJson(map);
        auto binary = packBinary(map);
        // Asserted before the split below, because binary takes every id in the table: it stores
        // size and bytes and does not look at the encoding.
        ASSERT_TRUE(binary.isOk()) << c.name;
        if (c.memberName.empty()) {
            // The failure arises while the key is packed as a string, so the chain goes from
            // std::string to the id type and then to the holder of the map.
            EXPECT_EQ(json.peekErrorUnchecked(),
                      wrapped("Failed to pack std::string: [Invalid encoding in string.]", kSoftwareId) +
                              in(kHolderOfMap))
                    << c.name;
            continue;
        }
        ASSERT_TRUE(json.isOk()) << c.name << json.peekErrorUnchecked();
        // Compares the whole document, which also shows that the value under the key is the plain
        // record.
        EXPECT_EQ(json.peekUnchecked(), "{\"v\":{\"" + c.memberName + "\":" + freshJson + "}}") << c.name;
        auto back = unpackJson<Map>(json.peekUnchecked());
        ASSERT_TRUE(back.isOk()) << c.name << back.peekErrorUnchecked();
        EXPECT_EQ(back.peekUnchecked(), map) << c.name;
        EXPECT_EQ(unpackBinary<Map>(binary.peekUnchecked()).peekUnchecked(), map) << c.name;
    }

    // Two equal names keep the first value.
    auto first = unpackJson<Map>("{\"v\":{\"x\":" + packJson(catalogDefinition()).peekUnchecked() +
                                 ",\"x\":" + freshJson + "}}");
    ASSERT_TRUE(first.isOk()) << first.peekErrorUnchecked();
    // The two values differ, the sample first and the default second, so the lookup below tells
    // which one was kept.
    ASSERT_EQ(first.peekUnchecked().v.size(), 1u);
    EXPECT_EQ(first.peekUnchecked().v.at(SoftwareId("x")), catalogDefinition());

    // A name that is no JSON string text, and an array, fail.
    EXPECT_EQ(jsonError<Map>("{\"v\":{\"\\\\u12\":" + freshJson + "}}"),
              wrapped("Failed to unpack std::string: [Incorrect hex digit after \\u escape in string.]", kSoftwareId) +
                      in(kHolderOfMap));
    // Unlike the step clocks, this map does not take an empty array for an empty map. The kind is
    // checked before the elements, so [] and [{}] give the same error.
    EXPECT_EQ(jsonError<Map>(R"({"v":[]})"), wrapped(kAssertion + "IsObject()", kHolderOfMap));
    EXPECT_EQ(jsonError<Map>(R"({"v":[{}]})"), wrapped(kAssertion + "IsObject()", kHolderOfMap));

    // The empty map: {} and a zero count.
    EXPECT_EQ(packJson(Map{}).peekUnchecked(), R"({"v":{}})");
    // An empty map is just its count in binary; the holder around it adds no bytes.
    EXPECT_EQ(packBinary(Map{}).peekUnchecked(), le(0, 8));
    EXPECT_TRUE(unpackJson<Map>(R"({"v":{}})").peekUnchecked().v.empty());
}

}  // namespace
}  // namespace vel::domain::model::test
