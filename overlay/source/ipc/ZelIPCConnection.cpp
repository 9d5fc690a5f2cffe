#include <ZelIPCConnection.h>

#include "ZelIPCInternal.h"

#include <ZelIPC.h>

#include <ambrel/mac/MachPort.h>
#include <common/ScopedLocks.h>
#include <common/ZelFork.h>

#include <quarn/stdc/Printf.h>

#include <climits>
#include <new>

using Ambrel::FutexLock;
using Ambrel::Mac::MachPort;
using ZelIPCInternal::destroy;
using ZelIPCInternal::kWakeUp;
using Type = ZelIPC::MessageType;

namespace {

// The port layer's table of rights, a leaf; in a forked child every right is the parent's.
[[maybe_unused]] const bool kForkHandlers = [] {
    return AmbrelZel::RegisterForkHandlers(
            AmbrelZel::ForkRank::Leaf,
            {&Ambrel::Mac::MPForkPrepare, &Ambrel::Mac::MPForkParent, &Ambrel::Mac::MPForkChild});
}();

// The image entry a queued WindowUpdateEx names; false for other messages and for size 0.
bool entryOf(ZelIPCMessage& message, uint32_t& windowId, int64_t& offset, int32_t& size) {
    bool a = false, b = false, c = false;
    uint8_t alpha = 0;
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
    uint32_t flags = 0, frameId = 0;
    uint64_t sendTime = 0;
    offset = 0;
    size = 0;
    return ZelIPC::instance()->parseMsgWindowUpdateEx(&message, windowId, a, b, c, alpha, x, y, width, height, offset,
                                                      size, flags, frameId, sendTime) &&
           size > 0;
}

}  // namespace

void ZelIPCHandler::handleConnect(ZelIPCConnection*) {}

ZelIPCHandler::~ZelIPCHandler() = default;

ZelIPCConnection::ZelIPCConnection(const char* name, uint64_t imageBinSize)
    : mName(name != nullptr ? name : ""),
      mImageBinSize(imageBinSize),
      mCurrentMessage(std::make_shared<ZelIPCMessage>(static_cast<Type>(0), nullptr, 0)) {}

ZelIPCConnection::~ZelIPCConnection() {
    cleanupComm(false);
    FutexLock lock(mLock);
    destroy(mWriteRequestPort);
}

bool ZelIPCConnection::start() { return true; }

void ZelIPCConnection::stop(void*) {}

bool ZelIPCConnection::send(std::shared_ptr<ZelIPCMessage> message) {
    if (message == nullptr) return false;
    FutexLock lock(mLock);
    // Not connected (or gone): nothing can be delivered.
    if (mSendPort == nullptr) return false;
    if (!mQueuedMode) {
        uint8_t block[ZelIPCMessage::kMaxBlockSize];
        if (!message->toBlock(block, sizeof block)) return false;
        const int result = mSendPort->Send(block, message->blockSize(), 0);
        if (result == Ambrel::Mac::kMPPeerGone) cleanupComm(true);
        return result == Ambrel::Mac::kMPSuccess;
    }
    if (message->type() == Type::WindowUpdate) {
        if (!queueWindowUpdate(*message)) return false;
    } else {
        mSendQueue.push_back(std::move(message));
    }
    // A lost wake-up only delays the queue until the next one.
    if (mWriteRequestPort != nullptr) mWriteRequestPort->Send(kWakeUp, sizeof kWakeUp, 0);
    return true;
}

// Under the lock: the image goes into the bin and a WindowUpdateEx naming its entry is queued. A
// WindowUpdateEx of the same window still waiting hands its entry over, so only the newest image
// of a window waits.
bool ZelIPCConnection::queueWindowUpdate(ZelIPCMessage& message) {
    ZelIPC* ipc = ZelIPC::instance();
    uint32_t windowId = 0, flags = 0, frameId = 0;
    bool a = false, b = false, c = false;
    uint8_t alpha = 0;
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
    uint64_t sendTime = 0, imageSize = 0;
    const uint8_t* image = nullptr;
    ipc->parseMsgWindowUpdate(&message, windowId, a, b, c, alpha, x, y, width, height, flags, frameId, sendTime, image,
                              imageSize);
    if (imageSize == 0) {
        mSendQueue.emplace_back(ipc->createMsgWindowUpdateEx(windowId, a, b, c, alpha, x, y, width, height, 0, 0, flags,
                                                             frameId, sendTime));
        return true;
    }
    // The entry's size travels as a signed 32-bit value.
    if (mImageBin == nullptr || imageSize > uint64_t(INT32_MAX)) return false;

    bool kept = false;
    int64_t keptOffset = 0;
    int32_t keptSize = 0;
    for (auto it = mSendQueue.begin(); it != mSendQueue.end();) {
        uint32_t queuedWindow = 0;
        int64_t queuedOffset = 0;
        int32_t queuedSize = 0;
        if (!entryOf(**it, queuedWindow, queuedOffset, queuedSize) || queuedWindow != windowId) {
            ++it;
            continue;
        }
        // The last one taken back wins; an earlier one's entry is never seen by the game.
        if (kept) mImageBin->Skip(int32_t(windowId), keptOffset, keptSize);
        kept = true;
        keptOffset = queuedOffset;
        keptSize = queuedSize;
        it = mSendQueue.erase(it);
    }
    int64_t offset = keptOffset;
    bool stored = false;
    if (kept) {
        stored = mImageBin->Replace(int32_t(windowId), image, int64_t(imageSize), &offset);
        // Its message was taken back: without the new image the entry is never seen either.
        if (!stored) mImageBin->Skip(int32_t(windowId), keptOffset, keptSize);
    } else {
        stored = mImageBin->Add(int32_t(windowId), image, int64_t(imageSize), &offset);
    }
    if (!stored) return false;
    mSendQueue.emplace_back(ipc->createMsgWindowUpdateEx(windowId, a, b, c, alpha, x, y, width, height, offset,
                                                         int32_t(imageSize), flags, frameId, sendTime));
    return true;
}

bool ZelIPCConnection::recvRaw(void* buffer, uint64_t size, uint64_t* received) {
    if (received != nullptr) *received = 0;
    FutexLock lock(mLock);
    if (mRecvPort == nullptr) return false;
    unsigned long length = 0;
    const int result = mRecvPort->Recv(buffer, size, 0, &length, nullptr);
    if (result == Ambrel::Mac::kMPPeerGone) cleanupComm(true);
    if (result != Ambrel::Mac::kMPSuccess) return false;
    if (received != nullptr) *received = length;
    return true;
}

bool ZelIPCConnection::sendRaw(const void* data, int32_t length) {
    FutexLock lock(mLock);
    if (mSendPort == nullptr || length < 0) return false;
    const int result = mSendPort->Send(data, static_cast<unsigned long>(length), 0);
    if (result == Ambrel::Mac::kMPPeerGone) cleanupComm(true);
    return result == Ambrel::Mac::kMPSuccess;
}

ZelIPCImageBin::AutoReleaseContent ZelIPCConnection::GetImageData(int32_t imageId, int64_t offset, uint64_t size) {
    FutexLock lock(mLock);
    if (mImageBin == nullptr || size > uint64_t(INT64_MAX)) return {};
    return mImageBin->Get(this, imageId, offset, int64_t(size));
}

bool ZelIPCConnection::checkPipe(bool reconnect) {
    if (!isBroken()) return true;
    // Without the lock: a client's stop and start take the client's lock first.
    stop(nullptr);
    if (reconnect) start();
    return false;
}

bool ZelIPCConnection::connect(ConnectionID id, MachPort peerPort, MachPort writeRequestPort) {
    FutexLock lock(mLock);
    mConnectionId = id;
    destroy(mWriteRequestPort);
    mWriteRequestPort = new MachPort(writeRequestPort);
    char name[kMaxImageBinName + 1];
    if (!imageBinName(name, sizeof name, id)) {
        cleanupComm(true);
        return false;
    }
    mImageBin = new ZelIPCImageBin(name, int64_t(mImageBinSize), ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock);
    if (!mImageBin->IsValid()) {
        cleanupComm(true);
        return false;
    }
    // Both ends keep their mappings; without the name a killed game leaves nothing behind, and
    // the next process with its id can create the bin again.
    mImageBin->RemoveName();
    mRecvPort = new MachPort(kQueueLimit);
    if (!mRecvPort->IsValid() ||
        mRecvPort->ForwardSendRights(peerPort, nullptr, 0, kHandshakeTimeoutMs) != Ambrel::Mac::kMPSuccess) {
        cleanupComm(true);
        return false;
    }
    mSendPort = new MachPort(peerPort);
    mDeadNameWatchPort = new MachPort(-1);
    mDeadNameWatchPort->Watch(*mSendPort);
    mQueuedMode = true;
    return true;
}

bool ZelIPCConnection::processRead(const void* block, uint64_t length) {
    if (!ZelIPCMessage::IsWholeBlock(block, length)) return false;
    FutexLock lock(mLock);
    // A new message each time: a handler may keep the one it was given.
    mCurrentMessage = std::make_shared<ZelIPCMessage>(block);
    if (mCurrentMessage->type() != Type::ReleaseBuffer) return true;
    handleInternalMessage();
    return false;
}

bool ZelIPCConnection::handleInternalMessage() {
    FutexLock lock(mLock);
    int32_t imageId = 0;
    int64_t offset = 0, size = 0;
    if (!ZelIPC::instance()->parseMsgReleaseBuffer(mCurrentMessage.get(), imageId, offset, size)) return false;
    if (mImageBin != nullptr) mImageBin->Release(imageId, offset, size);
    return true;
}

bool ZelIPCConnection::processWrite() {
    FutexLock lock(mLock);
    if (mSendPort == nullptr || mSendQueue.empty()) return false;
    const std::shared_ptr<ZelIPCMessage> message = mSendQueue.front();
    if (message->blockSize() > ZelIPCMessage::kMaxBlockSize) {
        mSendQueue.pop_front();
        return false;
    }
    uint8_t block[ZelIPCMessage::kMaxBlockSize];
    message->toBlock(block, sizeof block);
    const int result = mSendPort->Send(block, message->blockSize(), 0);
    if (result == Ambrel::Mac::kMPPeerGone) cleanupComm(true);
    // Never retried: a message that did not go is dropped.
    if (!mSendQueue.empty()) mSendQueue.pop_front();
    if (result != Ambrel::Mac::kMPSuccess && mImageBin != nullptr) {
        // The game never sees that image: its entry must not hold the ring up.
        uint32_t windowId = 0;
        int64_t offset = 0;
        int32_t size = 0;
        if (entryOf(*message, windowId, offset, size)) mImageBin->Skip(int32_t(windowId), offset, size);
    }
    return result == Ambrel::Mac::kMPSuccess;
}

void ZelIPCConnection::cleanupComm(bool) {
    // The lock is recursive: taken here whether or not the caller holds it.
    FutexLock lock(mLock);
    mSendQueue.clear();
    destroy(mRecvPort);
    destroy(mSendPort);
    destroy(mDeadNameWatchPort);
    destroy(mImageBin);
}

void ZelIPCConnection::abandonAfterFork() {
    // Whatever a thread of the parent held: the lock is made anew and nothing it guarded is
    // touched but the pointers. (The game's clients send directly: their queue is empty.)
    new (&mLock) Quarn::Thread::Futex();
    mImageBin = nullptr;
    mRecvPort = nullptr;
    mSendPort = nullptr;
    mDeadNameWatchPort = nullptr;
    mWriteRequestPort = nullptr;
}

ConnectionID ZelIPCConnection::connectionId() const {
    FutexLock lock(mLock);
    return mConnectionId;
}

std::shared_ptr<ZelIPCMessage> ZelIPCConnection::currentMessage() const {
    FutexLock lock(mLock);
    return mCurrentMessage;
}

bool ZelIPCConnection::isBroken() const {
    FutexLock lock(mLock);
    return mRecvPort == nullptr || mSendPort == nullptr || mSendPort->IsDead();
}

size_t ZelIPCConnection::queuedMessages() const {
    FutexLock lock(mLock);
    return mSendQueue.size();
}

int64_t ZelIPCConnection::outstandingImages() const {
    FutexLock lock(mLock);
    return mImageBin != nullptr ? mImageBin->OutstandingEntries() : 0;
}

bool ZelIPCConnection::ownsReceivePort(unsigned name) const {
    FutexLock lock(mLock);
    return name != 0 && mRecvPort != nullptr && mRecvPort->Name() == name;
}

bool ZelIPCConnection::ownsWatchPort(unsigned name) const {
    FutexLock lock(mLock);
    return name != 0 && mDeadNameWatchPort != nullptr && mDeadNameWatchPort->Name() == name;
}

void ZelIPCConnection::joinSet(Ambrel::Mac::MachPortSet& set) {
    FutexLock lock(mLock);
    if (mRecvPort != nullptr) set.Add(mRecvPort);
    if (mDeadNameWatchPort != nullptr) set.Add(mDeadNameWatchPort);
}

void ZelIPCConnection::leaveSet(Ambrel::Mac::MachPortSet& set) {
    FutexLock lock(mLock);
    if (mRecvPort != nullptr) set.Remove(mRecvPort);
    if (mDeadNameWatchPort != nullptr) set.Remove(mDeadNameWatchPort);
}

bool ZelIPCConnection::imageBinName(char* buffer, size_t size, ConnectionID id) const {
    const int length = Quarn::StdC::Snprintf(buffer, size, "%s%s_%d", "BUF_", mName.c_str(), int(id));
    return length > 0 && size_t(length) < size && size_t(length) <= kMaxImageBinName;
}
