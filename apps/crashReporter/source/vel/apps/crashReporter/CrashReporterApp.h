#pragma once

// The body of QuarnCrashReporter: the common start-up, one kernel with the crash reporter's
// component, the main flow in the Qt event loop, and the teardown in reverse order.

#include <vel/apps/usage/ProgramUsage.h>
#include <vel/foundation/component/AppComponentBase.h>
#include <vel/foundation/concurrency/WorkQueue.h>

#include <functional>
#include <memory>
#include <string>

namespace vel::apps {

// The kernel's one component: it holds the hand-over file path (argv[1], empty with no
// argument) and does no work on the kernel thread.
class CrashReporterComponent : public vel::foundation::core::AppComponentBase {
public:
    CrashReporterComponent(vel::foundation::WorkQueueHandle queue, int argc, char** argv);
    ~CrashReporterComponent() override;

    // Runs the main flow on the hand-over file in the Qt event loop; the loop's exit code.
    std::function<int()> getMainLoop();
    const std::string& crashDataPath() const { return mCrashDataPath; }

private:
    std::string mCrashDataPath;
};

// A new process-wide kernel controller (the one before destroyed) with "kernel0" at 30 ms and
// the component, pre-initialised; the component's main loop.
std::function<int()> initKernel(int argc, char** argv);
// Stops the controller made by initKernel (pre-term, drain, stop, join) and destroys it.
void termKernel();

// Where Qt will draw. QT_QPA_PLATFORM other than xcb is left to Qt. Otherwise Qt needs DISPLAY
// with an X server that takes a connection, or WAYLAND_DISPLAY with Qt's Wayland plugin; without
// either (offscreen true) the process is put on Qt's "offscreen" platform, where no one sees a
// window. With either, "offscreen" follows as Qt's fallback, for a display that refuses Qt after
// the trial. platformChosen: QT_QPA_PLATFORM was set here, to be put back to previousPlatform
// (unset when empty) once the application object exists so that the programs the reporter starts
// choose their own. trialConnection: the X connection of the trial, to be closed once Qt has its
// own (an X server that loses its last client resets and refuses connections meanwhile).
struct ReporterDisplay {
    bool offscreen = false;
    bool platformChosen = false;
    std::string previousPlatform{};
    std::shared_ptr<void> trialConnection{};
};
ReporterDisplay chooseReporterDisplay();

const usage::ProgramUsage& crashReporterUsage();

// 0 after a run (and after --help), 2 after an unknown option, -3 when the early-exit check asks
// to stop.
int app_main(int argc, char** argv);

}  // namespace vel::apps
