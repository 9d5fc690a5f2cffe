#pragma once

// The body of QuarnBackgroundAgent.

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/usage/ProgramUsage.h>

namespace vel::apps {

// The Qt event loop's exit code; after --help 0 and after an unknown option 2, with nothing done.
int AppMain(int argc, char** argv);

// What --help prints: the agent has only the options every program shares.
const usage::ProgramUsage& agentUsage();

// The agent's parameter block for the common start-up.
AppCore::Configuration makeAgentConfiguration(int argc, char** argv);

// The agent shows no window: unless QT_QPA_PLATFORM names a platform, Qt is started on the
// "offscreen" one where no X display answers (DISPLAY unset, nothing there, or one this user may
// not use), with one line on stderr when DISPLAY named one, instead of ending the process in Qt's
// xcb platform. True when that was set, for clearOffscreenPlatform once the application object
// exists, so that the programs the agent starts do not inherit it.
bool chooseOffscreenPlatform();
void clearOffscreenPlatform(bool chosen);

}  // namespace vel::apps
