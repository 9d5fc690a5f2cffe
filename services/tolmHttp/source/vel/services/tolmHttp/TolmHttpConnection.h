#pragma once

// One reusable connection of a worker's host pool: one SDK HTTP handle, configured once and
// kept alive between requests, carrying at most one request handler at a time. It can also
// connect ahead of any request. Used only on its worker's thread; no lock.

#include <vel/services/tolmHttp/TolmHttpWakeSignal.h>
#include <vel/services/tolmHttp/TolmRequestHandler.h>

#include <chrono>
#include <cstdint>
#include <string>

struct NetHttpRefT;

namespace vel::services::tolmHttp {

class TolmHttpConnection {
public:
    // proxy: empty for a direct connection.
    explicit TolmHttpConnection(const std::string& proxy);
    ~TolmHttpConnection();
    TolmHttpConnection(const TolmHttpConnection&) = delete;
    TolmHttpConnection& operator=(const TolmHttpConnection&) = delete;
    // The source is left without a handle, a handler or a preconnect.
    TolmHttpConnection(TolmHttpConnection&& other) noexcept;
    TolmHttpConnection& operator=(TolmHttpConnection&& other) noexcept;

    // Back to free: a bound handler is cancelled and dropped, the transfer aborted; the
    // handle stays for the next use.
    void reset();

    // The bound request's identifier, or kInvalidRequestHandle.
    uint32_t getRequestHandle() const;
    bool isPreconnecting() const { return mIsPreconnecting; }
    bool isPreconnected() const { return mPreconnected; }
    // The socket while the bound request waits for or receives its response; -1 otherwise.
    PollHandle getReceiveSocket() const;

    // Connects ahead of a request; only on an idle connection.
    void preconnect(const std::string& url);
    // Binds and starts the request; a preconnect in progress or finished is taken over.
    void setRequestHandler(TolmRequestHandlerRef handler);
    // One pump: the handler's result, the preconnect's, or kTransferIdle.
    TransferResult update();
    TransferResult updatePreconnect();

    // The low 32 bits of the handle's address: tells connections apart in logs.
    uint32_t tag() const;

private:
    using Clock = std::chrono::steady_clock;

    void release();

    NetHttpRefT* mHandle = nullptr;
    TolmRequestHandlerRef mHandler;
    bool mIsPreconnecting = false;
    bool mPreconnected = false;
    Clock::time_point mPreconnectStart{};
    Clock::time_point mPreconnectDone{};
};

}  // namespace vel::services::tolmHttp
