// quarn-ipc: see IpcTool.h.

#include <vel/apps/ipcTool/IpcTool.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>

#include <signal.h>

#include <iostream>
#include <new>
#include <mutex>
#include <string>
#include <vector>

// The named array allocation the runtime libraries call; only the size matters here.
void* operator new[](std::size_t size, const char*, int, unsigned, const char*, int) { return ::operator new[](size); }

namespace {

// The program log on standard error: warnings and errors, everything with --verbose.
class StderrLogger final : public vel::ILogger {
public:
    explicit StderrLogger(bool verbose) : mVerbose(verbose) {}
    bool isEnabled() const override { return true; }
    // isEnabled accepts everything, so the filter sits here. The test relies on severities after
    // WARN in the enum being the less urgent ones.
    void log(vel::LogSeverity severity, std::string_view, std::string_view message) override {
        if (!mVerbose && severity > vel::LogSeverity::WARN) return;
        // Whole lines are written under the lock, so messages logged from several threads do not
        // mix within a line.
        std::lock_guard lock(mMutex);
        std::cerr << vel::logSeverityName(severity) << ' ' << message << '\n';
    }
    void flush() override { std::cerr.flush(); }

private:
    const bool mVerbose;
    std::mutex mMutex;
};

}  // namespace

// Arguments and any standard input payload are checked before the singletons exist, so the early
// returns have nothing to destroy.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto options = vel::apps::ipcTool::parseOptions(args);
    if (options.isError()) {
        std::cerr << "quarn-ipc: " << options.peekErrorUnchecked() << "\n" << vel::apps::ipcTool::usage();
        return vel::apps::ipcTool::kExitUsage;
    }
    if (options.peekUnchecked().help) {
        std::cout << vel::apps::ipcTool::usage();
        return vel::apps::ipcTool::kExitOk;
    }
    vel::apps::ipcTool::Options chosen = options.unwrapUnchecked();
    // parseOptions leaves sendJson empty for "-". It must be filled here, because run reads only
    // sendJson and never standard input.
    if (chosen.sendFromStdin) {
        auto payload = vel::apps::ipcTool::readPayload(std::cin);
        if (payload.isError()) {
            std::cerr << "quarn-ipc: " << payload.peekErrorUnchecked() << "\n";
            return vel::apps::ipcTool::kExitUsage;
        }
        chosen.sendJson = payload.unwrapUnchecked();
    }
    using Logger = vel::foundation::utils::Singleton<vel::ILogger>;
    // The logger is created before the configuration and destroyed after it, so it is there for
    // the configuration's whole life.
    Logger::createDerived<StderrLogger>(chosen.verbose);
    using Config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>;
    Config::create();
    // The status is kept in a variable because both singletons must be destroyed between the run
    // and the return.
    const int status = vel::apps::ipcTool::run(chosen, std::cout, std::cerr);
    Config::destroy();
    Logger::destroy();
    return status;
}
