#pragma once

// The body of QuarnBackgroundService.

#include <vel/apps/appCore/AppCore.h>
#include <vel/foundation/commandline/CommandLineParser.h>

namespace vel::apps {

// 0 after a normal run, 1 when the service failed to start.
int AppMain(int argc, char** argv);

// The service's parameter block for the common start-up, over the parsed command line.
AppCore::Configuration makeServiceConfiguration(int argc, char** argv,
                                                const vel::foundation::CommandLineParser& parser);

}  // namespace vel::apps
