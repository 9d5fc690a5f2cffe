#pragma once

// The body of QuarnLaunchHelper.

#include <vel/foundation/commandline/CommandLineParser.h>

#include <functional>

namespace vel::apps {

// 0 after a run and when another launch helper of this user runs; -3 when the early-exit check
// asks to stop.
int AppMain(int argc, char** argv);

// A new process-wide kernel controller (the one before destroyed) with "kernel0" at 30 ms and
// the launch helper's component, pre-initialised; the component's main loop.
std::function<int()> createLaunchHelperKernel(const vel::foundation::CommandLineParser& parser);

}  // namespace vel::apps
