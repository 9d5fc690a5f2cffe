#pragma once

// The game processes that run from an installed game's folder, as the job start and the update
// check ask for them many times a second while a game runs. Each process is logged ("Game process
// still running") when it is first seen there and again at most once a minute while it keeps
// running; a check in between writes nothing.
//
// Not synchronised: the content-install component calls it on its own work queue only.

#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/Clock.h>

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::components::contentInstall {

class RunningGameLog {
public:
    static constexpr std::chrono::minutes kRepeat{1};

    // clock must outlive the log.
    explicit RunningGameLog(const vel::IClockSource& clock);

    // The processes whose executables lie in folder or below it (never in a neighbour that only
    // shares its prefix), logged as above.
    std::vector<vel::foundation::process::ProcessInfo> find(const std::string& folder);

private:
    const vel::IClockSource& mClock;
    // By folder, then by process ("<pid> <path>"): when it was last logged. Only processes seen
    // by the folder's last check are kept, and a folder with none is dropped.
    std::unordered_map<std::string, std::map<std::string, vel::SteadyTimePoint>> mLogged;
};

}  // namespace vel::components::contentInstall
