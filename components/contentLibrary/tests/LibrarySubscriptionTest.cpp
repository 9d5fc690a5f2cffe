// The ownership subscription over the real subscription transport and a python3-websockets server
// speaking "graphql-transport-ws": opened once, ended when the library goes (a later "next"
// reaches nothing), and the mailbox subscriptions that the connectivity gate leaves out.

#include "LibrarySupport.h"
#include "SubsTransportPeers.h"

#include <vel/domain/messages/application/ApplicationStateChanged.h>
#include <vel/domain/messages/application/NetworkStateChanged.h>
#include <vel/services/graphql/Subscriptions.h>
#include <vel/services/tolmHttp/TolmWebsocketSubsTransport.h>

#include <regex>

namespace library_test {
namespace {

using substransport_test::LoggingServer;
using vel::LogSeverity;
namespace subs = vel::services::graphql;

// argv: log file. Acknowledges "connection_init", answers every "subscribe" with one "next", and
// answers a "complete" with one more "next" for the same id (a late event), logged as "LATE k".
// Logs "PORT n", "CONN k", "RECV k <text>".
constexpr const char* kOwnershipServer = R"PY(
import asyncio, json, signal, sys
import websockets
signal.alarm(120)
log = open(sys.argv[1], 'a', buffering=1)
count = 0
async def handle(ws, path=None):
    global count
    count += 1
    k = count
    log.write('CONN %d\n' % k)
    try:
        async for text in ws:
            log.write('RECV %d %s\n' % (k, text))
            message = json.loads(text)
            kind = message.get('type')
            if kind == 'connection_init':
                await ws.send(json.dumps({'type': 'connection_ack'}))
            elif kind == 'subscribe':
                await ws.send(json.dumps({'id': message['id'], 'type': 'next',
                    'payload': {'data': {'ownedGameProduct': {'ownedProductOfferId': 'OF-1'}}}}))
            elif kind == 'complete':
                await ws.send(json.dumps({'id': message['id'], 'type': 'next',
                    'payload': {'data': {'ownedGameProduct': {'ownedProductOfferId': 'OF-2'}}}}))
                log.write('LATE %d\n' % k)
    except websockets.ConnectionClosed:
        pass
async def main():
    async with websockets.serve(handle, '127.0.0.1', 0, subprotocols=['graphql-transport-ws'],
                                ping_interval=None) as server:
        log.write('PORT %d\n' % server.sockets[0].getsockname()[1])
        await asyncio.Future()
asyncio.run(main())
)PY";

class LibrarySubscription : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(server.port(), 0) << server.errors();
        config().set("graphql.subscriptionUrl", server.url(), vel::config::ConfigScope::App);
        subs::initSubscriptions(std::make_unique<subs::TolmWebsocketSubsTransport>());
        subs::authenticateSubscriptions(vel::domain::model::auth::AccessToken("tok"));
    }
    void TearDown() override {
        destroyLibrary();
        if (subs::gGlobalSubManager != nullptr) {
            subs::disconnectSubscriptions();
            subs::destroySubscriptions();
        }
        LibraryFixture::TearDown();
    }

    // The "subscribe" texts the server received, in order.
    std::vector<nlohmann::json> subscribes() const {
        std::vector<nlohmann::json> found;
        for (const std::string& line : server.lines("RECV ")) {
            const auto message = nlohmann::json::parse(line.substr(line.find(' ', 5) + 1), nullptr, false);
            if (!message.is_discarded() && message.value("type", "") == "subscribe") found.push_back(message);
        }
        return found;
    }
    size_t dataEvents() const { return logLines(LogSeverity::DEBUG, "Entitlement changed: [").size(); }

    LoggingServer server{kOwnershipServer};
};

TEST_F(LibrarySubscription, OneSubscriptionThatEndsWithTheLibrary) {
    makeLibrary(true);
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return subscribes().size() == 1; }, std::chrono::seconds(30)))
            << server.errors();
    const std::string query = subscribes()[0].at("payload").at("query").get<std::string>();
    const std::string compact = std::regex_replace(query, std::regex("\\s+"), " ");
    EXPECT_EQ(compact, "subscription { ownedGameProduct { ownedProductOfferId } }");
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return dataEvents() == 1; }, std::chrono::seconds(30)));
    // The rest of the event's handling (its refresh) is over too.
    ASSERT_TRUE(runOn(kernel(), [] {}));

    // A second attempt keeps the first handle and says so once.
    subs::SubscriptionHandle first = 0, after = 0;
    const size_t mark = entlErrors().size();
    onKernel([&] {
        first = impl().mEntitlementSubscriptionId;
        impl().subscribeToEntitlementEvents();
        after = impl().mEntitlementSubscriptionId;
    });
    EXPECT_NE(first, 0u);
    EXPECT_EQ(after, first);
    EXPECT_EQ(since(mark), std::vector<std::string>{"SubscriptionError|attempted double subscribe|SubscriptionEvent"});
    EXPECT_EQ(logLines(LogSeverity::WARN, "double subscribe"),
              std::vector<std::string>{"No need to double subscribe to entitlement events"});

    // Going ends the subscription; the server's late event finds no library.
    destroyLibrary();
    ASSERT_TRUE(server.waitFor("LATE 1")) << server.errors();
    std::vector<nlohmann::json> completes;
    for (const std::string& line : server.lines("RECV 1 ")) {
        const auto message = nlohmann::json::parse(line.substr(7), nullptr, false);
        if (!message.is_discarded() && message.value("type", "") == "complete") completes.push_back(message);
    }
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].at("id"), first);
    // Whatever the manager still delivers has gone through the kernel's queue by now.
    ASSERT_TRUE(runOn(vel::foundation::getGlobalComputeQueue(), [] {}));
    ASSERT_TRUE(runOn(kernel(), [] {}));
    EXPECT_EQ(dataEvents(), 1u);
}

TEST_F(LibrarySubscription, NoneWithTheFlagFalse) {
    makeLibrary(false);
    subs::SubscriptionHandle handle = 1;
    onKernel([&] { handle = impl().mEntitlementSubscriptionId; });
    EXPECT_EQ(handle, 0u);
    // A subscription of the test's own, which the server sees once the library's would have been.
    const auto marker = subs::subscribe(
            "subscription { marker }", [](subs::SubscriptionEventType, std::string) {}, kernel(), "marker");
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return !subscribes().empty(); }, std::chrono::seconds(30)))
            << server.errors();
    ASSERT_EQ(subscribes().size(), 1u);
    EXPECT_EQ(subscribes()[0].at("payload").at("query"), "subscription { marker }");
    subs::unsubscribe(marker);
}

TEST_F(LibrarySubscription, TheConnectivityGateLeavesApplicationStateOut) {
    for (const bool gate : {false, true}) {
        SCOPED_TRACE(gate);
        destroyLibrary();
        config().set("features.connectivity_experience_ux", gate ? "true" : "false", vel::config::ConfigScope::App);
        makeLibrary(false);
        services.logger.clear();
        using vel::foundation::messaging::detail::ConcreteMessage;
        namespace app = vel::domain::messages::application;
        // State 0 is neither online nor offline: said at ERROR by the handler, when subscribed.
        vel::foundation::messaging::Mailbox::broadcast(
                std::make_shared<const ConcreteMessage<app::ApplicationStateChanged>>(app::ApplicationStateChanged{}));
        ASSERT_TRUE(runOn(kernel(), [] {}));
        EXPECT_EQ(logLines(LogSeverity::ERROR, "Unknown Application State").size(), gate ? 0u : 1u);
    }
}

}  // namespace
}  // namespace library_test
