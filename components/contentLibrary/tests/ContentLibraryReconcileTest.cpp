// Reconciliation of the account backend's list with the catalog, on the library's own queue with
// the real catalog and Ostrel stores behind the GraphQL stand-in: what it announces and in which
// order, the permission sharing, the entitlements it leaves out, and the ways it gives up.

#include "LibrarySupport.h"

#include <vel/domain/model/catalog/CatalogStore.h>

namespace library_test {
namespace {

using vel::LogSeverity;
using vel::domain::model::EntitlementId;
using vel::domain::model::content::EntitlementRef;

class LibraryReconcile : public LibraryFixture {
protected:
    EntitlementRef entitlement(const std::string& id) {
        EntitlementRef found;
        onKernel([&] { found = impl().mEntitlementStore->findById(EntitlementId(id)); });
        return found;
    }
    size_t librarySize() {
        size_t size = 0;
        onKernel([&] { size = impl().mEntitlementStore->size(); });
        return size;
    }
};

TEST_F(LibraryReconcile, AnnouncesTheLibraryAfterSharingPermissionsAndSkippingWhatTheCatalogLacks) {
    makeLibrary();
    seedCatalog({"OF-01", "OF-02", "OF-05"});
    startSession("u1");
    loadOstrel({
            ostrelItem("1", "OF-01", "", "2"),                   // direct, permission 2: the source
            ostrelItem("2", "OF-01", "STEAM", "1"),              // raised to 2
            ostrelItem("3", "OF-02", "STEAM", "1"),              // its direct one is inactive: stays 1
            ostrelItem("4", "OF-02", "", "2", "DELETED"),        // inactive: no source
            ostrelItem("5", "OF-03"),                            // no catalog entry, active: WARN
            ostrelItem("6", "OF-04", "", "0", "DISABLED"),       // no catalog entry, inactive: silent
            ostrelItem("7", "OF-01"), ostrelItem("7", "OF-05"),  // the later of one id stays
    });
    probe.clear();
    services.logger.clear();
    reconcile("u1", EntitlementLoadTrigger::CatalogChange);

    EXPECT_EQ(probe.types(),
              (std::vector<std::string>{"EntitlementCacheUpdated", "ContentUpdated", "EntitlementDataLoaded"}));
    ASSERT_NE(entitlement("2"), nullptr);
    EXPECT_EQ(entitlement("2")->ostrelEntitlement.permission, 2);
    EXPECT_EQ(entitlement("1")->ostrelEntitlement.permission, 2);
    EXPECT_EQ(entitlement("3")->ostrelEntitlement.permission, 1);
    EXPECT_EQ(entitlement("4")->ostrelEntitlement.permission, 2);
    EXPECT_EQ(entitlement("5"), nullptr);
    EXPECT_EQ(entitlement("6"), nullptr);
    ASSERT_NE(entitlement("7"), nullptr);
    EXPECT_EQ(entitlement("7")->catalogIds.offerId.get(), "OF-05");
    EXPECT_EQ(librarySize(), 5u);
    // Catalog data came along with the backend's record.
    EXPECT_EQ(entitlement("2")->catalogIds.slug.get(), "slug-OF-01");

    EXPECT_EQ(logLines(LogSeverity::WARN, "Skipping Ownership"),
              std::vector<std::string>{
                      "Skipping Ownership for now on offerId=[OF-03] due to catalog data not found, trigger=[15]"});

    const auto updated = probe.payloads<content::EntitlementCacheUpdated>();
    const auto content = probe.payloads<content::ContentUpdated>();
    const auto loaded = probe.payloads<content::EntitlementDataLoaded>();
    ASSERT_EQ(updated.size(), 1u);
    ASSERT_EQ(content.size(), 1u);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(updated[0].entitlementStoreCacheId, 77u);
    EXPECT_EQ(updated[0].offerKeys.size(), 5u);
    EXPECT_TRUE(updated[0].slugs.empty() && updated[0].contentIds.empty());
    EXPECT_EQ(content[0].offerKeys, updated[0].offerKeys);
    EXPECT_EQ(loaded[0].entitlementStoreCacheId, 77u);
    // The library's whole document, compact, as the content model writes and reads it.
    const json document = json::parse(content[0].serializedContent);
    EXPECT_EQ(document.at("schema").at("version"), 53);
    EXPECT_EQ(document.at("contentInfos").size(), 5u);
    EXPECT_EQ(content[0].serializedContent, document.dump());
    int32_t state = 0;
    onKernel([&] { state = impl().mEntitlementStore->getLoadState(); });
    EXPECT_EQ(state, 2);

    // Every completed reconciliation announces the library again.
    probe.clear();
    reconcile("u1", EntitlementLoadTrigger::SoftwareDestage);
    EXPECT_EQ(probe.types(),
              (std::vector<std::string>{"EntitlementCacheUpdated", "ContentUpdated", "EntitlementDataLoaded"}));
}

TEST_F(LibraryReconcile, GivesUpWithoutTouchingTheLibrary) {
    makeLibrary();
    seedCatalog({"OF-01"});
    startSession("u1");
    loadOstrel({ostrelItem("1", "OF-01")});
    reconcile("u1", EntitlementLoadTrigger::UserLogin);
    ASSERT_EQ(librarySize(), 1u);

    // Another user's reconciliation drops the loaded list and says nothing.
    probe.clear();
    reconcile("u2", EntitlementLoadTrigger::AutoRefresh);
    EXPECT_TRUE(probe.types().empty());
    EXPECT_EQ(librarySize(), 1u);
    bool stillLoaded = true;
    onKernel([&] { stillLoaded = impl().mOstrelEntitlementStore->getUserEntitlements("u1").isOk(); });
    EXPECT_FALSE(stillLoaded);

    // No list and no load under way: OstrelStoreNotFound.
    size_t mark = entlErrors().size();
    reconcile("u1", EntitlementLoadTrigger::AutoRefresh);
    EXPECT_EQ(probe.payloads<content::LoadEntitlementsFailed>(),
              (std::vector<content::LoadEntitlementsFailed>{
                      {content::LoadEntitlementsFailed::ErrorType::OstrelStoreNotFound,
                       EntitlementLoadTrigger::AutoRefresh}}));
    EXPECT_EQ(since(mark), std::vector<std::string>{"OstrelStoreNotFound|reconcileStores ostrel store not found|"
                                                    "AutoRefresh"});
    EXPECT_EQ(logLines(LogSeverity::ERROR, "failed to load entitlement"),
              std::vector<std::string>{
                      "failed to load entitlement due to [OstrelStoreNotFound]; trigger: [AutoRefresh]"});
    EXPECT_EQ(librarySize(), 1u);

    // No list while its load runs: silent; the load's completion reconciles.
    probe.clear();
    mark = entlErrors().size();
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({ostrelItem("1", "OF-01")}, 2000)});
    auto running = startOstrelLoad();
    reconcile("u1", EntitlementLoadTrigger::AutoRefresh);
    EXPECT_TRUE(probe.types().empty());
    EXPECT_TRUE(since(mark).empty());
    EXPECT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // No valid session: the list is dropped, nothing sent.
    onKernel([&] { impl().mAuthInfo.reset(); });
    reconcile("u1", EntitlementLoadTrigger::AutoRefresh);
    EXPECT_TRUE(probe.types().empty());
}

TEST_F(LibraryReconcile, BeforeTheCatalogHasLoadedReportsCatalogNotLoaded) {
    // The catalog's load waits on "global-io", held here.
    auto entered = std::make_shared<std::promise<void>>();
    auto open = std::make_shared<std::promise<void>>();
    vel::foundation::getGlobalIoQueue().push(vel::foundation::WrappedTask<void()>(
            [entered, open] {
                entered->set_value();
                open->get_future().wait();
            },
            VEL_SOURCE_LOCATION));
    entered->get_future().wait();
    makeLibrary(false, false);
    startSession("u1");
    probe.clear();
    reconcile("u1", EntitlementLoadTrigger::SessionChangeRefresh);

    // Looked at before the catalog may load: its load would reconcile again.
    EXPECT_EQ(
            probe.payloads<content::LoadEntitlementsFailed>(),
            (std::vector<content::LoadEntitlementsFailed>{{content::LoadEntitlementsFailed::ErrorType::CatalogNotLoaded,
                                                           EntitlementLoadTrigger::SessionChangeRefresh}}));
    EXPECT_EQ(entlErrors(), std::vector<std::string>{"CatalogNotLoaded|reconcileStores catalog not loaded|"
                                                     "SessionChangeRefresh"});
    int32_t state = 0;
    onKernel([&] { state = impl().mEntitlementStore->getLoadState(); });
    EXPECT_EQ(state, 1);
    open->set_value();
}

// The catalog-ready listener publishes the store once; its id finds the same store.
TEST_F(LibraryReconcile, CatalogStoreAddedCarriesTheCacheIdOfTheStore) {
    makeLibrary();
    const auto added = probe.payloads<content::CatalogStoreAdded>();
    ASSERT_EQ(added.size(), 1u);
    auto* cache = vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::getMutableUnchecked();
    ASSERT_NE(cache, nullptr);
    const auto found = cache->getObject<vel::domain::model::catalog::CatalogStore>(added[0].catalogStoreCacheId).lock();
    EXPECT_EQ(found.get(), static_cast<vel::domain::model::catalog::CatalogStore*>(impl().mCatalogStore.get()));
    seedCatalog({"OF-01"});
    EXPECT_EQ(probe.payloads<content::CatalogStoreAdded>().size(), 1u);
}

// The two catalog listeners: the completed offers as they came, and the entries that arrived as
// one compact catalog document.
TEST_F(LibraryReconcile, CatalogListenersAnnounceOffersAndEntries) {
    makeLibrary();
    probe.clear();
    seedCatalog({"OF-01"});
    // Each listener sends its own message.
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] {
        return !probe.payloads<content::CatalogUpdated>().empty() &&
               !probe.payloads<content::CatalogEntriesUpdate>().empty();
    }));
    onKernel([] {});
    const auto offers = probe.payloads<content::CatalogEntriesUpdate>();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].offerIds, std::vector<OfferId>{OfferId("OF-01")});
    const std::string text = probe.payloads<content::CatalogUpdated>().at(0).serializedContent;
    const json document = json::parse(text);
    // Compact: nothing between the tokens (the display name keeps its own blank).
    EXPECT_EQ(text, document.dump());
    EXPECT_LT(text.find("\"data\""), text.find("\"schema\""));
    ASSERT_EQ(document.at("data").size(), 1u);
    EXPECT_TRUE(document.at("data").contains("OF-01"));
    EXPECT_EQ(document.at("schema"), json({{"version", 10}}));

    // A failed query brings no entries: "data" is null, and it is sent all the same.
    probe.clear();
    impl().mCatalogStore->entriesUpdatedEvent.notify({});
    EXPECT_EQ(probe.payloads<content::CatalogUpdated>().at(0).serializedContent,
              R"({"data":null,"schema":{"version":10}})");
}

}  // namespace
}  // namespace library_test
