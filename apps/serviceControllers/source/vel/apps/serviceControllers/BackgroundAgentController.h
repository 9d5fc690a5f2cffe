#pragma once

// Keeps the per-user agent running for the user who owns the console, holds the service's IPC
// client to it and hands it the messages queued for it. One mutex covers every operation; the
// systemd work, the process waits and the connection run on "global-compute" and their result
// comes back to the controller's queue. Three failed attempts in a row make it give up until it
// is re-armed. Only the console user's own agent counts: its process must run as that user and
// its IPC listener must belong to that user (or root).

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/Clock.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vel::apps {

class BackgroundAgentIpcClient;
struct BackgroundAgentControllerContext;

inline constexpr const char kBackgroundAgentLabel[] = "com.quarn.app.backgroundAgent";
inline constexpr const char kBackgroundAgentExecutable[] = "QuarnBackgroundAgent";
inline constexpr int kAgentSetupAttempts = 3;
inline constexpr std::chrono::seconds kAgentVerifyInterval{6};
inline constexpr int64_t kAgentTaskLifetimeUs = 30'000'000;
inline constexpr int64_t kAgentStopTimeoutMs = 30000;
inline constexpr int64_t kAgentStartTimeoutMs = 30000;
inline constexpr int64_t kAgentConnectTimeoutMs = 10000;

// A request queued for the agent.
class BackgroundAgentTask {
public:
    using TaskT = std::function<void(BackgroundAgentControllerContext&)>;
    // Told that the task expired unrun (false); called on the ticking thread under the
    // controller's mutex, so it must not call the controller.
    using Outcome = std::function<void(bool delivered)>;

    // An empty task is reported (Fatal).
    BackgroundAgentTask(std::string_view api, TaskT&& task, Outcome onExpired = {});

    void execute(BackgroundAgentControllerContext& context);
    void expire();

    uint32_t mId = 0;
    std::string mApi;
    TaskT mTask;
    int64_t mDeadline = 0;  // IClock microseconds
    Outcome mOnExpired;
    vel::foundation::messaging::MessagePtr mMessage;  // the forwarded message, for the queue's view
};

// What a queued task shows of itself.
struct PendingAgentTask {
    uint32_t id = 0;
    std::string api;
    vel::foundation::messaging::MessagePtr message;
};

struct BackgroundAgentControllerContext {
    std::string userId;  // decimal, of the last connected user
    std::string userName;
    bool setupInProgress = false;
    int attemptsLeft = kAgentSetupAttempts;
    std::unique_ptr<BackgroundAgentIpcClient> ipcClient;
    vel::foundation::SimpleTimer verifyTimer;
    std::deque<BackgroundAgentTask> tasks;

    BackgroundAgentControllerContext();
    ~BackgroundAgentControllerContext();
};

struct SetupAgentParams {
    std::string userName;
    std::string userId;
    std::string previousUserName;
    std::string previousUserId;
    int64_t connectTimeoutMs = kAgentConnectTimeoutMs;
    vel::foundation::WorkQueueHandle callbackQueue;
    bool firstAttempt = false;
};

struct ConnectedAgentData {
    std::unique_ptr<BackgroundAgentIpcClient> ipcClient;
    std::string userName;
    std::string userId;

    ConnectedAgentData();
    ConnectedAgentData(ConnectedAgentData&&) noexcept;
    ConnectedAgentData& operator=(ConnectedAgentData&&) noexcept;
    ~ConnectedAgentData();
};

class BackgroundAgentController {
public:
    // Verification runs at most once per verifyInterval (tests shorten it).
    explicit BackgroundAgentController(vel::foundation::WorkQueueHandle queue,
                                       std::chrono::nanoseconds verifyInterval = kAgentVerifyInterval);
    // Queued tasks are dropped unrun; the client goes.
    ~BackgroundAgentController();
    BackgroundAgentController(const BackgroundAgentController&) = delete;
    BackgroundAgentController& operator=(const BackgroundAgentController&) = delete;

    // The periodic tick, on the controller's queue.
    void update();
    // Queues a task that sends the message to the agent. outcome (optional) hears, on the ticking
    // thread under the mutex, true once the client took the message, false when the send failed
    // or the task expired.
    void forwardAsAnyMessage(const vel::foundation::messaging::MessagePtr& message,
                             BackgroundAgentTask::Outcome outcome = {});
    bool isAgentConnected() const;
    void resetAttempts();

    int attemptsLeft() const;
    std::vector<PendingAgentTask> pendingTasks() const;

private:
    class Impl;
    std::unique_ptr<Impl> mImpl;
};

// The free steps of a setup: no controller state, no controller lock. Errors are texts.
vel::Result<ConnectedAgentData, std::string> setupAgentTask(const SetupAgentParams& params);
vel::Result<void, std::string> ensureRunningAgent(const std::string& userName, const std::string& userId);
vel::Result<void, std::string> stopAgent(const std::string& userName, const std::string& userId, int64_t timeoutMs);
// The agent's unit file: one for all users, in the machine's user-unit folder.
std::string getAgentPlistPath(const std::string& userName);
// <install folder>/QuarnBackgroundAgent.
std::string agentExecutablePath();
// Whether the agent's executable runs as that user.
bool isAgentRunningFor(uint32_t uid);

}  // namespace vel::apps
