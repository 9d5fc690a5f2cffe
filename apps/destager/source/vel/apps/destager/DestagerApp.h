#pragma once

// QuarnDestager: applies a staged client update while no other part of the suite runs. Started
// by the background service's update controller and by the standalone updater from the staged
// folder, it finds the installed client through the background service's unit, destages, writes
// the outcome to machine.ini, repairs the URL-scheme registration and relaunches the suite.
// Sequential on the main thread.

#include <vel/apps/destager/Destaging.h>
#include <vel/fs/Path.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vel::apps {

// The install location and the destager's own executable.
struct DestageContext {
    fs::Path installLocation;
    fs::Path executablePath;
};

// The arguments from the second on, each trimmed; empty and unknown ones are skipped.
DestagerArgs parseDestagerArgs(int argc, char** argv);

// What the program does first, with nothing else done: "--help" (also "-help", "-h", "/help",
// "/?") prints the usage on out and gives 0; an option it does not know, a value option written
// without "=", or an "--action=" or "--mode=" value that is none of its words names itself and
// the usage on err and gives 2. None when the destager may run. Arguments that are no option are
// left alone.
std::optional<int> checkDestagerCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err);
std::string destagerUsage();

// The folder of the program the background service's unit names; empty when the unit or its
// program is missing.
fs::Path getInstallLocation();
// InstallLocationUnknown, with an ERROR line, when the context has no install location.
DestagingResult validateInstallPath(const DestageContext& context);

// The programs started at the end of an update, by outcome: the launch helper's arguments
// (result 0) or the desktop client's (result not 0, attended); nothing otherwise.
std::vector<std::string> launchHelperArguments(const DestagerArgs& args);
std::vector<std::string> desktopClientArguments(DestagingResult result);

// Destaging from the staged folder that holds the executable, then, for an install or repair
// that succeeded, the background service's start: the final result.
DestagingResult runDestage(const DestagerArgs& args, const DestageContext& context);
// 0 for the update action, else the result.
int exitCodeFor(const DestagerArgs& args, DestagingResult result);

// How an install or repair starts the background service; empty: startBgService.
void setBgServiceStarter(std::function<ServiceStartStatus()> starter);

// The program: the exit code is 0 for the update action, else the final result. Before anything
// is written, a command line it cannot take ends it with 0 or 2 (checkDestagerCommandLine) and an
// unknown install location with InstallLocationUnknown (24), its reason on standard error.
int app_main(int argc, char** argv);

}  // namespace vel::apps
