#pragma once

// Where a pipe IPC server listens and the key both ends of its socket
// authenticate with. The start-up code fills it; the pipe backends of the
// IPC server and client take it.

#include <cstdint>
#include <string>
#include <vector>

namespace vel::apps {

struct PipeIpcEndpoint {
    std::vector<uint8_t> preSharedKey;  // 32 bytes; the transport refuses fewer than 16
    std::string url;                    // "pipe:<socket path>"
};

}  // namespace vel::apps
