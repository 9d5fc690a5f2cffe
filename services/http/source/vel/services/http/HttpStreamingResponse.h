#pragma once

// What the reader of a streaming request sees: the response head, chunks of body bytes that
// point into the client's receive buffers, and the completion; and the interface through which
// one reader thread pulls them.

#include <vel/foundation/resources/ByteReader.h>
#include <vel/services/http/HttpHeaders.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/http/HttpStreaming.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vel::services {

// An HttpResponse without its body, plus the transfer's progress.
struct HttpStreamingHead {
    std::string url;
    HttpHeaders headers;
    // From the network, before content decoding.
    int64_t bytesReceived = 0;
    // -1: none announced.
    int64_t contentLength = -1;
    int32_t statusCode = 0;
    HttpStatus status = HttpStatus::Unknown;
    uint32_t errorCode = 0;
    std::string remoteAddress;
    std::string certificateInfo;
    std::array<uint8_t, 20> certificateHash{};
    std::chrono::milliseconds elapsed{0};
};

struct HttpStreamingData {
    // Valid and unchanged until finishedBytes covers them.
    vel::BytesRef bytes;
    int64_t bytesReceived = 0;
    int64_t contentLength = -1;
};

struct HttpStreamingComplete {
    HttpStreamingHead head;
    std::optional<HttpStreamingError> error;
};

using HttpStreamingEvent = std::variant<HttpStreamingHead, HttpStreamingData, HttpStreamingComplete>;

// At most one head, then data, then the completion on this and every later call. Meant for one
// reader thread at a time; cancel may come from another. Destroying it cancels the request.
class HttpStreamingResponse {
public:
    virtual ~HttpStreamingResponse() = default;

    // The reader is done with the first n unread bytes of the last data event.
    virtual void finishedBytes(size_t n) = 0;
    // Blocks until an event is ready or the stream makes no progress for too long; maxBytes
    // caps a data event, 0 asks for the head and the completion only.
    virtual HttpStreamingEvent getNextEvent(size_t maxBytes) = 0;
    // How far the request may read ahead of the reader; 0 or less: no limit.
    virtual void setBufferSize(int64_t bytes) = 0;
    virtual int64_t getBufferSize() = 0;
    // Unless the request already finished, it completes as cancelled without an error.
    virtual void cancel() = 0;
};

}  // namespace vel::services
