#pragma once

// What every pipe the reactor drives shares: identity, socket path, a weak link to the reactor,
// the state with its allowed changes, the once-only closing flag, and the handlers that hand a
// finished connect or accept to the owner.

#include <vel/net/PipeError.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vel::net {

using ConnectionId = uint64_t;

class IPipeConnection;
class PipeReactorInternal;

enum class PipeKind : uint32_t { Listener = 0, Connection = 1 };

enum class PipeState : uint32_t {
    Closed = 0,
    Opening = 1,
    Listening = 2,
    Connecting = 3,
    Handshaking = 4,
    Connected = 5,
    Closing = 6,
};

using AcceptHandler = std::function<void(std::shared_ptr<IPipeConnection>)>;
using ConnectHandler = std::function<void(PipeResult<std::shared_ptr<IPipeConnection>>)>;

struct PipeHandlers {
    AcceptHandler acceptHandler;    // accepted connections and listeners
    ConnectHandler connectHandler;  // client connections
};

// The steps a pipe may take besides Closing and Closed, which are always allowed.
bool isValidStateTransition(PipeState from, PipeState to);

class BasePipe : public std::enable_shared_from_this<BasePipe> {
public:
    virtual ~BasePipe();
    BasePipe(const BasePipe&) = delete;
    BasePipe& operator=(const BasePipe&) = delete;

    ConnectionId id() const { return mId; }
    const std::string& path() const { return mPath; }
    PipeKind kind() const { return mKind; }
    PipeState state() const { return mState; }
    const std::weak_ptr<PipeReactorInternal>& reactor() const { return mReactor; }

    // The only way the state changes. Once closing, only Closing and Closed are taken (a late
    // connect or handshake completion cannot reopen the pipe); a step the rules do not allow is
    // reported (Fatal) and stored all the same.
    void transitionTo(PipeState newState);
    void setOpening() { transitionTo(PipeState::Opening); }
    void setListening() { transitionTo(PipeState::Listening); }
    void setConnecting() { transitionTo(PipeState::Connecting); }
    void setHandshaking() { transitionTo(PipeState::Handshaking); }
    void setConnected() { transitionTo(PipeState::Connected); }
    void setClosing() { transitionTo(PipeState::Closing); }
    void setClosed() { transitionTo(PipeState::Closed); }

    // The first call asks the reactor to close the pipe (or marks it Closed when the reactor is
    // gone); later calls succeed at once.
    PipeResult<void> close();

    bool isClosing() const { return mClosing.load(std::memory_order_acquire); }
    // Sets the closing flag; true when this call set it.
    bool markClosing() { return !mClosing.exchange(true, std::memory_order_acq_rel); }

    // Whether the owner has been told how the pipe ended (reactor thread only).
    bool endReported() const { return mEndReported; }
    void setEndReported() { mEndReported = true; }

    void invokeAcceptHandler(std::shared_ptr<IPipeConnection> connection);
    void invokeConnectHandler(PipeResult<std::shared_ptr<IPipeConnection>> result);

protected:
    BasePipe(PipeKind kind, std::string path, std::weak_ptr<PipeReactorInternal> reactor, PipeHandlers handlers);

private:
    const ConnectionId mId;
    const std::string mPath;
    const std::weak_ptr<PipeReactorInternal> mReactor;
    const PipeKind mKind;
    // Written by the creating thread before the pipe is registered, then by the reactor thread
    // (or by the closing thread when no reactor thread runs).
    PipeState mState = PipeState::Closed;
    std::atomic<bool> mClosing{false};
    bool mEndReported = false;
    AcceptHandler mAcceptHandler;
    ConnectHandler mConnectHandler;
};

using BasePipeRef = std::shared_ptr<BasePipe>;

}  // namespace vel::net
