#pragma once

// The updater's machine from a check to the destager: the download manager's stand-in fetches
// nothing and the test puts the package where the manager would have, the real stager stages
// packages zipped by Info-ZIP and signed by openssl, and the launcher notes what it was given.

#include "StagerTestSupport.h"
#include "UpdaterSigningKey.h"
#include "UpdaterTestHost.h"

#include <vel/config/DeveloperMode.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/fs/PathStrings.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The real stager gives the staging parent to root; another user may leave that out only in a
// configurable build (UpdaterDelivery::restrictAsRoot).
#define QUARN_REQUIRE_STAGING_PARENT_TO_ROOT()                                                                \
    do {                                                                                                      \
        if (::geteuid() != 0 && !vel::isConfigurableBuild) GTEST_SKIP() << "the staging parent goes to root"; \
    } while (0)

namespace updater_test {

namespace stdfs = std::filesystem;
using SM = UpdaterStateMachine;

struct LaunchCall {
    std::string folder;
    bool attended = false;
    bool pendingExternalAction = false;
};

// Notes the progress messages of the download and of the staging.
class UpdateProgressProbe {
public:
    UpdateProgressProbe() : mMailbox("Update Progress Probe") {
        using vel::foundation::messaging::detail::ConcreteMessage;
        mMailbox.inbox().addListener(
                {[this](const vel::foundation::messaging::MessagePtr& m) { mMailbox.processMessage(m); },
                 vel::foundation::Event<const vel::foundation::messaging::MessagePtr&>::nextId(),
                 {}});
        mMailbox.subscribe(ConcreteMessage<update::UpdateDownloadProgress>::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [this](const vel::foundation::messaging::MessagePtr& m) {
                                       const auto* p = m->get<update::UpdateDownloadProgress>();
                                       std::lock_guard lock(mMutex);
                                       if (p != nullptr) downloads.push_back({p->bytesReceived, p->bytesTotal});
                                   },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
        mMailbox.subscribe(ConcreteMessage<update::UpdateStagingProgress>::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [this](const vel::foundation::messaging::MessagePtr& m) {
                                       const auto* p = m->get<update::UpdateStagingProgress>();
                                       std::lock_guard lock(mMutex);
                                       if (p != nullptr) staging.push_back(p->percentage);
                                   },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
        mMailbox.registerMailbox();
    }
    std::vector<std::pair<int64_t, int64_t>> downloadReports() {
        std::lock_guard lock(mMutex);
        return downloads;
    }
    std::vector<float> stagingReports() {
        std::lock_guard lock(mMutex);
        return staging;
    }

private:
    std::mutex mMutex;
    std::vector<std::pair<int64_t, int64_t>> downloads;  // guarded by mMutex
    std::vector<float> staging;                          // guarded by mMutex
    vel::foundation::messaging::Mailbox mMailbox;
};

class UpdaterDelivery : public UpdaterFixture {
public:
    void SetUp() override {
        for (const char* tool : {"zip", "openssl"}) {
            if (Quarn::Test::FindTool(tool).empty()) GTEST_SKIP() << tool << " not found";
        }
        UpdaterFixture::SetUp();
        Singleton<vel::foundation::ResourceManager>::create();
        key = std::make_unique<SigningKey>();
        key->install();
        restrictAsRoot();
    }
    void TearDown() override {
        if (key == nullptr) return;
        UpdaterFixture::TearDown();
        Singleton<vel::foundation::ResourceManager>::destroy();
    }
    // Another user than root cannot give the staged folder to root; a configurable build lets it
    // leave that out.
    void restrictAsRoot() {
        if (::geteuid() != 0) config().set("app.restrictStagingFolder", false, vel::config::ConfigScope::App);
    }

    // The host, its first check held until the stand-in answers starts as asked.
    TestHost& startToDownload(int acceptAs = 0, update::UpdateType type = update::UpdateType::Recommended) {
        TestHost& h = makeHost();
        h.stagerRetries = retries;
        h.realStagedCheck = true;
        h.mCallbacks.launchDestagerCB = [this](const vel::fs::Path& folder, bool attended, bool pending) {
            std::lock_guard lock(launchMutex);
            launches.push_back({folder.string(), attended, pending});
        };
        h.setUpdateInfoForTests(offer(type), false);
        h.holdCheckForTests();
        h.onInit(kernel());
        EXPECT_TRUE(waitForState(SM::kUpdateCheck));
        h.downloads->acceptAs = acceptAs;
        h.finishCheckForTests();
        return h;
    }
    // What the manager leaves after a successful download: the signed package where it was asked
    // to go.
    void deliver(TestHost& h, int files = 3) {
        const auto paths = requestedPaths(h);
        ASSERT_FALSE(paths.empty());
        writePackage(paths.back(), files);
        if (paths.size() == 2) {
            ASSERT_TRUE(stdfs::exists(paths[0]));
        }
        h.downloads->report(DownloadResult::Success);
    }

    std::vector<LaunchCall> launched() {
        std::lock_guard lock(launchMutex);
        return launches;
    }

    // The output paths of the last start, in request order.
    std::vector<std::string> requestedPaths(TestHost& h) {
        std::lock_guard lock(h.downloads->mutex);
        std::vector<std::string> out;
        for (const auto& request : h.downloads->lastRequests) out.push_back(request.outputFilePaths.begin()->string());
        return out;
    }

    // A flat client: the destager at the top, its version under Contents, some data; signed.
    void writePackage(const std::string& zip, int files = 3) {
        Quarn::Test::TempDir tree{"quarn-package"};
        stdfs::create_directories(tree / "Contents");
        Quarn::Test::WriteFile(tree / "Contents/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>CFBundleVersion</key><string>10.2.0.0</string></dict></plist>\n");
        Quarn::Test::WriteFile(tree / "QuarnDestager", "#!/bin/sh\nexit 0\n");
        ::chmod((tree / "QuarnDestager").c_str(), 0755);
        stdfs::create_directories(tree / "data");
        for (int i = 0; i < files - 2; ++i) {
            Quarn::Test::WriteFile(tree / ("data/file" + std::to_string(i)), std::string(1000 + i, 'a' + i % 26));
        }
        stdfs::create_directories(stdfs::path(zip).parent_path());
        const auto made = Quarn::Test::RunShell("cd '" + tree.path() + "' && zip -q -r -y '" + zip +
                                                "' QuarnDestager Contents data");
        ASSERT_TRUE(made.ok()) << made.err;
        const auto sig = Quarn::Test::RunCommand(
                {"openssl", "dgst", "-sha256", "-sign", key->dir / "key.pem", "-out", zip + ".sig", zip});
        ASSERT_TRUE(sig.ok()) << sig.err;
    }

    // Later lookups see the events sent from here on.
    void markTelemetry() { telemetryMark = services.telemetry.events().size(); }
    std::vector<vel::foundation::TelemetryEvent> sent() const {
        auto all = services.telemetry.events();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(telemetryMark, all.size())));
        return all;
    }
    // The events of one id, in order.
    std::vector<nlohmann::json> events(const std::string& id) const {
        std::vector<nlohmann::json> out;
        for (const auto& event : sent()) {
            if (event.getTaxonomy() == id) out.push_back(event.getParams());
        }
        return out;
    }
    std::vector<std::string> eventIds(const std::string& prefix = "updt.") const {
        std::vector<std::string> out;
        for (const auto& event : sent()) {
            if (event.getTaxonomy().rfind(prefix, 0) == 0 && event.getTaxonomy() != "updt.dnld.chck") {
                out.push_back(event.getTaxonomy());
            }
        }
        return out;
    }
    bool sawStep(const std::string& step) const {
        const auto seen = probe->seen();
        return std::find(seen.begin(), seen.end(), step) != seen.end();
    }

    std::unique_ptr<SigningKey> key;
    size_t telemetryMark = 0;
    std::shared_ptr<stager_test::NoWaitRetries> retries = std::make_shared<stager_test::NoWaitRetries>();
    std::mutex launchMutex;
    std::vector<LaunchCall> launches;  // guarded by launchMutex
};

}  // namespace updater_test
