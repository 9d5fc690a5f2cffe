/*
 * Gives a test a manager to drive by hand: calls go in through `manager`, transport reports
 * through `log`, and drainAll runs the queued work before results are read. The log is shared with
 * the fake transport, so it can still be read after the manager is gone. The store is created
 * before the manager and destroyed after the queues are drained.
 */
#pragma once

#include "SubscriptionTestSupport.h"

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace subtest {

// One manager over a fake transport, with manual timers, recording logger, telemetry and
// assertion handler, and a configuration store.
class SubscriptionFixture : public ::testing::Test {
public:
    using Config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>;

    void SetUp() override {
        Config::create();
        makeManager();
    }
    void TearDown() override {
        destroyManager();
        QueueRig::drainAll();
        Config::destroy();
    }

    void makeManager() {
        log = std::make_shared<TransportLog>();
        manager = std::make_unique<GlobalComputeSubscriptionManager>(std::make_unique<FakeTransport>(log),
                                                                     timers.factory());
    }
    void destroyManager() {
        // A test may have reset the manager itself. Otherwise shutdown has to come first, since
        // the destructor reports an Error assertion in any other phase.
        if (manager != nullptr) {
            manager->shutdown();
            manager.reset();
        }
    }
    // Numbers go in as text too, for example "0" for a factor.
    static void setConfig(const std::string& key, const std::string& value) {
        Config::getMutable().set<std::string>(key, value, vel::config::ConfigScope::App);
    }

    vel::services::graphql::SubscriptionHandle add(const std::string& query = "subscription { owned }") {
        return manager->addSubscription(query, events.callback(), vel::foundation::WorkQueueHandle("subscriber"),
                                        "owned");
    }

    // Token, connect task, Connected report, connection_ack: the manager ends Connected and
    // the calls so far are taken.
    void connectFully(const std::string& protocol = "graphql-transport-ws", const std::string& token = "tok") {
        manager->authenticate(AccessToken(token));
        // authenticate only queues the connect; it has to run before the transport may report
        // Connected.
        QueueRig::drainAll();
        log->status(Status::Connected, protocol);
        log->message(R"({"type":"connection_ack"})");
        QueueRig::drainAll();
        // A fatal failure returns from this helper only; the calling test goes on.
        ASSERT_EQ(manager->getPhase(), Phase::Connected);
        log->takeCalls();
    }

    bool logged(vel::LogSeverity severity, const std::string& text) const {
        for (const auto& line : services.logger.lines()) {
            // The whole text must match, not a part of it.
            if (line.severity == severity && line.message == text) {
                return true;
            }
        }
        return false;
    }

    // Members are destroyed in reverse order, so the recorders declared here outlive the manager
    // at the end.
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    QueueRig rig;
    ManualTimers timers;
    EventRecorder events;
    std::shared_ptr<TransportLog> log;
    std::unique_ptr<GlobalComputeSubscriptionManager> manager;
};

}  // namespace subtest
