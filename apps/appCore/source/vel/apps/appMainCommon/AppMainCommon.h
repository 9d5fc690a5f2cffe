#pragma once

// Start-up and teardown of every Qt-based executable, on top of the application core: the config
// library and the cloud configuration, the network-state monitor, the HTTP client, experiments
// and telemetry, crash handling and the crash reporter's start, translation into Qt, the Qt
// message handler, the gRPC log bridge, sleep and wake, and the resource collections Qt reads.
//
// Life: construction → preInit → init (main thread, once the Qt core application exists) → run →
// term (after the kernels stopped) → destruction. All on the main thread; the two events fire on
// the thread that reports power changes.

#include <vel/apps/appCore/AppCore.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/platform/PowerStateChangeEvent.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vel::services::exception {
struct CrashInformation;
}
namespace vel::services::qtUtils {
class QtTranslatorAdapter;
}

namespace vel::apps {

class AppMainCommon : public AppCore {
public:
    // Wraps the application's default configuration: the common options and the profile first.
    explicit AppMainCommon(const AppCore::Configuration& configuration);
    // Terminates an initialised object first.
    ~AppMainCommon() override;

    // The application core's pre-initialisation, then the process environment's snapshot.
    void preInit();
    // Registers the compiled-in collections with Qt, then loads the resource files.
    void loadResources() override;
    // Into the resource manager and, for Qt, the RCC registry.
    void addResourceData(const std::string& name, const std::string& data, const std::string& mapRoot) override;

    // Only the network monitor failing to start fails it ("platform init failure"); every later
    // step runs all the same.
    vel::Result<void, std::string> init();
    void term();

    bool isInitialized() const { return mInitialized; }

    // Power notifications, on the thread that reports them.
    void onPowerStateChange(vel::services::platform::PowerStateChangeEvent event);

    vel::foundation::Event<> mSystemSuspending;
    vel::foundation::Event<> mSystemResumed;

private:
    uint64_t mPowerListenerId = 0;
    bool mInitialized = false;
    // The networking SDK was started by init and is stopped by term.
    bool mNetworkStarted = false;
    std::unique_ptr<vel::services::qtUtils::QtTranslatorAdapter> mTranslator;
};

// Starts the crash reporter with the crash-data file and the multi-instance arguments, as the
// console user when the caller is root: root's hand-over file is given to that user first (a
// regular file of root only); with no console user nothing starts and the file is removed.
void startCrashReporter(const vel::services::exception::CrashInformation& information);
// Logs "App init failure, message: [m], error: [e]" at ERROR under the function's name and sends
// "boot.sess.error" {emsg, estr} when a telemetry instance exists.
void reportAppInitFailure(const std::string& function, const std::string& message, const std::string& error);

}  // namespace vel::apps
