// The bare gRPC C++ client both gRPC road benches measure against: a channel with the road's
// arguments, one subscription stream read on and on, and requests sent without waiting.
#pragma once

#include <vel/services/ipc/IpcRecords.h>
#include <vel/services/ipc/Server.grpc.pb.h>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace vel::services::ipc::bench {

// Arrivals is told of each message read (add()), on gRPC's thread.
template <class Arrivals>
class BareClient : public grpc::ClientReadReactor<BinaryMessage> {
public:
    // type: the message type subscribed to; question: the packed request ask() sends.
    BareClient(int port, const grpc::SslCredentialsOptions& tls, const std::string& type, const std::string& question,
               const std::string& clientName, Arrivals& arrivals)
        : mArrivals(arrivals), mClientName(clientName) {
        grpc::ChannelArguments arguments;
        arguments.SetInt("grpc.testing.fixed_reconnect_backoff_ms", 1000);
        mChannel = grpc::CreateCustomChannel("localhost:" + std::to_string(port), grpc::SslCredentials(tls), arguments);
        mStub = GrpcServer::NewStub(mChannel);
        mQuestion.set_messagedata(question);
        // Metadata goes out with the call's headers, so it must be set before StartCall().
        mContext.AddMetadata("client-name", mClientName);
        mRequest.set_messagedata(Envelope::pack(SubscriptionRequest{{type}}).unwrapUnchecked().data);
        // This only binds the reactor. Nothing is sent until StartCall(), and gRPC then uses the
        // context and request for the stream's whole life, so both are members.
        mStub->async()->SubscribeEvent(&mContext, &mRequest, this);
        // Queued before the call starts, so a buffer is waiting for the first message.
        StartRead(&mMessage);
        StartCall();
    }
    // The stream has no end of its own, so it is cancelled here. The wait for OnDone(), up to ten
    // seconds, keeps the members alive while gRPC may still call back.
    ~BareClient() override {
        mContext.TryCancel();
        std::unique_lock lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mDone; });
    }

    bool waitSubscribed() {
        std::unique_lock lock(mMutex);
        // Waking on mDone too makes a refused call return false at once instead of after ten
        // seconds.
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mSubscribed || mDone; }) && mSubscribed;
    }
    // Returns before the request completes. Each call owns its context, which gRPC doesn't allow
    // to be reused, and the completion callback frees it whatever the status; the answer arrives
    // separately, through OnReadDone().
    void ask() {
        struct Call {
            grpc::ClientContext context;
            BinaryMessage request;
            google::protobuf::Empty response;
        };
        auto* call = new Call;
        call->context.AddMetadata("client-name", mClientName);
        call->request = mQuestion;
        mStub->async()->CreateRequest(&call->context, &call->request, &call->response,
                                      [call](grpc::Status) { delete call; });
    }

    // The bare servers register a stream before sending its initial metadata, so once this reports
    // ok a broadcast finds the stream.
    void OnReadInitialMetadataDone(bool ok) override {
        std::lock_guard lock(mMutex);
        mSubscribed = ok;
        mChanged.notify_all();
    }
    void OnReadDone(bool ok) override {
        if (!ok) return;
        mArrivals.add();
        // Only one read may be outstanding, so the next starts after the last is counted, reusing
        // mMessage.
        StartRead(&mMessage);
    }
    void OnDone(const grpc::Status&) override {
        std::lock_guard lock(mMutex);
        mDone = true;
        // Notified under the lock, so the destructor can't finish and destroy mChanged during the
        // call.
        mChanged.notify_all();
    }

private:
    // Must outlive the client.
    Arrivals& mArrivals;
    const std::string mClientName;
    std::shared_ptr<grpc::Channel> mChannel;
    std::unique_ptr<GrpcServer::Stub> mStub;
    grpc::ClientContext mContext;
    BinaryMessage mRequest;
    BinaryMessage mMessage;
    BinaryMessage mQuestion;
    // Guards mSubscribed and mDone.
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mSubscribed = false;
    bool mDone = false;
};

}  // namespace vel::services::ipc::bench
