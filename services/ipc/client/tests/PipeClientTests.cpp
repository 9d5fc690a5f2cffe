/*
 * Drives the pipe IPC client against a scripted raw server over a real endpoint in a temporary
 * directory, and checks what each side saw. The fixture creates the server and the client with
 * matching default keys; client events arrive through a worker queue and are recorded in a shared
 * recorder that the tests wait on. A second fixture drives the backend object directly, because
 * draining and termination are reached there step by step. The last two tests belong together: one
 * is a server program that the other launches as a different user through an environment variable.
 * Request ids are checked as exact numbers, so an extra message on the wire shifts them and fails
 * a test.
 */
#include "ClientTestSupport.h"
#include "PipeIpcTestPeer.h"

#include <vel/services/ipc/IpcClientPipe.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

namespace vel::services::ipc::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measures the packed size of an empty note with the same count and fills the rest with text, so
// the result packs to exactly packedSize bytes. This holds as long as the overhead does not depend
// on the text's length. packedSize must be at least that overhead, because the unsigned
// subtraction would wrap to a huge string length.
foundation::messaging::MessagePtr noteOfPackedSize(size_t packedSize, uint32_t count) {
    const size_t overhead = packAnyMessage(makeNote("", count)).unwrapUnchecked().packedData.size();
    return makeNote(std::string(packedSize - overhead, 'n'), count);
}

// kind is the position of an alternative in ConnectError. The isError() test comes first so the
// error is not peeked at on a success.
bool isError(const vel::Result<void, ConnectError>& result, size_t kind) {
    return result.isError() && result.peekErrorUnchecked().index() == kind;
}
// These are positions in ConnectError's list of alternatives: reordering that list changes what
// the tests compare against without a compile error.
constexpr size_t kStopping = 0;
constexpr size_t kFailedToConnect = 7;
constexpr size_t kFailedToSubscribe = 8;

// The names of this process's threads, as the OS shows them.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    // When the directory cannot be opened, dir is null, the loop body never runs and the list
    // comes back empty.
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        // A thread may end between the listing and this open. getline then leaves line empty, and
        // the empty name matches no lifecycle prefix.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        names.push_back(line);
    }
    if (dir) ::closedir(dir);
    return names;
}
// Lifecycle threads of clients whose names start with prefix; the OS keeps 15 bytes of a name.
size_t lifecycleThreads(const std::string& prefix = "") {
    // "IpcClientPipe-" takes 14 of the 15 bytes, so just one character of prefix can tell clients
    // apart: "x" gives "IpcClientPipe-x", while "client-name" is cut to "IpcClientPipe-c".
    const std::string shown = ("IpcClientPipe-" + prefix).substr(0, 15);
    size_t n = 0;
    // rfind with position 0 can match only at the start of the name; the comparison then adds 1 or
    // 0.
    for (const auto& name : threadNames()) n += name.rfind(shown, 0) == 0;
    return n;
}

PipeEnvelopeType typeOf(const RawPipePeer::Received& in) { return static_cast<PipeEnvelopeType>(in.envelope.type); }

// Answers registrations only.
void answerRegistrations(RawPipePeer& peer, const RawPipePeer::Received& in) {
    // A client can therefore connect, but its later requests stay pending, which is what the drain
    // tests need.
    if (typeOf(in) == PipeEnvelopeType::RegisterClient) answerEverything(peer, in);
}

class PipeClientTest : public ClientTest {
protected:
    // Builds a client that is not yet connected. Both listeners are attached before it is
    // returned, so the first connection event cannot be missed; they run on the worker queue,
    // which is why tests wait on seen and do not read it straight after a call.
    std::unique_ptr<IpcClient> makePipeClient(std::vector<std::string> plan,
                                              std::optional<uint32_t> expectedUid = std::nullopt,
                                              std::vector<uint8_t> key = pipeKey()) {
        auto client = std::make_unique<IpcClient>(apps::PipeIpcEndpoint{std::move(key), url}, "client-name",
                                                  std::move(plan), registry, expectedUid);
        const foundation::WorkQueueHandle handle(kWorkerQueue);
        client->connectionChanged.add(handle, lifetime, [this](bool connected) { seen.connection(connected); }, {});
        client->messageReceived.add(handle, lifetime,
                                    [this](const foundation::messaging::MessagePtr& m) { seen.message(m); }, {});
        return client;
    }
    // A null answer gives a server that receives but never replies. Passing a key other than the
    // default makes the two sides disagree.
    std::unique_ptr<RawPipePeer> rawServer(RawPipePeer::Answer answer = answerEverything,
                                           std::vector<uint8_t> key = pipeKey()) {
        auto server = std::make_unique<RawPipePeer>(url, std::move(key));
        server->setAnswer(std::move(answer));
        // EXPECT and not ASSERT, because a fatal assertion can only return from a function
        // returning void.
        EXPECT_TRUE(server->listen());
        return server;
    }
    // Leaves the registrations out, so tests can index the sent messages from 0 however often the
    // client registered.
    std::vector<RawPipePeer::Received> requests(RawPipePeer& server) {
        std::vector<RawPipePeer::Received> out;
        for (auto& in : server.received()) {
            if (typeOf(in) == PipeEnvelopeType::Request) out.push_back(in);
        }
        return out;
    }
    size_t logsStartingWith(LogSeverity severity, const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines())
            n += line.severity == severity && line.message.rfind(prefix, 0) == 0;
        return n;
    }

    // Must stay declared before url, whose initializer reads it: members are initialized in
    // declaration order.
    Quarn::Test::TempDir dir{"qc", "/tmp"};
    // The helper server recovers the file path by cutting the first five characters, the length of
    // "pipe:". A change of the prefix has to be made there too.
    std::string url = "pipe:" + (dir / "s");
};

// Traces one id sequence over two connections: registration 1, "one" 2, second registration 3,
// "two" 4. The send before connecting reports id 0 and refused, and uses up no number, since the
// registration still gets 1.
TEST_F(PipeClientTest, RegistersSendsAndReceivesWithIdsThatRunOnAcrossReconnects) {
    auto server = rawServer();
    auto client = makePipeClient({noteName(), "B", noteName()});
    auto refused = client->send(makeNote("early", 1));
    ASSERT_TRUE(refused.isOk());
    EXPECT_EQ(refused.peekUnchecked().requestId, 0u);
    EXPECT_TRUE(refused.peekUnchecked().refused);

    ASSERT_TRUE(client->connect(10s).isOk()) << logText();
    EXPECT_TRUE(client->isConnected());
    // The plan names one type twice. The registration payload below carries the duplicate as
    // given, while the subscriptions reported back hold each type once.
    EXPECT_EQ(client->querySubscriptions(), (IpcClient::Subscriptions{noteName(), "B"}));
    EXPECT_TRUE(client->connect(10s).isOk());  // already connected: no traffic
    ASSERT_TRUE(seen.waitConnections(1));
    auto received = server->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(typeOf(received[0]), PipeEnvelopeType::RegisterClient);
    EXPECT_EQ(received[0].envelope.requestId, 1u);
    EXPECT_EQ(received[0].envelope.payload, registration("client-name", {noteName(), "B", noteName()}));

    auto sent = client->send(makeNote("one", 1));
    ASSERT_TRUE(sent.isOk());
    EXPECT_EQ(sent.peekUnchecked().requestId, 2u);
    EXPECT_FALSE(sent.peekUnchecked().refused);
    ASSERT_TRUE(server->waitCount(2));
    EXPECT_EQ(server->received()[1].envelope.payload, packAnyMessage(makeNote("one", 1)).unwrapUnchecked().packedData);

    // Notifications reach the owner; one of another outer type is logged and dropped.
    ASSERT_TRUE(server->send(PipeEnvelopeType::Notification, 0, registration("x", {})));
    // Sent after the unsupported notification on the same connection, so the arrival of this note
    // also marks the point where the earlier one has been handled and its log line can be counted.
    ASSERT_TRUE(server->send(PipeEnvelopeType::Notification, 0,
                             packAnyMessage(makeNote("pushed", 7)).unwrapUnchecked().packedData));
    ASSERT_TRUE(seen.waitNotes(1));
    EXPECT_EQ(seen.notes()[0].text, "pushed");
    EXPECT_EQ(logsStartingWith(LogSeverity::ERROR,
                               "Unsupported pipe IPC notification type:[vel::services::ipc::PipeRegisterClient]"),
              1u);

    // The server drops the connection: false once, then a new registration at once, true again.
    server->closeAll();
    // Counts state changes from the start of the test: connected, dropped, connected again.
    ASSERT_TRUE(seen.waitConnections(3)) << logText();
    EXPECT_EQ(seen.states(), (std::vector<bool>{true, false, true}));
    ASSERT_TRUE(client->isConnected());
    sent = client->send(makeNote("two", 2));
    // Four envelopes in total: two registrations and two notes.
    ASSERT_TRUE(server->waitCount(4));
    received = server->received();
    EXPECT_EQ(typeOf(received[2]), PipeEnvelopeType::RegisterClient);
    EXPECT_EQ(received[2].envelope.requestId, 3u);
    EXPECT_EQ(received[3].envelope.requestId, 4u);
    EXPECT_EQ(sent.peekUnchecked().requestId, 4u);

    client->disconnect();
    ASSERT_TRUE(seen.waitConnections(4));
    EXPECT_FALSE(seen.states().back());
    // After a stop the query for live subscriptions is empty, but the client keeps its plan, which
    // the following connect needs.
    EXPECT_TRUE(client->querySubscriptions().empty());
    EXPECT_EQ(client->subscriptions(), (IpcClient::Subscriptions{noteName(), "B"}));
    ASSERT_TRUE(client->connect(10s).isOk());  // connects again after a stop
    // Destroyed before the assert reports are read, so that anything its teardown reports is
    // counted as well.
    client.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// The backend itself, for what the facade only does at its end (drain, term); its owner is a
// client that never connects.
class PipeBackendTest : public PipeClientTest {
protected:
    // The backend holds on to its owner by reference, so the owner is a fixture member that
    // outlives the backends local to a test. It is created on first use and shared by later
    // backends. The lifecycle thread is started as a separate step once the shared pointer exists;
    // connect comes after it.
    std::shared_ptr<IpcClient::PipeImpl> makeBackend(std::vector<std::string> plan,
                                                     std::vector<uint8_t> key = pipeKey()) {
        if (!owner) owner = makePipeClient({});
        auto backend = std::make_shared<IpcClient::PipeImpl>(*owner, apps::PipeIpcEndpoint{std::move(key), url}, "x",
                                                             plan, std::nullopt);
        backend->startLifecycleThread();
        return backend;
    }
    std::unique_ptr<IpcClient> owner;
};

// Tests both sides of the size limit: a note of exactly kMaxChunkSize goes as one request, one
// byte more goes as two. With the registration at id 1, the whole note gets 2 and the parts get 3
// and 4.
TEST_F(PipeBackendTest, LargeMessagesGoAsPartsAndADrainWaitsForEveryAnswer) {
    auto server = rawServer();
    auto backend = makeBackend({});
    ASSERT_TRUE(backend->connect(10s).isOk()) << logText();
    auto whole = backend->sendAsAnyMessage(noteOfPackedSize(kMaxChunkSize, 1));
    auto split = backend->sendAsAnyMessage(noteOfPackedSize(kMaxChunkSize + 1, 2));
    ASSERT_TRUE(whole.isOk() && split.isOk());
    EXPECT_EQ(whole.peekUnchecked().requestId, 2u);
    EXPECT_EQ(split.peekUnchecked().requestId, 4u);  // the last part's id
    EXPECT_FALSE(split.peekUnchecked().refused);
    // The server answers each request, so a successful drain also means it has received them; no
    // separate wait for a count is needed.
    ASSERT_TRUE(backend->drain(3s).isOk());
    const auto sent = requests(*server);
    ASSERT_EQ(sent.size(), 3u);  // all answered, so all arrived
    EXPECT_EQ(sent[0].envelope.payload.size(), kMaxChunkSize);
    for (size_t i = 1; i < 3; ++i) {
        // For i = 1 and 2 this expects ids 3 and 4, with part numbers 0 and 1 checked below.
        EXPECT_EQ(sent[i].envelope.requestId, 2 + i);
        Envelope part;
        part.parse(std::string(sent[i].envelope.payload));
        const auto chunk = part.unpack<PartialMessage>();
        ASSERT_TRUE(chunk.isOk());
        EXPECT_EQ(chunk.peekUnchecked().nonce, 1u);  // client nonces start at 1
        EXPECT_EQ(chunk.peekUnchecked().part, i - 1);
    }
    // Draining is for good: a second drain, sends, connects and stops are refused.
    EXPECT_EQ(backend->drain(3s).peekErrorUnchecked(), "Pipe IPC client [x] already has a pending drain");
    auto late = backend->sendAsAnyMessage(makeNote("late", 1));
    EXPECT_EQ(late.peekUnchecked().requestId, 0u);
    EXPECT_TRUE(late.peekUnchecked().refused);
    EXPECT_TRUE(isError(backend->connect(1s), kStopping));
    // stop() has no result to check. That it was refused shows in the connection still being up;
    // term() is what ends the backend.
    backend->stop();
    EXPECT_TRUE(backend->isConnected());
    backend->term();
    EXPECT_TRUE(backend->drain(1s).isOk());  // after term
    EXPECT_TRUE(asserts.reports().empty());
}

// Covers two ways for a drain to fail while a request is unanswered: first the time budget runs
// out, then the connection closes long before it.
TEST_F(PipeBackendTest, ADrainTimesOutOrFailsWhenTheConnectionGoes) {
    auto server = rawServer(answerRegistrations);
    auto backend = makeBackend({});
    ASSERT_TRUE(backend->connect(10s).isOk()) << logText();
    // The request must be accepted here, otherwise nothing would be pending and the drain would
    // have no reason to wait.
    ASSERT_FALSE(backend->sendAsAnyMessage(makeNote("unanswered", 1)).peekUnchecked().refused);
    const auto start = Clock::now();
    auto drained = backend->drain(500ms);
    // Allows 50 ms below the budget for differences in timer rounding.
    EXPECT_GE(Clock::now() - start, 450ms);
    EXPECT_EQ(drained.peekErrorUnchecked(), "Timed out draining pipe IPC client [x] pending requests");
    backend->term();

    auto second = makeBackend({});
    ASSERT_TRUE(second->connect(10s).isOk()) << logText();
    ASSERT_FALSE(second->sendAsAnyMessage(makeNote("unanswered", 2)).peekUnchecked().refused);
    // Runs on another thread because it blocks until the server closes the connection. The
    // 60-second budget is far above the 20-second limit checked below, so a timeout cannot pass
    // for the connection's end.
    auto waiting = std::async(std::launch::async, [&] { return second->drain(60s); });
    // A connect is refused once the drain has begun.
    while (!isError(second->connect(0ms), kStopping)) std::this_thread::yield();
    const auto closedAt = Clock::now();
    server->closeAll();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_LT(Clock::now() - closedAt, 20s);  // the connection's end, not the budget
    EXPECT_EQ(waiting.get().peekErrorUnchecked(), "Failed to drain pipe IPC client [x] pending requests");
    second->term();
    EXPECT_TRUE(asserts.reports().empty());
}

// A server that refuses a request answers it with a PipeErrorAnswer: the client logs why.
TEST_F(PipeClientTest, ARefusedRequestIsLoggedWithItsReason) {
    // Registration is still answered normally, so the refusal concerns the note alone, which has
    // id 2 after the registration's 1.
    auto server = rawServer([](RawPipePeer& peer, const RawPipePeer::Received& in) {
        if (typeOf(in) == PipeEnvelopeType::RegisterClient) return answerEverything(peer, in);
        peer.send(PipeEnvelopeType::Response, in.envelope.requestId,
                  Envelope::pack(PipeErrorAnswer{kPipeInvalidArgument, "no such type"}).unwrapUnchecked().data,
                  in.connection);
    });
    auto client = makePipeClient({});
    ASSERT_TRUE(client->connect(10s).isOk()) << logText();
    ASSERT_TRUE(client->send(makeNote("one", 1)).isOk());
    // The send succeeds before the refusal comes back, so the log is polled, for up to 200 x 10 ms
    // = 2 seconds.
    for (int i = 0; i < 200 && logsStartingWith(LogSeverity::WARN, "Pipe IPC server refused request:[2]") == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(
            logsStartingWith(LogSeverity::WARN, "Pipe IPC server refused request:[2], code:[3], reason:[no such type]"),
            1u);
    client.reset();
}

// The client asks for A and B, and the server confirms A alone. A partial match counts as a failed
// subscription, and the client must not stay connected.
TEST_F(PipeClientTest, ARegistrationAnsweredWithOtherSubscriptionsFails) {
    auto server = rawServer([](RawPipePeer& peer, const RawPipePeer::Received& in) {
        if (typeOf(in) == PipeEnvelopeType::RegisterClient) {
            peer.send(PipeEnvelopeType::Response, in.envelope.requestId, registrationAnswer({"A"}), in.connection);
        }
    });
    auto client = makePipeClient({"A", "B"});
    EXPECT_TRUE(isError(client->connect(10s), kFailedToSubscribe)) << logText();
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(PipeClientTest, AnotherKeyNeverConnects) {
    auto server = rawServer(answerEverything, pipeKey(99));
    auto client = makePipeClient({});
    const auto start = Clock::now();
    EXPECT_TRUE(client->connect(20s).isError());
    EXPECT_LT(Clock::now() - start, 15s);  // the first attempt's end, not the budget
    // Each attempt is one connection the server cannot read; the next follows a second later.
    const auto acceptedAt = [&](size_t n) {
        // Gives up after 600 x 20 ms = 12 seconds and returns the time either way, so the accepted
        // count is checked separately below.
        for (int i = 0; i < 600 && server->accepted() < n; ++i) std::this_thread::sleep_for(20ms);
        return Clock::now();
    };
    const auto first = acceptedAt(1);
    const auto second = acceptedAt(2);
    EXPECT_GE(server->accepted(), 2u);
    // Below the full second because both moments are seen through 20 ms polling and may be noticed
    // late by different amounts.
    EXPECT_GE(second - first, 800ms);
    EXPECT_TRUE(server->received().empty());
    EXPECT_FALSE(client->isConnected());
    client.reset();
    // Failed attempts must not show up as connection events, not even as a false.
    EXPECT_TRUE(seen.states().empty());
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(PipeClientTest, AStopDuringTheRegistrationWaitReturnsAtOnce) {
    auto server = rawServer(nullptr);
    auto client = makePipeClient({"A"});
    auto connecting = std::async(std::launch::async, [&] { return client->connect(60s); });
    // Once the registration has arrived, the client is waiting for an answer that never comes.
    // Stopping earlier could hit the connection phase instead and test something else.
    ASSERT_TRUE(server->waitCount(1));
    const auto start = Clock::now();
    client->disconnect();
    EXPECT_LT(Clock::now() - start, 10s);  // not the 60-second registration budget
    ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(isError(connecting.get(), kStopping));
    EXPECT_FALSE(client->isConnected());
    client.reset();
    EXPECT_TRUE(seen.states().empty());
    // The empty prefix counts the lifecycle threads of the whole process, so a thread left behind
    // by any other client would show here too.
    EXPECT_EQ(lifecycleThreads(), 0u);  // term joined it
    EXPECT_TRUE(asserts.reports().empty());
}

// Arranges for the backend's final reference to be released on its own lifecycle thread. A thread
// cannot join itself, so the thread has to end by itself after the object is gone.
TEST_F(PipeBackendTest, TheLastReferenceDroppedInsideAnOwnerCallbackEndsCleanly) {
    auto server = rawServer();
    std::shared_ptr<IpcClient::PipeImpl> backend = makeBackend({});
    // The handler moves backend away on another thread, so the test calls connect through this
    // second reference.
    std::shared_ptr<IpcClient::PipeImpl> keep = backend;
    std::promise<void> released;
    std::promise<std::thread::id> dropped;
    // The handler runs on the thread that fires, the backend's lifecycle thread: it ends the
    // backend there and lets go of the owner's reference once the test has let go of its own.
    owner->connectionChanged.addListener({[&](bool) {
                                              auto last = std::move(backend);
                                              last->term();
                                              // Holds the handler until the test has dropped keep;
                                              // otherwise the reset below might not be the last
                                              // one and the case would go untested.
                                              released.get_future().wait_for(30s);
                                              last.reset();
                                              dropped.set_value(std::this_thread::get_id());
                                          },
                                          foundation::Event<bool>::nextId(),
                                          {}});
    (void)keep->connect(10s);  // connected, or ended by the handler first
    // Has to come before set_value: the signal tells the handler that its own reference is now the
    // last.
    keep.reset();
    released.set_value();
    auto future = dropped.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    // Proves that the release happened off the test's thread.
    EXPECT_NE(future.get(), std::this_thread::get_id());
    // There is nobody to join the thread, so its disappearance is polled, for up to 600 x 50 ms =
    // 30 seconds.
    for (int i = 0; i < 600 && lifecycleThreads("x") > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lifecycleThreads("x"), 0u);
    EXPECT_TRUE(asserts.reports().empty());
}

// Listens on QUARN_PIPE_URL, answers everything, prints "registered <name>" per registration and
// ends after the first one or after 20 seconds.
TEST(PipeClientHelper, RawServer) {
    const char* url = std::getenv("QUARN_PIPE_URL");
    // In an ordinary run the variable is unset and the test is skipped; it does its work only when
    // started as a child process.
    if (url == nullptr) GTEST_SKIP() << "the server program of the server-trust test";
    RawPipePeer server(url);
    server.setAnswer(answerEverything);
    ASSERT_TRUE(server.listen());
    ::chmod(std::string(url).substr(5).c_str(), 0777);
    std::printf("listening\n");
    // Output to a pipe is buffered in blocks, so without a flush the parent would see the line
    // only at exit.
    std::fflush(stdout);
    const bool registered = server.waitFor(
            [](const auto& received) {
                return !received.empty() &&
                       received.back().envelope.type == static_cast<uint8_t>(PipeEnvelopeType::RegisterClient);
            },
            20s);
    if (registered) {
        Envelope packed;
        packed.parse(std::string(server.received().back().envelope.payload));
        std::printf("registered %s\n", packed.unpack<PipeRegisterClient>().unwrapUnchecked().clientName.c_str());
        std::fflush(stdout);
        // Waits for one more closed connection than so far. Ending at once could tear down the
        // connection before the client has read its answer.
        server.waitClosed(server.closed() + 1);  // the answer is on its way until that client goes
    }
}

// Starts the helper test as uid 65534 and connects twice: without an expected uid the client
// rejects the server, and with 65534 expected it connects. Changing the user needs root, so the
// test is skipped otherwise.
TEST_F(PipeClientTest, AServerOfAnotherUserIsTrustedOnlyWhenExpected) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs its server as another user";
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    ::chmod(dir.path().c_str(), 0755);
    // The server runs as the other user and must create its socket in this directory, so the
    // directory is handed over to it.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    // Run returns the child's output when it has ended, so it goes on its own thread while the
    // clients connect.
    auto serving = std::async(std::launch::async, [&] {
        return nobody.Run(
                {"env", "QUARN_PIPE_URL=" + url, nobody.program(), "--gtest_filter=PipeClientHelper.RawServer"});
    });
    // The socket file appears when the helper listens; connecting earlier would fail for the wrong
    // reason.
    for (int i = 0; i < 600 && !std::filesystem::exists(dir / "s"); ++i) std::this_thread::sleep_for(50ms);
    {
        auto distrustful = makePipeClient({});
        // The rejection must come before any registration is sent, because the helper ends after
        // the first registration and would be gone for the second client.
        EXPECT_TRUE(isError(distrustful->connect(10s), kFailedToConnect));
        EXPECT_GE(logsStartingWith(LogSeverity::ERROR,
                                   "IPC client [client-name], pipe server uid [65534] is not trusted"),
                  1u);
    }
    auto trusting = makePipeClient({}, 65534u);
    EXPECT_TRUE(trusting->connect(10s).isOk()) << logText();
    // The helper waits for its client to close before it exits. Keeping this client alive would
    // make the get() below wait on that.
    trusting.reset();
    const auto result = serving.get();
    // The helper prints this name from the registration it decoded, so the client really reached
    // the other user's process.
    EXPECT_NE(result.out.find("registered client-name"), std::string::npos) << result.out << result.err;
    EXPECT_TRUE(asserts.reports().empty());
}

}  // namespace
}  // namespace vel::services::ipc::test
