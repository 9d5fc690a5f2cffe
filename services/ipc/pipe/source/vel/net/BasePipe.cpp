/*
 * Keeps the state and the closing of a pipe in order, whichever kind it is. Opening steps are
 * checked against a table, while a close first sets the closing flag and then goes through the
 * reactor if it still exists. From that flag on, transitionTo lets only the ending states through.
 */
#include <vel/net/BasePipe.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/net/PipeReactorInternal.h>

namespace vel::net {
namespace {

// Starts at 1, which leaves 0 free to mean no pipe. Relaxed order is enough, as only uniqueness
// matters.
std::atomic<ConnectionId> gNextPipeId{1};

}  // namespace

bool isValidStateTransition(PipeState from, PipeState to) {
    switch (from) {
    case PipeState::Closed:
        // A listener leaves Closed by Opening or Listening, a client by Connecting, and a pipe
        // that already has its peer by Handshaking.
        return to == PipeState::Opening || to == PipeState::Listening || to == PipeState::Connecting ||
               to == PipeState::Handshaking;
    case PipeState::Opening: return to == PipeState::Listening;
    case PipeState::Listening: return to == PipeState::Handshaking;
    case PipeState::Connecting: return to == PipeState::Handshaking;
    case PipeState::Handshaking: return to == PipeState::Connected;
    default: return false;
    }
}

BasePipe::BasePipe(PipeKind kind, std::string path, std::weak_ptr<PipeReactorInternal> reactor, PipeHandlers handlers)
    : mId(gNextPipeId.fetch_add(1, std::memory_order_relaxed)),
      mPath(std::move(path)),
      mReactor(std::move(reactor)),
      mKind(kind),
      mAcceptHandler(std::move(handlers.acceptHandler)),
      mConnectHandler(std::move(handlers.connectHandler)) {}

BasePipe::~BasePipe() { (void)close(); }

void BasePipe::transitionTo(PipeState newState) {
    const PipeState currentState = mState;
    if (newState == currentState) return;
    const bool ending = newState == PipeState::Closed || newState == PipeState::Closing;
    if (currentState == PipeState::Closing || isClosing()) {
        if (ending) mState = newState;
        return;
    }
    if (!ending) {
        VEL_ASSERT(Fatal, isValidStateTransition(currentState, newState), "Invalid pipe state transition [{}] -> [{}]",
                   static_cast<uint32_t>(currentState), static_cast<uint32_t>(newState));
    }
    mState = newState;
}

PipeResult<void> BasePipe::close() {
    // Only the caller that sets the flag goes on, so the reactor is asked once even when the
    // destructor calls close again.
    if (!markClosing()) return makeOk();
    if (std::shared_ptr<PipeReactorInternal> reactor = mReactor.lock()) return reactor->closePipe(*this);
    transitionTo(PipeState::Closed);
    return makeOk();
}

void BasePipe::invokeAcceptHandler(std::shared_ptr<IPipeConnection> connection) {
    if (mAcceptHandler) mAcceptHandler(std::move(connection));
}

void BasePipe::invokeConnectHandler(PipeResult<std::shared_ptr<IPipeConnection>> result) {
    if (mConnectHandler) mConnectHandler(std::move(result));
}

}  // namespace vel::net
