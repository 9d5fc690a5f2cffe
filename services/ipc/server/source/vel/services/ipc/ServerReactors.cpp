/*
 * Takes the server's gRPC calls from identification to deletion. A stream's message enters through
 * queueMessage, is written by startWrite or by a completion callback, and leaves the queue in
 * OnWriteDone; mWriting keeps it to one write at a time. Endings here go through finishOnce, whose
 * flag lets a single Finish out, and OnDone then returns the reactor to the server and deletes it.
 * mMutex is recursive because callbacks call finishOnce while holding it.
 */
#include <vel/services/ipc/IpcServerImpl.h>
#include <vel/services/ipc/ServerReactors.h>

#include <fmt/format.h>

#include <utility>

namespace vel::services::ipc {

std::string clientNameOf(const grpc::CallbackServerContext& context) {
    const auto& metadata = context.client_metadata();
    const auto it = metadata.find("client-name");
    return it == metadata.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

CallIdentity identityOf(const grpc::CallbackServerContext& context) {
    CallIdentity identity{context.peer(), clientNameOf(context), {}};
    identity.connectionId.reserve(identity.peer.size() + 1 + identity.clientName.size());
    identity.connectionId.append(identity.peer).append(1, '_').append(identity.clientName);
    return identity;
}

ReactorBase::ReactorBase(std::weak_ptr<IpcServerImpl> server, CallIdentity identity, std::string url)
    : mServer(std::move(server)),
      mPeer(std::move(identity.peer)),
      mUrl(std::move(url)),
      mClientName(std::move(identity.clientName)),
      mConnectionId(std::move(identity.connectionId)) {}

namespace {

// Hands the reactor back to its server, if that still lives, then deletes it.
template <class Reactor>
void completeReactor(Reactor* reactor) {
    // Owned before anything else, so the reactor is deleted even when the server is gone, yet it
    // is still whole while onReactorDone runs.
    std::unique_ptr<Reactor> owned(reactor);
    if (auto server = owned->mServer.lock()) server->onReactorDone(*owned);
}

}  // namespace

void UnaryReactor::OnCancel() {
    std::lock_guard lock(mMutex);
    mCancelled.exchange(true);
    finishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "Unary canceled"));
}

void UnaryReactor::OnDone() { completeReactor(this); }

void UnaryReactor::finish(const grpc::Status& status) {
    if (mAckGate) {
        std::lock_guard lock(mAckGate->mutex);
        // Counted before Finish, since the call may complete on another thread as soon as Finish
        // is made.
        ++mAckGate->writing;
    }
    Finish(status);
}

StreamReactor::StreamReactor(std::weak_ptr<IpcServerImpl> server, grpc::CallbackServerContext* context,
                             CallIdentity identity, std::vector<std::string> urls, std::size_t maxQueuedBytes)
    : ReactorBase(std::move(server), std::move(identity), urls.empty() ? std::string() : urls.front()),
      mContext(context),
      mUrls(std::move(urls)),
      mMaxQueuedBytes(maxQueuedBytes) {}

bool StreamReactor::queueMessage(const std::shared_ptr<const BinaryMessage>& message) {
    std::lock_guard lock(mMutex);
    if (mCancelled || mFinished) return false;
    mWriteQueue.push_back(message);
    mQueuedBytes += message->messagedata().size();
    // The sum includes the write in flight. With a limit of 100, 60 bytes being written and 50
    // more queued make 110: the 50 are dropped, mQueuedBytes returns to 60 and the stream ends.
    if (mMaxQueuedBytes != 0 && mQueuedBytes > mMaxQueuedBytes) {
        // A reader that stopped reading must not hold the service's memory: only the write in
        // flight (or owed) stays, gRPC may already own its buffer.
        mWriteQueue.erase(mWriteQueue.begin() + (mWriting ? 1 : 0), mWriteQueue.end());
        mQueuedBytes = mWriteQueue.empty() ? 0 : mWriteQueue.front()->messagedata().size();
        finishOnce(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Write queue full"));
        return false;
    }
    // Nothing is owed in either case: OnWriteDone goes on with the queue after a write, and
    // OnSendInitialMetadataDone starts it once the metadata is out. Setting mWriting under this
    // same lock keeps a second caller from also being told to start.
    if (mWriting || !mReadyToWrite) return false;
    mWriting = true;
    return true;
}

void StreamReactor::startWrite() {
    std::lock_guard lock(mMutex);
    // A stream that ended meanwhile takes no more writes.
    if (mCancelled || mFinished || mWriteQueue.empty()) {
        mWriting = false;
        return;
    }
    writeNext();
}

void StreamReactor::sendSubscriptionPlanAck() {
    std::lock_guard lock(mMutex);
    if (mCancelled || mFinished || mPlanAckSent) return;
    mPlanAckSent = true;
    mContext->AddInitialMetadata("subscription-plan-ack", "1");
    StartSendInitialMetadata();
}

// gRPC gets a raw pointer, so the queue's shared_ptr must stay at the front until the write is
// done.
void StreamReactor::writeNext() { StartWrite(mWriteQueue.front().get()); }

void StreamReactor::OnSendInitialMetadataDone(bool ok) {
    std::lock_guard lock(mMutex);
    if (mCancelled || mFinished) return;
    if (ok) {
        mReadyToWrite = true;
        // Messages queued before the metadata was out have had no startWrite, so the first of them
        // is started here.
        if (!mWriting && !mWriteQueue.empty()) {
            mWriting = true;
            writeNext();
        }
    } else {
        finishOnce(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Send initial metadata failed"));
    }
}

void StreamReactor::OnWriteDone(bool ok) {
    std::lock_guard lock(mMutex);
    if (mCancelled || mFinished) return;
    // Subtracted before the pop, while the front still gives the size that queueMessage added.
    mQueuedBytes -= mWriteQueue.front()->messagedata().size();
    mWriteQueue.pop_front();
    // An emptied queue clears mWriting, so the next queueMessage returns true and its caller
    // starts the write.
    mWriting = ok && !mWriteQueue.empty();
    if (mWriting) {
        writeNext();
    } else if (!ok) {
        finishOnce(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Write failed"));
    }
}

void StreamReactor::OnCancel() {
    std::lock_guard lock(mMutex);
    mCancelled.exchange(true);
    finishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "Stream canceled"));
}

void StreamReactor::OnDone() { completeReactor(this); }

}  // namespace vel::services::ipc
