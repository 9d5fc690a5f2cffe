#pragma once

// What the server-time tests share: one work queue the test thread runs by hand, a connectivity
// double installed as the process's instance, a clock over readings the test sets, and timers
// that fire only when the test says so.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/servertime/ServerTime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace servertime_test {

using vel::foundation::utils::Singleton;
using namespace std::chrono;

inline constexpr const char* kQueue = "servertime";

class FakeConnectivity : public vel::services::platform::IFeatureConnectivity {
public:
    bool isNetworkAvailable(vel::domain::model::FeatureArea area) override {
        asked.push_back(static_cast<int>(area));
        return available;
    }
    uint32_t addNetworkAvailabilityChangedCb(vel::domain::model::FeatureArea area,
                                             const std::function<void(bool)>& callback) override {
        callbacks[++lastId] = {static_cast<int>(area), callback};
        return lastId;
    }
    bool removeNetworkAvailabilityChangedCb(vel::domain::model::FeatureArea area, uint32_t id) override {
        auto it = callbacks.find(id);
        if (it == callbacks.end() || it->second.first != static_cast<int>(area)) return false;
        callbacks.erase(it);
        return true;
    }
    bool isNetworkingBlocked(vel::domain::model::FeatureArea) override { return false; }

    void change(bool now) {
        available = now;
        for (auto& [id, entry] : callbacks) entry.second(now);
    }

    bool available = true;
    uint32_t lastId = 0;
    std::map<uint32_t, std::pair<int, std::function<void(bool)>>> callbacks;
    std::vector<int> asked;
};

class SetClockSource : public vel::IClockSource {
public:
    vel::SystemTimePoint systemNow() const override { return system; }
    vel::SteadyTimePoint steadyNow() const override { return steady; }
    vel::SystemTimePoint system{seconds(1'800'000'000)};
    vel::SteadyTimePoint steady{seconds(5000)};
};

struct FakeTimer {
    milliseconds delay;
    std::function<void()> task;
    std::weak_ptr<void> alive;
};

// A queue nobody serves: the test runs what is queued on its own thread.
class ServerTimeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem({vel::foundation::WorkQueueParams(kQueue)}));
        Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
        logger =
                static_cast<vel::foundation::testing::RecordingLogger*>(Singleton<vel::ILogger>::getMutableUnchecked());
        connectivity = &Singleton<vel::services::platform::IFeatureConnectivity>::createDerived<FakeConnectivity>();
        Singleton<vel::IClock>::createDerived<vel::DefaultClock>(source);
    }
    void TearDown() override {
        Singleton<vel::IClock>::destroy();
        Singleton<vel::services::platform::IFeatureConnectivity>::destroy();
        vel::foundation::termWorkQueueSystem();
        Singleton<vel::ILogger>::destroy();
    }

    // Runs queued tasks until none is left.
    static void pump() {
        const vel::foundation::WorkQueueHandle queue(kQueue);
        vel::foundation::WorkItem item;
        while (queue.tryPop(item)) item.execute();
    }

    vel::services::servertime::ServerTimeHooks hooks() {
        vel::services::servertime::ServerTimeHooks h;
        h.startTimer = [this](std::function<void()> task, milliseconds delay) -> std::shared_ptr<void> {
            auto alive = std::make_shared<int>(0);
            timers.push_back({delay, std::move(task), alive});
            return alive;
        };
        h.systemNow = [this] { return systemNow; };
        h.steadyNow = [this] { return source.steady; };
        return h;
    }

    // The timers still alive, oldest first.
    std::vector<FakeTimer*> liveTimers() {
        std::vector<FakeTimer*> live;
        for (auto& timer : timers) {
            if (!timer.alive.expired()) live.push_back(&timer);
        }
        return live;
    }

    size_t count(vel::LogSeverity severity, const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : logger->lines()) {
            if (line.severity == severity && line.message.rfind(prefix, 0) == 0) ++n;
        }
        return n;
    }

    SetClockSource source;
    vel::SystemTimePoint systemNow{seconds(1'800'000'000)};
    vel::foundation::testing::RecordingLogger* logger = nullptr;
    FakeConnectivity* connectivity = nullptr;
    std::vector<FakeTimer> timers;
};

}  // namespace servertime_test
