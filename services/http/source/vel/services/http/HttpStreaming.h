#pragma once

// The error record of a streaming request and the receive buffer the client's pool lends to
// request handlers.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vel::services {

struct HttpStreamingError {
    // The cause first; 32-bit codes widened with their sign.
    std::vector<int64_t> codes;
    // 0: the streaming layer; otherwise the request state machine's kind.
    int32_t type = 0;
    std::string message;
};

// One allocation; the HTTP worker raises committed, the reader raises consumed.
struct HttpStreamingBuffer {
    static constexpr size_t kCapacity = 0x20000;

    std::atomic<uint64_t> committed{0};
    std::atomic<uint64_t> consumed{0};
    std::array<uint8_t, kCapacity> data;

    bool isFull() const { return committed.load(std::memory_order_acquire) == kCapacity; }
};

}  // namespace vel::services
