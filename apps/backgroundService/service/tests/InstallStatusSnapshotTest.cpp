// The stores other components announce, the install status snapshot through the project's
// IpcClient (its JSON read by Python), the base-game records for the clients only, and the
// cache clear through the restart.

#include "ComponentClients.h"

#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/InstallStore.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace componenttest;
namespace msg = vel::domain::messages;
namespace content = vel::domain::model::content;
namespace catalog = vel::domain::model::catalog;
using vel::LogSeverity;
using vel::domain::model::SoftwareId;
using vel::foundation::messaging::Mailbox;

// Drives the component in process and checks what a connected client receives. A test puts a store
// into the harness's cache, broadcasts a message carrying the id it got, and deliver() runs the
// queues so that answers can reach atClient. A status request made before the install store is
// known is answered when that store is announced. Where nothing more may arrive, settle() has to
// run before the messages are counted, or a late one would go unnoticed.
std::shared_ptr<content::ContentInstallInfo> record(const std::string& id, const std::string& path) {
    auto info = std::make_shared<content::ContentInstallInfo>();
    info->softwareId = SoftwareId(id);
    info->baseInstallPath = path;
    return info;
}

// The locale serves as a mark that tells entries with the same software id apart in the result.
catalog::CatalogEntry entry(const std::string& softwareId, const std::string& locale) {
    catalog::CatalogEntry e;
    e.catalogIds.softwareId = SoftwareId(softwareId);
    e.catalogDef.supportedLocales = {locale};
    return e;
}

// Visits its entries in the order given.
class ListedCatalog : public catalog::CatalogStore {
public:
    explicit ListedCatalog(std::vector<catalog::CatalogEntry> entries) : mListed(std::move(entries)) {}
    void forEachEntry(std::function<void(const catalog::CatalogEntry&)> visit) const override {
        // An empty function is refused even when the list has no entries, where the loop alone
        // would never call it.
        if (!visit) throw std::bad_function_call();
        for (const auto& e : mListed) visit(e);
    }

private:
    std::vector<catalog::CatalogEntry> mListed;
};

class InstallStatusSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        QUARN_REQUIRE_ROOT_FOR_SUITE_CLIENTS();
        h.makeComponent();
        h.makeFront();
        // The store is filled here but not put into the cache, so each test decides when the
        // component learns of it.
        installs->updateInfo(SoftwareId("A"), record("A", "/games/a"));
        installs->updateInfo(SoftwareId("B"), record("B", "/games/b"));
        installs->updateInfo(SoftwareId("C"), record("C", "/games/c"));
    }
    void deliver(const MessagePtr& m) {
        Mailbox::broadcast(m);
        h.queues.runAll();
    }
    // Waits the second a late answer would take.
    void settle() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end) {
            // The queues are run over and over, because an answer that is only queued would not
            // show up in the client's count.
            h.queues.runAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    ComponentHarness h;
    std::shared_ptr<content::InstallStore> installs = std::make_shared<content::InstallStore>();
    // Covers a repeated id, an empty id and an id without an install record, while B and C have
    // records but no catalog entry. In the snapshot the first entry for A wins, the one without an
    // id is left out, and D appears although it is not installed.
    std::shared_ptr<ListedCatalog> catalogStore = std::make_shared<ListedCatalog>(std::vector<catalog::CatalogEntry>{
            entry("A", "first-A"), entry("", "no-id"), entry("D", "only-D"), entry("A", "second-A")});
    Received atClient;
};

TEST_F(InstallStatusSnapshot, AnsweredOnceTheInstallStoreArrivesWithTheCatalogAsKnown) {
    auto desktop = connectClient(h, atClient, "QuarnDesktop", {typeName<msg::content::InstallStatus>()});
    const uint64_t catalogId = h.addToCache(std::shared_ptr<catalog::CatalogStore>(catalogStore), "catalog");
    deliver(message(msg::content::CatalogStoreAdded{catalogId}));

    // Cleared so that the count of errors below comes from the two requests alone.
    h.services.logger.clear();
    deliver(message(msg::content::GetInstallStatus{}));
    deliver(message(msg::content::GetInstallStatus{}));
    settle();
    EXPECT_EQ(atClient.size(), 0u);
    // Each request logs its own error, yet the two together get a single answer once the store
    // arrives.
    EXPECT_EQ(h.logged(LogSeverity::ERROR, "Install Store not ready"), 2u);

    const uint64_t installId = h.addToCache(installs, "installs");
    deliver(message(msg::content::InstallStoreAdded{installId}));
    ASSERT_TRUE(h.queues.runUntil([&] { return atClient.size() >= 1; }));
    // A later catalog announcement sends nothing more, nor does a second install store one.
    deliver(message(msg::content::CatalogStoreAdded{catalogId}));
    deliver(message(msg::content::InstallStoreAdded{installId}));
    settle();
    const auto got = atClient.take();
    ASSERT_EQ(got.size(), 1u);

    auto packed = got[0]->serialize(1);
    ASSERT_TRUE(packed.isOk());
    // The payload goes through a file to another JSON reader, so the text itself is checked and
    // not just this project's own parsing of it. Python keeps the order of the keys, which lets
    // the script check that contentInfo comes before catalogInfo; records and entries are sorted,
    // as their order is not part of the check.
    Quarn::Test::WriteFile(h.dir / "status.json", packed.peekUnchecked().payload);
    const auto read = Quarn::Test::RunPython(
            "import json,sys\n"
            "d=json.load(open(sys.argv[1]))\n"
            "print(list(d)[:2])\n"
            "print(sorted((r['softwareId'], r['baseInstallPath']) for r in d['contentInfo']))\n"
            "print(sorted((k, v['supportedLocales']) for k, v in d['catalogInfo'].items()))\n",
            {std::string(h.dir / "status.json")});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out,
              "['contentInfo', 'catalogInfo']\n"
              "[('A', '/games/a'), ('B', '/games/b'), ('C', '/games/c')]\n"
              "[('A', ['first-A']), ('D', ['only-D'])]\n");
    // The client leaves and the queues are emptied while atClient and the harness still exist.
    desktop->disconnect();
    h.queues.runAll();
}

TEST_F(InstallStatusSnapshot, WithoutACatalogTheSnapshotWarnsAndAStoreGoneIsNotReady) {
    auto desktop = connectClient(h, atClient, "QuarnDesktop", {typeName<msg::content::InstallStatus>()});
    deliver(message(msg::content::InstallStoreAdded{h.addToCache(installs, "installs")}));
    deliver(message(msg::content::GetInstallStatus{}));
    ASSERT_TRUE(h.queues.runUntil([&] { return atClient.size() >= 1; }));
    const auto status = atClient.all<msg::content::InstallStatus>();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].contentInfo.size(), 3u);
    // A missing catalog does not hold the answer back: the records are sent with an empty
    // catalogInfo and one warning. Only a missing install store does.
    EXPECT_TRUE(status[0].catalogInfo.empty());
    EXPECT_EQ(h.logged(LogSeverity::WARN, "Catalog Store not ready"), 1u);

    // An announcement that does not resolve forgets the store.
    deliver(message(msg::content::InstallStoreAdded{999999}));
    deliver(message(msg::content::GetInstallStatus{}));
    settle();
    // Still the one message from before, since all() leaves the messages in place where take()
    // removes them.
    EXPECT_EQ(atClient.size(), 1u);
    EXPECT_EQ(h.logged(LogSeverity::ERROR, "Install Store not ready"), 1u);
    desktop->disconnect();
    h.queues.runAll();
}

TEST_F(InstallStatusSnapshot, BaseGameRecordsInRequestOrderToTheClientsOnly) {
    auto desktop = connectClient(h, atClient, "QuarnDesktop", {typeName<msg::content::BaseGameInstallUpdated>()});
    // Listens inside the process for the same message type, to show that the records go to clients
    // and are not broadcast here as well.
    auto probe = InProcessProbe::of<msg::content::BaseGameInstallUpdated>();
    const uint64_t installId = h.addToCache(installs, "installs");

    deliver(message(msg::content::BaseGameInstallStateChanged{
            installId, {SoftwareId("A"), SoftwareId("X"), SoftwareId("B"), SoftwareId("A")}}));
    // A store that is not in the cache still gets its (empty) answer.
    h.services.logger.clear();
    deliver(message(msg::content::BaseGameInstallStateChanged{installId + 999, {SoftwareId("A")}}));
    ASSERT_TRUE(h.queues.runUntil([&] { return atClient.size() >= 2; }));
    const auto updates = atClient.all<msg::content::BaseGameInstallUpdated>();
    ASSERT_EQ(updates.size(), 2u);
    std::vector<std::string> ids;
    for (const auto& info : updates[0].contentInfo) ids.push_back(info.softwareId.get());
    // The request named A, X, B, A. X has no record and is dropped, while the second A is kept, so
    // the answer follows the request and is not reduced to distinct ids.
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_TRUE(updates[1].contentInfo.empty());
    EXPECT_EQ(h.logged(LogSeverity::ERROR, "Install Store not ready"), 1u);
    settle();
    EXPECT_EQ(probe->received.size(), 0u);
    desktop->disconnect();
    h.queues.runAll();
}

TEST_F(InstallStatusSnapshot, ClearAppCacheTellsTheClientBeforeTheRestartTaskRuns) {
    auto desktop = connectClient(h, atClient, "QuarnDesktop", {typeName<msg::application::ShutdownAppSuite>()});
    std::vector<size_t> seenAtStop;
    // Stands in for stopping the suite's processes and notes how many messages the client had by
    // then. It does not run the queues while it waits, so the shutdown message must already be on
    // its way. If it never comes, 0 is recorded after the deadline.
    h.impl().mStopSuiteProcesses = [&](vel::apps::suite::RepairStateApp, std::chrono::milliseconds) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (atClient.size() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seenAtStop.push_back(atClient.size());
        return true;
    };
    Mailbox::broadcast(message(msg::application::ClearAppCache{}));
    h.queues.runAll();
    // One element means the stop ran once; its value 1 means the client had been told before it.
    EXPECT_EQ(seenAtStop, std::vector<size_t>{1});
    const auto shutdowns = atClient.all<msg::application::ShutdownAppSuite>();
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(static_cast<int>(shutdowns[0].requestSource), 0);
    // Read with a default of 0, so a 1 shows that the setting was written.
    EXPECT_EQ(h.config().get<int32_t>("machine.bgsStartAction", 0), 1);
    desktop->disconnect();
    h.queues.runAll();
}

}  // namespace
