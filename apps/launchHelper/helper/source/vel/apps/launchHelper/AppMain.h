#pragma once

// The body of QuarnLaunchHelper.

#include <vel/foundation/commandline/CommandLineParser.h>

#include <functional>
#include <string>

namespace vel::apps {

// 0 after a run and when another launch helper of this user runs; -3 when the early-exit check
// asks to stop. Before anything else: 0 after --help, 2 after an unknown option, 1 without a
// display for a run that shows windows, each with nothing done.
int AppMain(int argc, char** argv);

// Where Qt will draw. Qt's platform is QT_QPA_PLATFORM, else xcb; xcb needs an X display that
// answers. Without one a windowless run (-noclient, not -recovery) is put on Qt's "offscreen"
// platform (offscreenChosen, to be cleared once the application object exists so that the
// programs the helper starts do not inherit it); any other run gets the problem, a sentence for
// standard error. A platform other than xcb is left to Qt.
struct DisplayChoice {
    std::string problem;
    bool offscreenChosen = false;
};
DisplayChoice chooseDisplay(bool windowless);

// A new process-wide kernel controller (the one before destroyed) with "kernel0" at 30 ms and
// the launch helper's component, pre-initialised; the component's main loop.
std::function<int()> createLaunchHelperKernel(const vel::foundation::CommandLineParser& parser);

}  // namespace vel::apps
