#pragma once

// The edition migration: on this platform the request is recorded and logged, and no installer
// flow runs (the owner ticks update; the suite is never shut down from here).

#include <vel/domain/messages/application/ShutdownMessages.h>
#include <vel/foundation/result/Result.h>

#include <atomic>
#include <functional>
#include <string>

namespace vel::apps {

class TamberMigrator {
public:
    using ShutdownSuite = std::function<void(vel::domain::messages::application::ShutdownAppSuite::RequestSource)>;

    explicit TamberMigrator(ShutdownSuite shutdownSuite) : mShutdownSuite(std::move(shutdownSuite)) {}

    void requestMigration();
    void update() {}
    // The edition's installer is not started on this platform: logs and starts nothing.
    void startInstallerProcess();
    // The non-Steam platform installer flow: not supported here, its error text.
    vel::Result<void, std::string> requestInstallerFlow();
    bool migrationRequested() const { return mMigrationRequested.load(); }

private:
    ShutdownSuite mShutdownSuite;
    std::atomic<bool> mMigrationRequested{false};
};

}  // namespace vel::apps
