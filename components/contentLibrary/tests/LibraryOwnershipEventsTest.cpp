// Ownership events over the real subscription transport, from a python3-websockets server that
// pushes what the test writes to its control file: an error, a change of ownership, the server's
// completion; and the road of one change through both stores to the library's announcements.

#include "RefreshSupport.h"
#include "SubsTransportPeers.h"

#include <vel/services/graphql/Subscriptions.h>
#include <vel/services/tolmHttp/TolmWebsocketSubsTransport.h>

#include <quarn/test/TestKit.h>

#include <fstream>

namespace library_test {
namespace {

using substransport_test::LoggingServer;
using vel::LogSeverity;
namespace subs = vel::services::graphql;

// argv: log file, options {"control": file}. Speaks "graphql-transport-ws": acknowledges
// "connection_init" and keeps the last subscription's id. Each line appended to the control file
// is a message ("next", "error" or "complete" with its payload) sent for that id. Logs "PORT n",
// "CONN k", "RECV k <text>", "SENT <text>".
constexpr const char* kPushServer = R"PY(
import asyncio, json, os, signal, sys
import websockets
signal.alarm(240)
log = open(sys.argv[1], 'a', buffering=1)
control = json.loads(sys.argv[2])['control']
count = 0
latest = {}
async def handle(ws, path=None):
    global count
    count += 1
    k = count
    log.write('CONN %d\n' % k)
    try:
        async for text in ws:
            log.write('RECV %d %s\n' % (k, text))
            message = json.loads(text)
            if message.get('type') == 'connection_init':
                await ws.send(json.dumps({'type': 'connection_ack'}))
            elif message.get('type') == 'subscribe':
                latest['ws'], latest['id'] = ws, message['id']
    except websockets.ConnectionClosed:
        pass
async def push():
    done = 0
    while True:
        await asyncio.sleep(0.02)
        if not os.path.exists(control) or 'ws' not in latest:
            continue
        with open(control) as f:
            lines = [line for line in f.read().split('\n') if line]
        for line in lines[done:]:
            message = json.loads(line)
            message['id'] = latest['id']
            text = json.dumps(message)
            await latest['ws'].send(text)
            log.write('SENT %s\n' % text)
        done = len(lines)
async def main():
    async with websockets.serve(handle, '127.0.0.1', 0, subprotocols=['graphql-transport-ws'],
                                ping_interval=None) as server:
        log.write('PORT %d\n' % server.sockets[0].getsockname()[1])
        await push()
asyncio.run(main())
)PY";

// Each test gets a push server of its own, and the test drives it through a control file instead
// of a socket. push() appends to that file, subscribes() reads back from the server's log what the
// library sent, and handle() and telemetry() show the library's side.
class LibraryOwnershipEvents : public RefreshFixture {
protected:
    // The base fixture comes first. A fatal failure inside it only leaves the base SetUp(), so it
    // has to be looked for here before going on. The server's address is in the config before the
    // transport is created.
    void SetUp() override {
        RefreshFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(server.port(), 0) << server.errors();
        config().set("graphql.subscriptionUrl", server.url(), vel::config::ConfigScope::App);
        subs::initSubscriptions(std::make_unique<subs::TolmWebsocketSubsTransport>());
        subs::authenticateSubscriptions(vel::domain::model::auth::AccessToken("tok"));
    }
    // The library goes while the subscription manager still exists, and the base fixture goes
    // last. GoogleTest runs TearDown() even after a fatal failure in SetUp(), so the manager may
    // never have been created; hence the null check.
    void TearDown() override {
        destroyLibrary();
        if (subs::gGlobalSubManager != nullptr) {
            subs::disconnectSubscriptions();
            subs::destroySubscriptions();
        }
        RefreshFixture::TearDown();
    }

    // Sends one message for the latest subscription.
    void push(const json& message) {
        // The temporary stream is closed at the end of the statement, so the line is in the file
        // before the wait begins. dump() without an indent keeps the message on one line, as the
        // server's split needs. The file may only grow: the server skips as many lines as it has
        // already sent, and a rewritten file would have its first lines skipped.
        std::ofstream(mControl, std::ios::app) << message.dump() << "\n";
        // The log keeps its old "SENT" lines, so the count to wait for grows with each push: 1 for
        // the first, 2 for the second. This proves that the server has sent the message, not that
        // the library has handled it, so callers still wait for the effect.
        ASSERT_TRUE(server.waitFor("SENT ", ++mPushed)) << server.errors();
    }

    // The subscribe messages in order of arrival, so index 0 is the first subscription and index 1
    // its successor.
    std::vector<json> subscribes() const {
        std::vector<json> found;
        for (const std::string& line : server.lines("RECV ")) {
            // Index 5 is the first digit of the connection number, so the search finds the space
            // after it. In "RECV 12 {...}" that space is at 7 and the JSON begins at 8. Text that
            // is no JSON gives a discarded value instead of an exception.
            const auto message = json::parse(line.substr(line.find(' ', 5) + 1), nullptr, false);
            if (!message.is_discarded() && message.value("type", "") == "subscribe") found.push_back(message);
        }
        return found;
    }
    // Reads the field on the library's own queue, not from the test's thread. The tests take 0 to
    // mean that there is no subscription.
    subs::SubscriptionHandle handle() {
        subs::SubscriptionHandle current = 0;
        onKernel([&] { current = impl().mEntitlementSubscriptionId; });
        return current;
    }
    // Nothing is cleared between steps, so a count covers everything recorded since the test
    // began.
    std::vector<json> telemetry(const std::string& taxonomy) const {
        std::vector<json> found;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) found.push_back(event.getParams());
        }
        return found;
    }

    // The order of these members matters: the path is made from the directory, and the server's
    // options from the path.
    Quarn::Test::TempDir mControlDir{"quarn-ownership-push"};
    std::string mControl = mControlDir / "control";
    LoggingServer server{kPushServer, json{{"control", mControl}}.dump()};
    size_t mPushed = 0;
};

// The steps share one subscription and build on each other. The handle must outlive the error, and
// only the completion may replace it, which is why the completion comes last.
TEST_F(LibraryOwnershipEvents, ErrorsChangesAndCompletion) {
    makeLibrary(true);
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return subscribes().size() == 1; }, std::chrono::seconds(30)))
            << server.errors();
    const subs::SubscriptionHandle first = handle();
    ASSERT_NE(first, 0u);

    // An error is only told; the subscription stays.
    const json errors = json::array({{{"message", "boom"}}});
    push({{"type", "error"}, {"payload", errors}});
    // push() returns once the server has sent, so the library may not have heard the error yet.
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return !entlErrors().empty(); }));
    const auto told = telemetry("entl.erro.msg");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].at("command"), "SubscriptionError");
    // Parsed before comparing, so spacing and key order in the reported text don't matter.
    EXPECT_EQ(json::parse(told[0].at("estr").get<std::string>()), errors);
    EXPECT_EQ(told[0].at("trigger"), "SubscriptionEvent");
    EXPECT_EQ(handle(), first);

    // A change of ownership: told, logged, and a reload from the account backend.
    startOnlineSession("u1");
    // The route stands before the push because the reload follows without further action by the
    // test. An empty list will do, as only the request matters here.
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({})});
    const json data = {{"ownedGameProduct", {{"ownedProductOfferId", "OF-9"}}}};
    push({{"type", "next"}, {"payload", {{"data", data}}}});
    // The event is told and logged before the reload's request goes out, so once the request has
    // arrived the checks below need no wait of their own.
    ASSERT_TRUE(standIn.waitForRequests("getLegacyEntitlements", 1));
    const json notification = {{"size", 1}, {"command", "ostrel-welk"}, {"trigger", "SubscriptionEvent"}};
    EXPECT_EQ(telemetry("entl.notif.received"), std::vector<json>{notification});
    const std::string prefix = "Entitlement changed: [";
    const auto changed = logLines(LogSeverity::DEBUG, prefix);
    ASSERT_EQ(changed.size(), 1u);
    // Cuts the JSON out of "Entitlement changed: [...]". The prefix has 22 characters, so for n
    // characters of JSON the line has 23 + n, and the length passed is n, without the closing
    // bracket.
    EXPECT_EQ(json::parse(changed[0].substr(prefix.size(), changed[0].size() - prefix.size() - 1)), data);
    EXPECT_EQ(logLines(LogSeverity::INFO, "reloadEntitlements() called"),
              std::vector<std::string>{"reloadEntitlements() called with trigger=[SubscriptionEvent]"});

    // The server's completion: subscribed again under a new handle.
    push({{"type", "complete"}});
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return subscribes().size() == 2; }, std::chrono::seconds(30)))
            << server.errors();
    const subs::SubscriptionHandle second = handle();
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    // The handle is also the id on the wire, and the second subscription repeats the first one's
    // query.
    EXPECT_EQ(subscribes()[1].at("id"), second);
    EXPECT_EQ(subscribes()[1].at("payload").at("query"), subscribes()[0].at("payload").at("query"));
    // Still the one error from the first step: the completion isn't reported as an error.
    EXPECT_EQ(telemetry("entl.erro.msg").size(), 1u);
}

// The handler is called directly on the library's queue, without the server. Both calls have ended
// when onKernel() returns, so the absence of announcements can be checked at once.
TEST_F(LibraryOwnershipEvents, OtherEventsAreOnlyLogged) {
    makeLibrary(false);
    services.logger.clear();
    probe.clear();
    onKernel([&] {
        impl().onEntitlementSubscriptionEvent(subs::SubscriptionEventType::Subscribed, "");
        impl().onEntitlementSubscriptionEvent(subs::SubscriptionEventType::Unsubscribed, "");
    });
    EXPECT_EQ(logLines(LogSeverity::DEBUG, "Ownership subscription state changed"),
              (std::vector<std::string>{"Ownership subscription state changed type=[1]",
                                        "Ownership subscription state changed type=[3]"}));
    EXPECT_TRUE(entlErrors().empty());
    EXPECT_TRUE(telemetry("entl.notif.received").empty());
    EXPECT_TRUE(probe.types().empty());
}

// One change of ownership on real peers: the push, the account backend's list, the catalog's
// answer, and the library announced in order.
TEST_F(LibraryOwnershipEvents, TheRoadOfOneEvent) {
    makeLibrary(true);
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return subscribes().size() == 1; }, std::chrono::seconds(30)))
            << server.errors();
    json catalog = {{"offers", json::object()}, {"products", json::object()}, {"steam", json::object()}};
    // The loop variable is a std::string, not the literal's pointer, because "slug-" + id needs
    // one.
    for (const std::string id : {"OF-01", "OF-02"}) {
        catalog["offers"][id] = catalog_test::offer(id);
        catalog["products"][id] = catalog_test::product(id, "slug-" + id);
    }
    standIn.setCatalog(catalog);
    contentlibrary_test::StandInReply fromCatalog;
    fromCatalog.fromCatalog = true;
    standIn.setRoute("getLegacyCatalogDefs", {fromCatalog});
    // Item 12 is listed before 11 on purpose: the library announced at the end has them the other
    // way round, so it doesn't just repeat the backend's order.
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({ostrelItem("12", "OF-02"), ostrelItem("11", "OF-01")})});
    startOnlineSession("u1");
    // From here on the probe holds only what follows the push.
    probe.clear();

    // The event names OF-02 alone, yet the library must end up with OF-01 too: the content comes
    // from the backend's full list, not from the event.
    push({{"type", "next"}, {"payload", {{"data", {{"ownedGameProduct", {{"ownedProductOfferId", "OF-02"}}}}}}}});
    // This is the last of the three announcements, so the two before it are already recorded when
    // the wait ends.
    ASSERT_TRUE(contentlibrary_test::waitUntil(
            [&] { return !probe.payloads<content::EntitlementDataLoaded>().empty(); }, std::chrono::seconds(30)));

    // Other message types are left out, but repeats are kept, so a second announcement of any of
    // the three would fail the comparison.
    std::vector<std::string> library;
    for (const std::string& type : probe.types()) {
        if (type == "EntitlementCacheUpdated" || type == "ContentUpdated" || type == "EntitlementDataLoaded")
            library.push_back(type);
    }
    EXPECT_EQ(library,
              (std::vector<std::string>{"EntitlementCacheUpdated", "ContentUpdated", "EntitlementDataLoaded"}));
    // One event causes exactly one request for the list. The number of catalog requests is left
    // open.
    ASSERT_EQ(standIn.requests("getLegacyEntitlements").size(), 1u);
    ASSERT_FALSE(standIn.requests("getLegacyCatalogDefs").empty());

    const auto updated = probe.payloads<content::ContentUpdated>();
    ASSERT_EQ(updated.size(), 1u);
    // Python's own JSON parser reads the announced document, and the items are printed in document
    // order, so the comparison covers both the pairing of ids with offers and their order.
    const auto read = Quarn::Test::RunPython(
            "import json, sys\n"
            "document = json.load(sys.stdin)\n"
            "print(' '.join(i['entitlementID'] + '=' + i['ostrelEntitlement']['offerId']"
            " for i in document['contentInfos']))\n",
            {}, updated[0].serializedContent);
    ASSERT_TRUE(read.ok()) << read.err;
    EXPECT_EQ(read.out, "11=OF-01 12=OF-02\n");
}

}  // namespace
}  // namespace library_test
