#pragma once

// The pipes the unix-domain socket transport makes: the listener that listen returns and the
// connection made by connect or by an accept. Their descriptors and interest bits are the
// transport's: written by the thread that makes the pipe until it is registered, then by the
// reactor thread.

#include <vel/net/PipeConnection.h>
#include <vel/net/PipeReactor.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vel::net {

inline constexpr uint16_t kInterestRead = 1;
inline constexpr uint16_t kInterestWrite = 4;

namespace detail {

class ListenPipeBase : public BasePipe, public IPipeListener {
public:
    ListenPipeBase(std::weak_ptr<PipeReactorInternal> reactor, std::string path, ListenOptions settings);

    PipeResult<void> close() override { return BasePipe::close(); }
    ConnectionId id() const override { return BasePipe::id(); }

    const ListenOptions settings;
};

}  // namespace detail

class ListenPipe final : public detail::ListenPipeBase {
public:
    using ListenPipeBase::ListenPipeBase;
    ~ListenPipe() override;

    int lockFd = -1;        // the socket's lock file, flock'ed while valid
    int listenSocket = -1;  // bound and listening
    uint16_t interest = 0;  // read once the socket listens; write never
    bool bound = false;     // the socket file at the path is ours and goes with the socket
    // Reactor thread (or the listening thread before registration):
    int spareFd = -1;  // /dev/null, closed to accept and drop a connection when the table is full
    std::chrono::steady_clock::time_point acceptResumeAt{};  // set while resting after a failure
    uint64_t acceptFailures = 0;                             // of the present run of failures; logged once at its start
    uint64_t acceptDropped = 0;                              // connections the spare descriptor let us drop
};

class OsxPipeConnection final : public PipeConnection {
public:
    using PipeConnection::PipeConnection;
    ~OsxPipeConnection() override;

    int socket = -1;        // -1 while a client has none (before or between connect attempts)
    uint16_t interest = 0;  // kInterestRead, kInterestWrite
};

// Closes the listening socket (removing its socket file when bound) and releases the lock.
void closeListenDescriptors(ListenPipe& pipe);

}  // namespace vel::net
