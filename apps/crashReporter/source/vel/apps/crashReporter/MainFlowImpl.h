#pragma once

// The main flow's private object, which is also the FlowInterface the dialog sees.

#include <vel/apps/crashReporter/FlowInterface.h>
#include <vel/apps/crashReporter/MainFlow.h>
#include <vel/services/exception/CrashReporterData.h>
#include <vel/services/windowing/WindowDelegate.h>
#include <vel/services/windowing/WindowService.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace vel::apps {

struct MainFlowSeams {
    std::function<vel::services::windowing::WindowRef(std::unique_ptr<vel::services::windowing::IWindowDelegate>,
                                                      std::string_view)>
            createWindow;
    // Modal: returns once dismissed.
    std::function<void()> showAppFilesCorruptedAlert;
    // False where no one can see a window (Qt on its offscreen platform): the flow takes the road
    // of a window that did not initialize, where the report is sent or dropped by the consent the
    // dialog would have started with.
    bool windowsVisible = true;

    static MainFlowSeams defaults();
};

class MainFlow::Impl : public FlowInterface {
public:
    Impl(std::string crashDataPath, MainFlowSeams seams);
    ~Impl() override;

    void start();
    // Reads the hand-over file into the crash data; an unreadable one is logged and removed as
    // far as the hand-over rules allow.
    bool fillCrashReporterData(const std::string& path);
    // Shows the dialog with its two actions connected directly; false, after the alert, when
    // there is no valid window.
    bool initWindow();
    void handleUserAction();
    // Each runs its work once per process, however often the dialog asks.
    void restartApp();
    void uploadReport();
    void finishFlow();
    // Each cached entry's hand-over path replaces the crash data path while it is sent.
    void processCachedReports();

    vel::services::windowing::IWindow* window() const { return mWindow.get(); }
    const vel::services::exception::CrashReporterData& crashData() const { return mCrashData; }
    const std::string& crashDataPath() const { return mCrashDataPath; }

private:
    void onExitClicked();
    void onRestartAppClicked();

    vel::services::windowing::WindowRef mWindow;
    bool mRestartRequested = false;
    std::string mCrashDataPath;
    vel::services::exception::CrashReporterData mCrashData;
    MainFlowSeams mSeams;
    // The cache timestamps of reports this run failed to send.
    std::set<std::string> mJustCached;
};

namespace detail {
// Lets the once-per-process restart and upload run again (tests that run several flows).
void resetOncePerProcessSteps();
}  // namespace detail

}  // namespace vel::apps
