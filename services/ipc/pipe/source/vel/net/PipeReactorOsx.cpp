#include <vel/net/PipeReactorOsx.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/net/PipeUrl.h>
#include <vel/services/logging/Log.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vel::net {
namespace {

using vel::platform::EV_ADD;
using vel::platform::EV_ENABLE;
using vel::platform::EV_ERROR;
using vel::platform::EVFILT_READ;

Err<Error> reactorStopped() { return pipeError(ErrorType::Closed, "pipe reactor is stopped"); }

}  // namespace

PipeReactorRef PipeReactor::create(std::string_view url) {
    PipeResult<PipeScheme> scheme = parsePipeScheme(url);
    if (scheme.isError()) {
        VEL_LOG(ERROR, "Cannot create pipe reactor for url:[{}], error:[{}]", url,
                toString(scheme.peekErrorUnchecked()));
        return nullptr;
    }
    return std::make_shared<PipeReactorOsx>(std::make_unique<UnixSocketTransport>(), &vel::platform::kevent);
}

PipeReactorOsx::PipeReactorOsx(std::unique_ptr<IPipeTransport> transport, KeventFn keventFn)
    : transport(std::move(transport)), keventFn(std::move(keventFn)) {
    if (pipe2(commandPipe, O_CLOEXEC) != 0) {
        commandPipe[0] = commandPipe[1] = -1;
        return;
    }
    for (int fd : commandPipe) {
        (void)suppressSigPipe(fd);
        (void)setNonBlocking(fd);
    }
}

PipeReactorOsx::~PipeReactorOsx() {
    stop();
    for (int& fd : commandPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

bool PipeReactorOsx::isReactorThread() const {
    return mLoopThread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool PipeReactorOsx::isLoopActive() {
    std::lock_guard lock(mLoopMutex);
    return mLoopActive;
}

void PipeReactorOsx::waitForLoopEnd() {
    std::unique_lock lock(mLoopMutex);
    mLoopEnded.wait(lock, [this] { return !mLoopActive; });
}

void PipeReactorOsx::start() {
    if (isReactorThread()) return;
    stop();
    if (commandPipe[0] < 0 || commandPipe[1] < 0) {
        VEL_ASSERT_UNCONDITIONAL(Error, "failed to create pipe reactor command pipe");
        return;
    }
    PipeResult<void> started = transport->start();
    if (started.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "failed to start pipe transport: {}", toString(started.peekErrorUnchecked()));
        return;
    }
    failPendingCommands();
    commandQueue.lock()->accepting = true;
    running.exchange(true);
    {
        std::lock_guard lock(mLoopMutex);
        mLoopActive = true;
    }
    auto thread = vel::makeNamedThread("PipeReactor", [this] { reactorThread(); });
    if (thread.isError()) {
        failPendingCommands();
        running.exchange(false);
        {
            std::lock_guard lock(mLoopMutex);
            mLoopActive = false;
        }
        VEL_ASSERT_UNCONDITIONAL(Error, "failed to create pipe reactor thread: {}", thread.unwrapErrorUnchecked());
        return;
    }
    reactorThreadHandle = thread.unwrapUnchecked();
}

void PipeReactorOsx::stop() {
    if (!reactorThreadHandle.joinable()) return;
    if (isReactorThread()) {
        // A callback stops its own reactor: the loop ends when the callback returns, and the
        // reactor must outlive it even if the owner lets go of it there.
        selfRef = shared_from_this();
        failPendingCommands();
        closeAllPipes();
        running.exchange(false);
        reactorThreadHandle.detach();
        return;
    }
    postSignal(ReactorCommandType::Stop);
    reactorThreadHandle.join();
}

PipeResult<std::shared_ptr<IPipeListener>> PipeReactorOsx::listen(std::string_view url, const ListenOptions& options) {
    if (!running.load() || !isLoopActive()) return reactorStopped();
    const PipeReactorRef self = shared_from_this();
    return transport->listen(*this, url, options);
}

PipeResult<ConnectionId> PipeReactorOsx::connect(std::string_view url, const ConnectOptions& options) {
    if (!running.load() || !isLoopActive()) return reactorStopped();
    // The connect may complete, and its callback drop the reactor, before this call returns.
    const PipeReactorRef self = shared_from_this();
    return transport->connect(*this, url, options);
}

PipeResult<void> PipeReactorOsx::closePipe(BasePipe& pipe) {
    if (!isReactorThread() && isLoopActive()) {
        PipeResult<void> closed = postCommandAndWait(ReactorCommandType::Close, nullptr, &pipe);
        if (closed.isOk()) return closed;
        // The loop no longer takes commands but may still be closing pipes: after it.
        waitForLoopEnd();
    }
    transport->closePipe(pipe);
    PipeReactorBase::releasePipe(pipe);
    return makeOk();
}

PipeResult<void> PipeReactorOsx::enableRead(BasePipe& pipe) { return transport->enableRead(*this, pipe); }

void PipeReactorOsx::releasePipe(BasePipe& pipe) {
    transport->closePipe(pipe);
    PipeReactorBase::releasePipe(pipe);
}

PipeResult<void> PipeReactorOsx::startWrite(PipeConnection& connection, PipeBuffer& front) {
    if (!running.load()) return reactorStopped();
    if (!isReactorThread() && isLoopActive()) {
        std::shared_ptr<PipeConnection> shared = connection.sharedConnection();
        if (!shared) throw std::bad_weak_ptr();
        ReactorCommand command;
        command.type = ReactorCommandType::StartWrite;
        command.pipe = std::move(shared);
        return postCommand(std::move(command));
    }
    return transport->enableWrite(*this, connection, front);
}

void PipeReactorOsx::resumeRead(PipeConnection& connection) {
    std::shared_ptr<PipeConnection> shared = connection.sharedConnection();
    if (!shared) return;
    // Always through the queue: a resume from a callback must not deliver inside it.
    ReactorCommand command;
    command.type = ReactorCommandType::ResumeRead;
    command.pipe = std::move(shared);
    (void)postCommand(std::move(command));
}

PipeResult<void> PipeReactorOsx::registerPipe(const BasePipeRef& pipe) {
    if (!pipe) return pipeError(ErrorType::Invalid, "cannot register null pipe");
    if (!isReactorThread()) {
        if (isLoopActive()) return postCommandAndWait(ReactorCommandType::Register, pipe);
        // The loop has ended: a pipe tracked now would never be served.
        if (!running.load()) return reactorStopped();
    }
    trackConnection(pipe);
    transport->onPipeRegistered(*pipe);
    return makeOk();
}

PipeResult<void> PipeReactorOsx::postCommand(ReactorCommand&& command) {
    bool accepted = false;
    {
        auto queue = commandQueue.lock();
        accepted = queue->accepting;
        if (accepted) queue->commands.push_back(std::move(command));
    }
    if (!accepted) {
        command.pipe.reset();
        command.promise.reset();
        return reactorStopped();
    }
    if (commandPipe[1] >= 0) {
        const uint32_t notification = 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&notification);
        size_t written = 0;
        while (written < sizeof notification) {
            const ssize_t n = ::write(commandPipe[1], bytes + written, sizeof notification - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // EAGAIN: the pipe is full, so a notification is waiting already.
                break;
            }
        }
    }
    return makeOk();
}

void PipeReactorOsx::postSignal(ReactorCommandType type) {
    ReactorCommand command;
    command.type = type;
    (void)postCommand(std::move(command));
}

PipeResult<void> PipeReactorOsx::postCommandAndWait(ReactorCommandType type, const BasePipeRef& pipe,
                                                    BasePipe* rawPipe) {
    ReactorCommand command;
    command.type = type;
    command.pipe = pipe;
    command.rawPipe = rawPipe;
    if (isReactorThread()) return executeCommand(command);
    command.promise = std::make_shared<std::promise<PipeResult<void>>>();
    std::future<PipeResult<void>> answer = command.promise->get_future();
    PipeResult<void> posted = postCommand(std::move(command));
    if (posted.isError()) return posted;
    return answer.get();
}

bool PipeReactorOsx::processCommands() {
    uint32_t notification = 0;
    while (::read(commandPipe[0], &notification, sizeof notification) == sizeof notification) {}
    bool stopRan = false;
    for (;;) {
        ReactorCommand command;
        {
            auto queue = commandQueue.lock();
            if (queue->commands.empty()) break;
            command = std::move(queue->commands.front());
            queue->commands.pop_front();
        }
        PipeResult<void> result = executeCommand(command);
        if (command.promise) command.promise->set_value(std::move(result));
        if (command.type == ReactorCommandType::Stop) stopRan = true;
    }
    return stopRan;
}

PipeResult<void> PipeReactorOsx::executeCommand(ReactorCommand& command) {
    switch (command.type) {
    case ReactorCommandType::Wake: return makeOk();
    case ReactorCommandType::Stop:
        failPendingCommands();
        closeAllPipes();
        running.exchange(false);
        return makeOk();
    case ReactorCommandType::Register:
        if (!command.pipe) return pipeError(ErrorType::Invalid, "cannot register null pipe");
        trackConnection(command.pipe);
        transport->onPipeRegistered(*command.pipe);
        return makeOk();
    case ReactorCommandType::Close: {
        BasePipe* pipe = command.rawPipe != nullptr ? command.rawPipe : command.pipe.get();
        if (pipe != nullptr) {
            transport->closePipe(*pipe);
            PipeReactorBase::releasePipe(*pipe);
        }
        return makeOk();
    }
    case ReactorCommandType::ResumeRead: {
        if (!command.pipe || command.pipe->kind() != PipeKind::Connection || command.pipe->isClosing()) return makeOk();
        auto& connection = static_cast<PipeConnection&>(*command.pipe);
        PipeResult<void> delivered = connection.deliverHeld();
        if (delivered.isError()) {
            handleError(command.pipe, delivered.peekErrorUnchecked());
            return makeOk();
        }
        if (!connection.isClosing()) (void)enableRead(connection);
        return makeOk();
    }
    case ReactorCommandType::StartWrite: {
        if (!command.pipe || command.pipe->kind() != PipeKind::Connection) {
            return pipeError(ErrorType::Invalid, "invalid start-write command");
        }
        auto& connection = static_cast<PipeConnection&>(*command.pipe);
        return connection.withWriteQueue([&](PipeWriteQueue& queue) -> PipeResult<void> {
            if (queue.mQueue.empty()) return makeOk();
            return transport->enableWrite(*this, connection, *queue.mQueue.front());
        });
    }
    }
    return pipeError(ErrorType::Invalid, "unknown reactor command");
}

void PipeReactorOsx::failPendingCommands() {
    std::deque<ReactorCommand> taken;
    {
        auto queue = commandQueue.lock();
        queue->accepting = false;
        taken.swap(queue->commands);
    }
    for (ReactorCommand& command : taken) {
        // The pipe goes before its poster learns of the refusal: a refused listener's socket
        // file is gone by then.
        command.pipe.reset();
        if (command.promise) command.promise->set_value(reactorStopped());
    }
}

void PipeReactorOsx::closeAllPipes() {
    for (const BasePipeRef& pipe : trackedPipes()) {
        transport->closePipe(*pipe);
        PipeReactorBase::releasePipe(*pipe);
    }
}

void PipeReactorOsx::closeAllPipesAfterFailure() {
    const std::vector<BasePipeRef> pipes = trackedPipes();
    std::vector<std::shared_ptr<PipeConnection>> pendingConnects;
    std::vector<std::shared_ptr<PipeConnection>> handedOver;
    for (const BasePipeRef& pipe : pipes) {
        if (pipe->kind() != PipeKind::Connection || pipe->endReported() || isAcceptedPending(pipe->id())) continue;
        if (std::shared_ptr<PipeConnection> pending = takePendingClientConnection(pipe->id())) {
            pendingConnects.push_back(std::move(pending));
        } else {
            handedOver.push_back(std::static_pointer_cast<PipeConnection>(pipe));
        }
    }
    closeAllPipes();
    const Error stopped{ErrorType::Closed, 0, "pipe reactor is stopped"};
    for (const auto& connection : pendingConnects) {
        connection->setEndReported();
        connection->invokeConnectHandler(makeError(stopped));
    }
    for (const auto& connection : handedOver) {
        connection->setEndReported();
        connection->notifyError(stopped);
    }
}

void PipeReactorOsx::endLoop() {
    PipeReactorRef self;
    {
        std::lock_guard lock(mLoopMutex);
        mLoopActive = false;
        mLoopThread.store(std::thread::id{}, std::memory_order_release);
        self = std::move(selfRef);
        mLoopEnded.notify_all();
    }
    // The last reference may go here, destroying the reactor on its own thread.
    self.reset();
}

void PipeReactorOsx::reactorThread() {
    mLoopThread.store(std::this_thread::get_id(), std::memory_order_release);
    bool failed = false;
    const int kq = vel::platform::kqueue();
    if (kq < 0) {
        VEL_LOG(ERROR, "Pipe reactor kqueue creation failed: {}", errno);
        failed = true;
    }
    std::vector<struct vel::platform::kevent> changes;
    std::vector<struct vel::platform::kevent> events;
    while (!failed && running.load()) {
        changes.clear();
        struct vel::platform::kevent wakeUp {};
        wakeUp.ident = static_cast<uintptr_t>(commandPipe[0]);
        wakeUp.filter = EVFILT_READ;
        wakeUp.flags = EV_ADD | EV_ENABLE;
        changes.push_back(wakeUp);

        const int32_t deadline = nextDeadlineMs();
        transport->collectChanges(*this, changes);
        const int transportDeadline = transport->nextTimeoutMs();
        int timeoutMs = -1;
        if (deadline >= 0 && transportDeadline >= 0) {
            timeoutMs = std::min<int>(deadline, transportDeadline);
        } else {
            timeoutMs = deadline >= 0 ? deadline : transportDeadline;
        }
        const struct timespec timeout { timeoutMs / 1000, (timeoutMs % 1000) * 1000000L };

        events.assign(changes.size(), {});
        const int n = keventFn(kq, changes.data(), static_cast<int>(changes.size()), events.data(),
                               static_cast<int>(events.size()), timeoutMs >= 0 ? &timeout : nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            VEL_LOG(ERROR, "Pipe reactor kevent failed: {}", errno);
            failed = true;
            break;
        }
        events.resize(static_cast<size_t>(n));
        checkTimeouts();

        bool commandsWaiting = false;
        for (const struct vel::platform::kevent& event : events) {
            if (event.udata != nullptr) continue;  // the transport's
            if (event.flags & EV_ERROR) {
                VEL_LOG(ERROR, "Pipe reactor event registration failed: {}", event.data);
                failed = true;
                break;
            }
            if (event.filter == EVFILT_READ && event.ident == static_cast<uintptr_t>(commandPipe[0])) {
                commandsWaiting = true;
            }
        }
        if (failed) break;
        if (commandsWaiting && processCommands()) break;
        transport->processConnecting(*this);
        if (!running.load()) break;
        PipeResult<void> handled = transport->handleEvents(*this, events);
        if (handled.isError()) {
            VEL_LOG(ERROR, "Pipe transport event handling failed: {}", toString(handled.peekErrorUnchecked()));
            failed = true;
            break;
        }
        if (running.load()) transport->afterEvents(*this);
    }

    running.exchange(false);
    failPendingCommands();
    if (failed) {
        closeAllPipesAfterFailure();
    } else {
        closeAllPipes();
    }
    transport->stop();
    if (kq >= 0) vel::platform::closeKqueue(kq);
    endLoop();
}

}  // namespace vel::net
