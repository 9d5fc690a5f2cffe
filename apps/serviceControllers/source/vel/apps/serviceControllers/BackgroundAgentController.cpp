#include <vel/apps/serviceControllers/BackgroundAgentController.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/apps/serviceControllers/BackgroundAgentIpcClient.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/ui/ShowErrorDialog.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/platform/launchd/JobFile.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/ServiceControlManager.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace vel::apps {

namespace {

using vel::foundation::utils::Singleton;
using Context = BackgroundAgentControllerContext;
using TextResult = vel::Result<void, std::string>;

std::atomic<uint32_t> gNextTaskId{0};

int64_t clockNowUs() {
    if (const auto* clock = Singleton<vel::IClock>::getMutableUnchecked())
        return clock->now().time_since_epoch().count();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}

void sendTelemetry(const char* taxonomy, const std::string& func, const std::string& error) {
    auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    vel::foundation::TelemetryEvent event(taxonomy);
    if (!func.empty()) event.setParam("func", func);
    if (!error.empty()) event.setParam("emsg", error);
    telemetry->logTelemetryEvent(event);
}

std::optional<uint32_t> parseUserId(const std::string& text) {
    uint32_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

using CommandBuilder = std::optional<std::string> (*)(std::string_view, std::string_view, std::string&);

// The user's own manager runs the verb for the agent's unit; the builder's or the shell's error.
TextResult runUserCommand(CommandBuilder build, const std::string& userId) {
    std::string error;
    const auto command = build(userId, vel::platform::launchd::unitName(kBackgroundAgentLabel), error);
    if (!command) return vel::makeError(error);
    auto ran = vel::foundation::process::launchShell(*command);
    if (ran.isError()) return vel::makeError(ran.unwrapErrorUnchecked().message);
    return vel::makeOk();
}

// Polls ten times across the time-out, as the process waits of the platform layer do, for the
// agent of that user to run (or to be gone).
bool waitForAgent(uint32_t uid, bool running, int64_t timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    const auto interval = std::chrono::milliseconds(timeoutMs / 10);
    for (;;) {
        if (isAgentRunningFor(uid) == running) return true;
        if (interval.count() > 0) std::this_thread::sleep_for(interval);
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs)) {
            return isAgentRunningFor(uid) == running;
        }
    }
}

}  // namespace

// Tasks.

BackgroundAgentTask::BackgroundAgentTask(std::string_view api, TaskT&& task, Outcome onExpired)
    : mId(++gNextTaskId),
      mApi(api),
      mTask(std::move(task)),
      mDeadline(clockNowUs() + kAgentTaskLifetimeUs),
      mOnExpired(std::move(onExpired)) {
    VEL_ASSERT(Fatal, mTask, "");
    VEL_LOG(VERBOSE, "Add task, id: [{}], api: [{}]", mId, mApi);
}

void BackgroundAgentTask::execute(Context& context) {
    VEL_LOG(VERBOSE, "Execute task, id: [{}], api: [{}]", mId, mApi);
    if (mTask) mTask(context);
}

void BackgroundAgentTask::expire() {
    if (mOnExpired) mOnExpired(false);
}

BackgroundAgentControllerContext::BackgroundAgentControllerContext() = default;
BackgroundAgentControllerContext::~BackgroundAgentControllerContext() = default;
ConnectedAgentData::ConnectedAgentData() = default;
ConnectedAgentData::ConnectedAgentData(ConnectedAgentData&&) noexcept = default;
ConnectedAgentData& ConnectedAgentData::operator=(ConnectedAgentData&&) noexcept = default;
ConnectedAgentData::~ConnectedAgentData() = default;

// The free steps.

std::string agentExecutablePath() {
    return vel::platform::installedExecutable(vel::fs::joinPath(
            getAppDirectoryFor("backgroundAgent", kBackgroundAgentExecutable), kBackgroundAgentExecutable));
}

bool isAgentRunningFor(uint32_t uid) {
    const std::string executable = agentExecutablePath();
    const std::string folder = vel::fs::normalizePathNoTrailingSeparator(vel::fs::parentPath(executable));
    for (const auto& info : vel::foundation::process::getProcessesInDirectory(folder)) {
        if (info.uid == uid && info.name == kBackgroundAgentExecutable &&
            vel::fs::normalizePathNoTrailingSeparator(info.directory) == folder) {
            return true;
        }
    }
    return false;
}

std::string getAgentPlistPath(const std::string&) {
    return vel::services::platform::ServiceControlManager::getAgentPlistPath(kBackgroundAgentLabel);
}

TextResult stopAgent(const std::string&, const std::string& userId, int64_t timeoutMs) {
    auto stopped = runUserCommand(&vel::platform::launchd::userStopCommand, userId);
    if (stopped.isError()) {
        return vel::makeError(vel::expandFormatToStr("Unable to stop agent: '{}'", stopped.peekErrorUnchecked()));
    }
    const auto uid = parseUserId(userId);
    if (!uid || !waitForAgent(*uid, false, timeoutMs)) {
        return vel::makeError(vel::expandFormatToStr(
                "Unable to confirm not running agent: '{}'",
                vel::expandFormatToStr("waitForProcessTermination timed out while waiting for the process [{}] to stop",
                                       agentExecutablePath())));
    }
    return vel::makeOk();
}

TextResult ensureRunningAgent(const std::string& userName, const std::string& userId) {
    const auto uid = parseUserId(userId);
    if (uid && isAgentRunningFor(*uid)) {
        VEL_LOG(DEBUG, "agent is already running");
        return vel::makeOk();
    }
    VEL_LOG(DEBUG, "starting the agent...");
    (void)runUserCommand(&vel::platform::launchd::userEnableCommand, userId);
    (void)stopAgent(userName, userId, kAgentStopTimeoutMs);
    std::string inner;
    if (auto started = runUserCommand(&vel::platform::launchd::userBootstrapCommand, userId); started.isError()) {
        inner = vel::expandFormatToStr("Unable to start agent: '{}'", started.peekErrorUnchecked());
    } else if (!uid || !waitForAgent(*uid, true, kAgentStartTimeoutMs)) {
        inner = vel::expandFormatToStr(
                "Unable to confirm running agent: '{}'",
                vel::expandFormatToStr("waitForProcessRunning timed out while waiting for the process [{}] to start",
                                       agentExecutablePath()));
    }
    if (!inner.empty()) return vel::makeError(vel::expandFormatToStr("start, error: {}", inner));
    return vel::makeOk();
}

vel::Result<ConnectedAgentData, std::string> setupAgentTask(const SetupAgentParams& params) {
    VEL_LOG(INFO, "setting up background agent for {} - {}", params.userName, params.userId);
    if (!params.previousUserName.empty() && params.previousUserName != params.userName) {
        if (auto stopped = stopAgent(params.previousUserName, params.previousUserId, kAgentStopTimeoutMs);
            stopped.isError()) {
            VEL_LOG(DEBUG, "stop current user agent error: {}", stopped.peekErrorUnchecked());
        }
    }
    if (params.userName.empty()) return vel::makeError(std::string("user name is empty"));
    if (params.userId.empty()) return vel::makeError(std::string("user id is empty"));
    if (params.firstAttempt) {
        if (auto stopped = stopAgent(params.userName, params.userId, kAgentStopTimeoutMs); stopped.isError()) {
            VEL_LOG(DEBUG, "stop agent error: {}", stopped.peekErrorUnchecked());
        }
    }
    if (auto running = ensureRunningAgent(params.userName, params.userId); running.isError()) {
        return vel::makeError(vel::expandFormatToStr("ensure running agent error: {}", running.peekErrorUnchecked()));
    }
    auto target = determineAgentIpcTarget();
    if (target.isError()) {
        return vel::makeError(vel::expandFormatToStr("failed to determine agent ipc target, error: [{}]",
                                                     target.peekErrorUnchecked()));
    }
    // The user the agent must run as: its listener or pipe server is trusted only as that user.
    const auto uid = parseUserId(params.userId);
    if (!uid) return vel::makeError(vel::expandFormatToStr("Failed to parse {}", params.userId));
    std::unique_ptr<BackgroundAgentIpcClient> client;
    if (target.peekUnchecked().isPipe()) {
        client = std::make_unique<BackgroundAgentIpcClient>(*uid, params.callbackQueue);
    } else {
        client = std::make_unique<BackgroundAgentIpcClient>(target.peekUnchecked().port(), *uid, params.callbackQueue);
    }
    client->init();
    if (auto connected = client->connect(std::chrono::milliseconds(params.connectTimeoutMs)); connected.isError()) {
        client.reset();
        return vel::makeError(vel::expandFormatToStr("ipc failed to connect to agent: {}",
                                                     services::ipc::toString(connected.peekErrorUnchecked())));
    }
    ConnectedAgentData data;
    data.ipcClient = std::move(client);
    data.userName = params.userName;
    data.userId = params.userId;
    return vel::makeOk(std::move(data));
}

// The controller.

class BackgroundAgentController::Impl {
public:
    // What the setup's reply reaches: it outlives the controller while a reply holds it.
    struct State {
        std::mutex mutex;
        Context context;  // guarded by mutex
    };

    Impl(vel::foundation::WorkQueueHandle queue, std::chrono::nanoseconds verifyInterval)
        : mQueue(queue),
          mWorkerQueue(vel::foundation::getGlobalComputeQueue()),
          mVerifyInterval(verifyInterval),
          mState(std::make_shared<State>()) {}

    ~Impl() {
        std::deque<BackgroundAgentTask> dropped;
        std::unique_ptr<BackgroundAgentIpcClient> client;
        {
            std::lock_guard lock(mState->mutex);
            dropped.swap(mState->context.tasks);
            client = std::move(mState->context.ipcClient);
        }
    }

    void update() {
        std::lock_guard lock(mState->mutex);
        Context& context = mState->context;
        if (!context.verifyTimer.isRunning() || context.verifyTimer.elapsed() >= mVerifyInterval) {
            verifyStatus(context);
            context.verifyTimer.start();
        }
        processTasks(context);
    }

    void forwardAsAnyMessage(const vel::foundation::messaging::MessagePtr& message,
                             BackgroundAgentTask::Outcome outcome) {
        std::lock_guard lock(mState->mutex);
        BackgroundAgentTask task(
                message->getTypeNameView(),
                [message, outcome](Context& context) {
                    const bool sent = context.ipcClient && context.ipcClient->forwardAsAnyMessage(message);
                    if (outcome) outcome(sent);
                },
                outcome);
        task.mMessage = message;
        mState->context.tasks.push_back(std::move(task));
    }

    bool isAgentConnected() const {
        std::lock_guard lock(mState->mutex);
        return connected(mState->context);
    }

    void resetAttempts() {
        std::lock_guard lock(mState->mutex);
        mState->context.attemptsLeft = kAgentSetupAttempts;
    }

    int attemptsLeft() const {
        std::lock_guard lock(mState->mutex);
        return mState->context.attemptsLeft;
    }

    std::vector<PendingAgentTask> pendingTasks() const {
        std::lock_guard lock(mState->mutex);
        std::vector<PendingAgentTask> view;
        for (const auto& task : mState->context.tasks) view.push_back({task.mId, task.mApi, task.mMessage});
        return view;
    }

private:
    static bool connected(const Context& context) { return context.ipcClient && context.ipcClient->isConnected(); }

    void verifyStatus(Context& context) {
        if (context.setupInProgress || context.attemptsLeft <= 0) return;
        auto name = vel::PlatformUtils::getConsoleUserName();
        if (name.isError()) return;
        auto id = vel::PlatformUtils::getConsoleUserId();
        if (id.isError()) {
            VEL_LOG(ERROR, "failed to get user id: {}", id.peekErrorUnchecked());
            return;
        }
        if (!context.ipcClient || name.peekUnchecked() != context.userName || !context.ipcClient->isConnected()) {
            setupAgent(context, name.peekUnchecked(), std::to_string(id.peekUnchecked()));
        }
    }

    void setupAgent(Context& context, const std::string& userName, const std::string& userId) {
        context.ipcClient.reset();
        SetupAgentParams params;
        params.userName = userName;
        params.userId = userId;
        params.previousUserName = context.userName;
        params.previousUserId = context.userId;
        params.connectTimeoutMs = kAgentConnectTimeoutMs;
        params.callbackQueue = mQueue;
        params.firstAttempt = context.attemptsLeft == kAgentSetupAttempts;
        context.setupInProgress = true;
        std::weak_ptr<State> weak = mState;
        mWorkerQueue.push(
                [params = std::move(params)]() {
                    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
                        telemetry->logTelemetryEvent(vel::foundation::TelemetryEvent("agent.start.run"));
                    }
                    return std::make_shared<vel::Result<ConnectedAgentData, std::string>>(setupAgentTask(params));
                },
                mQueue,
                [weak](std::shared_ptr<vel::Result<ConnectedAgentData, std::string>> result) {
                    if (const auto state = weak.lock()) reply(*state, std::move(*result));
                },
                vel::foundation::SourceLocation{"", "setupAgent", __LINE__});
    }

    static void reply(State& state, vel::Result<ConnectedAgentData, std::string>&& result) {
        std::unique_ptr<BackgroundAgentIpcClient> replaced;
        std::lock_guard lock(state.mutex);
        Context& context = state.context;
        if (result.isOk()) {
            ConnectedAgentData data = result.unwrapUnchecked();
            replaced = std::move(context.ipcClient);
            context.ipcClient = std::move(data.ipcClient);
            context.userName = std::move(data.userName);
            context.userId = std::move(data.userId);
            context.attemptsLeft = kAgentSetupAttempts;
            VEL_LOG(INFO, "Background agent is available");
        } else {
            setupAgentTaskFailed(context, result.unwrapErrorUnchecked());
        }
        context.setupInProgress = false;
    }

    static void setupAgentTaskFailed(Context& context, const std::string& error) {
        const int n = context.attemptsLeft;
        context.attemptsLeft = n - 1;
        if (n > 1) {
            sendTelemetry("agent.start.warn", {}, error);
            VEL_LOG(WARN, "Background agent connection attempt failed => stop in [{}] attempts, error: [{}]",
                    context.attemptsLeft, error);
            return;
        }
        sendTelemetry("agent.start.error", {}, error);
        VEL_LOG(ERROR, "Background agent is not available, last-error: [{}]", error);
        using vel::domain::messages::ui::ShowErrorDialog;
        vel::foundation::messaging::Mailbox::broadcast(
                std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<ShowErrorDialog>>(
                        ShowErrorDialog{ShowErrorDialog::kBackgroundAgentUnavailable, nullptr}));
    }

    void processTasks(Context& context) {
        while (!context.tasks.empty()) {
            BackgroundAgentTask& task = context.tasks.front();
            if (clockNowUs() < task.mDeadline) {
                if (!connected(context)) return;
                BackgroundAgentTask running = std::move(task);
                context.tasks.pop_front();
                running.execute(context);
                continue;
            }
            VEL_LOG(WARN, "Drop expired task, id: [{}], api: [{}]", task.mId, task.mApi);
            sendTelemetry("agent.api.error", task.mApi, "no ipc");
            BackgroundAgentTask expired = std::move(task);
            context.tasks.pop_front();
            expired.expire();
        }
    }

    vel::foundation::WorkQueueHandle mQueue;
    vel::foundation::WorkQueueHandle mWorkerQueue;
    std::chrono::nanoseconds mVerifyInterval;
    std::shared_ptr<State> mState;
};

BackgroundAgentController::BackgroundAgentController(vel::foundation::WorkQueueHandle queue,
                                                     std::chrono::nanoseconds verifyInterval)
    : mImpl(std::make_unique<Impl>(queue, verifyInterval)) {}

BackgroundAgentController::~BackgroundAgentController() = default;

void BackgroundAgentController::update() { mImpl->update(); }

void BackgroundAgentController::forwardAsAnyMessage(const vel::foundation::messaging::MessagePtr& message,
                                                    BackgroundAgentTask::Outcome outcome) {
    if (!message) return;
    mImpl->forwardAsAnyMessage(message, std::move(outcome));
}

bool BackgroundAgentController::isAgentConnected() const { return mImpl->isAgentConnected(); }
void BackgroundAgentController::resetAttempts() { mImpl->resetAttempts(); }
int BackgroundAgentController::attemptsLeft() const { return mImpl->attemptsLeft(); }
std::vector<PendingAgentTask> BackgroundAgentController::pendingTasks() const { return mImpl->pendingTasks(); }

}  // namespace vel::apps
