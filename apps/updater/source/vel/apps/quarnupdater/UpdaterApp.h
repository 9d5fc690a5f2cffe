#pragma once

// QuarnUpdater: a terminal program that brings the installed client up to date or repairs it. As
// root it runs one update on "global-io"; otherwise it runs itself again through sudo.

#include <vel/apps/usage/ProgramUsage.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/commandline/CommandLineParser.h>

#include <string>
#include <vector>

namespace vel::apps {

// Every argument after the program's name with its name (before the first '=') lower-cased, the
// value kept; the program-name slot empty.
std::vector<std::string> normalizeUpdaterArguments(int argc, char** argv);
// The flags "noclient" and "repair".
std::vector<vel::foundation::FlagOption> updaterFlagOptions();
// What --help prints.
const usage::ProgramUsage& updaterUsage();
// Declares the flags and parses the command line.
void registerUpdaterCommandLineOptions(vel::foundation::CommandLineParser& parser);
// "app.noclient" holds the negated noclient flag (it reaches the destager as its start-the-client
// value), "app.repair" the repair flag.
void applyUpdaterOptions(const vel::foundation::CommandLineParser& parser, vel::config::ConfigSystem& config);
// The recognised flags again, for the root copy.
std::vector<std::string> forwardedUpdaterFlags(const vel::foundation::CommandLineParser& parser);

// Runs "<sudo> -k <executable> <flags>" with an empty environment on this terminal and waits:
// its exit status, the launch's error number (-1 without one), or -1 when waiting failed.
int relaunchUpdaterAsRoot(const std::string& sudo, const std::string& executable,
                          const std::vector<std::string>& flags);

// The program: 0 after an update staged or none needed, 1 after a failed run; relaunched, the
// root copy's code. First of all, with nothing done: 0 after --help, 2 after an unknown option.
int app_main(int argc, char** argv);

}  // namespace vel::apps
