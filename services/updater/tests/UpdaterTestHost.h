#pragma once

// The updater's state machine on real work queues: "kernel0", "global-compute" and "global-io"
// each served by a thread of the test, a host whose queries the test sets, a download manager
// stand-in whose outcome the test reports, and a mailbox that notes what the machine broadcast.

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/ui/ShowErrorDialog.h>
#include <vel/domain/messages/update/UpdateRunMessages.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/updater/UpdaterStateMachine.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace updater_test {

namespace update = vel::domain::messages::update;
using vel::foundation::utils::Singleton;
using vel::services::DownloadResult;
using vel::services::updater::NewUpdateInfo;
using vel::services::updater::UpdaterStateMachine;
namespace bgs = vel::services::updater::bgs;

inline constexpr auto kDeadline = std::chrono::seconds(30);

inline bool waitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline NewUpdateInfo offer(update::UpdateType type, int64_t activationSeconds = 4'000'000'000) {
    NewUpdateInfo r;
    r.updateType = type;
    r.version = vel::foundation::file::VersionInfo(10, 2, 0, 0);
    r.downloadUrl = "https://cdn.example.test/10.2.0.0.zip";
    r.signatureUrl = r.downloadUrl + ".sig";
    r.hash = "c2lnbmF0dXJl";
    r.receivedTime = vel::SystemTimePoint(std::chrono::seconds(1'800'000'000));
    r.activationTime = vel::SystemTimePoint(std::chrono::seconds(activationSeconds));
    return r;
}

// Reports Paused from a thread of its own, once asked to pause, after its delay; none when the
// delay is empty.
class StubDownloads : public vel::services::StreamingDownloadManager {
public:
    StubDownloads(vel::services::DownloaderConfig config, ProgressCallback progress, CompletionCallback completion,
                  TelemetryErrorCodeMap telemetry, vel::foundation::WorkQueueHandle queue)
        : StreamingDownloadManager(config, ProgressCallback(progress), CompletionCallback(completion),
                                   std::move(telemetry), queue),
          mProgress(std::move(progress)),
          mCompletion(std::move(completion)) {}
    ~StubDownloads() override {
        if (mReporter.joinable()) mReporter.join();
    }
    void pause() override {
        ++pauses;
        if (realTransfers.load()) return StreamingDownloadManager::pause();
        if (!pausedReportAfter.has_value() || mReporter.joinable()) return;
        mReporter = std::thread([this, delay = *pausedReportAfter] {
            std::this_thread::sleep_for(delay);
            mCompletion(DownloadResult::Paused);
        });
    }
    // Refused with UnknownError, or the real manager's transfer when realTransfers is set; the
    // requests are noted either way.
    vel::Result<vel::services::DownloadStart, DownloadResult> downloadFiles(
            std::vector<vel::services::DownloadRequest>&& requests,
            const vel::services::SharedRequestInfo& info) override {
        {
            std::lock_guard lock(mutex);
            lastRequests = requests;
            lastInfo = info;
            ++starts;
        }
        if (!realTransfers.load()) {
            if (acceptAs.load() >= 0) return vel::makeOk(vel::services::DownloadStart{acceptAs.load() == 1});
            return vel::makeError(startAnswer.load());
        }
        return StreamingDownloadManager::downloadFiles(std::move(requests), info);
    }
    // As the manager's completion queue would, from the caller's thread.
    void report(DownloadResult result) { mCompletion(result); }
    // As the manager's download thread would.
    void progress(long long received, long long total) { mProgress(received, total); }

    std::atomic<bool> realTransfers{false};
    std::atomic<DownloadResult> startAnswer{DownloadResult::UnknownError};
    std::atomic<int> acceptAs{-1};  // -1: refused with startAnswer; 0 a fresh start, 1 a resume
    std::mutex mutex;
    std::vector<vel::services::DownloadRequest> lastRequests;  // guarded by mutex
    vel::services::SharedRequestInfo lastInfo;                 // guarded by mutex
    int starts = 0;                                            // guarded by mutex

    std::atomic<int> pauses{0};
    std::optional<std::chrono::milliseconds> pausedReportAfter;

private:
    ProgressCallback mProgress;
    CompletionCallback mCompletion;
    std::thread mReporter;
};

class TestHost : public UpdaterStateMachine {
public:
    explicit TestHost(const bgs::Config& config) : UpdaterStateMachine(config) {}

    std::optional<bool> clientRunning = false;  // empty: the real look at the lock
    std::atomic<bool> staged{false};
    std::optional<vel::services::DownloaderConfig> recordedConfig;
    StubDownloads* downloads = nullptr;

    bool isClientRunning() const override {
        return clientRunning.has_value() ? *clientRunning : UpdaterStateMachine::isClientRunning();
    }
    bool checkAvailableUpdateStaged() const override {
        return realStagedCheck ? UpdaterStateMachine::checkAvailableUpdateStaged() : staged.load();
    }
    bool realStagedCheck = false;  // set before onInit
    // Stagers without the retry waits when set; before onInit.
    std::shared_ptr<const vel::services::updater::StagerRetryFactory> stagerRetries;
    // With a gate, staging waits for it to open, then stages.
    std::shared_future<void> stagerGate;
    class GatedStager : public vel::services::updater::Stager {
    public:
        GatedStager(std::shared_ptr<const vel::services::updater::StagerRetryFactory> retries,
                    std::shared_future<void> gate)
            : Stager(std::move(retries)), mGate(std::move(gate)) {}
        vel::services::updater::StagingResult stageUpdate(const vel::services::updater::StagingParams& p) override {
            mGate.wait();
            return Stager::stageUpdate(p);
        }

    private:
        std::shared_future<void> mGate;
    };
    std::unique_ptr<vel::services::updater::Stager> createStager() const override {
        if (stagerGate.valid()) return std::make_unique<GatedStager>(stagerRetries, stagerGate);
        return std::make_unique<vel::services::updater::Stager>(stagerRetries);
    }
    // The discovery's stand-in: without a set answer, an invalid one of the target's version,
    // which leaves the target as the test set it; with realDiscovery, the real query.
    void sendUpdateQuery(const vel::services::updater::UpdateDiscoverer::Params& params,
                         vel::services::updater::NewUpdateInfoHandler handler) override {
        ++queries;
        lastParams = params;
        if (realDiscovery) return UpdaterStateMachine::sendUpdateQuery(params, std::move(handler));
        NewUpdateInfo answer;
        if (answerForTests) {
            answer = answerForTests();
        } else {
            answer.version = targetUpdateInfo().version;
        }
        handler(answer);
    }
    bool realDiscovery = false;
    std::function<NewUpdateInfo()> answerForTests;
    std::atomic<int> queries{0};
    std::optional<vel::services::updater::UpdateDiscoverer::Params> lastParams;  // machine queue
    std::unique_ptr<vel::services::StreamingDownloadManager> createDownloadManager(
            vel::services::StreamingDownloadManager::ProgressCallback progress,
            vel::services::StreamingDownloadManager::CompletionCallback completion,
            vel::services::StreamingDownloadManager::TelemetryErrorCodeMap telemetry) override {
        recordedConfig = downloaderConfig();
        auto manager = std::make_unique<StubDownloads>(*recordedConfig, std::move(progress), std::move(completion),
                                                       std::move(telemetry), computeQueue());
        downloads = manager.get();
        return manager;
    }
};

// The platform's connectivity, as the test sets it.
class TestConnectivity : public vel::services::platform::IFeatureConnectivity {
public:
    bool isNetworkAvailable(vel::domain::model::FeatureArea) override { return available.load(); }
    uint32_t addNetworkAvailabilityChangedCb(vel::domain::model::FeatureArea area,
                                             const std::function<void(bool)>& cb) override {
        std::lock_guard lock(mutex);
        areas.push_back(static_cast<int32_t>(area));
        callback = cb;
        return 7;
    }
    bool removeNetworkAvailabilityChangedCb(vel::domain::model::FeatureArea, uint32_t id) override {
        std::lock_guard lock(mutex);
        removed.push_back(id);
        callback = nullptr;
        return true;
    }
    bool isNetworkingBlocked(vel::domain::model::FeatureArea) override { return false; }
    void change(bool now) {
        available.exchange(now);
        std::function<void(bool)> cb;
        {
            std::lock_guard lock(mutex);
            cb = callback;
        }
        if (cb) cb(now);
    }

    std::atomic<bool> available{true};
    std::mutex mutex;
    std::vector<int32_t> areas;     // guarded by mutex
    std::vector<uint32_t> removed;  // guarded by mutex
    std::function<void(bool)> callback;
};

// Notes "info <status>/<state>/<source>", "step <step>/<status>" and "dialog <code>" in broadcast
// order.
class Probe {
public:
    Probe() : mMailbox("Updater Probe") {
        mMailbox.inbox().addListener(
                {[this](const vel::foundation::messaging::MessagePtr& m) { mMailbox.processMessage(m); },
                 vel::foundation::Event<const vel::foundation::messaging::MessagePtr&>::nextId(),
                 {}});
        record<update::UpdateInfo>([](const update::UpdateInfo& i) {
            return "info " + std::to_string(static_cast<int>(i.status)) + "/" +
                   std::to_string(static_cast<int>(i.state)) + "/" + std::to_string(static_cast<int>(i.source));
        });
        record<update::UpdateStepCompleted>([](const update::UpdateStepCompleted& s) {
            return "step " + std::to_string(static_cast<int>(s.step)) + "/" +
                   std::to_string(static_cast<int>(s.status));
        });
        record<vel::domain::messages::ui::ShowErrorDialog>([](const vel::domain::messages::ui::ShowErrorDialog& d) {
            return "dialog " + std::to_string(d.errorCode) + (d.additionalContexts ? " context" : "");
        });
        mMailbox.registerMailbox();
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mMutex);
        return mSeen;
    }
    void clear() {
        std::lock_guard lock(mMutex);
        mSeen.clear();
    }

private:
    template <class M, class F>
    void record(F describe) {
        using vel::foundation::messaging::detail::ConcreteMessage;
        mMailbox.subscribe(ConcreteMessage<M>::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [this, describe](const vel::foundation::messaging::MessagePtr& m) {
                                       const M* payload = m->get<M>();
                                       if (payload == nullptr) return;
                                       std::lock_guard lock(mMutex);
                                       mSeen.push_back(describe(*payload));
                                   },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
    }

    mutable std::mutex mMutex;
    std::vector<std::string> mSeen;  // guarded by mMutex
    vel::foundation::messaging::Mailbox mMailbox;
};

// Public: the tables' rows act on the fixture.
class UpdaterFixture : public ::testing::Test {
public:
    void SetUp() override {
        ::setenv("QUARN_MACHINE_ROOT", root.path().c_str(), 1);
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
        probe = std::make_unique<Probe>();
        connectivity = &Singleton<vel::services::platform::IFeatureConnectivity>::createDerived<TestConnectivity>();
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem({vel::foundation::WorkQueueParams("kernel0"),
                                                          vel::foundation::WorkQueueParams("global-compute"),
                                                          vel::foundation::WorkQueueParams("global-io")}));
        for (const char* name : {"kernel0", "global-compute", "global-io"}) serve(name);
        resetConfig(false);
    }
    // A fresh store. No client-starting period unless a test sets one: code 1 would hide code 0.
    void resetConfig(bool again = true) {
        if (again) Singleton<vel::config::ConfigSystem>::destroy();
        Singleton<vel::config::ConfigSystem>::create();
        config().set("updater.clientStartingPeriodInSeconds", 0, vel::config::ConfigScope::App);
    }
    void TearDown() override {
        resetHost();
        stopServing();
        probe.reset();
        vel::foundation::termWorkQueueSystem();
        Singleton<vel::services::platform::IFeatureConnectivity>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        ::unsetenv("QUARN_MACHINE_ROOT");
    }

    vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }
    // "machine.updateAttemptCount", 0 when absent.
    int32_t attempts() { return config().get<int32_t>("machine.updateAttemptCount", 0); }

    TestHost& makeHost() {
        host = std::make_unique<TestHost>(bgs::Config("en-US", "/opt/quarn/"));
        host->mCallbacks.launchDestagerCB = [](const vel::fs::Path&, bool, bool) {};
        host->mCallbacks.updateCheckCompleteCB = [this](bool) { ++checks; };
        host->mCallbacks.isLaunchHelperRunningCB = [this] { return launchHelperRunning.load(); };
        host->mCallbacks.hasPendingExternalActionCB = [this] { return pendingExternalAction.load(); };
        return *host;
    }
    // onInit, and the machine's first check run to Idle.
    void start() {
        host->onInit(kernel());
        ASSERT_TRUE(waitForState(UpdaterStateMachine::kIdle));
    }
    vel::foundation::WorkQueueHandle kernel() const { return vel::foundation::WorkQueueHandle("kernel0"); }

    // Runs f on the machine's queue and gives its result.
    template <class F>
    auto onQueue(F f) {
        using R = decltype(f());
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        kernel().push(vel::foundation::WrappedTask<void()>(
                [promise, f]() mutable {
                    if constexpr (std::is_void_v<R>) {
                        f();
                        promise->set_value();
                    } else {
                        promise->set_value(f());
                    }
                },
                VEL_SOURCE_LOCATION));
        EXPECT_EQ(future.wait_for(kDeadline), std::future_status::ready);
        return future.get();
    }

    // The host goes once what its last tasks queued has run: a task running on the queue must
    // never meet it half destroyed.
    void resetHost() {
        if (host == nullptr) return;
        if (!mThreads.empty()) {
            for (int round = 0; round < 8; ++round) onQueue([] {});
        }
        host.reset();
    }
    // The state reached, and what its dispatch queued behind it run: each round lets one more
    // posted task (and the dispatch it schedules) through.
    // A state passed through on the way elsewhere does not count: the wait goes on until the
    // machine stays in it.
    bool waitForState(int32_t id) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            if (!waitUntil([&] { return host->currentStateId() == id; })) return false;
            for (int round = 0; round < 4; ++round) onQueue([] {});
            if (host->currentStateId() == id) return true;
        }
        return false;
    }

    size_t logged(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }

    // The queue threads end; their queues keep what is left.
    void stopServing() {
        mStop.exchange(true);
        for (auto& thread : mThreads) thread.join();
        mThreads.clear();
    }
    void restartServing() {
        mStop.exchange(false);
        for (const char* name : {"kernel0", "global-compute", "global-io"}) serve(name);
    }

    Quarn::Test::TempDir root{"quarn-updater"};
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    TestConnectivity* connectivity = nullptr;
    std::unique_ptr<Probe> probe;
    std::unique_ptr<TestHost> host;
    std::atomic<int> checks{0};
    std::atomic<bool> launchHelperRunning{false};
    std::atomic<bool> pendingExternalAction{false};

private:
    void serve(const std::string& name) {
        mThreads.emplace_back([this, name] {
            const vel::foundation::WorkQueueHandle queue(name);
            vel::foundation::setCurrentThreadQueue(queue);
            vel::foundation::WorkItem item;
            while (!mStop.load()) {
                if (queue.pop(item, std::chrono::milliseconds(20))) item.execute();
            }
            vel::foundation::setCurrentThreadQueue(vel::foundation::WorkQueueHandle());
        });
    }

    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
};

}  // namespace updater_test
