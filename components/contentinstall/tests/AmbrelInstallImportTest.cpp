/*
 * Checks how paused installations left behind by an earlier client become InstallContentRequests.
 * The fixture points the application support folder at a temporary folder, tests write manifest
 * files below it, and run() collects what addInterruptedInstallations appends. A table covers
 * single base games with different manifest texts and file names; separate tests cover DLC, the
 * install store, and manifests that must be left alone. Besides the requests, the tests check
 * whether the manifest is still on disk, since an imported one is removed and an ignored one
 * stays. The parser is also tested on its own with malformed text.
 */
#include <vel/components/contentInstall/AmbrelInitiatedInstallations.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vel::components::contentInstall::ambrelInitiatedInstallations {
namespace {

namespace content = vel::domain::model::content;
namespace PU = vel::PlatformUtils;
using vel::domain::model::OfferId;
using vel::domain::model::SoftwareId;

// A manifest that can be resumed. The pairs start after the '?', and the escaped value decodes
// from %2FGames%2FA to /Games/A; many tests expect that path and en_US.
constexpr const char kExample[] = "x?currentstate=paused&dipInstallPath=%2FGames%2FA&locale=en_US";

// The facts a test can vary about one entitlement. The defaults describe an active base game whose
// manifest is looked for in "Game", so a test names just what differs. Designated initializers
// must follow the order of declaration, so moving a member can break the tests that use them.
struct Grant {
    std::string offer = "OFR.1";
    std::string software = "sw1";
    bool base = true;
    int32_t externalType = 0;
    std::string folder = "Game";
    std::string displayName = "";
    std::vector<std::string> parents = {};
    int32_t status = content::OstrelEntitlement::kStatusActive;
};

// Builds an entitlement from the grant with an id that is unique within the process, so several
// grants in one store do not share one.
content::EntitlementRef makeEntitlement(const Grant& grant) {
    static uint64_t nextId = 1;
    auto e = std::make_shared<content::Entitlement>();
    e->catalogIds.offerId = OfferId(grant.offer);
    e->catalogIds.softwareId = SoftwareId(grant.software);
    // FolderNames relies on this form: its last row expects "content-OFR.1" as the folder name.
    e->catalogIds.contentId = "content-" + grant.offer;
    e->catalogDef.isBaseGame = grant.base;
    // A grant that is not a base game becomes a DLC; there is no third kind in these tests.
    e->catalogDef.isPDLC = !grant.base;
    e->catalogDef.packageType = content::PackageType::DownloadInPlace;
    e->catalogDef.defaultInstallFolder = grant.folder;
    e->catalogDef.unmaskedDisplayName = grant.displayName;
    e->ostrelEntitlement.entId = nextId++;
    e->ostrelEntitlement.status = grant.status;
    e->ostrelEntitlement.externalType = grant.externalType;
    e->ostrelEntitlement.offerId = e->catalogIds.offerId;
    for (const auto& parent : grant.parents) e->parentEntitlements.emplace_back(parent);
    return e;
}

// Whole requests are compared with this one, so the trigger and keepUpToDate are checked in each
// comparison too, not just the path and locale.
InstallContentRequest expectedRequest(const std::string& offer, const std::string& path, const std::string& locale,
                                      const std::string& touchup = "") {
    InstallContentRequest request;
    request.offerIds = {OfferId(offer)};
    request.installPath = path;
    request.preferredLanguage = locale;
    request.keepUpToDate = true;
    request.touchupArgument = touchup;
    request.trigger = "legacy_ambrel_import";
    return request;
}

// The earlier client's data folder in a temporary folder of the test.
class AmbrelImport : public ::testing::Test {
protected:
    void SetUp() override {
        // The override has to be in place before the data path is asked for on the next line, or
        // the path would be that of the real user.
        PU::setSpecialPathOverrides({{vel::foundation::SpecialDirectory::UserApplicationSupport, mRoot / "support"}});
        data = PU::getAmbrelDataPath();
        ASSERT_FALSE(data.empty());
        // A prefix test: rfind with position 0 can match at the start and nowhere else. It stops
        // the test before anything is written, read or removed outside the temporary folder.
        ASSERT_EQ(data.rfind(mRoot.path(), 0), 0u) << data;
        std::filesystem::create_directories(data);
    }
    // Clears the override so that later tests in the process do not inherit this test's folder.
    void TearDown() override { PU::setSpecialPathOverrides({}); }

    std::string put(const std::string& relative, const std::string& text) {
        // Normalizing resolves ".." in the text, so a relative name such as
        // "../outside/OFR.1.mfst" yields a plain path that a test can compare with the data
        // folder.
        const std::string path = (std::filesystem::path(data) / relative).lexically_normal().string();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        Quarn::Test::WriteFile(path, text);
        return path;
    }
    content::EntitlementStoreRef storeOf(const std::vector<Grant>& grants) {
        auto store = std::make_shared<content::EntitlementStore>();
        for (const auto& grant : grants) store->addEntitlement(makeEntitlement(grant));
        return store;
    }
    // Starts from an empty list, so the result is exactly what the import added. The install store
    // is null unless a test passes one.
    std::vector<InstallContentRequest> run(const content::EntitlementStoreConstRef& store,
                                           const content::InstallStoreConstRef& installs = nullptr) {
        std::vector<InstallContentRequest> requests;
        addInterruptedInstallations(store, installs, requests);
        return requests;
    }
    // Counts the WARN lines recorded since the test began, so a test that imports more than once
    // has to compare with an earlier count.
    size_t warnings() const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == vel::LogSeverity::WARN ? 1 : 0;
        return n;
    }

    // Declared first, so it is constructed before the temporary folder and destroyed after it.
    vel::foundation::testing::RecordingServices services;
    Quarn::Test::TempDir mRoot{"ambrel-import"};
    std::string data;
};

TEST_F(AmbrelImport, ManifestFileNamesByExternalType) {
    vel::foundation::testing::AssertRecorder asserts;
    Grant grant;
    grant.offer = "Quarn.OFR:50.1";
    const auto entitlement = makeEntitlement(grant);
    // The colon of the offer id is left out of the file name: "Quarn.OFR:50.1" becomes
    // "Quarn.OFR50.1". The external type is the argument here, not the grant's own.
    EXPECT_EQ(ambrelManifestFileName(entitlement, 0), "Quarn.OFR50.1.mfst");
    EXPECT_EQ(ambrelManifestFileName(entitlement, 1), "Quarn.OFR50.1@subscription.mfst");
    EXPECT_EQ(ambrelManifestFileName(entitlement, 4), "Quarn.OFR50.1@steam_vault_game.mfst");
    EXPECT_EQ(ambrelManifestFileName(entitlement, 7), "Quarn.OFR50.1@extra_content_trial.mfst");
    // These types are known but add no suffix, in contrast to 9 and 10 below, which are reported
    // as missing.
    for (int32_t none : {8, 11, 12, 13}) EXPECT_EQ(ambrelManifestFileName(entitlement, none), "Quarn.OFR50.1.mfst");
    EXPECT_TRUE(asserts.reports().empty());

    // No row: reported, and no file is tried.
    EXPECT_EQ(ambrelManifestFileName(entitlement, 9), "");
    ASSERT_EQ(asserts.count("external type missing [9]"), 1u);
    EXPECT_EQ(asserts.reports().front().condition, "iter != sLookup.cend()");
    // The file has the plain name and a text that can be resumed, so the empty result for type 10
    // shows that an unknown type does not fall back to the plain name.
    put("Game/Quarn.OFR50.1.mfst", kExample);
    EXPECT_FALSE(getLegacyInstallInfo(entitlement, nullptr, 10).has_value());
    EXPECT_EQ(asserts.count("external type missing [10]"), 1u);
}

TEST_F(AmbrelImport, FolderNames) {
    // A usable catalog folder wins over the display name. With "/", "\" or "" the display name is
    // used: ':', '<', '>', '?' and characters outside ASCII are dropped, runs of blanks shrink to
    // one and the ends are trimmed, so "  A  <b>   ?c" becomes "A b c". When nothing remains, the
    // content id takes its place.
    struct Case {
        std::string folder, display, expected;
    } cases[] = {
            {"Game Folder", "ignored", "Game Folder"},
            {"/", "Game: Deluxe\u2122 \u00c9dition", "Game Deluxe dition"},
            {"\\", "  A  <b>   ?c\u00a9\t", "A b c"},
            {"", "\u00ae???", "content-OFR.1"},
    };
    for (const auto& c : cases) {
        Grant grant;
        grant.folder = c.folder;
        grant.displayName = c.display;
        EXPECT_EQ(legacyFolderName(makeEntitlement(grant)), c.expected) << c.display;
    }
}

// One row of the table: a base game's grant, the manifest written for it and the expected request.
struct ImportCase {
    const char* name;
    int32_t externalType;
    std::string folder;
    std::string displayName = "";
    std::string file;  // under the data folder
    std::string text;
    // Empty when the manifest must yield no request; the test then also expects the file to
    // remain.
    std::optional<InstallContentRequest> request;
};

class AmbrelImportTable : public AmbrelImport, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(AmbrelImportTable, OneBaseGame) {
    const ImportCase& c = GetParam();
    Grant grant;
    grant.externalType = c.externalType;
    grant.folder = c.folder;
    grant.displayName = c.displayName;
    const auto store = storeOf({grant});
    const std::string path = put(c.file, c.text);

    const auto requests = run(store);
    if (c.request) {
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests.front(), *c.request);
        // The manifest is gone after a successful import, which leaves the second run nothing to
        // read.
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(run(store).empty());  // imported once
    } else {
        EXPECT_TRUE(requests.empty());
        EXPECT_TRUE(std::filesystem::exists(path));  // nothing to resume: the file stays
    }
}

// Holds the path but no locale, so rows built with it expect an empty language. Being a
// std::string, it also lets a literal be joined to it with +.
const std::string kRest = "&dipInstallPath=%2FGames%2FA";

// In the first rows a subscription grant tries its suffixed name and also accepts the plain one,
// but not "@steam". A shortcut value of 1 or 7 adds its option, while 0, "yes" and "1x" add none.
// Of two equal keys the later wins, so /old gives way to /Games/A. Both "paused" and "kPaused" are
// resumed; the states kInvalid, kCompleted, kReadyToStart and an empty one are not, nor is a text
// without an install path or without the '?'.
INSTANTIATE_TEST_SUITE_P(
        Manifests, AmbrelImportTable,
        ::testing::Values(
                ImportCase{"Example", 0, "Game", "", "Game/OFR.1.mfst", kExample,
                           expectedRequest("OFR.1", "/Games/A", "en_US")},
                ImportCase{"SubscriptionFallsBackToThePlainName", 1, "Game", "", "Game/OFR.1.mfst", kExample,
                           expectedRequest("OFR.1", "/Games/A", "en_US")},
                ImportCase{"SubscriptionSuffix", 1, "Game", "", "Game/OFR.1@subscription.mfst", kExample,
                           expectedRequest("OFR.1", "/Games/A", "en_US")},
                ImportCase{"DisplayNameFolder", 0, "/", "Game: Deluxe\u2122 \u00c9dition",
                           "Game Deluxe dition/OFR.1.mfst", kExample, expectedRequest("OFR.1", "/Games/A", "en_US")},
                ImportCase{"MarkedValue", 0, "Game", "", "Game/OFR.1.mfst",
                           "x?currentstate=paused&dipInstallPath=<quarndvalue:/a&b=c:quarndvalue>&locale=fr_FR",
                           expectedRequest("OFR.1", "/a&b=c", "fr_FR")},
                ImportCase{"KeysInAnyCase", 0, "Game", "", "Game/OFR.1.mfst",
                           "x?CurrentState=paused&DIPINSTALLPATH=/G&LoCaLe=ja_JP",
                           expectedRequest("OFR.1", "/G", "ja_JP")},
                ImportCase{"BothShortcuts", 0, "Game", "", "Game/OFR.1.mfst",
                           "x?currentstate=kPaused" + kRest + "&installDesktopShortCut=1&installStartMenuShortCut=1",
                           expectedRequest("OFR.1", "/Games/A", "", "-desktopIcon=1 -startmenuIcon=1")},
                ImportCase{"StartMenuShortcutAlone", 0, "Game", "", "Game/OFR.1.mfst",
                           "x?currentstate=kPaused" + kRest + "&installDesktopShortCut=0&installStartMenuShortCut=7",
                           expectedRequest("OFR.1", "/Games/A", "", "-startmenuIcon=1")},
                ImportCase{"ShortcutNotANumber", 0, "Game", "", "Game/OFR.1.mfst",
                           "x?currentstate=kPaused" + kRest + "&installDesktopShortCut=yes&installStartMenuShortCut=1x",
                           expectedRequest("OFR.1", "/Games/A", "")},
                ImportCase{"LaterPairWins", 0, "Game", "", "Game/OFR.1.mfst",
                           "x?currentstate=kPaused&dipInstallPath=/old" + kRest,
                           expectedRequest("OFR.1", "/Games/A", "")},
                ImportCase{"Invalid", 0, "Game", "", "Game/OFR.1.mfst", "x?currentstate=kInvalid" + kRest,
                           std::nullopt},
                ImportCase{"Completed", 0, "Game", "", "Game/OFR.1.mfst", "x?currentstate=kCompleted" + kRest,
                           std::nullopt},
                ImportCase{"ReadyToStart", 0, "Game", "", "Game/OFR.1.mfst", "x?currentstate=kReadyToStart" + kRest,
                           std::nullopt},
                ImportCase{"EmptyState", 0, "Game", "", "Game/OFR.1.mfst", "x?currentstate=" + kRest, std::nullopt},
                ImportCase{"NoInstallPath", 0, "Game", "", "Game/OFR.1.mfst", "x?currentstate=paused&locale=en",
                           std::nullopt},
                ImportCase{"NoQuestionMark", 0, "Game", "", "Game/OFR.1.mfst", "currentstate=paused" + kRest,
                           std::nullopt},
                ImportCase{"SubscriptionGrantWithTheSteamName", 1, "Game", "", "Game/OFR.1@steam.mfst", kExample,
                           std::nullopt}),
        [](const auto& info) { return std::string(info.param.name); });

TEST_F(AmbrelImport, TheInstallStoreGivesTheLanguageTheManifestLacks) {
    const auto store = storeOf({Grant{}});
    auto installs = std::make_shared<content::InstallStore>();
    auto info = std::make_shared<content::ContentInstallInfo>();
    // Matches the software id of the default Grant, which ties this install record to the
    // entitlement.
    info->softwareId = SoftwareId("sw1");
    info->installedLocale = "de_DE";
    installs->updateInfo(info->softwareId, info);
    // There is no locale in this text, so the language can come from nowhere but the installed
    // locale, de_DE.
    put("Game/OFR.1.mfst", "x?currentstate=paused" + kRest);
    const auto requests = run(store, installs);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().preferredLanguage, "de_DE");
}

TEST_F(AmbrelImport, BaseGamesComeBeforeTheirDlcAndADlcNeedsAnActiveParent) {
    vel::foundation::testing::AssertRecorder asserts;
    Grant dlc{.offer = "DLC.1", .software = "sw-dlc", .base = false, .folder = "Dlc Folder", .parents = {"BASE.1"}};
    Grant base{.offer = "BASE.1", .software = "sw-base", .folder = "Game"};
    Grant orphan{.offer = "DLC.2", .software = "sw-orphan", .base = false, .folder = "Game", .parents = {"GONE"}};
    // A parent that is present but not active; status 2 stands in contrast to the kStatusActive
    // default.
    Grant inactiveParent{.offer = "OLD.1", .software = "sw-old", .status = 2};
    Grant orphan2{.offer = "DLC.3", .software = "sw-o2", .base = false, .folder = "Game", .parents = {"OLD.1"}};
    // The DLC is added before its base game, so the order expected below is not that of insertion.
    const auto store = storeOf({dlc, orphan, orphan2, inactiveParent, base});
    put("Game/DLC.1.mfst", "x?currentstate=paused&dipInstallPath=/Games/Dlc");  // in the parent's folder
    put("Game/BASE.1.mfst", "x?currentstate=paused&dipInstallPath=/Games/Base");
    // Both orphans get a text that would be resumed for a base game. What holds them back is the
    // parent: one is absent from the store, the other inactive.
    const std::string orphanFile = put("Game/DLC.2.mfst", kExample);
    const std::string orphan2File = put("Game/DLC.3.mfst", kExample);

    const auto requests = run(store);
    ASSERT_EQ(requests.size(), 2u);
    // The base game must come first although it was added last, and its language is empty because
    // neither manifest names a locale.
    EXPECT_EQ(requests[0], expectedRequest("BASE.1", "/Games/Base", ""));
    EXPECT_EQ(requests[1], expectedRequest("DLC.1", "/Games/Dlc", ""));
    EXPECT_TRUE(std::filesystem::exists(orphanFile));
    EXPECT_TRUE(std::filesystem::exists(orphan2File));
    // A DLC without a usable parent is an ordinary case and raises no assertion.
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(AmbrelImport, ASteamOwnedCandidateIsDropped) {
    Grant steam{.externalType = 2};
    // The text is the one that the Example row imports, yet no request comes from a grant of
    // external type 2.
    put("Game/OFR.1@steam.mfst", kExample);
    EXPECT_TRUE(run(storeOf({steam})).empty());
}

TEST_F(AmbrelImport, WithoutAnEntitlementStoreNothingIsAdded) {
    vel::foundation::testing::AssertRecorder asserts;
    // The list already holds a request, so the test shows that a missing store leaves earlier
    // entries in place, besides raising one assertion and logging one error.
    std::vector<InstallContentRequest> requests{expectedRequest("KEPT", "/k", "")};
    addInterruptedInstallations(nullptr, nullptr, requests);
    EXPECT_EQ(requests.size(), 1u);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports().front().condition, "entitlementStore");
    size_t errors = 0;
    for (const auto& line : services.logger.lines()) {
        // The comparison gives a bool, which counts as 0 or 1 in the sum.
        errors += line.message == "entitlement store is nullptr." && line.severity == vel::LogSeverity::ERROR;
    }
    EXPECT_EQ(errors, 1u);
}

TEST_F(AmbrelImport, AFolderNameThatLeavesTheDataFolderReadsAndRemovesNothing) {
    // The second name begins like a folder inside the data folder and leaves it only once the ".."
    // parts are resolved; both lead to the same place beside the data folder.
    for (const std::string folder : {"../outside", "a/../../outside"}) {
        Grant grant{.folder = folder};
        const std::string canary = put(folder + "/OFR.1.mfst", kExample);
        // Guards the test itself: if the file lay inside the data folder, the checks below would
        // prove nothing.
        ASSERT_EQ(canary.rfind(data, 0), std::string::npos) << canary;  // really outside
        // Both passes log into the same recorder, so each one checks for a single new warning over
        // the count before it.
        const size_t before = warnings();
        EXPECT_TRUE(run(storeOf({grant})).empty()) << folder;
        EXPECT_TRUE(std::filesystem::exists(canary));
        EXPECT_EQ(Quarn::Test::ReadFile(canary), kExample);
        EXPECT_EQ(warnings(), before + 1) << folder;
    }
}

TEST_F(AmbrelImport, AManifestThatIsALinkIsNotFollowed) {
    // The target holds a text that would be imported, so the empty result is due to the link.
    // Neither the link nor its target may be removed or changed.
    const std::string target = mRoot / "elsewhere.mfst";
    Quarn::Test::WriteFile(target, kExample);
    std::filesystem::create_directories(std::filesystem::path(data) / "Game");
    const std::string link = (std::filesystem::path(data) / "Game/OFR.1.mfst").string();
    std::filesystem::create_symlink(target, link);
    EXPECT_TRUE(run(storeOf({Grant{}})).empty());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(Quarn::Test::ReadFile(target), kExample);
    EXPECT_EQ(warnings(), 1u);
}

TEST_F(AmbrelImport, AsRootAnotherUsersManifestIsLeftAlone) {
    // Giving a file to another user takes root, so other users skip this test. Root could also
    // read the file whatever its mode, so leaving it alone cannot be the result of a failed read.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    const std::string path = put("Game/OFR.1.mfst", kExample);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(run(storeOf({Grant{}})).empty());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(warnings(), 1u);
}

TEST_F(AmbrelImport, EverythingUpToTheFirstNulIsRead) {
    // The length 11 is the NUL plus the ten characters after it; without it the literal would end
    // at the NUL and add nothing. If the reader went on past the NUL, the later pair would win and
    // the language would be "xx".
    put("Game/OFR.1.mfst", std::string(kExample) + std::string("\0&locale=xx", 11));
    const auto requests = run(storeOf({Grant{}}));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().preferredLanguage, "en_US");
}

// Parser: every mutation ends, without a sanitizer report, and keeps what it read before.
TEST(AmbrelManifestParser, MalformedTextEndsTheScan) {
    const std::string example = kExample;
    std::vector<std::string> texts;
    // Cuts the example at every length, from the empty text to the whole, so that it ends inside
    // keys, values and escapes.
    for (size_t cut = 0; cut <= example.size(); ++cut) texts.push_back(example.substr(0, cut));
    for (const char* tail : {"%", "%z", "%zz", "%4", "&=", "==", "=&=&", "&", "&&&", "&k", "&k=", "&k=<quarndvalue:",
                             "&k=<quarndvalue:v:quarndvalue", "&k=<quarndvalue::quarndvalue>", "\xff\xfe"}) {
        texts.push_back(example + tail);
    }
    // Puts a NUL at every seventh position, which lands in different parts of the pairs.
    for (size_t at = 0; at < example.size(); at += 7) {
        std::string withNul = example;
        withNul.insert(at, 1, '\0');
        texts.push_back(withNul);
    }
    texts.push_back("?====");
    texts.push_back("?=a=b=c");
    texts.push_back("??&&==");
    texts.push_back("?<quarndvalue:=");
    for (const auto& text : texts) {
        const auto fields = parseLegacyManifest(text);
        for (const char* key : {"currentstate", "dipInstallPath", "locale", "k"}) {
            const std::string value = manifestValue(fields, key);
            // A byte that is not valid UTF-8 can be replaced by U+FFFD, which takes three bytes,
            // so a value can be longer than its source. Three times the text leaves room for each
            // byte being replaced.
            EXPECT_LE(value.size(), text.size() * 3) << text;
        }
    }

    // What the scan read before the malformed text stays.
    const auto unclosed = parseLegacyManifest("x?currentstate=paused&dipInstallPath=<quarndvalue:/a&locale=en");
    EXPECT_EQ(manifestValue(unclosed, "currentstate"), "paused");
    // The marker is opened but not closed, so the path has no value, while the pair read before it
    // is kept.
    EXPECT_EQ(manifestValue(unclosed, "dipinstallpath"), "");
    EXPECT_EQ(manifestValue(parseLegacyManifest("x?a=1&b"), "a"), "1");
    // An escape without two hex digits stays as it was written, whether its digits are wrong or
    // cut off.
    EXPECT_EQ(manifestValue(parseLegacyManifest("x?a=%zz%4"), "a"), "%zz%4");
    EXPECT_EQ(manifestValue(parseLegacyManifest("x?a=%C3%A9"), "a"), "\u00e9");
    // C3 A9 on the line above is the UTF-8 form of one character. E9 alone is not valid UTF-8 and
    // becomes the replacement character.
    EXPECT_EQ(manifestValue(parseLegacyManifest("x?a=%E9"), "a"), "\ufffd");
    // A pair with an empty key and one with an empty value do not end the scan, so b is still
    // found.
    EXPECT_EQ(manifestValue(parseLegacyManifest("x?=&a=&b=2"), "b"), "2");
}

}  // namespace
}  // namespace vel::components::contentInstall::ambrelInitiatedInstallations
