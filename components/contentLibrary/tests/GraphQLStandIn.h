#pragma once

// The fixture around the content library's GraphQL stand-in (GraphQLStandInServer.h): the
// configuration naming it, the work queues and the HTTP client the library's code runs on.

#include "GraphQLStandInServer.h"

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/tls/NetSsl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace contentlibrary_test {

class StandInFixture : public ::testing::Test {
protected:
    static constexpr const char* kCallbackQueue = "contentlibrary-test";

    void SetUp() override {
        ASSERT_NE(standIn.port(), 0) << "the python3 stand-in did not start";
        ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
        ASSERT_EQ(NetSSLStartup(), 0);
        // Secure connects need the CA service to have a name; it is never asked here.
        ASSERT_EQ(TolmCertCreate(), 0);
        ASSERT_EQ(TolmCertControl(TolmFourCc("snam"), 0, 0, "tests"), 0);
        mConfig = &vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        mConfig->set("graphql.url", standIn.url(), vel::config::ConfigScope::App);
        std::vector<vel::foundation::WorkQueueParams> queues{vel::foundation::WorkQueueParams("global-compute"),
                                                             vel::foundation::WorkQueueParams(kCallbackQueue)};
        for (auto& extra : extraQueues()) queues.push_back(std::move(extra));
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem(queues));
        for (const auto& params : queues) {
            mQueueThreads.emplace_back([this, name = params.name] {
                const vel::foundation::WorkQueueHandle queue{name};
                while (mRunning.load()) {
                    vel::foundation::WorkItem item;
                    if (queue.pop(item, std::chrono::milliseconds(20))) item.execute();
                }
            });
        }
        vel::foundation::utils::Singleton<vel::services::IHttpClient>::createDerived<
                vel::services::tolmHttp::TolmHttpClient>(4);
    }

    void TearDown() override {
        if (mConfig == nullptr) return;
        vel::foundation::utils::Singleton<vel::services::IHttpClient>::destroy();
        mRunning.store(false);
        for (std::thread& thread : mQueueThreads) thread.join();
        vel::foundation::termWorkQueueSystem();
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
        TolmCertDestroy();
        NetSSLShutdown();
        SocketModuleDestroy();
    }

    // Further queues of a derived fixture, each served by one thread of the test as well.
    virtual std::vector<vel::foundation::WorkQueueParams> extraQueues() const { return {}; }

    vel::config::ConfigSystem& config() { return *mConfig; }
    static vel::foundation::WorkQueueHandle callbackQueue() { return vel::foundation::WorkQueueHandle(kCallbackQueue); }
    // The thread that serves kCallbackQueue.
    std::thread::id callbackThread() const { return mQueueThreads.at(1).get_id(); }

    // Runs the task on the queue and waits for it: everything posted there before has run.
    static bool runOn(vel::foundation::WorkQueueHandle queue, std::function<void()> task) {
        auto done = std::make_shared<std::promise<void>>();
        queue.push(vel::foundation::WrappedTask<void()>(
                [done, task = std::move(task)] {
                    task();
                    done->set_value();
                },
                VEL_SOURCE_LOCATION));
        return done->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }

    // Log lines of the severity that contain the text.
    std::vector<std::string> logLines(vel::LogSeverity severity, const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity && line.message.find(text) != std::string::npos)
                found.push_back(line.message);
        }
        return found;
    }

    vel::foundation::testing::RecordingServices services;
    GraphQLStandIn standIn;

private:
    vel::config::ConfigSystem* mConfig = nullptr;
    std::atomic<bool> mRunning{true};
    std::vector<std::thread> mQueueThreads;
};

}  // namespace contentlibrary_test
