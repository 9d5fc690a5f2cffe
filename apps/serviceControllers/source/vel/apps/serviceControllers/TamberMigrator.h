#pragma once

// The edition migration: on this platform the request is recorded and logged, and no installer
// flow runs.

#include <vel/domain/messages/application/ShutdownMessages.h>

#include <atomic>
#include <functional>

namespace vel::apps {

class TamberMigrator {
public:
    using ShutdownSuite = std::function<void(vel::domain::messages::application::ShutdownAppSuite::RequestSource)>;

    explicit TamberMigrator(ShutdownSuite shutdownSuite) : mShutdownSuite(std::move(shutdownSuite)) {}

    void requestMigration();
    void update() {}
    bool migrationRequested() const { return mMigrationRequested.load(); }

private:
    ShutdownSuite mShutdownSuite;
    std::atomic<bool> mMigrationRequested{false};
};

}  // namespace vel::apps
