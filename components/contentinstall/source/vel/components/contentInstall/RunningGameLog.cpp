/*
 * Lists the processes that run from an install folder and logs a warning for each one whose last
 * warning is old enough. The listing is first narrowed to processes inside the folder, then
 * compared with the folder's remembered warning times. That memory is rebuilt on each call, so a
 * process that has ended drops out of it.
 */
#include <vel/components/contentInstall/RunningGameLog.h>

#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <utility>

namespace vel::components::contentInstall {

RunningGameLog::RunningGameLog(const vel::IClockSource& clock) : mClock(clock) {}

std::vector<vel::foundation::process::ProcessInfo> RunningGameLog::find(const std::string& installFolder) {
    std::string folder = installFolder;
    // Makes "/Games/Foo" and "/Games/Foo/" one key in mLogged, and ends the prefix test at a
    // folder boundary.
    if (folder.empty() || folder.back() != '/') folder += '/';
    // The listing matches a bare prefix, which takes "/Games/FooBar" for a part of "/Games/Foo".
    auto running = vel::foundation::process::getProcessesInDirectory(folder);
    std::erase_if(running, [&](const vel::foundation::process::ProcessInfo& process) {
        return (vel::fs::normalizePathNoTrailingSeparator(process.directory) + "/").rfind(folder, 0) != 0;
    });
    if (running.empty()) {
        mLogged.erase(folder);
        return running;
    }

    const vel::SteadyTimePoint now = mClock.steadyNow();
    auto& before = mLogged[folder];
    std::map<std::string, vel::SteadyTimePoint> seen;
    for (const auto& process : running) {
        const std::string path = vel::fs::joinPath(process.directory, process.name);
        // The path is part of the key, so a reused pid with another executable counts as a new
        // process.
        const std::string key = fmt::format("{} {}", process.pid, path);
        const auto known = before.find(key);
        if (known != before.end() && now - known->second < kRepeat) {
            // Carries over the time of the last warning, not now. With now, checks that come often
            // would postpone the next warning for good.
            seen.emplace(key, known->second);
            continue;
        }
        VEL_LOG(WARN, "Game process still running: [{}]", path);
        seen.emplace(key, now);
    }
    before = std::move(seen);
    return running;
}

}  // namespace vel::components::contentInstall
