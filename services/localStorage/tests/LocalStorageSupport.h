#pragma once

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/localStorage/LocalStorage.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace storagetest {

using vel::foundation::TelemetryEvent;
using vel::services::localStorage::SerializationConfigBase;
using vel::services::localStorage::UserDataStorageResult;
using vel::services::localStorage::UserId;

// The machine's common folder under a temporary root, a configuration store, a recording logger
// and telemetry sender.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        vel::PlatformUtils::setSpecialPathOverrides(
                {{vel::foundation::SpecialDirectory::LocalApplicationSupport, mRoot / "common"}});
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
    }
    void TearDown() override {
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
        vel::PlatformUtils::setSpecialPathOverrides({});
    }

    vel::config::ConfigSystem& config() {
        return vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutable();
    }

    static SerializationConfigBase store(const std::string& category, const std::string& user = "allUsersGenericId") {
        SerializationConfigBase config;
        config.category = category;
        config.userId = UserId(user);
        return config;
    }

    std::vector<TelemetryEvent> cacheErrors() const {
        std::vector<TelemetryEvent> found;
        for (const auto& event : mServices.telemetry.events()) {
            if (event.getTaxonomy() == "user.cache.erro") found.push_back(event);
        }
        return found;
    }

    size_t logged(vel::LogSeverity severity, const std::string& message) const {
        const auto lines = mServices.logger.lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.severity == severity && line.message == message;
        }));
    }

    Quarn::Test::TempDir mRoot;
    vel::foundation::testing::RecordingServices mServices;
};

}  // namespace storagetest
