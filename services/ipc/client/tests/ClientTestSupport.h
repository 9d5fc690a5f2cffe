/*
 * Shared ground for the client tests: message builders, two work queues, a recorder of deliveries
 * and a fixture that ties them to a client. An event fired by a client goes through the chosen
 * queue to a handler that stores it in Seen under a lock, and the test thread waits there for a
 * number of entries. The queue environment has to be registered with the test binary, since the
 * handlers name its queues. Log lines and asserts are captured by the fixture, so tests can count
 * them by their exact text.
 */
#pragma once

#include "StandIn.h"
#include "IpcTestNote.h"

#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/ipc/IpcClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace vel::services::ipc::test {

// The text the stand-in checks: byte i is i % 251.
inline std::string pattern(size_t size) {
    // The first byte is zero and the pattern restarts at 251, so byte 250 is 250 and byte 251 is 0
    // again. Since 251 is odd, blocks of a power-of-two size do not line up with it, and two
    // swapped chunks show.
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i % 251);
    return text;
}

inline foundation::messaging::MessagePtr makeNote(std::string text, std::uint32_t count) {
    return std::make_shared<const foundation::messaging::detail::ConcreteMessage<Note>>(Note{std::move(text), count});
}

inline constexpr const char* kInlineQueue = "ipc-inline";  // handlers run on the firing thread
inline constexpr const char* kWorkerQueue = "ipc-worker";  // handlers run on one worker thread

// The two queues, for the whole test binary.
class Queues : public ::testing::Environment {
public:
    void SetUp() override {
        std::vector<foundation::WorkQueueParams> params;
        // Executes the item at once on the thread that hands it over. The worker queue has no such
        // function, so the thread started below pops its items.
        params.emplace_back(kInlineQueue, [](foundation::WorkItem&& item) { item.execute(); });
        params.emplace_back(kWorkerQueue);
        foundation::testing::initWorkQueueSystemForTests(params, kInlineQueue);
        sWorkerQueue = foundation::WorkQueueHandle(kWorkerQueue);
        mWorker = std::thread([this] {
            // Stored before the first pop, so the id is known by the time a handler has run on
            // this thread.
            sWorkerThread = std::this_thread::get_id();
            while (mRunning) {
                foundation::WorkItem item;
                // The 50 ms limit lets an idle worker look at mRunning again; without it the join
                // in TearDown could wait on an empty queue.
                if (sWorkerQueue.pop(item, std::chrono::milliseconds(50))) {
                    item.execute();
                }
            }
        });
    }
    void TearDown() override {
        // The order matters: the flag ends the loop, the join waits for the last item, and only
        // then is the queue system the worker was using taken down.
        mRunning = false;
        foundation::stopAllWorkQueueThreads();
        mWorker.join();
        foundation::termWorkQueueSystem();
    }
    static inline foundation::WorkQueueHandle sWorkerQueue;
    static inline std::atomic<std::thread::id> sWorkerThread;

private:
    std::atomic<bool> mRunning{true};
    std::thread mWorker;
};

// What a client's handlers saw.
class Seen {
public:
    struct Connection {
        bool connected;
        std::thread::id thread;
    };
    void connection(bool connected) {
        {
            std::lock_guard lock(mMutex);
            mConnections.push_back({connected, std::this_thread::get_id()});
        }
        mChanged.notify_all();
    }
    void message(const foundation::messaging::MessagePtr& message) {
        {
            std::lock_guard lock(mMutex);
            // Messages of other types are not stored. Waiters are still woken, but they check the
            // count again and go on waiting.
            if (const Note* note = message->get<Note>()) mNotes.push_back(*note);
        }
        mChanged.notify_all();
    }
    // Counts all deliveries since the fixture was made, not since this call, so a test that has
    // already seen some must add them to n. Gives false after 60 seconds.
    bool waitConnections(size_t n) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mConnections.size() >= n; });
    }
    bool waitNotes(size_t n) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mNotes.size() >= n; });
    }
    // Returns a copy taken under the lock, so a test can index it while handlers keep adding.
    std::vector<Connection> connections() {
        std::lock_guard lock(mMutex);
        return mConnections;
    }
    std::vector<bool> states() {
        std::vector<bool> out;
        for (const auto& c : connections()) out.push_back(c.connected);
        return out;
    }
    std::vector<Note> notes() {
        std::lock_guard lock(mMutex);
        return mNotes;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Connection> mConnections;
    std::vector<Note> mNotes;
};

// Members are destroyed in reverse order, so lifetime, which every handler is added with, goes
// before the Seen object those handlers write to. Keep it last.
class ClientTest : public ::testing::Test {
protected:
    ClientTest() { foundation::messaging::registerBinaryMessage<Note>(registry); }

    std::unique_ptr<IpcClient> makeClient(std::function<IpcPort()> resolver, std::vector<std::string> plan,
                                          std::optional<grpc::SslCredentialsOptions> tls = std::nullopt,
                                          std::optional<uint32_t> expectedUid = std::nullopt,
                                          const char* queue = kWorkerQueue) {
        auto client = std::make_unique<IpcClient>(std::move(resolver), std::move(tls), "client-name", std::move(plan),
                                                  registry, IpcClient::SubscriptionsCheck::Enabled, 0, expectedUid);
        const foundation::WorkQueueHandle handle(queue);
        // Both handlers are added before the caller gets the client, so the first connection event
        // cannot slip past Seen.
        client->connectionChanged.add(handle, lifetime, [this](bool connected) { seen.connection(connected); }, {});
        client->messageReceived.add(handle, lifetime,
                                    [this](const foundation::messaging::MessagePtr& m) { seen.message(m); }, {});
        return client;
    }

    // The log so far, for failure messages.
    std::string logText() const {
        std::string text;
        for (const auto& line : services.logger.lines()) {
            text += std::to_string(static_cast<int>(line.severity)) + " " + line.message + "\n";
        }
        return text;
    }

    size_t countLog(LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        // The whole message must match, not a part of it; each comparison adds 0 or 1.
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }
    bool waitLog(LogSeverity severity, const std::string& text) const {
        // At most 400 rounds of 50 ms, about 20 seconds.
        for (int i = 0; i < 400; ++i) {
            if (countLog(severity, text) > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    foundation::testing::RecordingServices services;
    foundation::testing::AssertRecorder asserts;
    foundation::messaging::MessageRegistryBinary registry;
    Seen seen;
    foundation::Lifetime lifetime;
};

// An ok result and any other kind of error both give false; the error is read only after isError
// has held.
inline bool isNotFound(const vel::Result<void, ConnectError>& result) {
    return result.isError() && std::holds_alternative<ConnectErrorFailedToConnectToTarget>(result.peekErrorUnchecked());
}

}  // namespace vel::services::ipc::test
