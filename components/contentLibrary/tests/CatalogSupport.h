#pragma once

// What the catalog tests share: backend records to build answers from, the clock they run at, and
// a store fixture: the GraphQL stand-in answering from a catalog of offers, a temporary machine
// root for local storage, and the queues the store uses ("global-io" and its own), each served by
// one thread.

#include "BackendRecords.h"
#include "GraphQLStandIn.h"

#include <vel/components/contentLibrary/CatalogStoreImpl.h>
#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/localStorage/LocalStorage.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace catalog_test {

using nlohmann::json;
using vel::components::contentLibrary::CatalogBulkCallback;
using vel::components::contentLibrary::CatalogStoreImpl;
using vel::domain::model::OfferId;

// 2027-01-01T00:00:00Z, the tests' now.
inline constexpr int64_t kNow = 1798761600;

inline json answer(const json& offers, const json& products = json::array()) {
    return json{{"data", {{"legacyOffers", offers}, {"gameProducts", {{"items", products}}}}}};
}

// "OF-00", "OF-01", ...: two digits, so text order is number order.
inline std::string offerName(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "OF-%02d", n);
    return name;
}

inline std::vector<OfferId> offerIds(int first, int count) {
    std::vector<OfferId> ids;
    for (int n = first; n < first + count; ++n) ids.emplace_back(offerName(n));
    return ids;
}

// The store's entry of the offer; a default entry, after a failure, when it has none.
inline vel::domain::model::catalog::CatalogEntry entryOf(const CatalogStoreImpl& store, const std::string& id) {
    auto found = store.getEntry(OfferId(id));
    if (!found.hasValue()) {
        ADD_FAILURE() << "no entry of " << id;
        return {};
    }
    return found.value();
}

// The outcomes of refreshes, in the order they arrived, with the threads they ran on.
class Completions {
public:
    struct Outcome {
        std::optional<std::string> error;
        std::thread::id thread;
        std::string tag;
    };

    CatalogBulkCallback make(std::string tag = {}) {
        return CatalogBulkCallback(
                [this, tag](vel::Result<void, std::string>&& result) {
                    Outcome outcome{std::nullopt, std::this_thread::get_id(), tag};
                    if (result.isError()) outcome.error = result.peekErrorUnchecked();
                    std::lock_guard lock(mMutex);
                    mOutcomes.push_back(std::move(outcome));
                },
                VEL_SOURCE_LOCATION);
    }
    std::vector<Outcome> outcomes() const {
        std::lock_guard lock(mMutex);
        return mOutcomes;
    }
    bool waitFor(size_t count) const {
        return contentlibrary_test::waitUntil([&] { return outcomes().size() >= count; }, std::chrono::seconds(30));
    }

private:
    mutable std::mutex mMutex;
    std::vector<Outcome> mOutcomes;
};

// The process clock of the catalog tests, with its trusted time.
class ScopedClock {
public:
    ScopedClock()
        : clock(vel::foundation::utils::Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>(
                  kNow * 1000000)) {}
    ~ScopedClock() { vel::foundation::utils::Singleton<vel::IClock>::destroy(); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

    vel::foundation::testing::FixedClock& clock;
};

// The file of the catalog under the machine root.
inline std::string catalogFilePath() {
    vel::services::localStorage::SerializationConfigBase config;
    config.category = "CATS2";
    config.userId = vel::services::localStorage::UserId("allUsersGenericId");
    vel::services::localStorage::resolveStorageFilePath(config, true);
    return config.filePath;
}

// Writes a catalog document as the store's file.
inline bool writeCatalogFile(const json& document) {
    vel::services::localStorage::SerializationConfigBase config;
    config.category = "CATS2";
    config.userId = vel::services::localStorage::UserId("allUsersGenericId");
    return vel::services::localStorage::resolveAndSaveUserDataStorage(config, document, true).isOk();
}

class CatalogStoreFixture : public contentlibrary_test::StandInFixture {
protected:
    static constexpr const char* kStoreQueue = "catalog-store";

    std::vector<vel::foundation::WorkQueueParams> extraQueues() const override {
        return {vel::foundation::WorkQueueParams(kStoreQueue), vel::foundation::WorkQueueParams("global-io")};
    }

    void SetUp() override {
        StandInFixture::SetUp();
        if (HasFatalFailure()) return;
        store = makeStore();
    }

    void TearDown() override {
        for (auto* held : {&store, &other}) {
            if (*held) {
                EXPECT_TRUE(drain(*held));
            }
            held->reset();
        }
        StandInFixture::TearDown();
    }

    std::shared_ptr<CatalogStoreImpl> makeStore() { return std::make_shared<CatalogStoreImpl>(storeQueue()); }

    // Until every query, save and task of the store has let go of it.
    static bool drain(const std::shared_ptr<CatalogStoreImpl>& held) {
        return contentlibrary_test::waitUntil([&] { return held.use_count() == 1; }, std::chrono::seconds(30));
    }

    static vel::foundation::WorkQueueHandle storeQueue() { return vel::foundation::WorkQueueHandle(kStoreQueue); }

    // The stand-in's catalog: offers of these ids, each with a product.
    void serveCatalog(const std::vector<OfferId>& ids, const json& extra = json::object(),
                      const std::string& displayName = "A Game") {
        json catalog = {{"offers", json::object()}, {"products", json::object()}, {"steam", json::object()}};
        for (const auto& id : ids) {
            catalog["offers"][id.get()] = offer(id.get(), displayName);
            catalog["products"][id.get()] = product(id.get(), "slug-" + id.get());
        }
        catalog.update(extra);
        standIn.setCatalog(catalog);
        contentlibrary_test::StandInReply fromCatalog;
        fromCatalog.fromCatalog = true;
        standIn.setRoute("getLegacyCatalogDefs", {fromCatalog});
        standIn.setRoute("getLegacyCatalogDefsBySteamAppId", {fromCatalog});
    }

    // Runs on the store's queue and waits for it.
    static void onStore(std::function<void()> task) { ASSERT_TRUE(runOn(storeQueue(), std::move(task))); }

    // Holds "global-io" until the returned release is called (or the object goes).
    class IoGate {
    public:
        IoGate() {
            auto entered = std::make_shared<std::promise<void>>();
            vel::foundation::getGlobalIoQueue().push(vel::foundation::WrappedTask<void()>(
                    [entered, open = mOpen] {
                        entered->set_value();
                        open->get_future().wait();
                    },
                    VEL_SOURCE_LOCATION));
            entered->get_future().wait();
        }
        ~IoGate() { release(); }
        void release() {
            if (!mReleased) mOpen->set_value();
            mReleased = true;
        }

    private:
        std::shared_ptr<std::promise<void>> mOpen = std::make_shared<std::promise<void>>();
        bool mReleased = false;
    };

    Quarn::Test::TempDir machineRoot{"quarn-catalog-root"};
    Quarn::Test::ScopedEnv machineRootEnv{"QUARN_MACHINE_ROOT", machineRoot.path()};
    ScopedClock clock;
    std::shared_ptr<CatalogStoreImpl> store;
    // A second store of a test, drained and dropped like the first.
    std::shared_ptr<CatalogStoreImpl> other;
};

}  // namespace catalog_test
