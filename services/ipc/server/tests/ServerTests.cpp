/*
 * Runs a real server on a local port and checks what its clients can observe: statuses, the order
 * and bytes of streamed messages, queue overflow, late binding, shutdown, a taken port and
 * admission by name. IpcClient is used where whole messages matter, and RawClient where single
 * chunks, statuses or malformed bytes do. A typical test waits for the "subscribed" event before
 * it broadcasts, because a broadcast made earlier would miss the stream. It then ends its clients,
 * polls hasNoClients and destroys the server before it looks at the recorded asserts, so that
 * reports raised during teardown are caught as well.
 */
#include "ServerTestSupport.h"

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/ipc/PartialMessageHandler.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <thread>

namespace vel::services::ipc::test {
namespace {

// Registered during static initialisation, so it is in place before the tests run. The test
// framework takes ownership of the object and deletes it.
const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

using namespace std::chrono_literals;

// Used for hasNoClients, which the tests have no event for. The condition is tried before the
// deadline is checked, so there is at least one attempt.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The client has an empty plan and opens no subscription, so the connected and disconnected events
// found here belong to its request.
TEST_F(ServerTest, MessagesFromAClientArriveAndEachRequestIsAConnection) {
    auto server = makeServer();
    // port() is 0 when the server could not start, so this stops the test before a client dials a
    // server that is not there.
    ASSERT_GT(server->port(), 0);
    {
        auto client = makeClient(server->port(), {});
        ASSERT_TRUE(client->connect(5s).isOk());
        ASSERT_TRUE(client->send(makeNote("hello", 7)).isOk());
        ASSERT_TRUE(seen.waitCount("message:hello:7", 1));
        // Waiting for the disconnect before copying the events makes sure there is an entry behind
        // the message for std::next to read.
        ASSERT_TRUE(seen.waitCount("disconnected:client-name", 1));
        // Each CreateRequest is a connected/disconnected pair around its message.
        const auto events = seen.events();
        const auto message = std::find(events.begin(), events.end(), "message:hello:7");
        ASSERT_NE(message, events.end());
        EXPECT_EQ(*std::prev(message), "connected:client-name");
        EXPECT_EQ(*std::next(message), "disconnected:client-name");
    }
    // Polled, since the server may notice the end of the client somewhat later than the client's
    // destructor returns.
    EXPECT_TRUE(waitUntil([&] { return server->hasNoClients(); }));
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// Sends what IpcClient would not: unreadable envelopes, single chunks and bad subscription
// requests, and compares the exact status and text of the refusals.
TEST_F(ServerTest, RawCallsGetTheirStatuses) {
    auto server = makeServer();
    RawClient raw(certificates, server->port());

    // Garbage and unknown envelopes.
    for (const std::string& bytes : {std::string(), std::string("garbage"), subscriptionRequest({"x"})}) {
        const auto status = raw.create(bytes);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), "Invalid serialized IPC message");
        EXPECT_TRUE(status.error_details().empty());
    }
    // Two of the three and not three: the empty string and "garbage" yield no type name, while the
    // subscription request is a readable envelope with a type, though not one that CreateRequest
    // accepts.
    EXPECT_EQ(countLog(LogSeverity::DEBUG, "Server[bgs] : Request received, type:[]"), 2u);
    // Three refusals of one connection: one ERROR line (rate-limited per peer, kRefusalLogInterval).
    size_t refusalLines = 0;
    for (const auto& line : services.logger.lines()) {
        // rfind with position 0 looks at the start of the line alone, so this is a prefix test;
        // the rest of the line names the peer and varies.
        refusalLines +=
                line.severity == LogSeverity::ERROR && line.message.rfind("IPC server refused input peer:[", 0) == 0;
    }
    EXPECT_EQ(refusalLines, 1u);

    // A chunk that does not complete its message is acknowledged; the last one delivers it.
    const auto big = packAnyMessage(noteOfPackedSize(kMaxChunkSize + 10, 3)).unwrapUnchecked();
    const auto parts = PartialMessageHandler::splitMessage(big.packedData, 5);
    // The message is 10 bytes over the limit, so it takes one full chunk and a second one with the
    // remainder.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(raw.create(Envelope::pack(parts[0]).unwrapUnchecked().data).ok());
    // Can be checked without waiting: the handler runs inline and a request is answered after its
    // message has fired, so a delivery would already be recorded.
    EXPECT_EQ(seen.count("message:long:3"), 0u);
    EXPECT_TRUE(raw.create(Envelope::pack(parts[1]).unwrapUnchecked().data).ok());
    EXPECT_TRUE(seen.waitCount("message:long:3", 1));

    // Subscriptions: empty, unreadable, a count beyond the payload.
    std::string beyond = subscriptionRequest({});
    // An empty list ends in its 8-byte count, so this changes the count and leaves the bytes
    // before it alone. The explicit length 8 makes the string take exactly the bytes it replaces.
    beyond.replace(beyond.size() - 8, 8, std::string("\xff\xff\xff\xff\xff\xff\xff\x0f", 8));
    struct Refusal {
        std::string bytes;
        std::string message;
    };
    // The third entry is a well-formed envelope of the wrong type, and it gets the same answer as
    // plain junk. Just the empty list has a message of its own.
    const Refusal refusals[] = {
            {subscriptionRequest({}), "Subscription request is empty"},
            {"junk", "Invalid serialized subscription request"},
            {Envelope::pack(SubscriptionsResponse{{"a"}}).unwrapUnchecked().data,
             "Invalid serialized subscription request"},
            {beyond, "Invalid serialized subscription request"},
    };
    for (const auto& refusal : refusals) {
        grpc::ClientContext context;
        raw.prepare(context);
        BinaryMessage request;
        request.set_messagedata(refusal.bytes);
        auto reader = raw.stub().SubscribeEvent(&context, request);
        BinaryMessage message;
        // A refused subscription delivers nothing: the first Read fails, and Finish then has the
        // reason.
        EXPECT_FALSE(reader->Read(&message));
        const auto status = reader->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), refusal.message);
    }
    EXPECT_EQ(countLog(LogSeverity::ERROR, "Server[bgs] : Subscription request did not contain any message types"), 1u);
    EXPECT_TRUE(waitUntil([&] { return server->hasNoClients(); }));
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// One raw stream is followed from its acknowledgement to its cancellation, with messages at the
// chunk limit and one byte above it.
TEST_F(ServerTest, AStreamIsAcknowledgedThenGetsBroadcastsWholeAndInParts) {
    auto server = makeServer();
    RawClient raw(certificates, server->port());
    const std::string type = noteName();

    grpc::ClientContext context;
    raw.prepare(context);
    BinaryMessage request;
    // The same type three times must count as one subscription; the answer of GetSubscriptions
    // below lists it once.
    request.set_messagedata(subscriptionRequest({type, type, type}));
    auto reader = raw.stub().SubscribeEvent(&context, request);
    // The acknowledgement travels in the initial metadata, so it can be read before a message has
    // been sent on the stream.
    reader->WaitForInitialMetadata();
    const auto& metadata = context.GetServerInitialMetadata();
    const auto ack = metadata.find("subscription-plan-ack");
    ASSERT_NE(ack, metadata.end());
    // The metadata value is a view that need not end in a zero byte, so the string is built with
    // its size.
    EXPECT_EQ(std::string(ack->second.data(), ack->second.size()), "1");
    ASSERT_TRUE(seen.waitCount("subscribed:client-name:" + type, 1));
    EXPECT_EQ(seen.count("connected:client-name"), 1u);

    // The raw client's connection is a different one from the stream's only by its calls.
    std::string answer;
    ASSERT_TRUE(raw.subscriptions(answer).ok());
    // The type's length is added once, so the three repeated entries cannot all be in the answer.
    EXPECT_EQ(answer.size(), 8 + 41 + 8 + 8 + type.size());
    EXPECT_EQ(answer, Envelope::pack(SubscriptionsResponse{{type}}).unwrapUnchecked().data);

    server->broadcastAsAnyMessage(noteOfPackedSize(kMaxChunkSize, 1));
    // One byte over the limit forces a split. The three broadcasts therefore give 1 + 2 + 2 = 5
    // stream messages, the number read below.
    server->broadcastAsAnyMessage(noteOfPackedSize(kMaxChunkSize + 1, 2));
    server->broadcastAsAnyMessage(noteOfPackedSize(kMaxChunkSize + 1, 3));
    std::vector<std::pair<std::string, uint64_t>> got;  // (outer type, nonce)
    while (got.size() < 5) {
        BinaryMessage message;
        ASSERT_TRUE(reader->Read(&message));
        Envelope envelope;
        ASSERT_TRUE(envelope.parse(std::string(message.messagedata())));
        uint64_t nonce = 0;
        if (envelope.typeName == "vel::services::ipc::PartialMessage") {
            // Parts of one message share a nonce. The first split message has 0 and the second 1,
            // and the whole message sent before them has not used one up.
            nonce = envelope.unpack<PartialMessage>().unwrapUnchecked().nonce;
        } else {
            EXPECT_EQ(message.messagedata().size(), kMaxChunkSize);
        }
        got.emplace_back(envelope.typeName, nonce);
    }
    const std::vector<std::pair<std::string, uint64_t>> expected = {{"vel::foundation::messaging::AnyMessage", 0},
                                                                    {"vel::services::ipc::PartialMessage", 0},
                                                                    {"vel::services::ipc::PartialMessage", 0},
                                                                    {"vel::services::ipc::PartialMessage", 1},
                                                                    {"vel::services::ipc::PartialMessage", 1}};
    EXPECT_EQ(got, expected);
    // After the cancel the reader is drained until Read fails, since Finish is to be called once
    // no messages are left to read.
    context.TryCancel();
    BinaryMessage rest;
    while (reader->Read(&rest)) {}
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(seen.waitCount("disconnected:client-name", 1));
    EXPECT_TRUE(waitUntil([&] { return server->hasNoClients(); }));
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// The client has to put the parts together again, so the handler sees three notes and not the five
// stream messages.
TEST_F(ServerTest, IpcClientGetsThreeWholeMessages) {
    auto server = makeServer();
    auto a = makeClient(server->port(), {noteName()});
    ASSERT_TRUE(a->connect(5s).isOk());
    ASSERT_TRUE(seen.waitCount("subscribed:client-name:" + noteName(), 1));
    // One at a time: the order of parts on the stream is checked with a raw reader above.
    server->broadcastAsAnyMessage(noteOfPackedSize(kMaxChunkSize, 1));
    ASSERT_TRUE(waitReceived(1)) << logText();
    server->broadcastAsAnyMessage(noteOfPackedSize(kMaxChunkSize + 1, 2));
    ASSERT_TRUE(waitReceived(2)) << logText();
    server->broadcastAsAnyMessage(noteOfPackedSize(kMaxChunkSize + 1, 3));
    ASSERT_TRUE(waitReceived(3)) << logText();
    {
        std::lock_guard lock(received.mutex);
        ASSERT_EQ(received.notes.size(), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(received.notes[i].count, i + 1);
            // The comparison i > 0 adds 1 for the second and third note, matching the sizes sent
            // above. The expected text is made again by the same helper, so it has the same letter
            // and length.
            EXPECT_EQ(received.notes[i].text, noteOfPackedSize(kMaxChunkSize + (i > 0), i + 1)->get<Note>()->text);
        }
    }

    a.reset();
    EXPECT_TRUE(waitUntil([&] { return server->hasNoClients(); }));
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// If the server kept unfinished messages by client name and nonce alone, the chunks of these two
// clients would fall into one message.
TEST_F(ServerTest, SameNamedConnectionsReassembleApart) {
    auto server = makeServer();
    // Two connections of one name, both starting their nonces at 0.
    auto b = makeClient(server->port(), {}, "twin");
    auto c = makeClient(server->port(), {}, "twin");
    ASSERT_TRUE(b->connect(5s).isOk());
    ASSERT_TRUE(c->connect(5s).isOk());
    // Each message is two full chunks and 5 bytes, so three requests. Sending from two threads
    // lets the chunks of both clients interleave at the server.
    std::thread first([&] { EXPECT_TRUE(b->send(noteOfPackedSize(2 * kMaxChunkSize + 5, 11)).isOk()); });
    std::thread second([&] { EXPECT_TRUE(c->send(noteOfPackedSize(2 * kMaxChunkSize + 5, 12)).isOk()); });
    first.join();
    second.join();
    // The counts 11 and 12 tell the two apart, as both texts are recorded as "long".
    EXPECT_TRUE(seen.waitCount("message:long:11", 1));
    EXPECT_TRUE(seen.waitCount("message:long:12", 1));
    b.reset();
    c.reset();
    EXPECT_TRUE(waitUntil([&] { return server->hasNoClients(); }));
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// The third option limits the queue of a stream to 1 MiB here. A subscriber that does not read
// must be cut off at that limit and told why.
TEST_F(ServerTest, AStalledStreamIsEndedWhenItsQueueIsFull) {
    auto server = makeServer(0, {"bgs", 0, 1024 * 1024});
    RawClient raw(certificates, server->port());
    grpc::ClientContext context;
    raw.prepare(context);
    BinaryMessage request;
    request.set_messagedata(subscriptionRequest({noteName()}));
    auto reader = raw.stub().SubscribeEvent(&context, request);
    reader->WaitForInitialMetadata();
    ASSERT_TRUE(seen.waitCount("subscribed:client-name:" + noteName(), 1));
    // Nothing is read meanwhile: the transport's windows fill, then the queue.
    for (int i = 0; i < 200; ++i) server->broadcastAsAnyMessage(makeNote(std::string(100 * 1024, 'q'), i));
    BinaryMessage message;
    // What was written before the overflow may still arrive, so it is read away before the status
    // is asked for.
    while (reader->Read(&message)) {}
    const auto status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Write queue full");
    EXPECT_TRUE(waitUntil([&] { return server->hasNoClients(); }));
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// Enough streams that a broadcast's writes are started on several threads.
constexpr int kWideStreams = 20;

// A raw subscription of its own connection, read from the test's thread.
struct RawStream {
    // Returns once the server's initial metadata is in. The tests still wait for the "subscribed"
    // events before they broadcast.
    RawStream(const Certificates& certificates, int port, const std::string& type) : raw(certificates, port) {
        raw.prepare(context);
        BinaryMessage request;
        request.set_messagedata(subscriptionRequest({type}));
        reader = raw.stub().SubscribeEvent(&context, request);
        reader->WaitForInitialMetadata();
    }
    // The order of these members matters: the reader is destroyed first, then its context, then
    // the client that holds the stub.
    RawClient raw;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<BinaryMessage>> reader;
};

TEST_F(ServerTest, EveryStreamOfAWideBroadcastGetsItsMessagesAndPartsInOrder) {
    auto server = makeServer();
    std::vector<std::unique_ptr<RawStream>> streams;
    for (int i = 0; i < kWideStreams; ++i)
        streams.push_back(std::make_unique<RawStream>(certificates, server->port(), noteName()));
    // The streams share one client name, so the same event has to appear 20 times.
    ASSERT_TRUE(seen.waitCount("subscribed:client-name:" + noteName(), kWideStreams));

    // What each stream must read, byte for byte: ten notes, the two parts of a long one (the
    // server's first nonce), ten notes.
    std::vector<std::string> expected;
    std::vector<foundation::messaging::MessagePtr> sent;
    for (uint32_t i = 0; i < 21; ++i) {
        // The note at index 10 is one byte over the limit and gives two chunks; the other 20 give
        // one each, hence the 22 expected below.
        sent.push_back(i == 10 ? noteOfPackedSize(kMaxChunkSize + 1, i) : makeNote("n", i));
        const auto packed = packAnyMessage(sent.back()).unwrapUnchecked();
        // The nonce is fixed at 0 because this fresh server splits just one message. The callback
        // returns true to go on to the next chunk.
        ASSERT_TRUE(forEachAnyMessageChunk(
                packed, [] { return uint64_t{0}; },
                [&](BinaryMessage&& chunk) {
                    expected.push_back(chunk.messagedata());
                    return true;
                }));
    }
    ASSERT_EQ(expected.size(), 22u);
    // The broadcasts are all made before the first read, so streams have several messages waiting
    // at once.
    for (const auto& message : sent) server->broadcastAsAnyMessage(message);

    // Streams are read one after another, so the last ones keep their messages waiting until the
    // earlier ones are done.
    for (int i = 0; i < kWideStreams; ++i) {
        for (size_t n = 0; n < expected.size(); ++n) {
            BinaryMessage message;
            ASSERT_TRUE(streams[i]->reader->Read(&message)) << "stream " << i << ", message " << n;
            ASSERT_EQ(message.messagedata(), expected[n]) << "stream " << i << ", message " << n;
        }
    }
    for (auto& stream : streams) {
        stream->context.TryCancel();
        BinaryMessage rest;
        while (stream->reader->Read(&rest)) {}
        EXPECT_EQ(stream->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    }
    EXPECT_TRUE(waitUntil([&] { return server->hasNoClients(); }));
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// The owner answers on a thread of its own, as the service's kernel does, so that an answer's
// write often meets its request's acknowledgement still being written on the same transport.
// Every subscriber gets every answer, once, in the order they were sent, also while another
// subscriber ends with its answers still coming.
TEST_F(ServerTest, AnswersFromTheOwnersThreadArriveWholeAndInOrderBesideTheAcknowledgements) {
    auto server = makeServer();
    struct {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<uint32_t> requests;
        std::vector<uint32_t> answered;
        bool stopping = false;
    } owner;
    // An additional handler beside the ones from makeServer. It just queues the count and returns,
    // so the request's own thread is not the one that broadcasts the answer.
    server->messageReceived.add(foundation::WorkQueueHandle(kInlineQueue), lifetime,
                                [&](const foundation::messaging::MessagePtr& message) {
                                    if (const Note* note = message->get<Note>();
                                        note != nullptr && note->text == "ask") {
                                        std::lock_guard lock(owner.mutex);
                                        owner.requests.push_back(note->count);
                                        owner.changed.notify_all();
                                    }
                                },
                                {});
    std::thread answering([&] {
        std::unique_lock lock(owner.mutex);
        while (true) {
            // Stopping ends the thread just when no request is left: with three queued and
            // stopping set, the three are answered first.
            owner.changed.wait(lock, [&] { return owner.stopping || !owner.requests.empty(); });
            if (owner.requests.empty()) return;
            const uint32_t count = owner.requests.front();
            owner.requests.pop_front();
            // Noted before the broadcast, and by the single answering thread, so answered has the
            // same order as the broadcasts and holds whatever a subscriber can have received.
            owner.answered.push_back(count);
            // Released during the broadcast so that incoming requests can still be queued; holding
            // it would make their handler wait for the broadcast to finish.
            lock.unlock();
            server->broadcastAsAnyMessage(makeNote("answer", count));
            lock.lock();
        }
    });

    struct Subscriber {
        std::unique_ptr<IpcClient> client;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<uint32_t> answers;
        bool waitFor(uint32_t count) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 20s,
                                    [&] { return std::find(answers.begin(), answers.end(), count) != answers.end(); });
        }
    };
    auto subscribe = [&](Subscriber& subscriber, const std::string& name) {
        subscriber.client = makeClient(server->port(), {noteName()}, name);
        // Comes on top of the handler from makeClient, which puts both subscribers' notes into the
        // shared received; here they are kept apart.
        subscriber.client->messageReceived.add(foundation::WorkQueueHandle(kInlineQueue), lifetime,
                                               [&subscriber](const foundation::messaging::MessagePtr& message) {
                                                   std::lock_guard lock(subscriber.mutex);
                                                   subscriber.answers.push_back(message->get<Note>()->count);
                                                   subscriber.changed.notify_all();
                                               },
                                               {});
        return subscriber.client->connect(5s).isOk();
    };
    Subscriber first, second;
    ASSERT_TRUE(subscribe(first, "first"));
    ASSERT_TRUE(subscribe(second, "second"));
    ASSERT_TRUE(seen.waitCount("subscribed:first:" + noteName(), 1));
    ASSERT_TRUE(seen.waitCount("subscribed:second:" + noteName(), 1));

    // Round trips, both subscribers at once: a request, then its answer.
    constexpr uint32_t kRoundTrips = 150;
    // The ranges used below do not overlap: 0 to 149 and 1000 to 1019 for the first, 100000 to
    // 100149 and 200000 to 200049 for the second. A count therefore names one request.
    auto roundTrips = [&](Subscriber& subscriber, uint32_t from, uint32_t n) {
        for (uint32_t count = from; count < from + n; ++count) {
            ASSERT_TRUE(subscriber.client->send(makeNote("ask", count)).isOk());
            ASSERT_TRUE(subscriber.waitFor(count)) << count;
        }
    };
    std::thread other([&] { roundTrips(second, 100000, kRoundTrips); });
    roundTrips(first, 0, kRoundTrips);
    other.join();
    // The copy of the first one's last answer may still be on its way to the second: once it is
    // there, so is every answer before it.
    ASSERT_TRUE(second.waitFor(kRoundTrips - 1));
    // The second one leaves with its requests' answers still coming; the first goes on.
    for (uint32_t count = 200000; count < 200050; ++count)
        ASSERT_TRUE(second.client->send(makeNote("ask", count)).isOk());
    // No answer is awaited for the 50 requests just sent, so the server is likely to broadcast to
    // this stream while it is closing.
    second.client.reset();
    roundTrips(first, 1000, 20);

    {
        std::lock_guard lock(owner.mutex);
        // Set under the lock, so the answering thread cannot miss it between testing its condition
        // and going to sleep.
        owner.stopping = true;
        owner.changed.notify_all();
    }
    // The thread uses server and owner, so it must have ended before either goes; it also
    // completes the list of answers read next.
    answering.join();
    std::vector<uint32_t> expected;
    {
        std::lock_guard lock(owner.mutex);
        expected = owner.answered;
    }
    // The stream keeps the order, so once the last answer is here the earlier ones must be too.
    ASSERT_TRUE(first.waitFor(expected.back()));
    {
        std::lock_guard lock(first.mutex);
        EXPECT_EQ(first.answers, expected);
    }
    {
        std::lock_guard lock(second.mutex);
        // Both subscribers receive the answers to both askers, so the second has at least 150 +
        // 150 = 300 before it leaves.
        ASSERT_GE(second.answers.size(), 2 * kRoundTrips);
        // The second may have missed a tail but nothing in between, so its list has to be a prefix
        // of the answered ones. It cannot be the longer one, since answered is filled before the
        // broadcast.
        EXPECT_TRUE(std::equal(second.answers.begin(), second.answers.end(), expected.begin()))
                << "what the second one got is where the answers began";
    }
    first.client.reset();
    EXPECT_TRUE(waitUntil([&] { return server->hasNoClients(); }));
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// The queue holds one full chunk and 1024 bytes more, so a message of one and a half chunks
// overflows the 20 streams within a single broadcast.
TEST_F(ServerTest, AWideBroadcastThatOverflowsEveryStreamEndsEachOfThemCleanly) {
    auto server = makeServer(0, {"bgs", 0, kMaxChunkSize + 1024});
    std::vector<std::unique_ptr<RawStream>> streams;
    for (int i = 0; i < kWideStreams; ++i)
        streams.push_back(std::make_unique<RawStream>(certificates, server->port(), noteName()));
    ASSERT_TRUE(seen.waitCount("subscribed:client-name:" + noteName(), kWideStreams));
    // Every stream writes once first (each is then ready to write), so that the next broadcast
    // meets streams whose first write is owed or still in flight.
    server->broadcastAsAnyMessage(makeNote("n", 0));
    for (auto& stream : streams) {
        BinaryMessage message;
        ASSERT_TRUE(stream->reader->Read(&message));
    }
    // Its first part fits, the second does not.
    server->broadcastAsAnyMessage(noteOfPackedSize(kMaxChunkSize + kMaxChunkSize / 2, 1));
    for (auto& stream : streams) {
        BinaryMessage message;
        // Not even the first part arrives: what was still queued is dropped, and the next thing
        // the stream delivers is its status.
        EXPECT_FALSE(stream->reader->Read(&message));
        const auto status = stream->reader->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), "Write queue full");
    }
    EXPECT_TRUE(waitUntil([&] { return server->hasNoClients(); }));
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// The server has no handlers while the client subscribes and sends. What happened must be kept and
// handed over in its order when bindHandlers runs.
TEST_F(ServerTest, WhatHappensBeforeTheOwnerBindsIsHandedOverOnce) {
    auto server = makeServer(0, {"bgs", 0, 0}, false);
    RawClient raw(certificates, server->port());
    grpc::ClientContext context;
    raw.prepare(context);
    BinaryMessage request;
    request.set_messagedata(subscriptionRequest({noteName()}));
    auto reader = raw.stub().SubscribeEvent(&context, request);
    reader->WaitForInitialMetadata();
    // The request shares the stream's connection; it is answered after its message fired.
    ASSERT_TRUE(raw.create(packAnyMessage(makeNote("early", 1)).unwrapUnchecked().packedData).ok());
    bindHandlers(*server);
    const std::vector<std::string> expected = {"connected:client-name", "subscribed:client-name:" + noteName(),
                                               "message:early:1"};
    EXPECT_TRUE(seen.waitFor([&](const auto& events) { return events.size() >= 3; }));
    // Compared whole, so a wrong order or a second copy fails. There is one "connected" because
    // the stream is still open when the request comes.
    EXPECT_EQ(seen.events(), expected);
    context.TryCancel();
    BinaryMessage rest;
    while (reader->Read(&rest)) {}
    reader->Finish();
    EXPECT_TRUE(seen.waitCount("disconnected:client-name", 1));
    // Three events from before and the disconnect make four; a fifth would mean that something was
    // handed over twice.
    EXPECT_EQ(seen.events().size(), 4u);
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// The client keeps its stream open, so stop has to wait out the configured second and then end the
// stream itself.
TEST_F(ServerTest, StopEndsOpenStreamsAtTheDeadline) {
    foundation::utils::Singleton<config::ConfigSystem>::create();
    // Set before stop is called, so that the wait in this test lasts 1 second.
    foundation::utils::Singleton<config::ConfigSystem>::getMutable().set("app.bgsIpcShutdownTimeoutS", 1,
                                                                         config::ConfigScope::App);
    auto server = makeServer();
    auto client = makeClient(server->port(), {noteName()});
    ASSERT_TRUE(client->connect(5s).isOk());
    ASSERT_TRUE(seen.waitCount("subscribed:client-name:" + noteName(), 1));
    const auto start = std::chrono::steady_clock::now();
    server->stop();
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound is a little under the configured second, to leave room for timer differences. It
    // shows that stop waited and did not cut the stream at once.
    EXPECT_GE(took, 900ms);
    EXPECT_TRUE(server->hasNoClients());
    // Not awaited: by the time stop returns, the disconnect must already have been reported, and
    // just once.
    EXPECT_EQ(seen.count("disconnected:client-name"), 1u);
    EXPECT_TRUE(asserts.reports().empty());

    // A broadcast after stop is logged as FATAL, yet it neither ends the process nor reaches a
    // client.
    server->broadcastAsAnyMessage(makeNote("late"));
    EXPECT_EQ(countLog(LogSeverity::FATAL, "Attempting to add message to IPC after shutdown name=[" + noteName() + "]"),
              1u);
    // A second stop is allowed and logs its line again, so two are expected before the destructor
    // runs.
    server->stop();
    EXPECT_EQ(countLog(LogSeverity::INFO, "Server[bgs] : Stopping"), 2u);
    client.reset();
    server.reset();
    // Destroyed after the server and client, and undone here so that the next test does not find
    // this timeout.
    foundation::utils::Singleton<config::ConfigSystem>::destroy();
}

// Holds port on 127.0.0.1 and ::1 with plain sockets.
class HeldPort {
public:
    // Binds IPv4 with port 0, so the system picks a free port, and then takes the same number on
    // IPv6. A machine without IPv6 leaves mV6 at -1 and just the IPv4 side is held.
    HeldPort() {
        mV4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mV4, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
        ::listen(mV4, 1);
        // getsockname needs the buffer's size on entry. It then fills in the port the system
        // chose, in network byte order.
        socklen_t length = sizeof v4;
        ::getsockname(mV4, reinterpret_cast<sockaddr*>(&v4), &length);
        port = ntohs(v4.sin_port);
        mV6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(port);
        if (mV6 >= 0 && ::bind(mV6, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0) ::listen(mV6, 1);
    }
    ~HeldPort() {
        ::close(mV4);
        if (mV6 >= 0) ::close(mV6);
    }
    // In host byte order, as makeServer takes it. It stays 0 when no port could be had, which the
    // test checks first.
    int port = 0;

private:
    int mV4 = -1;
    int mV6 = -1;
};

TEST_F(ServerTest, BothAddressesHeld) {
    HeldPort held;
    ASSERT_GT(held.port, 0);
    auto server = makeServer(held.port);
    EXPECT_EQ(server->port(), 0);
    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].getTaxonomy(), "ipc.strt.warn");
    EXPECT_EQ(events[1].getTaxonomy(), "ipc.strt.erro");
    EXPECT_EQ(events[0].getParams()["addr"], fmt::format("localhost:{}", held.port));
    EXPECT_EQ(events[1].getParams()["addr"], fmt::format("127.0.0.1:{}", held.port));
    EXPECT_EQ(events[1].getParams()["name"], "bgs");
    EXPECT_FALSE(events[1].getParams()["emsg"].get<std::string>().empty());
    EXPECT_EQ(asserts.count("Unable to start IPC server[bgs]"), 1u);
    server.reset();
    // Still the one report from the failed start: destroying a server that never listened must not
    // add another.
    EXPECT_EQ(asserts.reports().size(), 1u);
}

// With admitted names, every call under another name is refused as a failed peer check is: no
// message, no connectivity event, one ERROR line for the connection.
TEST_F(ServerTest, OnlyAdmittedClientNamesAreServed) {
    IpcServerOptions options{"agent", 0, 0};
    options.admittedClientNames = {"admitted"};
    auto server = makeServer(0, options);
    // The empty name makes RawClient send no name at all, so a missing name is covered as well as
    // a wrong one.
    for (const std::string& name : {std::string("other"), std::string("")}) {
        RawClient raw(certificates, server->port(), name);
        // Two rounds of two calls are four refusals on one connection, against the single log line
        // expected below.
        for (int call = 0; call < 2; ++call) {
            const auto status = raw.create(packAnyMessage(makeNote("refused", 1)).unwrapUnchecked().packedData);
            EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << name;
            std::string bytes;
            EXPECT_EQ(raw.subscriptions(bytes).error_code(), grpc::StatusCode::PERMISSION_DENIED) << name;
        }
        EXPECT_EQ(countLog(LogSeverity::ERROR, "Server[agent] : Client [" + name + "] is not admitted"), 1u) << name;
    }
    // The same server still serves the admitted name after the refusals.
    auto client = makeClient(server->port(), {}, "admitted");
    ASSERT_TRUE(client->connect(5s).isOk());
    ASSERT_TRUE(client->send(makeNote("served", 2)).isOk());
    ASSERT_TRUE(seen.waitCount("message:served:2", 1));
    ASSERT_TRUE(seen.waitCount("disconnected:admitted", 1));
    // The refused notes carried the text "refused", so an event containing it would mean that one
    // was delivered.
    for (const auto& event : seen.events()) EXPECT_EQ(event.find("refused"), std::string::npos) << event;
    EXPECT_EQ(seen.count("connected:other"), 0u);
    // The event a nameless client would leave, since the name follows the colon directly.
    EXPECT_EQ(seen.count("connected:"), 0u);
    client.reset();
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

}  // namespace
}  // namespace vel::services::ipc::test
