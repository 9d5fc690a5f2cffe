// The uninstall component on a queue of its own, with the stores published in the object cache
// and announced by message: which requests it starts, in what order, one at a time, and as whom.
// The uninstaller is the fixture's: it records what it was given and, when asked, reports the
// end as the real one does.

#include <vel/components/contentUninstall/ContentUninstallComponent.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/content/InstallRequests.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/ipc/IpcSender.h>

#include <quarn/test/RunningChild.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::components::contentUninstall;
namespace content = vel::domain::messages::content;
namespace app = vel::domain::messages::application;
using content::UninstallState;
using vel::domain::model::OfferId;
using vel::domain::model::Slug;
using vel::domain::model::SoftwareId;
using vel::domain::model::catalog::CatalogEntry;
using vel::domain::model::catalog::CatalogStore;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::InstallStore;
using vel::foundation::ObjectCache;
using vel::foundation::utils::Singleton;

// The component gets this queue and one worker thread serves it, so work queued here runs one item
// after another.
constexpr const char* kComponentQueue = "kernel0";
// Items pushed to this queue run at once on the pushing thread, through the executor given for it
// in SetUp, so no worker has to serve it and settle() does not drain it.
constexpr const char* kInlineQueue = "uninstall-component-inline";
// Upper bound for a wait, not a delay: waitUntil returns at the first poll that finds its
// condition true, and a stuck test fails instead of hanging.
constexpr std::chrono::seconds kDeadline{30};

// Polls on the calling thread. The condition is tested before the clock, so one that already holds
// returns without sleeping. It may run many times, so it must bear repetition. False means the
// deadline passed, and the caller has to check for it.
bool waitUntil(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Threads serving one queue until destroyed.
class QueueWorkers {
public:
    // The threads start inside the constructor and use mQueue and mRunning through this. Both are
    // declared before mThreads and so are ready by then; keep that order.
    QueueWorkers(const char* queue, size_t count) : mQueue(queue) {
        for (size_t i = 0; i < count; ++i) {
            mThreads.emplace_back([this] {
                while (mRunning) {
                    vel::foundation::WorkItem item;
                    // The 10 ms limit brings an idle worker back to the mRunning test; with an
                    // endless wait the destructor's join would never return on an empty queue.
                    if (mQueue.pop(item, std::chrono::milliseconds(10))) item.execute();
                }
            });
        }
    }
    // Lets a running item finish but does not empty the queue: items still waiting when the flag
    // drops may be left unrun. Drain first if they matter, as TearDown does through settle().
    ~QueueWorkers() {
        mRunning = false;
        for (auto& thread : mThreads) thread.join();
    }
    // The running threads hold the address of this object, so it must not be copied.
    QueueWorkers(const QueueWorkers&) = delete;
    QueueWorkers& operator=(const QueueWorkers&) = delete;
    // Returns once everything queued before it has run (one sentinel per worker, each held
    // until all are taken, so no worker takes two).
    void drain() {
        // The counters are shared with the sentinels because a drain that times out returns while
        // its sentinels may still be queued or running.
        auto taken = std::make_shared<std::atomic<size_t>>(0);
        auto done = std::make_shared<std::atomic<size_t>>(0);
        const size_t count = mThreads.size();
        for (size_t i = 0; i < count; ++i) {
            mQueue.push(vel::foundation::WrappedTask<void()>(
                    [taken, done, count] {
                        ++*taken;
                        // With two workers, the first to take a sentinel waits here at taken == 1
                        // until the other takes the second. Calling drain() from a worker of the
                        // same queue, or from two threads at once, can therefore block until the
                        // deadline, as sentinels wait for a worker that is not free.
                        waitUntil([&] { return taken->load() == count; });
                        ++*done;
                    },
                    VEL_SOURCE_LOCATION));
        }
        // A failed ASSERT leaves only this function: the failure is recorded, but the caller
        // carries on.
        ASSERT_TRUE(waitUntil([&] { return done->load() == count; }));
    }

private:
    vel::foundation::WorkQueueHandle mQueue;
    std::atomic<bool> mRunning{true};
    std::vector<std::thread> mThreads;
};

class TestCatalog : public CatalogStore {
public:
    // Writes straight into the base class's map under its mutex. The offer id is the key, so
    // adding one twice replaces the entry, while several offers may share a software id, which is
    // how the tests make editions of one game.
    void add(const std::string& offer, const std::string& software, const std::string& slug, bool base = true) {
        CatalogEntry entry;
        entry.catalogIds.offerId = OfferId(offer);
        entry.catalogIds.softwareId = SoftwareId(software);
        entry.catalogIds.slug = Slug(slug);
        entry.catalogDef.isBaseGame = base;
        std::unique_lock lock(mEntriesMutex);
        mEntries[entry.catalogIds.offerId] = entry;
    }
};

class TestComponent : public ContentUninstallComponent {
public:
    using ContentUninstallComponent::ContentUninstallComponent;
    // Makes the inherited mailbox reachable, so that the fixture decides when it is registered.
    vel::foundation::messaging::Mailbox& mailbox() { return mMailbox; }
};

// What the fixture's uninstaller saw; when finishing, it reports 0 then the final state.
struct Uninstalls {
    std::mutex mutex;
    std::vector<ContentUninstallDetails> started;  // guarded by mutex
    // Calls now inside the fixture's uninstaller; mostAtOnce keeps the highest value this has
    // reached.
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    // While false, the uninstaller reports nothing and its run stays active until the test sends a
    // final status itself.
    std::atomic<bool> finish{false};
    // A plain field read on a worker thread, so it has to be set before a request that may start a
    // run.
    UninstallState finalState = UninstallState::Completed;

    size_t count() {
        std::lock_guard lock(mutex);
        return started.size();
    }
    // Offers in the order their uninstalls started. Tests sort the copy where they do not fix the
    // order of waiting requests.
    std::vector<std::string> offers() {
        std::lock_guard lock(mutex);
        std::vector<std::string> seen;
        for (const auto& details : started) seen.push_back(details.offerId);
        return seen;
    }
    ContentUninstallDetails last() {
        std::lock_guard lock(mutex);
        // Before the first start this gives default details, so a test comparing offer ids fails
        // plainly instead of calling back() on an empty vector.
        return started.empty() ? ContentUninstallDetails{} : started.back();
    }
};

// Wraps the payload in one const message that the receivers share. Callers that look at the effect
// have to settle() afterwards.
template <class M>
void broadcast(M message) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

class UninstallComponent : public ::testing::Test {
protected:
    // The order matters: the cache and the queues exist before anything opens a queue by name, the
    // post office starts before the component registers, and the stores are filled but not yet
    // announced. A test has to call announce() before a request can start.
    void SetUp() override {
        ::setenv("QUARN_MACHINE_ROOT", root.path().c_str(), 1);
        Singleton<ObjectCache>::create();
        std::vector<vel::foundation::WorkQueueParams> params{{kComponentQueue}, {"global-io"}};
        // The executor replaces a worker thread: it runs the item where it was pushed.
        params.emplace_back(kInlineQueue, [](vel::foundation::WorkItem&& item) { item.execute(); });
        vel::foundation::testing::initWorkQueueSystemForTests(params, kInlineQueue);
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
        kernel = std::make_unique<QueueWorkers>(kComponentQueue, 1);
        // Two workers leave room for two uninstall tasks to overlap. With a single one, mostAtOnce
        // == 1 would hold whatever the component did.
        globalIo = std::make_unique<QueueWorkers>("global-io", 2);
        catalog->add("A", "sw-a", "game-a");
        // A and A2 are two offers of the same software, so one install state covers both and they
        // can count as duplicates of each other.
        catalog->add("A2", "sw-a", "game-a-deluxe");
        catalog->add("B", "sw-b", "game-b");
        catalog->add("C", "sw-c", "game-c");
        for (const char* software : {"sw-a", "sw-b", "sw-c"}) setInstalled(software, ContentInstallStatus::Installed);
        // The callback captures its own copy of the uninstalls pointer. Giving the fixture's field
        // a new record later does not redirect a component already built, so the record has to be
        // replaced before SetUp() runs.
        component = std::make_unique<TestComponent>(
                vel::foundation::WorkQueueHandle(kComponentQueue),
                [uninstalls = uninstalls](ContentUninstallDetails&& details,
                                          vel::domain::model::catalog::CatalogStoreConstRef,
                                          vel::domain::model::content::InstallStoreConstRef) {
                    const int now = ++uninstalls->running;
                    int most = uninstalls->mostAtOnce.load();
                    // A failed exchange reloads most, so the loop ends once the stored peak is at
                    // least now. With now 2 and a stored 1 it writes 2; if another thread has
                    // meanwhile stored 2, the comparison fails and nothing is written.
                    while (now > most && !uninstalls->mostAtOnce.compare_exchange_weak(most, now)) {}
                    {
                        std::lock_guard lock(uninstalls->mutex);
                        // Copied, not moved, because the offer id is needed again for the statuses
                        // below.
                        uninstalls->started.push_back(details);
                    }
                    // Read once, so that a run sends both statuses or neither, even if a test
                    // changes the flag meanwhile.
                    const bool finish = uninstalls->finish;
                    if (finish)
                        broadcast(content::ContentUninstallStatus{OfferId(details.offerId), UninstallState::Started});
                    // Lowered before the final status goes out. That status lets the component
                    // start the next uninstall, which could enter on the other worker while this
                    // call still counted and push mostAtOnce to 2.
                    --uninstalls->running;
                    if (finish)
                        broadcast(content::ContentUninstallStatus{OfferId(details.offerId), uninstalls->finalState});
                });
        // Registered last, when the component is complete. SetUp itself broadcasts nothing, so no
        // message is missed.
        component->mailbox().registerMailbox();
    }
    // Takes things down in reverse: queued work runs out first, the component goes while its
    // workers still serve, and the workers are joined before the queue system ends. One test also
    // calls this in mid-run and then SetUp() again, so it must leave nothing that a second SetUp()
    // would trip over.
    void TearDown() override {
        settle();
        component.reset();
        kernel.reset();
        globalIo.reset();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::stopAllWorkQueueThreads();
        vel::foundation::termWorkQueueSystem();
        Singleton<ObjectCache>::destroy();
        ::unsetenv("QUARN_MACHINE_ROOT");
    }

    // Puts a new info object into the store that install points to now. After a test swaps the
    // store, the states set earlier are not in the new one.
    void setInstalled(const std::string& software, ContentInstallStatus status) {
        auto made = std::make_shared<ContentInstallInfo>();
        made->softwareId = SoftwareId(software);
        made->detailedState.installStatus = status;
        install->updateInfo(SoftwareId(software), made);
    }
    // Every delivery and every uninstall task queued so far has run, and what they sent too.
    void settle() {
        // One round carries a request through the component's queue and then its task through
        // global-io. The status that task sends is handled in the next round, which may start
        // another uninstall. Draining kernel first lets both steps fit in one round. Three rounds
        // cover short chains; a long backlog needs repeated calls.
        for (int round = 0; round < 3; ++round) {
            kernel->drain();
            globalIo->drain();
        }
    }
    void announceInstall() {
        uint64_t id = 0;
        // The store goes into the cache before the message, so the id can be looked up when the
        // message arrives. The key is kept in the fixture because a later test removes the store
        // with it.
        Singleton<ObjectCache>::getMutable().addObject<InstallStore>(install, "install", id, installKey);
        broadcast(content::InstallStoreAdded{id});
        settle();
    }
    void announceCatalog() {
        uint64_t id = 0, key = 0;
        Singleton<ObjectCache>::getMutable().addObject<CatalogStore>(catalog, "catalog", id, key);
        broadcast(content::CatalogStoreAdded{id});
        settle();
    }
    void announce() {
        announceCatalog();
        announceInstall();
    }
    // Leaves the slug empty, while bySlug leaves the offer id empty, so a test picks whether the
    // component has to resolve a slug.
    static content::ContentUninstallRequest byOffer(const std::string& offer) {
        content::ContentUninstallRequest request;
        request.offerId = OfferId(offer);
        return request;
    }
    static content::ContentUninstallRequest bySlug(const std::string& slug) {
        content::ContentUninstallRequest request;
        request.slug = Slug(slug);
        return request;
    }
    void request(content::ContentUninstallRequest message) {
        broadcast(std::move(message));
        settle();
    }
    // Plays the uninstaller's part when finish is false: a final state sent here is what lets the
    // next waiting request start.
    void status(const std::string& offer, UninstallState state) {
        broadcast(content::ContentUninstallStatus{OfferId(offer), state});
        settle();
    }
    // Compares the whole line. The count runs over everything logged since the fixture was made or
    // the logger was cleared, so later checks in one test see the earlier lines too.
    size_t linesOf(const std::string& message) const {
        size_t found = 0;
        for (const auto& line : services.logger.lines()) found += line.message == message ? 1 : 0;
        return found;
    }
    size_t telemetryErrors(const std::string& message) const {
        size_t found = 0;
        for (const auto& event : services.telemetry.events()) {
            const auto& params = event.getParams();
            // The key is tested first so that events without an emsg are passed over.
            found += params.contains("emsg") && params["emsg"] == message ? 1 : 0;
        }
        return found;
    }

    Quarn::Test::TempDir root{"uninstall-component"};
    vel::foundation::testing::RecordingServices services;
    std::shared_ptr<TestCatalog> catalog = std::make_shared<TestCatalog>();
    std::shared_ptr<InstallStore> install = std::make_shared<InstallStore>();
    // Cache key from the latest announceInstall(); meaningless before the first one.
    uint64_t installKey = 0;
    std::shared_ptr<Uninstalls> uninstalls = std::make_shared<Uninstalls>();
    std::unique_ptr<QueueWorkers> kernel;
    std::unique_ptr<QueueWorkers> globalIo;
    std::unique_ptr<TestComponent> component;
};

// Compares the whole details object, so a field that took an unexpected value fails as well. The
// userId set on the request has no counterpart in the expected details, and the desktop user stays
// empty because no client pid was reported.
TEST_F(UninstallComponent, IsNamedAndMakesTheDetailsFromTheRequest) {
    EXPECT_EQ(component->getName(), "ContentUninstall");
    announce();
    auto message = byOffer("A");
    message.silent = true;
    message.skipGameIsRunningCheck = true;
    message.slug = Slug("given-slug");
    message.requestData.requestOwner = vel::domain::model::ownership::PlatformType::Steam;
    message.requestData.requestSource = vel::domain::model::ownership::RequestSource::Rtp;
    message.requestData.userId = "user";
    request(message);
    ContentUninstallDetails expected;
    expected.offerId = "A";
    expected.slug = "given-slug";
    expected.requestOwner = message.requestData.requestOwner;
    expected.requestSource = message.requestData.requestSource;
    // Not part of the request: it comes from the catalog entry for A, which add() marked as a base
    // game by default.
    expected.isBaseGame = true;
    expected.silent = true;
    expected.skipGameIsRunningCheck = true;
    EXPECT_EQ(uninstalls->last(), expected);
}

TEST_F(UninstallComponent, AnEmptyRequestIsLoggedAndChangesNothing) {
    announce();
    request(content::ContentUninstallRequest{});
    EXPECT_EQ(linesOf("Ignoring invalid uninstall request - no offerId or slug"), 1u);
    EXPECT_EQ(uninstalls->count(), 0u);
    // Nothing is taken: the next request starts at once.
    request(byOffer("B"));
    EXPECT_EQ(uninstalls->offers(), (std::vector<std::string>{"B"}));
}

TEST_F(UninstallComponent, RequestsWaitForBothStoresAndAreResolvedInArrivalOrder) {
    // A slug resolved before the offer of the same software: the later request is the duplicate.
    // The other way round the slug's request is dropped. Either way one of the pair runs.
    struct Case {
        const char* name;
        std::vector<content::ContentUninstallRequest> requests;
        std::string dropped;  // the pending offer named in the duplicate line
        std::vector<std::string> runs;
    };
    const Case cases[] = {
            {"slug first", {bySlug("game-a"), byOffer("A2"), byOffer("C")}, "A", {"A", "C"}},
            {"offer first", {byOffer("A2"), bySlug("game-a"), byOffer("C")}, "A2", {"A2", "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so each case tears that down and starts over.
        // The fixture's members survive this: the log has to be cleared and a new record made
        // before SetUp() captures it, while the filled stores are reused, unannounced because the
        // cache is new.
        TearDown();
        services.logger.clear();
        uninstalls = std::make_shared<Uninstalls>();
        SetUp();
        // Sent while neither store is known, and settled one by one, so the arrival order is fixed
        // and all three have to be held.
        for (const auto& message : c.requests) request(message);
        announceCatalog();
        EXPECT_EQ(uninstalls->count(), 0u) << "started with one store";
        announceInstall();
        ASSERT_EQ(uninstalls->count(), 1u);
        // In the first case game-a becomes pending as A, then A2 is dropped because it has the
        // same software, and the line names A. In the second A2 is pending first, game-a resolves
        // to A and is dropped, and the line names A2.
        EXPECT_EQ(linesOf("Ignoring duplicate pending uninstall request for offerId=[" + c.dropped + "]"), 1u);
        EXPECT_EQ(linesOf("Resolved uninstall request slug=[game-a] to offerId=[A]"), 1u);
        // One at a time: the second starts on the first's final status.
        const std::string first = uninstalls->last().offerId;
        status(first, UninstallState::Completed);
        ASSERT_EQ(uninstalls->count(), 2u);
        std::vector<std::string> seen = uninstalls->offers();
        // Which of the waiting requests starts first is not part of this check, so the offers are
        // compared as a sorted set.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, c.runs);
        EXPECT_EQ(uninstalls->mostAtOnce.load(), 1);
    }
}

TEST_F(UninstallComponent, ASlugRunsAsItsInstalledBaseGameAndEveryStatusCarriesThatOffer) {
    uninstalls->finish = true;
    std::mutex mutex;
    std::vector<content::ContentUninstallStatus> seen;
    // Declared after the mutex and the vector its handler uses, so it is destroyed before them.
    vel::foundation::messaging::Mailbox probe("status probe");
    {
        using namespace vel::foundation::messaging;
        // Hands a delivered message straight to the handler, so the probe needs no queue or worker
        // of its own. The handler may then run on another thread, hence the mutex.
        probe.inbox().addListener({[&](const MessagePtr& m) { probe.processMessage(m); },
                                   vel::foundation::Event<const MessagePtr&>::nextId(),
                                   {}});
        probe.subscribe(detail::ConcreteMessage<content::ContentUninstallStatus>::kPayloadTypeHash,
                        MessageHandler(
                                [&](const MessagePtr& m) {
                                    std::lock_guard lock(mutex);
                                    seen.push_back(*m->get<content::ContentUninstallStatus>());
                                },
                                VEL_SOURCE_LOCATION),
                        SubscriptionType::Shared);
        probe.registerMailbox();
    }
    announce();
    request(bySlug("game-b"));
    EXPECT_EQ(linesOf("Resolved uninstall request slug=[game-b] to offerId=[B]"), 1u);
    const auto details = uninstalls->last();
    EXPECT_EQ(details.offerId, "B");
    // The slug served to find the offer and is not passed on, unlike a slug that comes along with
    // an offer id, which the first test expects to be kept.
    EXPECT_EQ(details.slug, "");
    std::lock_guard lock(mutex);
    // Started and the final state, both sent by the fixture's uninstaller; a third would mean that
    // something else reports as well.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& one : seen) EXPECT_EQ(one.offerId.get(), "B");
}

TEST_F(UninstallComponent, ASlugWithNoInstalledBaseGameIsReportedAndDropped) {
    // Two offers share the slug game-d and each misses one condition: D is a base game that is not
    // installed, Ddlc is installed but no base game. Accepting either condition alone would start
    // an uninstall here.
    catalog->add("D", "sw-d", "game-d");
    catalog->add("Ddlc", "sw-ddlc", "game-d", false);
    setInstalled("sw-d", ContentInstallStatus::NotInstalled);
    setInstalled("sw-ddlc", ContentInstallStatus::Installed);
    announce();
    for (const char* slug : {"game-d", "no-such-game"}) {
        SCOPED_TRACE(slug);
        request(bySlug(slug));
        EXPECT_EQ(linesOf(std::string("No installed offer found for uninstall request slug=[") + slug + "]"), 1u);
    }
    // One event for each of the two slugs.
    EXPECT_EQ(telemetryErrors("install info not found"), 2u);
    EXPECT_EQ(uninstalls->count(), 0u);
    // The slot is still free.
    request(byOffer("C"));
    EXPECT_EQ(uninstalls->offers(), (std::vector<std::string>{"C"}));
}

TEST_F(UninstallComponent, DuplicatesOfTheActiveAndThePendingAreDropped) {
    announce();
    request(byOffer("A"));
    request(byOffer("A"));
    EXPECT_EQ(linesOf("Ignoring duplicate uninstall request for active offerId=[A]"), 1u);
    // Another edition of the active software by offer id is queued.
    request(byOffer("A2"));
    // Still one line: A2 was not treated as a copy of the active A, although both have the
    // software sw-a.
    EXPECT_EQ(linesOf("Ignoring duplicate uninstall request for active offerId=[A]"), 1u);
    // A slug resolving to the active offer is a duplicate of it.
    request(bySlug("game-a"));
    EXPECT_EQ(linesOf("Ignoring duplicate uninstall request for active offerId=[A]"), 2u);
    // B pending: B again is dropped; a slug resolving to B too.
    request(byOffer("B"));
    request(byOffer("B"));
    request(bySlug("game-b"));
    EXPECT_EQ(linesOf("Ignoring duplicate pending uninstall request for offerId=[B]"), 2u);
    EXPECT_EQ(uninstalls->offers(), (std::vector<std::string>{"A"}));
    // Three requests were accepted, so the first two completions start the remaining two runs and
    // the third frees the slot. The fourth finds nothing active. Had a dropped copy been queued
    // after all, the later completions would have started it and it would show in the list.
    status("A", UninstallState::Completed);
    status(uninstalls->last().offerId, UninstallState::Completed);
    status(uninstalls->last().offerId, UninstallState::Completed);
    status(uninstalls->last().offerId, UninstallState::Completed);
    std::vector<std::string> seen = uninstalls->offers();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "A2", "B"}));
}

TEST_F(UninstallComponent, OnlyAFinalStatusOfTheActiveSoftwareFreesTheSlot) {
    // Shares sw-a with the active offer but is never requested, so a report for it can match the
    // active run only through the software.
    catalog->add("A-other", "sw-a", "game-a-other");
    announce();
    // Nothing active: a final status changes nothing, and the next request starts at once.
    status("A", UninstallState::Completed);
    request(byOffer("A"));
    request(byOffer("B"));
    ASSERT_EQ(uninstalls->offers(), (std::vector<std::string>{"A"}));
    struct Row {
        const char* name;
        std::string offer;
        UninstallState state;
        bool frees;
        std::string line;
    };
    // The rows run in order against one state: A active and B waiting. The row that frees the slot
    // has to stay last, since after it B is the active one.
    const Row rows[] = {
            {"started", "A", UninstallState::Started, false, ""},
            {"another software", "C", UninstallState::Completed, false, ""},
            {"another software's error", "B", UninstallState::Failed, false, ""},
            {"an unknown state", "A", static_cast<UninstallState>(3), false, ""},
            {"another edition of it", "A-other", UninstallState::Failed, true,
             "Active uninstall finished with error for offerId=[A-other]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = uninstalls->count();
        status(row.offer, row.state);
        // A freed slot shows as one more start, because B is waiting for it.
        EXPECT_EQ(uninstalls->count(), before + (row.frees ? 1 : 0));
        if (!row.line.empty()) {
            EXPECT_EQ(linesOf(row.line), 1u);
        }
    }
    ASSERT_EQ(uninstalls->last().offerId, "B");
    // An offer the catalog does not hold counts as the active one's report.
    request(byOffer("C"));
    // At this point B is active and C waits, so C starting proves that the unknown offer ended B's
    // run. It also shows that a file access error is final, like Completed and Failed.
    status("gone", UninstallState::FileAccessDenied);
    EXPECT_EQ(linesOf("Active uninstall finished with file access error for offerId=[gone]"), 1u);
    EXPECT_EQ(uninstalls->last().offerId, "C");
    status("C", UninstallState::Completed);
    EXPECT_EQ(uninstalls->count(), 3u);
    EXPECT_EQ(uninstalls->mostAtOnce.load(), 1);
}

TEST_F(UninstallComponent, AGoneInstallStoreHoldsEverythingUntilANewOneIsAnnounced) {
    // A has to finish by itself, otherwise B would be held back by the busy slot and not by the
    // lost store.
    uninstalls->finish = true;
    announce();
    request(byOffer("A"));
    ASSERT_EQ(uninstalls->count(), 1u);
    // The task has let its stores go; the cache and the test hold the last references.
    Singleton<ObjectCache>::getMutable().removeObject(installKey);
    const std::weak_ptr<InstallStore> old = install;
    install = std::make_shared<InstallStore>();
    // Expires only when nobody holds a strong reference. If the component kept one between runs,
    // this wait would time out.
    ASSERT_TRUE(waitUntil([&] { return old.expired(); }));
    request(byOffer("B"));
    // An unrelated message must not get the waiting request started while the store is gone.
    broadcast(app::ClientProcessId{static_cast<uint32_t>(::getpid())});
    settle();
    EXPECT_EQ(uninstalls->count(), 1u);
    // The replacement store starts empty, so B has to be marked as installed again before it is
    // announced.
    setInstalled("sw-b", ContentInstallStatus::Installed);
    announceInstall();
    EXPECT_EQ(uninstalls->offers(), (std::vector<std::string>{"A", "B"}));
}

// A known peer in which nothing but the uid varies, so the outcomes in the tests below turn on the
// uid and the reported pid.
vel::services::ipc::IpcSender connectionOf(uint32_t uid) {
    vel::services::ipc::IpcSender sender;
    sender.server = 1;
    sender.connection = 1;
    sender.peerKnown = true;
    sender.uid = uid;
    sender.clientName = "QuarnDesktop";
    return sender;
}

using Running = Quarn::Test::RunningChild;
using Quarn::Test::executableOf;

class DesktopUser : public UninstallComponent {
protected:
    void reportPid(uint32_t pid, const std::optional<vel::services::ipc::IpcSender>& sender) {
        using vel::foundation::messaging::detail::ConcreteMessage;
        // Built here and not through broadcast(), because the sender mark is tied to the address
        // of this very message.
        auto message = std::make_shared<const ConcreteMessage<app::ClientProcessId>>(app::ClientProcessId{pid});
        std::optional<vel::services::ipc::senders::SenderMark> mark;
        if (sender) mark.emplace(message.get(), *sender);
        vel::foundation::messaging::Mailbox::broadcast(message);
        // Settles while mark is still in scope, so the sender can be looked up when the component
        // handles the message.
        settle();
    }
    // The user the next uninstall is given.
    std::string nextUser(const std::string& offer) {
        // Lets this run end by itself, so that a second call in the same test finds the slot free.
        uninstalls->finish = true;
        request(byOffer(offer));
        EXPECT_EQ(uninstalls->last().offerId, offer);
        return uninstalls->last().desktopUserName;
    }
};

TEST_F(DesktopUser, AsRootTheUninstallerRunsAsTheSendersOwnDesktopClientsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the desktop client as another user: needs root";
    Quarn::Test::TempDir source{"client"};
    const std::string copy = source / "QuarnDesktop";
    // Gives a harmless long-running program the desktop client's file name, so that the reported
    // pid belongs to an executable of that name.
    std::filesystem::copy_file("/bin/sleep", copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    Quarn::Test::AnotherUser nobody(copy);
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    // The directory is taken from nobody.program(), not from the copy made above, since that is
    // the path the child really runs.
    Quarn::Test::ScopedEnv installDir("QUARN_INSTALL_DIR",
                                      std::filesystem::path(nobody.program()).parent_path().string());
    announce();
    Running client(nobody.Command({nobody.program(), "600"}));
    ASSERT_GT(client.pid(), 0);
    // A new child does not run the target program until its exec has happened. Reporting the pid
    // before that would show a different executable.
    ASSERT_TRUE(waitUntil([&] { return executableOf(client.pid()) == nobody.program(); }));
    const auto pid = static_cast<uint32_t>(client.pid());

    reportPid(pid, connectionOf(65534));
    EXPECT_EQ(nextUser("A"), "nobody");

    // Another connection's user, root's pid 1, a message with no sender: the name stays.
    reportPid(pid, connectionOf(1000));
    reportPid(1, connectionOf(65534));
    reportPid(pid, std::nullopt);
    // The run for A finished by itself, so B starts at once and shows the name kept from the first
    // report.
    EXPECT_EQ(nextUser("B"), "nobody");
}

TEST_F(DesktopUser, PidsThatAreNotTheSendersOwnKeepTheName) {
    announce();
    reportPid(1, connectionOf(0));
    reportPid(static_cast<uint32_t>(::getpid()), std::nullopt);
    // This process runs as geteuid(), so a uid one higher cannot be its owner.
    reportPid(static_cast<uint32_t>(::getpid()), connectionOf(::geteuid() + 1));
    EXPECT_EQ(nextUser("A"), "");

    pid_t dead = ::fork();
    // _exit ends the child without running the test program's exit handlers, and it may be called
    // after a fork from a process with several threads.
    if (dead == 0) ::_exit(0);
    int status = 0;
    // Reaping the child removes its process entry; until then the pid would still name a zombie.
    // The uid given next does match, so the lookup itself is what fails.
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);
    reportPid(static_cast<uint32_t>(dead), connectionOf(::geteuid()));
    size_t errors = 0;
    const std::string prefix = "Failed to get user name for pid=[" + std::to_string(dead) + "], error: [";
    // rfind from position 0 tests for a prefix. The error text that follows is left open because
    // it depends on the system.
    for (const auto& line : services.logger.lines()) errors += line.message.rfind(prefix, 0) == 0 ? 1 : 0;
    EXPECT_EQ(errors, 1u);
}

TEST_F(UninstallComponent, RequestsFromManyThreadsRunEveryOfferOneAtATime) {
    uninstalls->finish = true;
    std::vector<std::string> offers;
    for (int i = 0; i < 10; ++i) {
        const std::string offer = "T" + std::to_string(i);
        catalog->add(offer, "sw-" + offer, "slug-" + offer);
        setInstalled("sw-" + offer, ContentInstallStatus::Installed);
        offers.push_back(offer);
    }
    announce();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            // Threads 0 and 2 send offers 0 to 4, threads 1 and 3 send 5 to 9: for t = 3 and i =
            // 4, (15 + 4) % 10 = 9. The two requests for one offer thus come from different
            // threads and may arrive in any order.
            for (int i = 0; i < 5; ++i) broadcast(byOffer(offers[(t * 5 + i) % 10]));
        });
    }
    for (auto& thread : senders) thread.join();
    // Each of the ten offers was asked for twice; a copy is dropped or, asked again after its
    // run, runs again. Every offer runs at least once, and never two at a time.
    ASSERT_TRUE(waitUntil([&] {
        // Settling once covers only a few runs in a row, so it is repeated with each poll until
        // all ten offers have been seen.
        settle();
        std::set<std::string> seen;
        for (const auto& offer : uninstalls->offers()) seen.insert(offer);
        return seen.size() == offers.size() && uninstalls->running.load() == 0;
    }));
    EXPECT_EQ(uninstalls->mostAtOnce.load(), 1);
    // Four threads send five requests each, so more than 20 runs would mean that one request ran
    // twice.
    EXPECT_LE(uninstalls->count(), 20u);
}

}  // namespace
