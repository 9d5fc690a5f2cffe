#pragma once

// The service's command-line options and the configuration they turn into.

#include <vel/apps/usage/ProgramUsage.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/commandline/CommandLineParser.h>

#include <functional>
#include <vector>

namespace vel::apps {

// "smokeTestingOverride" and "runasexe", then the common options.
void serviceCommandLineOptions(std::vector<vel::foundation::FlagOption>& flags,
                               std::vector<vel::foundation::ValueOption>& values);
// The options above; parses the command line.
void registerServiceCommandLineOptions(vel::foundation::CommandLineParser& parser);
// What --help prints.
const usage::ProgramUsage& serviceUsage();
// Configurable processes only: the smoke-test switch and, under multiple instances, the four
// multi-instance keys and the "Profile: " line (once per process). Always: "runasexe".
void applyServiceCommandLineOptions(const vel::foundation::CommandLineParser& parser,
                                    vel::config::ConfigSystem& config);
// The options, then "app.DownloadInPlaceDir" from "machine.downloadInPlaceDir" (default: the
// games folder). Keeps a reference to the parser.
std::function<void(vel::config::ConfigSystem&)> makeApplyDefaultConfigurationFn(
        const vel::foundation::CommandLineParser& parser);

}  // namespace vel::apps
