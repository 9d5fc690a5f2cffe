/*
 * Builds the listener and gives back the descriptors of listeners and connections when they are
 * destroyed. Each destructor closes through the reactor first, then releases whatever descriptor
 * is still set; the -1 marks make a repeated release harmless.
 */
#include <vel/net/ListenPipe.h>

#include <vel/fs/Filesystem.h>
#include <vel/platform/kqueue/Kqueue.h>

#include <sys/file.h>
#include <unistd.h>

namespace vel::net::detail {

// The base is initialised before settings, so onAccept is copied out before the options are moved.
ListenPipeBase::ListenPipeBase(std::weak_ptr<PipeReactorInternal> reactor, std::string path, ListenOptions options)
    : BasePipe(PipeKind::Listener, std::move(path), std::move(reactor), PipeHandlers{options.onAccept, {}}),
      settings(std::move(options)) {}

}  // namespace vel::net::detail

namespace vel::net {

void closeListenDescriptors(ListenPipe& pipe) {
    if (pipe.listenSocket >= 0) {
        vel::platform::closeDescriptor(pipe.listenSocket);
        pipe.listenSocket = -1;
        // The socket file goes while the lock is still held, so a listener that takes the lock
        // next cannot lose its new file to this removal.
        if (pipe.bound && !pipe.path().empty()) (void)vel::fs::remove(vel::fs::Path(pipe.path()));
        pipe.bound = false;
    }
    pipe.interest = 0;
    if (pipe.spareFd >= 0) {
        ::close(pipe.spareFd);
        pipe.spareFd = -1;
    }
    if (pipe.lockFd >= 0) {
        // The lock file stays: removing it would let a second listener lock a new file.
        (void)flock(pipe.lockFd, LOCK_UN | LOCK_NB);
        ::close(pipe.lockFd);
        pipe.lockFd = -1;
    }
}

ListenPipe::~ListenPipe() {
    (void)close();
    closeListenDescriptors(*this);
}

OsxPipeConnection::~OsxPipeConnection() {
    (void)close();
    if (socket >= 0) {
        vel::platform::closeDescriptor(socket);
        socket = -1;
    }
}

}  // namespace vel::net
