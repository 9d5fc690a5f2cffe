#pragma once

// What a pipe asks of the reactor that drives it. Pipes hold it weakly and never keep their
// reactor alive.

#include <vel/net/PipeError.h>

namespace vel::net {

class BasePipe;
class PipeConnection;
struct PipeBuffer;

class PipeReactorInternal {
public:
    virtual ~PipeReactorInternal() = default;

    // Closes the pipe's socket and releases it; the caller's thread waits for the answer. Also
    // runs from a connection's destructor, when no shared reference to it can be made.
    virtual PipeResult<void> closePipe(BasePipe& pipe) = 0;
    // The front buffer of the connection's write queue has bytes to write. Called with the
    // connection's write mutex held: it must not reach back into the connection's queue.
    virtual PipeResult<void> startWrite(PipeConnection& connection, PipeBuffer& front) = 0;
    // The codec finished the handshake: the connection becomes Connected and goes to its owner.
    virtual PipeResult<void> onHandshakeComplete(PipeConnection& connection) = 0;
    // Any thread: a paused connection reads again (see PipeConnection::resumeReading).
    virtual void resumeRead(PipeConnection& connection) = 0;
};

}  // namespace vel::net
