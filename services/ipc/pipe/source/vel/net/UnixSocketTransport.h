#pragma once

// The system side of the pipe transport: every call on unix-domain sockets, the socket lock
// file and the kqueue interest list. The reactor drives it: listen and connect on the caller's
// thread, the rest once per loop iteration on the reactor thread.

#include <vel/net/ListenPipe.h>
#include <vel/net/PipeReactor.h>
#include <vel/platform/kqueue/Kqueue.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vel::net {

class PipeReactorOsx;

inline constexpr uint16_t kEventRead = 1;
inline constexpr uint16_t kEventWrite = 4;
inline constexpr uint16_t kEventError = 8;
inline constexpr uint16_t kEventEof = 0x10;

class IPipeTransport {
public:
    virtual ~IPipeTransport() = default;
    virtual PipeResult<void> start() = 0;
    virtual void stop() = 0;
    virtual PipeResult<std::shared_ptr<IPipeListener>> listen(PipeReactorOsx& reactor, std::string_view url,
                                                              const ListenOptions& options) = 0;
    virtual PipeResult<ConnectionId> connect(PipeReactorOsx& reactor, std::string_view url,
                                             const ConnectOptions& options) = 0;
    virtual PipeResult<void> enableRead(PipeReactorOsx& reactor, BasePipe& pipe) = 0;
    virtual PipeResult<void> enableWrite(PipeReactorOsx& reactor, PipeConnection& connection, PipeBuffer& front) = 0;
    virtual void closePipe(BasePipe& pipe) = 0;
    virtual void onPipeRegistered(BasePipe& pipe) = 0;
    virtual void collectChanges(PipeReactorOsx& reactor, std::vector<struct vel::platform::kevent>& changes) = 0;
    virtual PipeResult<void> handleEvents(PipeReactorOsx& reactor,
                                          const std::vector<struct vel::platform::kevent>& events) = 0;
    virtual void processConnecting(PipeReactorOsx& reactor) = 0;
    virtual void afterEvents(PipeReactorOsx& reactor) = 0;
    virtual int nextTimeoutMs() = 0;
};

class UnixSocketTransport final : public IPipeTransport {
public:
    static constexpr std::chrono::milliseconds kConnectRetryDelay{30};

    PipeResult<void> start() override { return makeOk(); }
    void stop() override;
    PipeResult<std::shared_ptr<IPipeListener>> listen(PipeReactorOsx& reactor, std::string_view url,
                                                      const ListenOptions& options) override;
    PipeResult<ConnectionId> connect(PipeReactorOsx& reactor, std::string_view url,
                                     const ConnectOptions& options) override;
    PipeResult<void> enableRead(PipeReactorOsx& reactor, BasePipe& pipe) override;
    PipeResult<void> enableWrite(PipeReactorOsx& reactor, PipeConnection& connection, PipeBuffer& front) override;
    void closePipe(BasePipe& pipe) override;
    void onPipeRegistered(BasePipe&) override {}
    void collectChanges(PipeReactorOsx& reactor, std::vector<struct vel::platform::kevent>& changes) override;
    PipeResult<void> handleEvents(PipeReactorOsx& reactor,
                                  const std::vector<struct vel::platform::kevent>& events) override;
    void processConnecting(PipeReactorOsx& reactor) override;
    void afterEvents(PipeReactorOsx& reactor) override;
    int nextTimeoutMs() override;

private:
    PipeResult<void> pipeEvents(PipeReactorOsx& reactor, BasePipe& pipe, uint16_t events);
    PipeResult<void> connectAttempt(OsxPipeConnection& connection);
    PipeResult<void> connectStatus(PipeReactorOsx& reactor, OsxPipeConnection& connection);
    PipeResult<void> read(PipeReactorOsx& reactor, OsxPipeConnection& connection);
    PipeResult<void> write(PipeReactorOsx& reactor, OsxPipeConnection& connection);
    PipeResult<void> accept(PipeReactorOsx& reactor, ListenPipe& listener);

    // The pipes of this iteration, by index of their event bits. Held weakly across the wait:
    // a pipe its owner drops while the loop sleeps goes at once (a listener's socket file and
    // lock with it), not at some later wake-up.
    std::vector<std::weak_ptr<BasePipe>> mSnapshot;
    std::vector<uint16_t> mEventBits;
    std::array<uint8_t, kPipeBufferSize> mReadBuffer{};
    // Listeners resting after a transient accept failure (reactor thread).
    std::vector<std::weak_ptr<ListenPipe>> mResting;
};

namespace detail {
// Makes the socket file at path readable and writable by everyone; a link there is refused,
// never followed. 0 or the errno.
int makeSocketFileShared(const std::string& path);
}  // namespace detail

}  // namespace vel::net
