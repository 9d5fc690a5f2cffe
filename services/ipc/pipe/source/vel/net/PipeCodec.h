#pragma once

// A codec sits between a connection's byte interface and its socket: it may run a handshake,
// transforms outgoing bytes into the write queue and incoming bytes on their way to the
// connection. encode runs under the connection's write mutex; startHandshake and decode on the
// reactor thread.

#include <vel/net/PipeError.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vel::net {

class PipeConnection;
class PipeWriteQueue;

// 0 for the connecting side, 1 for the accepting side.
inline constexpr uint32_t kConnectingRole = 0;
inline constexpr uint32_t kAcceptingRole = 1;

class IPipeCodec {
public:
    virtual ~IPipeCodec() = default;

    virtual PipeResult<void> startHandshake(PipeConnection& connection, uint32_t role) = 0;
    virtual PipeResult<void> encode(PipeWriteQueue& queue, const uint8_t* bytes, size_t n) = 0;
    // The bytes may be changed in place (frames are opened where they were read).
    virtual PipeResult<void> decode(PipeConnection& connection, uint8_t* bytes, size_t n) = 0;
};

// Bytes pass unchanged and the connection is connected as soon as its socket is.
std::unique_ptr<IPipeCodec> makeStreamPipeCodec();

}  // namespace vel::net
