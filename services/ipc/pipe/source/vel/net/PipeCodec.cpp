#include <vel/net/PipeCodec.h>

#include <vel/net/PipeConnection.h>

namespace vel::net {
namespace {

// The socket carries exactly the connection's byte stream; no handshake record is sent, so both
// ends must be configured alike.
class StreamPipeCodec final : public IPipeCodec {
public:
    PipeResult<void> startHandshake(PipeConnection& connection, uint32_t) override {
        return connection.completeHandshake();
    }
    PipeResult<void> encode(PipeWriteQueue& queue, const uint8_t* bytes, size_t n) override {
        return queue.append(bytes, n);
    }
    PipeResult<void> decode(PipeConnection& connection, uint8_t* bytes, size_t n) override {
        return connection.receiveDecoded(bytes, n);
    }
};

}  // namespace

std::unique_ptr<IPipeCodec> makeStreamPipeCodec() { return std::make_unique<StreamPipeCodec>(); }

}  // namespace vel::net
