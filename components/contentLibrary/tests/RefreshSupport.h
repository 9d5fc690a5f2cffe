#pragma once

// The library beside the stand-in playing both the GraphQL backend and the commerce gateway, for
// the refresh tests: short pauses of the gateway refresh, the auto-refresh jitter fixed through
// its seam, a session that can go online, and a probe of the refresh's own outcome messages.

#include "LibrarySupport.h"

#include <vel/components/contentLibrary/ContentRefresh.h>
#include <vel/domain/messages/auth/RefreshAuth.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace library_test {

// The commerce gateway's route on the stand-in.
inline constexpr const char* kGateway = "proxy";

// The jitter every auto-refresh timer gets while a RefreshFixture runs.
inline std::atomic<int64_t> gJitter{0};
inline int64_t fixedJitter() { return gJitter.load(); }

class RefreshFixture : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        if (HasFatalFailure()) return;
        outcomes.note<content::RefreshExternalEntitlementsStatus>();
        outcomes.note<vel::domain::messages::auth::RefreshAuth>();
        outcomes.note<content::EntitlementDataUnloaded>();
        outcomes.start();
        config().set("app.gateway.url", standIn.origin(), vel::config::ConfigScope::App);
        setInt("app.retryLoadEntitlementDelayMS", 50);
        setInt("app.refreshContentAfterExternalEntitlementDelay", 100);
        gJitter.store(0);
        vel::components::contentLibrary::detail::setAutoRefreshJitterForTesting(&fixedJitter);
    }
    void TearDown() override {
        LibraryFixture::TearDown();
        vel::components::contentLibrary::detail::setAutoRefreshJitterForTesting(nullptr);
    }

    void setInt(const char* key, int32_t value) { config().set(key, value, vel::config::ConfigScope::App); }

    // A session that can go online: signed in with a token an hour from expiry.
    void startOnlineSession(const std::string& user) {
        startSession(user);
        onKernel([&] {
            session->expiresAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() + std::chrono::hours(1));
        });
    }
    void goOffline() {
        onKernel([&] { impl().mOfflineSince = std::chrono::steady_clock::now(); });
    }

    std::shared_ptr<vel::foundation::WorkQueueTimer> timer() {
        std::shared_ptr<vel::foundation::WorkQueueTimer> current;
        onKernel([&] { current = impl().mAutoRefreshTimer; });
        return current;
    }
    bool refreshRunning() {
        bool running = false;
        onKernel([&] { running = impl().mExternalRefresh != nullptr; });
        return running;
    }

    // Content refreshes asked for with the trigger.
    size_t contentRefreshes(EntitlementLoadTrigger trigger) const {
        return logLines(vel::LogSeverity::INFO, "requestContentRefresh() called with trigger=[" +
                                                        vel::domain::model::content::getString(trigger) + "]")
                .size();
    }
    bool waitForContentRefresh(EntitlementLoadTrigger trigger) {
        return contentlibrary_test::waitUntil([&] { return contentRefreshes(trigger) >= 1; });
    }
    void refresh(EntitlementLoadTrigger trigger, const std::string& contentId = {}) {
        onKernel([&] { impl().refreshEntitlements(trigger, true, vel::domain::model::ContentId(contentId)); });
    }
    std::vector<uint32_t> reportedStatuses() const {
        std::vector<uint32_t> found;
        for (const auto& status : outcomes.payloads<content::RefreshExternalEntitlementsStatus>())
            found.push_back(status.responseStatus);
        return found;
    }

    Probe outcomes;
};

}  // namespace library_test
