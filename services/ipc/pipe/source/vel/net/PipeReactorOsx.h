#pragma once

// The pipe reactor: one thread "PipeReactor" waiting in kevent, a command queue with a wake-up
// pipe through which other threads hand it work, and the unix-domain socket transport it
// drives. Every pipe callback runs on that thread.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/net/PipeReactorBase.h>
#include <vel/net/UnixSocketTransport.h>
#include <vel/platform/kqueue/Kqueue.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace vel::net {

enum class ReactorCommandType : uint32_t {
    Wake = 0,
    Stop = 1,
    Register = 2,
    Close = 3,
    StartWrite = 4,
    ResumeRead = 5
};

struct ReactorCommand {
    ReactorCommandType type = ReactorCommandType::Wake;
    BasePipeRef pipe;             // Register, StartWrite, ResumeRead
    BasePipe* rawPipe = nullptr;  // Close: taken before pipe (a pipe in its destructor has no owner)
    std::shared_ptr<std::promise<PipeResult<void>>> promise;  // when the poster waits
};

struct CommandQueue {
    std::deque<ReactorCommand> commands;
    bool accepting = false;
};

using KeventFn = std::function<int(int, const struct vel::platform::kevent*, int, struct vel::platform::kevent*, int,
                                   const struct timespec*)>;

class alignas(64) PipeReactorOsx final : public PipeReactorBase {
public:
    PipeReactorOsx(std::unique_ptr<IPipeTransport> transport, KeventFn keventFn);
    ~PipeReactorOsx() override;

    void start() override;
    void stop() override;
    PipeResult<std::shared_ptr<IPipeListener>> listen(std::string_view url, const ListenOptions& options) override;
    PipeResult<ConnectionId> connect(std::string_view url, const ConnectOptions& options) override;
    PipeResult<void> closePipe(BasePipe& pipe) override;
    PipeResult<void> enableRead(BasePipe& pipe) override;
    void releasePipe(BasePipe& pipe) override;
    void wake() override { postSignal(ReactorCommandType::Wake); }
    PipeResult<void> startWrite(PipeConnection& connection, PipeBuffer& front) override;
    void resumeRead(PipeConnection& connection) override;

    // Tracks the pipe on the reactor thread and returns once it is tracked.
    PipeResult<void> registerPipe(const BasePipeRef& pipe);

    PipeResult<void> postCommand(ReactorCommand&& command);
    void postSignal(ReactorCommandType type);
    PipeResult<void> postCommandAndWait(ReactorCommandType type, const BasePipeRef& pipe, BasePipe* rawPipe = nullptr);
    // True when a Stop ran.
    bool processCommands();
    PipeResult<void> executeCommand(ReactorCommand& command);
    void failPendingCommands();
    void closeAllPipes();

    bool isReactorThread() const;
    // From start until the loop's exit clean-up has ended.
    bool isLoopActive();

private:
    void reactorThread();
    // A loop that ends by itself tells each owner once that its pipe is gone.
    void closeAllPipesAfterFailure();
    void endLoop();
    // Waits, off the reactor thread, until a loop that stopped taking commands has finished.
    void waitForLoopEnd();

    int commandPipe[2] = {-1, -1};
    std::unique_ptr<IPipeTransport> transport;
    KeventFn keventFn;
    std::thread reactorThreadHandle;
    std::atomic<bool> running{false};
    PipeReactorRef selfRef;
    vel::foundation::LockedValue<CommandQueue> commandQueue;

    // The loop's thread, set while it runs (also after a stop on it detached the handle).
    std::atomic<std::thread::id> mLoopThread{};
    std::mutex mLoopMutex;
    std::condition_variable mLoopEnded;
    bool mLoopActive = false;  // guarded by mLoopMutex
};

}  // namespace vel::net
