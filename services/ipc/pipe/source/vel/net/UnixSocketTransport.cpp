/*
 * Runs the unix-domain sockets behind the pipe reactor. listen and connect prepare a pipe and
 * register it; from then on the reactor drives it. For each wait, collectChanges describes the
 * tracked descriptors to kevent, and handleEvents merges the events per pipe and sends them
 * through pipeEvents to accept, connectStatus, read or write. processConnecting starts and repeats
 * connects, while nextTimeoutMs and afterEvents bring back listeners that ran out of resources.
 * mSnapshot and mEventBits are paired by index and must stay untouched between collectChanges and
 * handleEvents, since the events point into mEventBits.
 */
#include <vel/net/UnixSocketTransport.h>

#include <vel/fs/Filesystem.h>
#include <vel/net/PipeReactorOsx.h>
#include <vel/net/PipeUrl.h>
#include <vel/services/logging/Log.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vel::net {
namespace {

using vel::platform::EV_ADD;
using vel::platform::EV_DISABLE;
using vel::platform::EV_ENABLE;
using vel::platform::EV_EOF;
using vel::platform::EV_ERROR;
using vel::platform::EVFILT_READ;
using vel::platform::EVFILT_WRITE;

// The address length the socket calls take: the family and a 104-byte path, as every peer of
// this transport uses.
constexpr socklen_t kAddressLength = 106;

Err<Error> systemError(int error, const char* message) { return pipeError(ErrorType::System, message, error); }

// The zeroed structure ends the path with a NUL. parsePipePath allows at most 103 bytes, so paths
// from it are not cut by the min and also fit the 104 path bytes of kAddressLength.
sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
    return address;
}

// A close-on-exec, non-blocking unix stream socket, or -1 with errno.
int makeSocket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Non-blocking matters because one thread serves all pipes: a single blocking read or send
    // would hold up the rest.
    if (suppressSigPipe(fd) != 0 || setNonBlocking(fd) == -1) {
        // close may overwrite errno, and the caller reports it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool isTransientConnectError(int error) {
    // These can pass while a server is starting: ENOENT before its bind, EACCES between bind and
    // the change of file mode, ECONNREFUSED before its listen. EAGAIN means that its backlog is
    // full.
    return error == ENOENT || error == EINTR || error == EACCES || error == EAGAIN || error == ECONNREFUSED;
}

// May be called twice. A socket of -1 also tells connectAttempt that a new try is needed, and
// collectChanges that there is nothing to watch.
void closeSocket(OsxPipeConnection& connection) {
    // Out of the reactor's queue before the number can be reused.
    if (connection.socket >= 0) vel::platform::closeDescriptor(connection.socket);
    connection.socket = -1;
    connection.interest = 0;
}

// The pipe stays in the Connecting state without a socket, so processConnecting finds it again and
// tries with a new one once the delay has passed.
void scheduleRetry(OsxPipeConnection& connection) {
    closeSocket(connection);
    connection.nextConnectAttempt = std::chrono::steady_clock::now() + UnixSocketTransport::kConnectRetryDelay;
}

// The kernel supplies these values, not the peer's messages. A failed or short answer gives
// nullopt; a link that cannot be read, as for a process of another user, only leaves executable
// empty.
std::optional<PeerCredentials> readPeerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    PeerCredentials peer{credentials.uid, credentials.gid, credentials.pid, {}};
    if (credentials.pid > 0) {
        // The program now, while the socket is fresh: a later exec of the pid does not change it.
        char target[4096];
        const std::string link = "/proc/" + std::to_string(credentials.pid) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // readlink writes no terminating NUL, so the length comes from its result.
        if (n > 0) peer.executable.assign(target, static_cast<size_t>(n));
    }
    return peer;
}

// The process is out of descriptors, or the kernel of memory: accepting again later may work.
bool isTransientAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The connection went before it could be taken, or a signal came: accept the next one at once.
bool isSkippableAcceptError(int error) {
    // The listener stays registered as it was, so if more connections wait, the next round reports
    // it readable again.
    return error == ECONNABORTED || error == EINTR || error == EPROTO || error == EPERM || error == ENETDOWN ||
           error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
           error == EOPNOTSUPP || error == ENETUNREACH;
}

// The casts rest on kind(): whatever is not a Listener is taken to be an OsxPipeConnection. A
// negative result means that there is no open socket, as between two connect tries.
int descriptorOf(const BasePipe& pipe) {
    if (pipe.kind() == PipeKind::Listener) return static_cast<const ListenPipe&>(pipe).listenSocket;
    return static_cast<const OsxPipeConnection&>(pipe).socket;
}

uint16_t interestOf(const BasePipe& pipe) {
    if (pipe.kind() == PipeKind::Listener) return static_cast<const ListenPipe&>(pipe).interest;
    const auto& connection = static_cast<const OsxPipeConnection&>(pipe);
    // A paused connection is not read: what its peer sends waits in the socket.
    return connection.readPaused() ? uint16_t(connection.interest & ~kInterestRead) : connection.interest;
}

}  // namespace

namespace detail {

int makeSocketFileShared(const std::string& path) {
    // chmod would follow a link planted at the path to whatever it names.
    return fchmodat(AT_FDCWD, path.c_str(), 0666, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace detail

// Events gathered before this call point into mEventBits, so they must not reach handleEvents
// afterwards.
void UnixSocketTransport::stop() {
    mSnapshot.clear();
    mEventBits.clear();
}

// The order of steps matters: take the lock, remove a stale socket, bind, set the file mode,
// listen, register. Without the lock first, the unlink could take away the path of a listener that
// is still running.
PipeResult<std::shared_ptr<IPipeListener>> UnixSocketTransport::listen(PipeReactorOsx& reactor, std::string_view url,
                                                                       const ListenOptions& options) {
    PipeResult<vel::fs::Path> parsed = parsePipePath(url);
    if (parsed.isError()) return makeError(parsed.unwrapErrorUnchecked());
    const vel::fs::Path path = parsed.unwrapUnchecked();
    // Made only to test the options before the file system is touched, then dropped. accept makes
    // a new codec for each connection.
    auto codec = reactor.makeCodec(options.preSharedKey, options.mode, options.maxMessageSize);
    if (codec.isError()) return makeError(codec.unwrapErrorUnchecked());

    auto pipe = std::make_shared<ListenPipe>(reactor.internalRef(), path.native(), options);
    pipe->transitionTo(PipeState::Listening);

    auto created = vel::fs::createDirectories(path.parent_path());
    if (created.isError()) {
        return pipeError(ErrorType::System, "Failed to create socket directory", created.unwrapErrorUnchecked());
    }
    pipe->listenSocket = makeSocket();
    if (pipe->listenSocket < 0) return systemError(errno, "Failed to create non-blocking socket");
    // A descriptor held in reserve, which accept gives up when the process has run out. Failing to
    // open it is no error here; accept tries again later.
    pipe->spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // A file of its own, because the socket file is removed and made anew. The lock goes away with
    // its holder's descriptors, so a crashed owner does not block the next one.
    const std::string lockPath = path.native() + ".lock";
    // O_NOFOLLOW: a link planted there would have us create or lock any file it names.
    const int lockFd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return systemError(errno, "failed to open socket lock file");
    // LOCK_NB makes a second listener on the same path fail at once instead of waiting for the
    // first to end. Until the descriptor is stored in the pipe, this branch has to close it
    // itself.
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lockFd);
        return systemError(error, "failed to acquire socket lock");
    }
    pipe->lockFd = lockFd;

    const sockaddr_un address = socketAddress(path.native());
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link is refused as not being a socket,
    // wherever it leads. A missing entry, ENOENT, is the usual case.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return systemError(errno, "failed to stat socket path");
    } else if (S_ISSOCK(info.st_mode)) {
        // Left by an owner that died: we hold the lock, so nobody listens on it.
        if (::unlink(path.c_str()) != 0) return systemError(errno, "failed to remove stale socket path");
    } else {
        return pipeError(ErrorType::Invalid, "pipe path exists and is not a socket");
    }

    if (::bind(pipe->listenSocket, reinterpret_cast<const sockaddr*>(&address), kAddressLength) != 0) {
        return systemError(errno, "bind error");
    }
    // Set only after our bind made the file; on the earlier returns whatever lies at the path is
    // not ours.
    pipe->bound = true;
    // Done between bind and listen, so the mode is final before the first connection can be taken.
    if (const int error = detail::makeSocketFileShared(path.native()); error != 0) {
        return systemError(error, "chmod error");
    }
    if (::listen(pipe->listenSocket, options.backlog) != 0) return systemError(errno, "listen error");
    // Set before registering, because from then on the reactor thread works with the pipe.
    pipe->interest = kInterestRead;

    PipeResult<void> registered = reactor.registerPipe(pipe);
    if (registered.isError()) return makeError(registered.unwrapErrorUnchecked());
    reactor.wake();
    return makeOk(std::shared_ptr<IPipeListener>(pipe));
}

// No socket is opened here. The pipe is registered as Connecting and processConnecting makes the
// first try, so the returned id means only that the connect is pending; onConnect is the handler
// passed on for its outcome.
PipeResult<ConnectionId> UnixSocketTransport::connect(PipeReactorOsx& reactor, std::string_view url,
                                                      const ConnectOptions& options) {
    PipeResult<vel::fs::Path> parsed = parsePipePath(url);
    if (parsed.isError()) return makeError(parsed.unwrapErrorUnchecked());
    auto codec = reactor.makeCodec(options.preSharedKey, options.mode, options.maxMessageSize);
    if (codec.isError()) return makeError(codec.unwrapErrorUnchecked());

    auto connection = std::make_shared<OsxPipeConnection>(
            reactor.internalRef(), parsed.unwrapUnchecked().native(), reactor.pool(), codec.unwrapUnchecked(),
            PipeHandlers{{}, options.onConnect}, options.mode, options.maxMessageSize);
    connection->transitionTo(PipeState::Connecting);
    const auto now = std::chrono::steady_clock::now();
    // Both times start from the same instant: with a timeout of 500, tries may begin during the
    // next 500 ms, the first at once and later ones kConnectRetryDelay after a failure.
    connection->connectDeadline = now + std::chrono::milliseconds(options.timeout);
    connection->nextConnectAttempt = now;

    PipeResult<ConnectionId> registered = reactor.registerPendingClientConnection(
            connection, [&reactor](const BasePipeRef& pipe) { return reactor.registerPipe(pipe); });
    if (registered.isError()) return registered;
    reactor.wake();
    return registered;
}

PipeResult<void> UnixSocketTransport::enableRead(PipeReactorOsx& reactor, BasePipe& pipe) {
    if (pipe.kind() != PipeKind::Connection) return pipeError(ErrorType::Invalid, "pipe is not a connection");
    auto& connection = static_cast<OsxPipeConnection&>(pipe);
    if (connection.isClosing() || connection.socket < 0) return pipeError(ErrorType::Closed, "pipe is closing");
    // Changing interest alone does nothing until collectChanges passes it to kevent, hence the
    // wake. If the bit is already set the loop is left asleep.
    if ((connection.interest & kInterestRead) == 0) {
        connection.interest |= kInterestRead;
        reactor.wake();
    }
    return makeOk();
}

// The buffer is ignored: write takes whatever is at the front of the queue when the socket becomes
// writable.
PipeResult<void> UnixSocketTransport::enableWrite(PipeReactorOsx& reactor, PipeConnection& pipe, PipeBuffer&) {
    auto& connection = static_cast<OsxPipeConnection&>(pipe);
    if (connection.isClosing() || connection.socket < 0) return pipeError(ErrorType::Closed, "pipe is closing");
    if ((connection.interest & kInterestWrite) == 0) {
        connection.interest |= kInterestWrite;
        reactor.wake();
    }
    return makeOk();
}

void UnixSocketTransport::closePipe(BasePipe& pipe) {
    if (pipe.kind() == PipeKind::Listener) {
        closeListenDescriptors(static_cast<ListenPipe&>(pipe));
    } else {
        closeSocket(static_cast<OsxPipeConnection&>(pipe));
    }
}

void UnixSocketTransport::collectChanges(PipeReactorOsx& reactor, std::vector<struct vel::platform::kevent>& changes) {
    const std::vector<BasePipeRef> pipes = reactor.trackedPipes();
    // The snapshot holds weak references, so waiting in kevent does not keep a pipe alive that its
    // user drops.
    mSnapshot.assign(pipes.begin(), pipes.end());
    // Sized before any address is taken. A later resize could move the storage and leave the udata
    // pointers dangling.
    mEventBits.assign(pipes.size(), 0);
    for (size_t i = 0; i < pipes.size(); ++i) {
        const BasePipe& pipe = *pipes[i];
        const int fd = descriptorOf(pipe);
        // The slot is skipped but kept, so that index i names the same pipe in mSnapshot and
        // mEventBits. Three pipes of which one has no socket give four changes.
        if (fd < 0) continue;
        const uint16_t interest = interestOf(pipe);
        struct vel::platform::kevent change {};
        change.ident = static_cast<uintptr_t>(fd);
        change.udata = &mEventBits[i];
        change.filter = EVFILT_READ;
        // Both filters are sent on each round. EV_ADD on an existing filter just updates it, so no
        // record of what is registered is needed; an unwanted filter is disabled rather than
        // removed.
        change.flags = EV_ADD | ((interest & kInterestRead) ? EV_ENABLE : EV_DISABLE);
        changes.push_back(change);
        change.filter = EVFILT_WRITE;
        change.flags = EV_ADD | ((interest & kInterestWrite) ? EV_ENABLE : EV_DISABLE);
        changes.push_back(change);
    }
}

// Works in two passes. kevent reports reading and writing as separate events, so the first pass
// gathers them per pipe and the second makes one pipeEvents call with the combined bits, in which
// the order of the work is fixed.
PipeResult<void> UnixSocketTransport::handleEvents(PipeReactorOsx& reactor,
                                                   const std::vector<struct vel::platform::kevent>& events) {
    for (const struct vel::platform::kevent& event : events) {
        if (event.udata == nullptr || (event.filter != EVFILT_READ && event.filter != EVFILT_WRITE)) continue;
        auto* bits = static_cast<uint16_t*>(event.udata);
        *bits |= event.filter == EVFILT_READ ? kEventRead : kEventWrite;
        if (event.flags & EV_EOF) *bits |= kEventEof;
        if (event.flags & EV_ERROR) *bits |= kEventError;
    }
    // Held until every event was handled: a pipe its user drops meanwhile goes after them.
    std::vector<BasePipeRef> held;
    for (size_t i = 0; i < mSnapshot.size(); ++i) {
        if (mEventBits[i] == 0) continue;
        BasePipeRef pipe = mSnapshot[i].lock();
        // Checked again at its turn, since handling an earlier pipe may have closed or released
        // this one.
        if (!pipe || pipe->isClosing() || descriptorOf(*pipe) < 0) continue;
        held.push_back(pipe);
        PipeResult<void> result = pipeEvents(reactor, *pipe, mEventBits[i]);
        // An error concerns this pipe alone: it is handed to handleError, the loop goes on, and
        // the method itself still succeeds.
        if (result.isError()) reactor.handleError(pipe, result.peekErrorUnchecked());
    }
    mSnapshot.clear();
    // These may be the last owners, in which case the pipes are destroyed here, when no event
    // refers to them any more.
    held.clear();
    return makeOk();
}

PipeResult<void> UnixSocketTransport::pipeEvents(PipeReactorOsx& reactor, BasePipe& pipe, uint16_t events) {
    if (events & kEventError) return pipeError(ErrorType::Unknown, "unknown socket event error");
    const bool readable = events & kEventRead;
    const bool writable = events & kEventWrite;
    const bool eof = events & kEventEof;
    if (pipe.kind() == PipeKind::Listener) {
        // Readable goes before end-of-file, so connections already waiting are still taken.
        if (readable) return accept(reactor, static_cast<ListenPipe&>(pipe));
        if (eof) return pipeError(ErrorType::Closed, "pipe closed");
        return makeOk();
    }
    auto& connection = static_cast<OsxPipeConnection&>(pipe);
    bool statusChecked = false;
    // The end of a non-blocking connect is announced as writable. It is settled before any read,
    // because until then the socket may just as well have failed.
    if (writable && connection.state() == PipeState::Connecting) {
        statusChecked = true;
        PipeResult<void> status = connectStatus(reactor, connection);
        if (status.isError()) return status;
        // connectStatus also succeeds when it has scheduled another try, and then the socket is
        // gone.
        if (connection.isClosing() || connection.socket < 0) return makeOk();
    }
    if (readable) {
        // Reading comes before the end-of-file bit is heeded, so the last bytes a peer sent before
        // closing are not lost.
        PipeResult<void> result = read(reactor, connection);
        if (result.isError()) return result;
        if (connection.isClosing() || connection.socket < 0) return makeOk();
        // The peer's close shows up as a 0-byte read on a later iteration.
        if (eof) return makeOk();
    } else if (eof) {
        return pipeError(ErrorType::Closed, "pipe closed");
    }
    // A writable event used up by connectStatus does not lead to a write as well; data queued
    // meanwhile waits for a later event.
    if (writable && !statusChecked) return write(reactor, connection);
    return makeOk();
}

void UnixSocketTransport::processConnecting(PipeReactorOsx& reactor) {
    // Collected first and handled afterwards, so that handleError can change the set of tracked
    // pipes without disturbing the walk.
    std::vector<std::shared_ptr<OsxPipeConnection>> connecting;
    for (BasePipeRef& pipe : reactor.trackedPipes()) {
        if (pipe->kind() == PipeKind::Connection && pipe->state() == PipeState::Connecting) {
            connecting.push_back(std::static_pointer_cast<OsxPipeConnection>(pipe));
        }
    }
    for (const auto& connection : connecting) {
        PipeResult<void> result = connectAttempt(*connection);
        if (result.isError()) reactor.handleError(connection, result.peekErrorUnchecked());
    }
}

PipeResult<void> UnixSocketTransport::connectAttempt(OsxPipeConnection& connection) {
    // A try is already under way; its outcome arrives as a writable event and goes to
    // connectStatus.
    if (connection.socket >= 0) return makeOk();
    const auto now = std::chrono::steady_clock::now();
    if (connection.nextConnectAttempt != PipeConnection::TimePoint{} && now < connection.nextConnectAttempt) {
        return makeOk();
    }
    // Past its deadline a connect is not tried again (nor at all, with a time-out of 0): the
    // next deadline check, due at once, ends it.
    if (connection.connectDeadline != PipeConnection::TimePoint{} && now >= connection.connectDeadline) {
        return makeOk();
    }
    connection.socket = makeSocket();
    if (connection.socket < 0) {
        const int error = errno;
        closeSocket(connection);
        return systemError(error, "Failed to create non-blocking socket");
    }
    const sockaddr_un address = socketAddress(connection.path());
    // A connect that succeeds at once is treated like one in progress: the socket becomes
    // writable, connectStatus reads a status of 0, and the connection is completed in one place
    // for both cases.
    if (::connect(connection.socket, reinterpret_cast<const sockaddr*>(&address), kAddressLength) == 0 ||
        errno == EINPROGRESS) {
        connection.interest = kInterestRead | kInterestWrite;
        connection.nextConnectAttempt = {};
        return makeOk();
    }
    // Saved first, since closing the socket may change errno.
    const int error = errno;
    if (isTransientConnectError(error)) {
        scheduleRetry(connection);
        return makeOk();
    }
    closeSocket(connection);
    return systemError(error, "connect error");
}

PipeResult<void> UnixSocketTransport::connectStatus(PipeReactorOsx& reactor, OsxPipeConnection& connection) {
    int status = 0;
    socklen_t length = sizeof status;
    // SO_ERROR gives the outcome of the connect and clears it, so it can be asked only once per
    // try.
    if (getsockopt(connection.socket, SOL_SOCKET, SO_ERROR, &status, &length) != 0) {
        return systemError(errno, "connect status error");
    }
    if (isTransientConnectError(status)) {
        scheduleRetry(connection);
        return makeOk();
    }
    if (status != 0) return systemError(status, "connect error");
    // An idle connected socket is nearly always writable, so keeping this interest would wake the
    // loop without end. It is dropped before onClientConnected, which may queue data and need it
    // switched on again.
    connection.interest &= ~kInterestWrite;
    // Known before onClientConnected runs, so that code reached from there can already look at the
    // peer.
    connection.setPeerCredentials(readPeerCredentials(connection.socket));
    return reactor.onClientConnected(connection, kConnectingRole);
}

// One read per event: what does not fit stays in the socket and is reported again, so a busy peer
// cannot keep the thread from the other pipes. mReadBuffer serves all connections in turn, so the
// bytes handed to onBytesRead last only until the next read.
PipeResult<void> UnixSocketTransport::read(PipeReactorOsx& reactor, OsxPipeConnection& connection) {
    const ssize_t n = ::read(connection.socket, mReadBuffer.data(), mReadBuffer.size());
    if (n > 0) return reactor.onBytesRead(connection, mReadBuffer.data(), static_cast<size_t>(n));
    if (n == 0) return pipeError(ErrorType::Closed, "pipe closed");
    if (errno == EAGAIN || errno == EWOULDBLOCK) return makeOk();
    return systemError(errno, "read error");
}

// Sends from the front buffer only, at most once per event. The byte count is reported after
// withWriteQueue has returned, which leaves onBytesWritten free to take the queue itself.
PipeResult<void> UnixSocketTransport::write(PipeReactorOsx& reactor, OsxPipeConnection& connection) {
    const PipeResult<size_t> written = connection.withWriteQueue([&](PipeWriteQueue& queue) -> PipeResult<size_t> {
        if (queue.mQueue.empty()) {
            connection.interest &= ~kInterestWrite;
            return makeOk(size_t(0));
        }
        const BytesRef unsent = queue.mQueue.front()->unsent();
        // With MSG_NOSIGNAL a peer that has gone shows up as EPIPE and becomes a write error,
        // instead of a signal to the process.
        const ssize_t n = ::send(connection.socket, unsent.data(), unsent.size(), MSG_NOSIGNAL);
        if (n >= 0) return makeOk(static_cast<size_t>(n));
        // The socket is full: zero bytes are reported and the write interest stays, so the same
        // data is tried again on the next writable event.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return makeOk(size_t(0));
        return systemError(errno, "write error");
    });
    if (written.isError()) return makeError(written.peekErrorUnchecked());
    if (const size_t n = written.peekUnchecked(); n > 0) {
        PipeResult<void> reported = reactor.onBytesWritten(connection, n);
        if (reported.isError()) return reported;
    }
    connection.withWriteQueue([&](PipeWriteQueue& queue) {
        // Looked at again inside withWriteQueue, as the queue may have shrunk or grown since the
        // send. While buffers remain the interest is kept.
        if (queue.mQueue.empty()) connection.interest &= ~kInterestWrite;
    });
    return makeOk();
}

// The time the loop may wait because of resting listeners: -1 for no limit, 0 when one is already
// due. Listeners that no longer exist are passed over here and removed in afterEvents.
int UnixSocketTransport::nextTimeoutMs() {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const auto& weak : mResting) {
        if (const auto listener = weak.lock(); listener && (!earliest || listener->acceptResumeAt < *earliest)) {
            earliest = listener->acceptResumeAt;
        }
    }
    if (!earliest) return -1;
    const auto now = std::chrono::steady_clock::now();
    if (*earliest <= now) return 0;
    // Rounded up: with 0.4 ms left the result is 1. Rounding down would give 0 and make the loop
    // spin until the time came.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*earliest - now).count());
}

void UnixSocketTransport::afterEvents(PipeReactorOsx&) {
    if (mResting.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = mResting.begin(); it != mResting.end();) {
        const auto listener = it->lock();
        // A listener closed while it rested leaves the list without being switched on again.
        if (!listener || listener->isClosing() || listener->listenSocket < 0) {
            it = mResting.erase(it);
        } else if (now >= listener->acceptResumeAt) {
            listener->acceptResumeAt = {};
            // Takes effect with the next collectChanges; connections that waited in the backlog
            // then make the listener readable at once.
            listener->interest |= kInterestRead;
            it = mResting.erase(it);
        } else {
            ++it;
        }
    }
}

// Takes one connection per event; others still waiting keep the listener readable for the next
// round. Failures fall into three groups: those to skip, lack of resources, which makes the
// listener rest, and the remaining ones, which are returned as errors of the listener.
PipeResult<void> UnixSocketTransport::accept(PipeReactorOsx& reactor, ListenPipe& listener) {
    // The new socket does not inherit O_NONBLOCK from the listener on Linux, so it is set further
    // down.
    const int fd = ::accept4(listener.listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || isSkippableAcceptError(error)) return makeOk();
        if (!isTransientAcceptError(error)) return systemError(error, "accept error");
        // The listener is never given up for this: it rests and accepts again.
        if (listener.acceptFailures++ == 0) {
            VEL_LOG(WARN, "Pipe listener cannot accept on [{}] (errno [{}]): resting [{} ms] between tries",
                    listener.path(), error, kAcceptBackoff.count());
        }
        // Freeing a descriptor helps only when descriptors are what is missing. For ENOBUFS and
        // ENOMEM the listener just rests.
        if ((error == EMFILE || error == ENFILE) && listener.spareFd >= 0) {
            // The spare makes room for one: the oldest waiting connection is taken and dropped,
            // so the backlog moves and its peers learn at once.
            ::close(listener.spareFd);
            listener.spareFd = -1;
            const int dropped = ::accept4(listener.listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (dropped >= 0) {
                ::close(dropped);
                ++listener.acceptDropped;
            }
            // Another thread may have taken the freed number, so this can fail; spareFd is then -1
            // and is filled again after a later successful accept.
            listener.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        // A waiting connection keeps the socket readable, so without switching this off the loop
        // would wake again at once and fail the same way for the whole pause.
        listener.interest &= ~kInterestRead;
        listener.acceptResumeAt = std::chrono::steady_clock::now() + kAcceptBackoff;
        const auto self = std::static_pointer_cast<ListenPipe>(listener.shared_from_this());
        mResting.push_back(self);
        return makeOk();
    }
    if (listener.acceptFailures != 0) {
        VEL_LOG(INFO, "Pipe listener accepts again on [{}] after [{}] failed tries, [{}] connections dropped",
                listener.path(), listener.acceptFailures, listener.acceptDropped);
        listener.acceptFailures = 0;
        listener.acceptDropped = 0;
    }
    // Refilled as soon as an accept has succeeded, to be ready for the next shortage.
    if (listener.spareFd < 0) listener.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A failure on the accepted socket ends that connection only, never the listener.
    if (setNonBlocking(fd) == -1 || suppressSigPipe(fd) != 0) {
        VEL_LOG(WARN, "Pipe listener dropped an accepted socket on [{}]: errno [{}]", listener.path(), errno);
        ::close(fd);
        return makeOk();
    }
    const ListenOptions& settings = listener.settings;
    // A new codec for each connection, since its keys and frame counters belong to that connection
    // alone. No connection owns the accepted descriptor yet, so the error branch closes it by
    // hand.
    auto codec = reactor.makeCodec(settings.preSharedKey, settings.mode, settings.maxMessageSize);
    if (codec.isError()) {
        ::close(fd);
        return makeError(codec.unwrapErrorUnchecked());
    }
    auto connection = std::make_shared<OsxPipeConnection>(reactor.internalRef(), listener.path(), reactor.pool(),
                                                          codec.unwrapUnchecked(), PipeHandlers{settings.onAccept, {}},
                                                          settings.mode, settings.maxMessageSize);
    // From here the descriptor belongs to the connection. No interest is set at this place, unlike
    // after a connect; enableRead is what switches reading on.
    connection->socket = fd;
    connection->setPeerCredentials(readPeerCredentials(fd));
    // Peer, limits and queue size are all in place before registering, because the connection is
    // live from then on.
    connection->acceptLimits = AcceptLimits{settings.proofTimeout, settings.maxUnprovenPerUid, settings.maxUnproven};
    connection->setMaxWriteQueueBytes(settings.maxWriteQueueBytes);
    PipeResult<void> registered = reactor.registerAcceptedConnection(connection);
    if (registered.isOk()) {
        reactor.wake();
    } else {
        // A refused connection is passed to handleError by itself; accept still returns success,
        // so the listener carries on.
        reactor.handleError(connection, registered.peekErrorUnchecked());
    }
    return makeOk();
}

}  // namespace vel::net
