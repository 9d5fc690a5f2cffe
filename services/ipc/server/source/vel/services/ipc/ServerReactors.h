#pragma once

// One reactor per gRPC call of the IPC server: a CreateRequest call
// (UnaryReactor) or a SubscribeEvent stream (StreamReactor). Reactors own
// themselves: gRPC drives them, the server's tables point at them, and each
// deletes itself once gRPC reports its call done.

#include <vel/services/ipc/Server.grpc.pb.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vel::services::ipc {

class IpcServerImpl;
class StreamReactor;

// The acknowledgements being written on one transport (one peer) and the streams whose next
// write waits for them. gRPC hands a write that meets its thread still writing on the same
// transport, and what follows it, to its executor thread: an answer queued meanwhile is
// started once the acknowledgement is done instead, on the thread that finished it.
struct AckGate {
    std::mutex mutex;
    int writing = 0;                      // acknowledgements asked for and not done yet
    std::vector<StreamReactor*> waiting;  // each owes one startWrite (the server's table lock)
};

// The "client-name" metadata of a call; empty without one.
std::string clientNameOf(const grpc::CallbackServerContext& context);

// Who made a call, read once per call: its peer text, its client name and the connection id
// the server's tables key on ("<peer>_<client name>").
struct CallIdentity {
    std::string peer;
    std::string clientName;
    std::string connectionId;
};
CallIdentity identityOf(const grpc::CallbackServerContext& context);

class ReactorBase {
public:
    ReactorBase(std::weak_ptr<IpcServerImpl> server, CallIdentity identity, std::string url);
    virtual ~ReactorBase() = default;
    ReactorBase(const ReactorBase&) = delete;
    ReactorBase& operator=(const ReactorBase&) = delete;

    virtual std::vector<std::string> urls() const { return {mUrl}; }
    virtual bool isStream() const = 0;

    // The first caller finishes the call; later ones do nothing. False for them.
    bool finishOnce(const grpc::Status& status) {
        if (mFinished.exchange(true)) return false;
        std::lock_guard lock(mMutex);
        finish(status);
        return true;
    }

    std::recursive_mutex mMutex;
    const std::weak_ptr<IpcServerImpl> mServer;
    const std::string mPeer;
    const std::string mUrl;
    const std::string mClientName;
    const std::string mConnectionId;
    std::atomic<bool> mCancelled{false};
    std::atomic<bool> mFinished{false};
    // Its transport's; set under the server's table lock when the call joins its connection.
    std::shared_ptr<AckGate> mAckGate;

protected:
    virtual void finish(const grpc::Status& status) = 0;
};

class UnaryReactor : public ReactorBase, public grpc::ServerUnaryReactor {
public:
    UnaryReactor(std::weak_ptr<IpcServerImpl> server, CallIdentity identity, std::string url)
        : ReactorBase(std::move(server), std::move(identity), std::move(url)) {}

    bool isStream() const override { return false; }
    // OnCancel and OnDone are short (a finish, the tables' lock): gRPC 1.51 runs them on its
    // thread that ends the call instead of handing each call's end to its executor thread. A
    // finish started elsewhere (a request let go of) still ends on gRPC's thread, through its
    // completion queue, so OnDone never runs inside finishOnce.
    bool InternalInlineable() override { return true; }
    void OnCancel() override;
    void OnDone() override;

protected:
    // Counts its acknowledgement among its gate's being written, until OnDone. A call joins its
    // connection, and so has its gate, before anything can finish it.
    void finish(const grpc::Status& status) override;
};

class StreamReactor : public ReactorBase, public grpc::ServerWriteReactor<BinaryMessage> {
public:
    // maxQueuedBytes: above this many bytes waiting the stream is ended.
    StreamReactor(std::weak_ptr<IpcServerImpl> server, grpc::CallbackServerContext* context, CallIdentity identity,
                  std::vector<std::string> urls, std::size_t maxQueuedBytes = 0);

    std::vector<std::string> urls() const override { return mUrls; }
    bool isStream() const override { return true; }

    // Queues the message, which every stream it goes to shares. True when the stream was idle:
    // the caller then owes it one startWrite (the write goes out on the thread that calls it).
    bool queueMessage(const std::shared_ptr<const BinaryMessage>& message);
    // Writes the front of the queue; once for each queueMessage that returned true, before the
    // stream can end (the server calls it under its table lock).
    void startWrite();
    // Starts the initial metadata with the subscription plan ack, once.
    void sendSubscriptionPlanAck();

    void OnWriteDone(bool ok) override;
    void OnCancel() override;
    void OnDone() override;
    void OnSendInitialMetadataDone(bool ok) override;

protected:
    void finish(const grpc::Status& status) override { Finish(status); }

private:
    void writeNext();  // mMutex held; mWriting set

    grpc::CallbackServerContext* const mContext;
    const std::vector<std::string> mUrls;
    const std::size_t mMaxQueuedBytes;  // 0: no limit
    bool mPlanAckSent = false;
    bool mReadyToWrite = false;
    // The front is being written, or a startWrite is owed for it (guarded by mMutex, as the queue).
    bool mWriting = false;
    std::deque<std::shared_ptr<const BinaryMessage>> mWriteQueue;  // the front is the write in flight
    std::size_t mQueuedBytes = 0;
};

}  // namespace vel::services::ipc
