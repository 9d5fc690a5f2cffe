#pragma once

// The launch helper's command line: its flags and value options, registered on the process's
// parser, and the few options that become configuration keys. The component and the flows ask
// the parser for the rest.

#include <vel/apps/usage/ProgramUsage.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/commandline/CommandLineParser.h>

#include <string>
#include <vector>

namespace vel::apps {

// The launch helper's own flags and value options, in registration order.
std::vector<vel::foundation::FlagOption> launchHelperFlagOptions();
std::vector<vel::foundation::ValueOption> launchHelperValueOptions();

// Both lists, then the options every Qt-based program shares.
void launchHelperCommandLineOptions(std::vector<vel::foundation::FlagOption>& flags,
                                    std::vector<vel::foundation::ValueOption>& values);
// What --help prints.
const usage::ProgramUsage& launchHelperUsage();

// The lists above, registered; parses the arguments. Once.
void registerLaunchHelperCommandLineOptions(vel::foundation::CommandLineParser& parser);

// The options callback of the configuration block: writes the keys the options stand for. Keys
// of options not given are left as the configuration files say.
void applyLaunchHelperCommandLineOptions(const vel::foundation::CommandLineParser& parser,
                                         vel::config::ConfigSystem& config);

// The whole command line as telemetry and the log show it: the arguments from the program path
// on, joined by single spaces (an empty one adds nothing), with the values of the credential
// options ("authCode", "cookieIniValues") and of the credential settings inside a request
// ("authCode", "platformToken", "AUTH_PASSWORD") replaced by "<redacted>".
std::string redactedCommandLine(int argc, char** argv);

}  // namespace vel::apps
