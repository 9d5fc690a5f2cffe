#pragma once

// The service component built in this process over a machine root of its own, with the queue
// "kernel0" held until the test runs it on its own thread (which then acts as the kernel's), the
// PostOffice started, and recording logger, telemetry and assertion handler.

#include <vel/apps/backgroundService/BackgroundServiceComponent.h>
#include <vel/apps/backgroundService/BackgroundServiceComponentImpl.h>
#include <vel/apps/backgroundService/IpcServerBackgroundService.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/apps/serviceControllers/StartActionHandler.h>
#include <vel/apps/serviceControllers/SuiteUtils.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/foundation/utils/TypeName.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// For a test whose IPC clients are this process under the names of the suite's programs: the
// front admits such a client only from root or from that program in the install folder.
#define QUARN_REQUIRE_ROOT_FOR_SUITE_CLIENTS()                                                                      \
    do {                                                                                                            \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: this process's IPC clients claim suite programs' names"; \
    } while (0)

namespace componenttest {

using namespace std::chrono_literals;
using vel::foundation::messaging::MessagePtr;
using vel::foundation::utils::Singleton;

// Bounds a hang only.
constexpr auto kDeadline = 30s;

template <class T>
MessagePtr message(T value) {
    return std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<T>>(std::move(value));
}
template <class T>
std::string typeName() {
    return std::string(vel::foundation::utils::qualifiedTypeName<T>());
}

// The component with its mailbox announced to the PostOffice, as the kernel does at pre-init.
class TestComponent : public vel::apps::BackgroundServiceComponent {
public:
    using BackgroundServiceComponent::BackgroundServiceComponent;
    void registerMailbox() { mMailbox.registerMailbox(); }
};

// The work queues of the service; "kernel0" holds its items for the test, the others drop theirs.
class HeldQueues {
public:
    HeldQueues() {
        auto drop = [](vel::foundation::WorkItem&&) {};
        EXPECT_TRUE(vel::foundation::initWorkQueueSystem(
                {vel::foundation::WorkQueueParams("kernel0",
                                                  [this](vel::foundation::WorkItem&& item) {
                                                      {
                                                          std::lock_guard lock(mMutex);
                                                          mItems.push_back(std::move(item));
                                                      }
                                                      mChanged.notify_all();
                                                  }),
                 vel::foundation::WorkQueueParams("global-compute", drop),
                 vel::foundation::WorkQueueParams("global-io", drop), vel::foundation::WorkQueueParams("main", drop)}));
        // The timer thread logs its start as it starts: past its first expiry it writes no more,
        // so a test may then hook the recording logger.
        auto probe =
                kernel().createTimer(vel::foundation::WrappedTask<void()>([] {}, VEL_SOURCE_LOCATION),
                                     vel::foundation::WorkQueueTimerMode::SingleShot, std::chrono::milliseconds(0));
        {
            std::unique_lock lock(mMutex);
            mChanged.wait_for(lock, kDeadline, [&] { return !mItems.empty(); });
        }
        clear();
        // The test's thread serves "kernel0".
        vel::foundation::setCurrentThreadQueue(kernel());
    }
    ~HeldQueues() {
        vel::foundation::setCurrentThreadQueue(vel::foundation::WorkQueueHandle());
        clear();
        vel::foundation::termWorkQueueSystem();
    }
    vel::foundation::WorkQueueHandle kernel() const { return vel::foundation::WorkQueueHandle("kernel0"); }

    // Runs what is queued, and what that queues, on the calling thread until done() holds.
    bool runUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!done()) {
            std::deque<vel::foundation::WorkItem> items;
            {
                // What done() waits for may come from another thread (an IPC client's): look again
                // every few milliseconds.
                std::unique_lock lock(mMutex);
                if (std::chrono::steady_clock::now() > end) return done();
                mChanged.wait_for(lock, 10ms, [&] { return !mItems.empty(); });
                items.swap(mItems);
            }
            for (auto& item : items) item.execute();
        }
        return true;
    }
    // Runs until nothing is queued.
    void runAll() {
        for (;;) {
            std::deque<vel::foundation::WorkItem> items;
            {
                std::lock_guard lock(mMutex);
                items.swap(mItems);
            }
            if (items.empty()) return;
            for (auto& item : items) item.execute();
        }
    }
    void clear() {
        std::deque<vel::foundation::WorkItem> items;
        std::lock_guard lock(mMutex);
        items.swap(mItems);
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<vel::foundation::WorkItem> mItems;
};

class ComponentHarness {
public:
    ComponentHarness() {
        // An in-process run of the service earlier in this binary leaves none.
        Quarn::Test::InstallDefaultTestAllocator();
        ::chmod(dir.path().c_str(), 0755);
        saveVariable("QUARN_MACHINE_ROOT");
        saveVariable("HOME");
        ::setenv("QUARN_MACHINE_ROOT", (dir / "machine").c_str(), 1);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        Singleton<vel::config::ConfigSystem>::create();
        Singleton<vel::foundation::ObjectCache>::create();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
    }
    ~ComponentHarness() {
        component.reset();
        queues.clear();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        Singleton<vel::foundation::ObjectCache>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
        for (const auto& [name, value] : mSaved) {
            if (value.empty()) ::unsetenv(name.c_str());
            else ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

    vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }
    vel::foundation::ObjectCache& cache() { return Singleton<vel::foundation::ObjectCache>::getMutable(); }

    // The kernel announces the mailbox after pre-initialisation: a test that runs onPreInit
    // registers it itself, afterwards.
    void makeComponent(bool registerMailbox = true) {
        component = std::make_shared<TestComponent>(queues.kernel(),
                                                    vel::apps::BackgroundServiceComponentParams{&startActions, &suite});
        if (registerMailbox) component->registerMailbox();
    }
    vel::apps::BackgroundServiceComponent::Impl& impl() { return component->impl(); }

    // An IPC front on the pipe, as onPreInit makes it, without the port file.
    void makeFront() {
        Quarn::Test::WriteFile(dir / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
        ::chmod((dir / "ipc.key").c_str(), 0600);
        config().set(vel::apps::kPipeIpcKeyFileSetting, std::string(dir / "ipc.key"), vel::config::ConfigScope::App);
        impl().mIpcServer = std::make_shared<vel::apps::IpcServerBackgroundService>(queues.kernel());
        impl().mIpcServer->handleMessage = [](const MessagePtr& m) {
            vel::foundation::messaging::Mailbox::broadcast(m);
        };
    }

    template <class T>
    uint64_t addToCache(std::shared_ptr<T> object, const std::string& name) {
        uint64_t id = 0, key = 0;
        cache().addObject(std::move(object), name, id, key);
        return id;
    }

    size_t logged(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines())
            if (line.severity == severity && line.message == text) ++n;
        return n;
    }

    Quarn::Test::TempDir dir{"quarn-bgs-component", "/tmp"};
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    HeldQueues queues;
    vel::apps::SuiteUtils suite;
    vel::apps::StartActionHandler startActions{&suite};
    std::shared_ptr<TestComponent> component;

private:
    void saveVariable(const char* name) {
        const char* value = std::getenv(name);
        mSaved.emplace_back(name, value != nullptr ? value : "");
    }
    std::vector<std::pair<std::string, std::string>> mSaved;
};

}  // namespace componenttest
