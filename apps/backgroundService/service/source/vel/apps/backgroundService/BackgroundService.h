#pragma once

// The service application object: the Qt core loop around the kernel, from start-up to teardown.

#include <vel/apps/serviceControllers/OsServiceController.h>

#include <mutex>

namespace vel::apps {

class AppMainCommon;

class BackgroundService : public vel::IOsService {
public:
    explicit BackgroundService(AppMainCommon& appMainCommon);
    ~BackgroundService() override = default;

    // 0 after a normal end, -1 when the common initialisation failed. Main thread, once.
    int run() override;
    // Ends the event loop; any thread, any number of times.
    void quit() override;
    void onSystemShutdown() override;

private:
    AppMainCommon& mAppMainCommon;
    bool mQuitRequested = false;
    std::mutex mMutex;
};

}  // namespace vel::apps
