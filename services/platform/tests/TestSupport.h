#pragma once

// Shared by the tests of the platform services: a scripted probe, a configuration store and the
// recording logger, telemetry and assertion handler, installed for one test.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/platform/Connectivity.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platformtest {

// Answers reachable, or its opposite in every other run of flipEvery probes (0: never);
// counts the probes.
class ScriptedChecker : public vel::services::platform::connectivity::impl::ISysChecker {
public:
    struct Script {
        std::atomic<bool> reachable{true};
        std::atomic<int> flipEvery{0};
        std::atomic<int> probes{0};
    };

    explicit ScriptedChecker(std::shared_ptr<Script> script) : mScript(std::move(script)) {}
    bool isReachable() const override {
        const int probe = mScript->probes++;
        const int every = mScript->flipEvery;
        return every > 0 && (probe / every) % 2 == 1 ? !mScript->reachable : mScript->reachable.load();
    }

private:
    std::shared_ptr<Script> mScript;
};

// Every checker made from now on follows the returned script.
inline std::shared_ptr<ScriptedChecker::Script> scriptChecker() {
    auto script = std::make_shared<ScriptedChecker::Script>();
    vel::services::platform::connectivity::impl::setSysCheckerFactory(
            [script] { return std::make_unique<ScriptedChecker>(script); });
    return script;
}

struct Environment {
    Environment() : config(vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create()) {}
    ~Environment() {
        vel::services::platform::connectivity::impl::setSysCheckerFactory({});
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }

    void set(const std::string& key, bool value) { config.set<bool>(key, value, vel::config::ConfigScope::App); }

    size_t logCount(const std::string& message) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.message == message;
        return n;
    }

    vel::foundation::testing::AssertRecorder asserts;
    vel::foundation::testing::RecordingServices services;
    vel::config::ConfigSystem& config;
};

// Waits up to ten seconds for done().
inline bool waitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace platformtest
