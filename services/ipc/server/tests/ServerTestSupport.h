/*
 * Gives the IPC server tests a fixture that builds servers and clients with test certificates and
 * turns what they report into lists a test can wait on. The server's events go as strings into
 * Seen, and notes that reach a client made by makeClient go into received. Handlers run on an
 * inline work queue, on whichever thread fires the event, so both records are guarded by a mutex
 * and signalled through a condition variable. The Environment has to be registered once in the
 * binary, because it creates that queue before the first test and stops the queues after the last.
 * RawClient bypasses IpcClient to send bytes and read statuses directly.
 */
#pragma once

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/ipc/GrpcLogger.h>
#include <vel/services/ipc/IpcClient.h>
#include <vel/services/ipc/IpcServer.h>

#include <quarn/test/TestKit.h>

#include "IpcTestCertificates.h"
#include "IpcTestNote.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vel::services::ipc::test {

inline foundation::messaging::MessagePtr makeNote(std::string text, std::uint32_t count = 0) {
    return std::make_shared<const foundation::messaging::detail::ConcreteMessage<Note>>(Note{std::move(text), count});
}

// A note whose AnyMessage envelope is exactly packedSize bytes.
inline foundation::messaging::MessagePtr noteOfPackedSize(std::size_t packedSize, std::uint32_t count) {
    // Packs an empty note with the same count to learn the fixed cost, then fills the rest with
    // text. With an overhead of 100 bytes, a packedSize of 1000 would give 900 characters.
    // packedSize must not be below the overhead, since the unsigned subtraction would wrap.
    const std::size_t overhead = packAnyMessage(makeNote("", count)).unwrapUnchecked().packedData.size();
    // The letter follows the count, so notes of equal size but different count differ in text:
    // count 1 fills with 'b', count 2 with 'c', and count 27 with 'b' again.
    return makeNote(std::string(packedSize - overhead, static_cast<char>('a' + count % 26)), count);
}

inline constexpr const char* kInlineQueue = "ipc-server-inline";

// One queue that runs handlers on the firing thread, for the whole binary;
// gRPC's log goes to the program log so that start failures have a text.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        std::vector<foundation::WorkQueueParams> params;
        // The item runs inside the call that hands it over, so no thread of its own stands between
        // an event and its handler.
        params.emplace_back(kInlineQueue, [](foundation::WorkItem&& item) { item.execute(); });
        foundation::testing::initWorkQueueSystemForTests(params, kInlineQueue);
        installGrpcLogger(LogSeverity::ERROR);
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the logger goes first, then the queue threads stop, and the
        // queue system is ended last, when none of its threads still runs.
        uninstallGrpcLogger();
        foundation::stopAllWorkQueueThreads();
        foundation::termWorkQueueSystem();
    }
};

// What the handlers saw, in order: "connected:<name>", "disconnected:<name>",
// "subscribed:<name>:<type>", "message:<text>:<count>".
class Seen {
public:
    void add(std::string what) {
        {
            std::lock_guard lock(mMutex);
            mEvents.push_back(std::move(what));
        }
        // Notified after the inner block has released the mutex, so a woken waiter can take it at
        // once.
        mChanged.notify_all();
    }
    // done is called with mMutex held. It must look only at the vector it is given: calling
    // events() or the one-argument count() from it would lock the same non-recursive mutex again.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return done(mEvents); });
    }
    // True once what has been seen at least n times; more than n passes too, so an exact number
    // needs a separate count().
    bool waitCount(const std::string& what, size_t n) {
        return waitFor([&](const auto& events) { return count(events, what) >= n; });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mMutex);
        return mEvents;
    }
    size_t count(const std::string& what) { return count(events(), what); }
    // Takes the events as an argument and locks nothing, which is why waitCount can use it inside
    // the wait.
    static size_t count(const std::vector<std::string>& events, const std::string& what) {
        return static_cast<size_t>(std::count(events.begin(), events.end(), what));
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

// A CA, a server certificate for localhost and 127.0.0.1, a client certificate; made with openssl.
class Certificates : public TestCertificates {
public:
    Certificates()
        : TestCertificates({{"server", "DNS:localhost,IP:127.0.0.1", "serverAuth"},
                            {"client", "DNS:client-name", "clientAuth"}}) {}

    grpc::SslServerCredentialsOptions serverOptions() const {
        grpc::SslServerCredentialsOptions options;
        options.pem_root_certs = read("ca.pem");
        // The pair takes the private key first and the certificate second.
        options.pem_key_cert_pairs.push_back({read("server.key"), read("server.pem")});
        return options;
    }
};

// A plain gRPC client of the service, for what IpcClient does not send.
class RawClient {
public:
    // Dials by the name localhost, which is among the names in the server certificate, so the TLS
    // name check passes without an override.
    RawClient(const Certificates& certificates, int port, const std::string& name = "client-name")
        : mName(name),
          mStub(GrpcServer::NewStub(grpc::CreateChannel(fmt::format("localhost:{}", port),
                                                        grpc::SslCredentials(certificates.clientOptions())))) {}

    // Has to be called on a fresh context for each call, as gRPC does not allow one to be reused.
    // An empty name sends no "client-name" entry at all, which differs from sending an empty one.
    void prepare(grpc::ClientContext& context) const {
        if (!mName.empty()) context.AddMetadata("client-name", mName);
    }
    // The bytes go out as given, without packing or checking, so a test can send malformed
    // envelopes.
    grpc::Status create(const std::string& bytes) {
        grpc::ClientContext context;
        prepare(context);
        BinaryMessage request;
        request.set_messagedata(bytes);
        google::protobuf::Empty empty;
        return mStub->CreateRequest(&context, request, &empty);
    }
    // bytes is overwritten whatever the status; when the call fails without an answer it ends up
    // empty.
    grpc::Status subscriptions(std::string& bytes) {
        grpc::ClientContext context;
        prepare(context);
        google::protobuf::Empty empty;
        BinaryMessage answer;
        const auto status = mStub->GetSubscriptions(&context, empty, &answer);
        bytes = answer.messagedata();
        return status;
    }
    GrpcServer::Stub& stub() { return *mStub; }

private:
    std::string mName;
    std::unique_ptr<GrpcServer::Stub> mStub;
};

inline std::string subscriptionRequest(const std::vector<std::string>& types) {
    return Envelope::pack(SubscriptionRequest{types}).unwrapUnchecked().data;
}

// A server of the test's own, with the handlers recording into seen.
class ServerTest : public ::testing::Test {
protected:
    // The note type is registered before a test can build a server or client, since both are given
    // this registry.
    ServerTest() { foundation::messaging::registerBinaryMessage<Note>(registry); }

    void SetUp() override {
        QUARN_REQUIRE_TOOL("openssl");
        ASSERT_TRUE(certificates.ok);
    }

    // Port 0 lets the system choose a free port, which the test then reads from port(). With bind
    // false the server runs without handlers until the test calls bindHandlers.
    std::unique_ptr<IpcServer> makeServer(int port = 0, IpcServerOptions options = {"bgs", 0, 0}, bool bind = true) {
        auto server = std::make_unique<IpcServer>(certificates.serverOptions(), port, std::move(options), registry);
        if (bind) bindHandlers(*server);
        return server;
    }
    void bindHandlers(IpcServer& server) {
        const foundation::WorkQueueHandle queue(kInlineQueue);
        server.clientConnectionChanged.add(
                queue, lifetime,
                [this](const std::string& name, bool on) { seen.add((on ? "connected:" : "disconnected:") + name); },
                {});
        server.clientSubscribed.add(queue, lifetime,
                                    [this](const std::string& name, const std::string& type) {
                                        seen.add("subscribed:" + name + ":" + type);
                                    },
                                    {});
        server.messageReceived.add(
                queue, lifetime,
                [this](const foundation::messaging::MessagePtr& message) {
                    const Note* note = message->get<Note>();
                    // A text over 32 characters is recorded as "long", so a chunk-sized note with
                    // count 3 becomes "message:long:3" and failure output stays readable.
                    seen.add(note ? fmt::format("message:{}:{}",
                                                note->text.size() > 32 ? std::string("long") : note->text, note->count)
                                  : std::string("message:?"));
                },
                {});
    }

    // plan lists the types the client subscribes to; an empty one makes a client that just sends.
    // Clients made here share received, so notes from several of them would be mixed there.
    std::unique_ptr<IpcClient> makeClient(int port, std::vector<std::string> plan,
                                          const std::string& name = "client-name") {
        auto client =
                std::make_unique<IpcClient>(fixedIpcPort(IpcPort(port)), certificates.clientOptions(), name,
                                            std::move(plan), registry, IpcClient::SubscriptionsCheck::Disabled, 0);
        client->messageReceived.add(foundation::WorkQueueHandle(kInlineQueue), lifetime,
                                    [this](const foundation::messaging::MessagePtr& message) {
                                        const Note* note = message->get<Note>();
                                        std::lock_guard lock(received.mutex);
                                        received.notes.push_back(note ? *note : Note{"?", 0});
                                        received.changed.notify_all();
                                    },
                                    {});
        return client;
    }
    bool waitReceived(size_t n) {
        std::unique_lock lock(received.mutex);
        return received.changed.wait_for(lock, std::chrono::seconds(30), [&] { return received.notes.size() >= n; });
    }

    std::string logText() const {
        std::string text;
        for (const auto& line : services.logger.lines()) {
            text += std::to_string(static_cast<int>(line.severity)) + " " + line.message + "\n";
        }
        return text;
    }

    size_t countLog(LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        // Adds 1 for a line whose severity and whole text both match; a line that merely contains
        // the text does not count.
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }

    foundation::testing::RecordingServices services;
    foundation::testing::AssertRecorder asserts;
    foundation::messaging::MessageRegistryBinary registry;
    Certificates certificates;
    Seen seen;
    struct {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Note> notes;
    } received;
    // Declared last and so destroyed first among these members, while seen, received and the
    // registry still exist for handlers tied to it.
    foundation::Lifetime lifetime;
};

}  // namespace vel::services::ipc::test
