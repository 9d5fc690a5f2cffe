/*
 * Runs one end of a pipe for tests, with a reactor of its own, and keeps what it receives. A test
 * creates the peer, sets an answer if it wants one, and then calls listen or connect; both roads
 * lead to adopt, which stores the pipe and hooks up its callbacks. Those callbacks record
 * envelopes and endings under one mutex and signal one condition variable, on which the wait
 * methods sleep. The free functions build keys and packed records, and a ready-made answer for
 * peers that should just reply.
 */
#pragma once

// A raw peer of the pipe road for the IPC client's and server's tests: the
// project's pipe reactor, speaking envelopes by hand, recording what arrives.

#include <vel/net/PipeReactor.h>
#include <vel/services/ipc/IpcRecords.h>
#include <vel/services/ipc/PipeEnvelope.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::ipc::test {

inline constexpr std::chrono::seconds kPipeWaitLimit{30};  // only a broken peer waits this long

// Gives the same 32 bytes for the same seed, so two ends agree by default and a different seed
// makes a mismatch. Seed 7 starts 7, 20, 33; the cast wraps past 255, so index 20 gives 267 - 256
// = 11.
inline std::vector<uint8_t> pipeKey(uint8_t seed = 7) {
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 13);
    return key;
}

inline std::string packedEnvelope(PipeEnvelopeType type, uint64_t requestId, std::string payload) {
    return Envelope::pack(PipeEnvelope{static_cast<uint8_t>(type), requestId, std::move(payload)})
            .unwrapUnchecked()
            .data;
}

inline std::string registration(const std::string& name, const std::vector<std::string>& subscriptions) {
    return Envelope::pack(PipeRegisterClient{name, subscriptions}).unwrapUnchecked().data;
}

inline std::string registrationAnswer(const std::vector<std::string>& subscriptions) {
    return Envelope::pack(PipeRegisterClientResponse{subscriptions}).unwrapUnchecked().data;
}

// One end: listens (a raw server) or connects (a raw client). Every envelope
// received is kept; answer, when set, runs on the reactor thread for each.
class RawPipePeer {
public:
    struct Received {
        net::ConnectionId connection = 0;
        PipeEnvelope envelope;
    };
    using Answer = std::function<void(RawPipePeer&, const Received&)>;

    // The reactor is created from mUrl, not from the parameter, which has been moved from by then;
    // this relies on mUrl being declared before mReactor.
    explicit RawPipePeer(std::string url, std::vector<uint8_t> key = pipeKey())
        : mUrl(std::move(url)), mKey(std::move(key)), mReactor(net::PipeReactor::create(mUrl)) {
        mReactor->start();
    }
    ~RawPipePeer() { stop(); }
    RawPipePeer(const RawPipePeer&) = delete;
    RawPipePeer& operator=(const RawPipePeer&) = delete;

    // Applies to envelopes that arrive afterwards. Set it before listen or connect, or an early
    // envelope is recorded without an answer.
    void setAnswer(Answer answer) {
        std::lock_guard lock(mMutex);
        mAnswer = std::move(answer);
    }

    bool listen() {
        net::ListenOptions options;
        options.preSharedKey = mKey;
        options.mode = net::PipeMode::Datagram;
        options.onAccept = [this](net::PipeRef pipe) { adopt(pipe); };
        auto listener = mReactor->listen(mUrl, options);
        if (listener.isError()) return false;
        mListener = listener.unwrapUnchecked();
        return true;
    }

    // Connects and waits for the connection; false when it did not come.
    bool connect() {
        // Shared because std::function needs a copyable callable, and because the callback may
        // still use the promise after this method has stopped waiting.
        auto done = std::make_shared<std::promise<bool>>();
        auto future = done->get_future();
        net::ConnectOptions options;
        options.preSharedKey = mKey;
        options.mode = net::PipeMode::Datagram;
        options.timeout = 10000;
        options.onConnect = [this, done](net::PipeResult<net::PipeRef> result) {
            // The pipe is adopted before the promise is fulfilled, so a send right after a
            // successful connect finds it.
            if (result.isOk()) adopt(result.peekUnchecked());
            done->set_value(result.isOk());
        };
        if (mReactor->connect(mUrl, options).isError()) return false;
        // get is reached only when the future is ready, so a lost callback costs the wait limit
        // rather than a hang.
        return future.wait_for(kPipeWaitLimit) == std::future_status::ready && future.get();
    }

    void stop() {
        if (mListener) (void)mListener->close();
        mListener.reset();
        // The mutex is taken only after the reactor has been stopped: the callbacks take it too,
        // and a stop that waits for them would block if it were held here.
        if (mReactor) mReactor->stop();
        std::lock_guard lock(mMutex);
        mPipes.clear();
    }
    void closeAll() {
        // Closes from a copy, outside the lock, since a close may lead to ended, which takes the
        // same non-recursive mutex. The pipes stay in the list.
        std::vector<net::PipeRef> pipes;
        {
            std::lock_guard lock(mMutex);
            pipes = mPipes;
        }
        for (auto& pipe : pipes) (void)pipe->close();
    }

    // To the latest connection, or to the one named.
    bool send(const std::string& bytes, net::ConnectionId connection = 0) {
        net::PipeRef pipe = pipeOf(connection);
        return pipe && pipe->send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).isOk();
    }
    bool send(PipeEnvelopeType type, uint64_t requestId, std::string payload, net::ConnectionId connection = 0) {
        return send(packedEnvelope(type, requestId, std::move(payload)), connection);
    }

    // Searches from the newest pipe back. Zero matches the first one looked at, which works as a
    // default because pipe ids start at 1. Ended pipes stay listed, so the result may be one of
    // them.
    net::PipeRef pipeOf(net::ConnectionId connection = 0) {
        std::lock_guard lock(mMutex);
        for (auto it = mPipes.rbegin(); it != mPipes.rend(); ++it) {
            if (connection == 0 || (*it)->id() == connection) return *it;
        }
        return nullptr;
    }

    // The predicate runs with mMutex held, so it must use the vector it is given and not call
    // received, closed or accepted.
    bool waitFor(const std::function<bool(const std::vector<Received>&)>& done,
                 std::chrono::milliseconds limit = kPipeWaitLimit) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return done(mReceived); });
    }
    // Counts everything since the peer was made; the record is not cleared between waits.
    bool waitCount(size_t n) {
        return waitFor([&](const auto& received) { return received.size() >= n; });
    }
    bool waitClosed(size_t n = 1) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kPipeWaitLimit, [&] { return mClosed >= n; });
    }
    std::vector<Received> received() {
        std::lock_guard lock(mMutex);
        return mReceived;
    }
    // Counts outgoing connections as well, because connect also goes through adopt.
    size_t accepted() {
        std::lock_guard lock(mMutex);
        return mAccepted;
    }
    size_t closed() {
        std::lock_guard lock(mMutex);
        return mClosed;
    }

private:
    void adopt(const net::PipeRef& pipe) {
        {
            // Stored before the callbacks are set, so an answer to the very first envelope can
            // already find its pipe.
            std::lock_guard lock(mMutex);
            mPipes.push_back(pipe);
            ++mAccepted;
        }
        // The callback captures the id rather than the pipe, so the pipe does not hold a reference
        // to itself.
        const net::ConnectionId id = pipe->id();
        (void)pipe->setCallbacks({[this, id](vel::BytesRefMut bytes) {
                                      // Bytes that do not parse are dropped: they are neither
                                      // recorded nor answered.
                                      auto envelope = parseEnvelopeOrLog(bytes);
                                      if (!envelope) return;
                                      Received received{id, std::move(*envelope)};
                                      Answer answer;
                                      {
                                          std::lock_guard lock(mMutex);
                                          mReceived.push_back(received);
                                          answer = mAnswer;
                                      }
                                      // Waiters wake before the answer runs, so a wait that
                                      // returns does not mean the reply has been sent.
                                      mChanged.notify_all();
                                      // Called on a copy after the lock is released, because
                                      // answers usually call send, which locks the mutex again.
                                      if (answer) answer(*this, received);
                                  },
                                  [this] { ended(); }, [this](const net::Error&) { ended(); }});
        mChanged.notify_all();
    }
    // Shared by the close and the error callback, so closed counts both kinds of ending.
    void ended() {
        {
            std::lock_guard lock(mMutex);
            ++mClosed;
        }
        mChanged.notify_all();
    }

    const std::string mUrl;
    const std::vector<uint8_t> mKey;
    net::PipeReactorRef mReactor;
    std::shared_ptr<net::IPipeListener> mListener;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<net::PipeRef> mPipes;  // guarded by mMutex, like the fields below
    std::vector<Received> mReceived;
    Answer mAnswer;
    size_t mAccepted = 0;
    size_t mClosed = 0;
};

// Answers every registration with its own subscriptions, and every request.
inline void answerEverything(RawPipePeer& peer, const RawPipePeer::Received& in) {
    // The payload of a registration is itself a packed record, so it is parsed a second time. If
    // it cannot be unpacked, the reply lists no subscriptions.
    if (in.envelope.type == static_cast<uint8_t>(PipeEnvelopeType::RegisterClient)) {
        Envelope packed;
        packed.parse(std::string(in.envelope.payload));
        auto record = packed.unpack<PipeRegisterClient>();
        peer.send(PipeEnvelopeType::Response, in.envelope.requestId,
                  registrationAnswer(record.isOk() ? record.peekUnchecked().subscriptions : std::vector<std::string>{}),
                  in.connection);
    } else if (in.envelope.type == static_cast<uint8_t>(PipeEnvelopeType::Request)) {
        // The reply repeats the request id for matching and names the connection, as the default
        // would pick the latest one.
        peer.send(PipeEnvelopeType::Response, in.envelope.requestId, "", in.connection);
    }
}

}  // namespace vel::services::ipc::test
