/*
 * Runs the install store controller against real storage under a temporary root and checks what it
 * loads, announces, logs and saves. A test may first write a document to the place the controller
 * reads, then creates the controller, which starts loading by itself. The results arrive
 * asynchronously, so the tests wait on the change counter, the message probe, the controller's
 * state or the log before they check anything. The later tests hand catalog stores to the
 * controller through the object cache and follow their ownership with weak pointers.
 */
#include "ComponentTestSupport.h"

#include <vel/components/contentInstall/InstallStoreController.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/localStorage/LocalStorage.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace vel::components::contentInstall::test {
namespace {

namespace localStorage = vel::services::localStorage;
using vel::LogSeverity;
using vel::domain::messages::content::InstallStoreAdded;
using vel::domain::model::SoftwareId;
using vel::domain::model::catalog::CatalogStore;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::InstallStore;
using vel::foundation::ObjectCache;
using vel::foundation::utils::Singleton;

// Compared with the recorded assertion text, so it has to match the controller's message exactly.
constexpr const char kCatalogMissing[] = "Install Store did not retrieve a catalog store";

// Has to name the same storage the controller uses: documents written through it are what the
// controller loads, and the save test reads the controller's output back through it.
localStorage::SerializationConfigBase installStoreStorage() {
    localStorage::SerializationConfigBase config;
    config.category = "IS";
    config.userId = localStorage::UserId(localStorage::kAllUsersGenericId);
    config.bindToMachine = false;
    return config;
}

// Serializes a real store and then overwrites just the schema version, so documents of version 23
// and 24 differ in nothing else. With two records the software ids are "software0" and
// "software1".
nlohmann::json installDocument(int records, uint64_t version) {
    InstallStore store;
    for (int i = 0; i < records; ++i) {
        auto info = std::make_shared<ContentInstallInfo>();
        info->softwareId = SoftwareId("software" + std::to_string(i));
        store.updateInfo(info->softwareId, info);
    }
    auto document = nlohmann::json::parse(vel::domain::serialize::content::serializeInstallStore(store));
    document["schema"]["version"] = version;
    return document;
}

class InstallStoreControllerTest : public ::testing::Test {
protected:
    ComponentEnvironment env;
    MessageProbe<InstallStoreAdded> added;
    // Atomic because the controller's callback may run on another thread than the waiting test.
    std::atomic<int> changes{0};
    // Declared last, so it is destroyed first: its callback captures the fixture and must not
    // outlive the counter, the probe or the environment.
    std::unique_ptr<InstallStoreController> controller;

    ObjectCache& cache() { return Singleton<ObjectCache>::getMutable(); }

    void storeDocument(const nlohmann::json& document) {
        auto config = installStoreStorage();
        ASSERT_TRUE(localStorage::resolveAndSaveUserDataStorage(config, document, false).isOk());
        // rfind with position 0 is a prefix test. It proves the document landed below the
        // temporary root and not in a real user folder.
        EXPECT_EQ(config.filePath.rfind(env.root.path(), 0), 0u) << config.filePath;
    }
    void start() {
        controller = std::make_unique<InstallStoreController>([this] { ++changes; });
    }
    // Waits for both signals, because the change callback and the InstallStoreAdded message are
    // separate and one may be seen before the other.
    void startAndWaitForLoad() {
        start();
        ASSERT_TRUE(waitUntil([&] { return changes == 1; }));
        ASSERT_TRUE(waitUntil([&] { return added.count() == 1; }));
    }
    size_t errorLines(const std::string& text) {
        size_t n = 0;
        for (const auto& line : env.linesOf(text)) n += line.severity == LogSeverity::ERROR ? 1 : 0;
        return n;
    }
    // Matches on the start of the line, so it counts a dump whatever document follows; tests that
    // expect none need no exact text.
    size_t dumps() {
        size_t n = 0;
        for (const auto& line : env.services.logger.lines()) {
            n += line.message.rfind("load install store:\n[", 0) == 0 && line.severity == LogSeverity::DEBUG ? 1 : 0;
        }
        return n;
    }
};

TEST_F(InstallStoreControllerTest, WithoutAStoredDocumentTheEmptyStoreIsStillAnnouncedOnce) {
    // Loads from the empty storage directly to learn the error code, so the log check below
    // compares with what storage really returns.
    auto probe = installStoreStorage();
    const auto expected = localStorage::resolveAndLoadUserDataStorage(probe);
    ASSERT_TRUE(expected.isError());
    const int code = static_cast<int>(expected.peekErrorUnchecked());

    startAndWaitForLoad();
    // A failed load still ends in kLoaded, with an empty store in place of a null one.
    EXPECT_EQ(controller->getState(), InstallStoreController::kLoaded);
    const auto store = controller->getInstallStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->size(), 0u);
    EXPECT_EQ(errorLines("Install Store failed to load, error=[" + std::to_string(code) + "]"), 1u);

    // The announced id names this store under its type in the object cache.
    const uint64_t id = added.seen().front().installStoreCacheId;
    // Comparing the shared pointers shows that the cache refers to the controller's own store and
    // not to a copy.
    EXPECT_EQ(cache().getObject<InstallStore>(id).lock(), store);
    vel::foundation::CacheEntry entry;
    ASSERT_TRUE(cache().getObject(id, entry));
    uint64_t typeId = 0;
    uint64_t nameId = 0;
    ObjectCache::combineHashes("vel::domain::model::content::InstallStore", "allUsersGenericId", typeId, nameId);
    EXPECT_EQ(entry.TypeId, typeId);
    EXPECT_EQ(entry.NameId, nameId);

    // Lets the queued work finish first, so the counts of one below also rule out a late second
    // announcement.
    ASSERT_TRUE(env.globalIo->drain());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(added.count(), 1u);
    EXPECT_EQ(dumps(), 0u);  // no document, no dump

    // Destroying the controller must take its entry out of the cache as well.
    controller.reset();
    EXPECT_FALSE(cache().getObject(id, entry));
}

TEST_F(InstallStoreControllerTest, ASchema24DocumentLoadsEveryRecord) {
    storeDocument(installDocument(2, 24));
    startAndWaitForLoad();
    const auto store = controller->getInstallStore();
    EXPECT_EQ(store->size(), 2u);
    EXPECT_NE(store->getInfo(SoftwareId("software0")), nullptr);
    EXPECT_NE(store->getInfo(SoftwareId("software1")), nullptr);
    for (const auto& line : env.services.logger.lines()) EXPECT_NE(line.severity, LogSeverity::ERROR) << line.message;
}

// An empty optional leaves the key unset, which is a different case from setting it to "false".
struct DumpCase {
    const char* name;
    std::optional<const char*> dumpAll;
    std::optional<const char*> dumpInstall;
    bool dumped;
};

class InstallStoreDump : public InstallStoreControllerTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(InstallStoreDump, ASchema23DocumentIsRefusedAndDumpedOnlyByTheKeys) {
    if (!vel::isConfigurableBuild) GTEST_SKIP() << "test settings are read only in configurable builds";
    const DumpCase& c = GetParam();
    if (c.dumpAll) env.config.set("qa.dumpSerialize", *c.dumpAll);
    if (c.dumpInstall) env.config.set("qa.dumpSerialize.install", *c.dumpInstall);
    const auto document = installDocument(2, 23);
    storeDocument(document);

    startAndWaitForLoad();
    // A refused document leaves an empty store; none of its two records may slip through.
    EXPECT_EQ(controller->getInstallStore()->size(), 0u);
    EXPECT_EQ(errorLines("Install Store failed to load, error=[3]"), 1u);
    EXPECT_EQ(controller->getState(), InstallStoreController::kLoaded);
    // dump(0) puts line breaks between elements without indenting them, whereas the default puts
    // everything on one line. The first check needs this exact text, the second counts dumps of
    // any content.
    EXPECT_EQ(env.linesOf("load install store:\n[" + document.dump(0) + "]").size(), c.dumped ? 1u : 0u);
    EXPECT_EQ(dumps(), c.dumped ? 1u : 0u);
}

// The install key decides when it is set, whatever the general key says; the general key counts
// only in its absence.
INSTANTIATE_TEST_SUITE_P(Keys, InstallStoreDump,
                         ::testing::Values(DumpCase{"NeitherKey", {}, {}, false},
                                           DumpCase{"GeneralKeyAlone", "true", {}, true},
                                           DumpCase{"InstallKeyFalseWins", "true", "false", false},
                                           DumpCase{"InstallKeyAlone", {}, "true", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both keys are on and the document is valid, so the build kind alone can hold the dump back.
TEST_F(InstallStoreControllerTest, AReleaseBuildNeverDumps) {
    if (vel::isConfigurableBuild) GTEST_SKIP() << "only a build configured with QUARN_CONFIGURABLE_BUILD=OFF";
    env.config.set("qa.dumpSerialize", "true");
    env.config.set("qa.dumpSerialize.install", "true");
    storeDocument(installDocument(1, 24));
    startAndWaitForLoad();
    EXPECT_EQ(controller->getInstallStore()->size(), 1u);
    EXPECT_EQ(dumps(), 0u);
}

TEST_F(InstallStoreControllerTest, CatalogStoresAreBoundAfterTheLoadAndReplaceEachOther) {
    vel::foundation::testing::AssertRecorder asserts;
    uint64_t firstId = 0, firstKey = 0, secondId = 0, secondKey = 0;
    auto first = std::make_shared<CatalogStore>();
    auto second = std::make_shared<CatalogStore>();
    const std::weak_ptr<CatalogStore> firstWeak = first, secondWeak = second;
    // Moving the pointers in leaves the test with weak ones only, so the use counts below show the
    // cache's and the controller's ownership alone.
    cache().addObject(std::move(first), "first", firstId, firstKey);
    cache().addObject(std::move(second), "second", secondId, secondKey);

    // Announced before the load has run: the strand runs the load first.
    env.globalIo->hold();
    start();
    // The announcement is queued behind the held load, so the state is still kNotLoaded.
    controller->onCatAdded(firstId);
    EXPECT_EQ(controller->getState(), InstallStoreController::kNotLoaded);
    env.globalIo->release();
    ASSERT_TRUE(waitUntil([&] { return controller->getState() == InstallStoreController::kSettled; }));
    // Binding a catalog does not call the change callback; the one call came from the load.
    EXPECT_EQ(changes, 1);

    controller->onCatAdded(secondId);
    controller->onCatChange();
    ASSERT_TRUE(waitUntil([&] { return secondWeak.use_count() == 2; }));  // the cache's and the controller's
    // With the cache entries gone the controller is the last possible owner, so the first store
    // can expire only if the controller dropped it.
    cache().removeObject(firstKey);
    cache().removeObject(secondKey);
    EXPECT_TRUE(waitUntil([&] { return firstWeak.expired(); }));  // the second took its place
    EXPECT_FALSE(secondWeak.expired());
    EXPECT_EQ(controller->getState(), InstallStoreController::kSettled);

    // An id the cache does not hold: the report, and the bound store is let go.
    controller->onCatAdded(firstId);
    ASSERT_TRUE(waitUntil([&] { return asserts.count(kCatalogMissing) == 1; }));
    EXPECT_TRUE(waitUntil([&] { return secondWeak.expired(); }));
    // Losing the bound catalog does not move the state back.
    EXPECT_EQ(controller->getState(), InstallStoreController::kSettled);
    EXPECT_EQ(changes, 1);
}

TEST_F(InstallStoreControllerTest, AnUnknownCatalogIdBeforeAnyBindingKeepsTheLoadedState) {
    vel::foundation::testing::AssertRecorder asserts;
    startAndWaitForLoad();
    // Nothing was put into the cache under this id. The state stays kLoaded, since kSettled was
    // reached in the test above only with a catalog that was found.
    controller->onCatAdded(12345);
    ASSERT_TRUE(waitUntil([&] { return asserts.count(kCatalogMissing) == 1; }));
    EXPECT_EQ(controller->getState(), InstallStoreController::kLoaded);
}

TEST_F(InstallStoreControllerTest, SaveWritesADocumentTheLoadTakesBack) {
    startAndWaitForLoad();
    auto info = std::make_shared<ContentInstallInfo>();
    info->softwareId = SoftwareId("saved");
    info->installedLocale = "fr_FR";
    controller->getInstallStore()->updateInfo(info->softwareId, info);
    controller->save();

    InstallStore reread;
    // The save runs in the background. A read that comes too early fails and is tried again until
    // a document both loads and deserializes.
    ASSERT_TRUE(waitUntil([&] {
        auto config = installStoreStorage();
        auto loaded = localStorage::resolveAndLoadUserDataStorage(config);
        return loaded.isOk() &&
               vel::domain::serialize::content::deserializeInstallStore(loaded.peekUnchecked(), reread);
    }));
    ASSERT_EQ(reread.size(), 1u);
    EXPECT_EQ(reread.getInfo(SoftwareId("saved"))->installedLocale, "fr_FR");
    // Code 0 would mean a success reported as a failure.
    EXPECT_EQ(env.linesOf("Install Store failed to save, error=[0]").size(), 0u);
}

TEST_F(InstallStoreControllerTest, ASaveThatCannotReachStorageCompletesWithItsCode) {
    // A machine root that is a file: no storage folder can be made under it.
    const std::string file = env.root / "not-a-folder";
    Quarn::Test::WriteFile(file, "x");
    ::setenv("QUARN_MACHINE_ROOT", file.c_str(), 1);
    // The load cannot reach storage either, yet the controller still announces its empty store, so
    // the usual wait works here too.
    startAndWaitForLoad();
    controller->save();
    EXPECT_TRUE(waitUntil([&] { return errorLines("Install Store failed to save, error=[2]") == 1; }));
}

}  // namespace
}  // namespace vel::components::contentInstall::test
