// Staged builds going live on the tests' fixed trusted time: at the load, by the timer of the next
// one (the store's queue hands its timers to the test, which reads their intervals and fires
// them), several in one pass, and nothing without a trusted time or with the release switched off.

#include "CatalogSupport.h"

#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>

namespace {

using namespace catalog_test;
using contentlibrary_test::waitUntil;
using vel::domain::model::catalog::CatalogEntries;
using vel::domain::model::catalog::CatalogEntry;
using vel::domain::serialize::content::serializeCatalogEntries;
using vel::foundation::WorkQueueTimer;
using vel::foundation::file::VersionInfo;

// SetUp registers the queue under this name, and the stores and onStore open their handles with
// it, so a task pushed by onStore runs in the same queue as the store's own work.
constexpr const char* kStoreQueue = "catalog-store";

// A clock that was never given a trusted time.
class UntrustedClock : public vel::foundation::testing::FixedClock {
public:
    using FixedClock::FixedClock;
    // Only the trusted reading is withheld; the constructor and the rest of the clock are
    // FixedClock's.
    std::optional<vel::SystemTimePoint> trustedNow() const override { return std::nullopt; }
};

// An offer with a live build 1.0 and, when stagedAt is given, a staged build 2.0 due then.
CatalogEntry entry(const std::string& id, std::optional<int64_t> stagedAt) {
    CatalogEntry e;
    e.catalogIds.offerId = OfferId(id);
    auto& live = e.catalogDef.noOverrideLiveMetadata;
    live.version = VersionInfo(1, 0, 0, 0);
    // Release dates are in seconds. 100000 seconds back puts the live build before every staged
    // date used in these tests.
    live.releaseDate = static_cast<uint64_t>(kNow - 100000);
    live.valid = true;
    if (stagedAt) {
        auto& staged = e.catalogDef.stagedMetadata;
        staged.version = VersionInfo(2, 0, 0, 0);
        staged.releaseDate = static_cast<uint64_t>(*stagedAt);
        staged.valid = true;
        // Set on the staged build alone, so finding it on the live one after a release shows that
        // the flag moved along with the version and date.
        staged.treatUpdatesAsMandatory = true;
    }
    return e;
}

// Fixture that runs the store's two queues on real threads while the clock stands still and timers
// fire by hand. The stores are members, so TearDown can still drain them when an ASSERT ends a
// test early.
class CatalogStagedRelease : public ::testing::Test {
protected:
    using CatalogDefinition = vel::domain::model::content::CatalogDefinition;

    void SetUp() override {
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem(
                {vel::foundation::WorkQueueParams(kStoreQueue, {},
                                                  [this](std::shared_ptr<WorkQueueTimer> timer) {
                                                      // liveTimers walks the list under the same mutex, so
                                                      // a timer set from a queue thread cannot change the
                                                      // vector during that walk.
                                                      std::lock_guard lock(mMutex);
                                                      mTimers.push_back(timer);
                                                  }),
                 vel::foundation::WorkQueueParams("global-io")}));
        // One thread per queue: tasks of the store's queue therefore run one after another, which
        // onStore relies on.
        for (const char* name : {kStoreQueue, "global-io"}) {
            mThreads.emplace_back([this, name] {
                const vel::foundation::WorkQueueHandle queue(name);
                while (mRunning.load()) {
                    vel::foundation::WorkItem item;
                    // The 20 ms limit on the wait lets the loop look at mRunning again when the
                    // queue is empty; with an unlimited wait, the join in TearDown could hang.
                    if (queue.pop(item, std::chrono::milliseconds(20))) item.execute();
                }
            });
        }
        mConfig = &vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
    }

    // The order matters. Stores are drained and dropped while the threads still run, since work in
    // flight needs them to finish; then the threads are joined, and only after that are the queues
    // and the config taken down.
    void TearDown() override {
        for (auto* held : {&store, &reloaded}) {
            // Either pointer may be null: most tests leave reloaded unset, and some have already
            // reset store.
            if (*held) {
                EXPECT_TRUE(drain(*held));
            }
            held->reset();
        }
        mRunning.store(false);
        for (auto& thread : mThreads) thread.join();
        vel::foundation::termWorkQueueSystem();
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }

    // Work in flight is recognised by the references it holds on the store, so a count of one
    // means idle. The caller's pointer must be the only other owner: a second copy in a test would
    // keep the count at two and make this return false after 30 seconds.
    static bool drain(const std::shared_ptr<CatalogStoreImpl>& held) {
        return waitUntil([&] { return held.use_count() == 1; }, std::chrono::seconds(30));
    }
    // Runs on the store's queue and waits for it.
    static bool onStore(std::function<void()> task) {
        // Shared with the task, so the promise still exists if the wait below gives up before the
        // task has run.
        auto done = std::make_shared<std::promise<void>>();
        vel::foundation::WorkQueueHandle(kStoreQueue)
                .push(vel::foundation::WrappedTask<void()>(
                        [done, task = std::move(task)] {
                            task();
                            done->set_value();
                        },
                        VEL_SOURCE_LOCATION));
        // False means the task did not finish in time. Calling this from the store's queue would
        // block the one thread that could run the task.
        return done->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }

    // Writes the entries as the file and loads a new store from it.
    std::shared_ptr<CatalogStoreImpl> loadStore(const CatalogEntries& entries) {
        EXPECT_TRUE(writeCatalogFile(json::parse(serializeCatalogEntries(entries))));
        auto loaded = std::make_shared<CatalogStoreImpl>(vel::foundation::WorkQueueHandle(kStoreQueue));
        // Owned jointly with the listener, which stays registered on the store after this function
        // has returned.
        auto ready = std::make_shared<std::atomic<bool>>(false);
        loaded->catalogReadyEvent.addListener(
                {[ready] { ready->store(true); }, decltype(loaded->catalogReadyEvent)::nextId(), VEL_SOURCE_LOCATION});
        // Both listeners are added before the load starts, because a build already due is released
        // during it. The counter belongs to the fixture and adds up over every store loaded here.
        loaded->stagedBuildReleasedEvent.addListener({[this] { ++releasedEvents; },
                                                      decltype(loaded->stagedBuildReleasedEvent)::nextId(),
                                                      VEL_SOURCE_LOCATION});
        loaded->loadFromFile();
        EXPECT_TRUE(waitUntil([&] { return ready->load(); }, std::chrono::seconds(30)));
        return loaded;
    }

    // The timers the store set that it still holds.
    std::vector<std::shared_ptr<WorkQueueTimer>> liveTimers() {
        std::vector<std::shared_ptr<WorkQueueTimer>> live;
        std::lock_guard lock(mMutex);
        for (const auto& timer : mTimers) {
            // Dropped timers are skipped. The result holds strong references, so a caller must let
            // go of it before checking that the store has released a timer.
            if (auto strong = timer.lock()) live.push_back(std::move(strong));
        }
        return live;
    }

    // The reference points into mRead, which the next call overwrites; finish with one offer
    // before asking for another.
    const CatalogDefinition& definitionOf(const std::shared_ptr<CatalogStoreImpl>& from, const std::string& id) {
        mRead = entryOf(*from, id);
        return mRead.catalogDef;
    }

    std::vector<vel::foundation::TelemetryEvent> destageFailures() const {
        std::vector<vel::foundation::TelemetryEvent> found;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == "entl.erro.msg") found.push_back(event);
        }
        return found;
    }

    vel::foundation::testing::RecordingServices services;
    Quarn::Test::TempDir machineRoot{"quarn-catalog-root"};
    // Declared after machineRoot because it takes its path, and destroyed before it, so the
    // variable is put back before the folder goes.
    Quarn::Test::ScopedEnv machineRootEnv{"QUARN_MACHINE_ROOT", machineRoot.path()};
    ScopedClock clock;
    std::atomic<int> releasedEvents{0};
    std::shared_ptr<CatalogStoreImpl> store;
    std::shared_ptr<CatalogStoreImpl> reloaded;
    vel::config::ConfigSystem* mConfig = nullptr;

private:
    std::mutex mMutex;
    // Weak: a timer the store dropped must be seen to go.
    std::vector<std::weak_ptr<WorkQueueTimer>> mTimers;
    std::atomic<bool> mRunning{true};
    std::vector<std::thread> mThreads;
    CatalogEntry mRead;
};

TEST_F(CatalogStagedRelease, ABuildDueAtTheLoadGoesLiveAndIsSaved) {
    store = loadStore({{OfferId("A"), entry("A", kNow - 10)}, {OfferId("B"), entry("B", std::nullopt)}});
    ASSERT_TRUE(drain(store));

    const auto& a = definitionOf(store, "A");
    EXPECT_EQ(a.noOverrideLiveMetadata.version, VersionInfo(2, 0, 0, 0));
    EXPECT_EQ(a.noOverrideLiveMetadata.releaseDate, static_cast<uint64_t>(kNow - 10));
    EXPECT_TRUE(a.noOverrideLiveMetadata.valid);
    EXPECT_TRUE(a.noOverrideLiveMetadata.treatUpdatesAsMandatory);
    EXPECT_FALSE(a.stagedMetadata.valid);
    // From here on the reference a shows offer B, so the checks on A have to come first.
    EXPECT_EQ(definitionOf(store, "B").noOverrideLiveMetadata.version, VersionInfo(1, 0, 0, 0));
    EXPECT_EQ(releasedEvents.load(), 1);
    EXPECT_TRUE(liveTimers().empty());

    // The release reached the file.
    reloaded = std::make_shared<CatalogStoreImpl>(vel::foundation::WorkQueueHandle(kStoreQueue));
    // Loaded by hand, since loadStore would first write a new file over the one the store has
    // saved.
    auto ready = std::make_shared<std::atomic<bool>>(false);
    reloaded->catalogReadyEvent.addListener(
            {[ready] { ready->store(true); }, decltype(reloaded->catalogReadyEvent)::nextId(), VEL_SOURCE_LOCATION});
    reloaded->loadFromFile();
    ASSERT_TRUE(waitUntil([&] { return ready->load(); }, std::chrono::seconds(30)));
    EXPECT_EQ(reloaded->toJsonString(), store->toJsonString());
}

// The interval is the time left plus one second, in milliseconds: 100 gives 101000. The limit of
// three days, 259200 seconds, is itself excluded: 259198 gives 259199 seconds and a timer, while
// 259199 would reach 259200 and gets none.
TEST_F(CatalogStagedRelease, TheNextReleaseWithinThreeDaysGetsATimer) {
    const struct {
        int64_t ahead;
        std::optional<int64_t> intervalMs;
    } cases[] = {{100, 101000}, {259198, 259199000}, {259199, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ahead);
        store = loadStore({{OfferId("A"), entry("A", kNow + c.ahead)}});
        {
            // Confined to this block so that these strong references are gone before the last
            // check of the pass, which expects the timer to disappear with its store.
            const auto timers = liveTimers();
            if (c.intervalMs) {
                ASSERT_EQ(timers.size(), 1u);
                EXPECT_EQ(timers[0]->getInterval().count(), *c.intervalMs);
                EXPECT_EQ(timers[0]->getMode(), vel::foundation::WorkQueueTimerMode::SingleShot);
            } else {
                EXPECT_TRUE(timers.empty());
            }
        }
        EXPECT_EQ(releasedEvents.load(), 0);
        EXPECT_TRUE(definitionOf(store, "A").stagedMetadata.valid);
        ASSERT_TRUE(drain(store));
        store.reset();
        EXPECT_TRUE(liveTimers().empty());
    }
}

TEST_F(CatalogStagedRelease, TheTimerReleasesItsBuildAndSetsTheNext) {
    store = loadStore({{OfferId("A"), entry("A", kNow + 100)}, {OfferId("B"), entry("B", kNow + 200)}});
    auto timers = liveTimers();
    // Two builds are staged, but only the nearer one, A, has a timer.
    ASSERT_EQ(timers.size(), 1u);
    // Matches the timer's interval, 100 + 1 seconds. Moving the clock fires nothing; the timer is
    // fired separately below.
    clock.clock.time += std::chrono::seconds(101);
    ASSERT_TRUE(onStore([&] { timers[0]->fire(); }));
    const std::weak_ptr<WorkQueueTimer> fired = timers[0];
    // With the test's own reference dropped, the timer can only have expired if the store let go
    // of it too.
    timers.clear();
    EXPECT_TRUE(fired.expired());

    EXPECT_EQ(releasedEvents.load(), 1);
    EXPECT_FALSE(definitionOf(store, "A").stagedMetadata.valid);
    EXPECT_EQ(definitionOf(store, "A").noOverrideLiveMetadata.version, VersionInfo(2, 0, 0, 0));
    EXPECT_TRUE(definitionOf(store, "B").stagedMetadata.valid);
    const auto next = liveTimers();
    ASSERT_EQ(next.size(), 1u);
    // B is due at kNow + 200 and the clock stands at kNow + 101, so 99 seconds remain, plus one:
    // 100000 ms.
    EXPECT_EQ(next[0]->getInterval().count(), 100000);
}

TEST_F(CatalogStagedRelease, BuildsDueInOneSecondGoInOnePassInOfferIdOrder) {
    // X1 and X2 are filed under other names, so releasing them finds no offer.
    store = loadStore({{OfferId("B"), entry("B", kNow - 5)},
                       {OfferId("A"), entry("A", kNow - 5)},
                       {OfferId("K2"), entry("X2", kNow - 5)},
                       {OfferId("K1"), entry("X1", kNow - 5)}});
    ASSERT_TRUE(drain(store));
    // One event covers the whole pass, not one for each build.
    EXPECT_EQ(releasedEvents.load(), 1);
    EXPECT_FALSE(definitionOf(store, "A").stagedMetadata.valid);
    EXPECT_FALSE(definitionOf(store, "B").stagedMetadata.valid);

    const auto failures = destageFailures();
    // Only the failures leave a trace of the order. X2 is listed before X1 above, yet X1 is
    // expected first.
    ASSERT_EQ(failures.size(), 2u);
    for (size_t i = 0; i < failures.size(); ++i) {
        const json& params = failures[i].getParams();
        EXPECT_EQ(params.at("command"), "FailedSoftwareDestage");
        EXPECT_EQ(params.at("trigger"), "SoftwareDestage");
        // The epoch is the build's release date and now is the trusted time, both in seconds.
        EXPECT_EQ(params.at("estr"), "destage failed, offerId=[X" + std::to_string(i + 1) + "] epoch=[" +
                                             std::to_string(kNow - 5) + "] now=[" + std::to_string(kNow) + "]");
    }
}

TEST_F(CatalogStagedRelease, NothingGoesLiveWithoutATrustedTimeOrWithTheReleaseOff) {
    const struct {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
            {"no trusted time",
             [] {
                 vel::foundation::utils::Singleton<vel::IClock>::destroy();
                 // kNow is in seconds and the clock is built from microseconds. The swap has to
                 // come before loadStore, as the load itself looks for due builds.
                 vel::foundation::utils::Singleton<vel::IClock>::createDerived<UntrustedClock>(kNow * 1000000);
             }},
            {"switched off",
             [this] {
                 mConfig->set("flags.enableStagedAutoRelease", std::string("false"), vel::config::ConfigScope::App);
             }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // A would go live at the load and B, 100 seconds ahead, would get a timer, so one load
        // covers both ways of releasing.
        store = loadStore({{OfferId("A"), entry("A", kNow - 10)}, {OfferId("B"), entry("B", kNow + 100)}});
        ASSERT_TRUE(drain(store));
        EXPECT_EQ(releasedEvents.load(), 0);
        EXPECT_TRUE(definitionOf(store, "A").stagedMetadata.valid);
        EXPECT_EQ(definitionOf(store, "A").noOverrideLiveMetadata.version, VersionInfo(1, 0, 0, 0));
        EXPECT_TRUE(liveTimers().empty());
        EXPECT_TRUE(destageFailures().empty());
        // Dropped here so that the old store is gone before the next case changes the clock or the
        // config.
        store.reset();
    }
}

}  // namespace
