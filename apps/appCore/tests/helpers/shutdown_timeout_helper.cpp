// A process that arms the shutdown guard and then behaves as asked:
//   shutdown_timeout_helper <scenario> <folder> <seconds> <crash handling 0|1> [forceCrash forceTerminate]
// The logs go to <folder>/Guard.log and GuardVerbose.log, the crash report (with crash handling)
// to the logs folder of the environment. Scenarios:
//   expire   waits until the guard's thread has come and gone, writes <folder>/alive, exits 0
//   stuck    stays in stuck_main until something ends the process
//   cancel   destroys the guard at once, writes <folder>/joined when no guard thread is left
//   twice    a second stop signal, then as cancel
//   none     writes <folder>/threads with the system names of its threads, exits 0
#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appCore/ShutdownTimeout.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestAllocator.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using vel::foundation::utils::Singleton;

std::string gFolder;

void writeFile(const std::string& name, const std::string& text) { std::ofstream(gFolder + "/" + name) << text; }

std::string threadNames() {
    std::string names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names += name + "\n";
    }
    return names;
}

bool hasGuardThread() { return threadNames().find("ShutdownTimeout\n") != std::string::npos; }

// Up to a minute for the condition; the guard's own deadlines are much shorter.
template <class P>
bool waitFor(P predicate) {
    for (int i = 0; i < 60'000; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

// Spins without a call, so its frame is on top of the main thread's stack when the guard fires
// (a sleeping thread's stack would end in the sanitizers' interceptors).
volatile bool gRelease = false;

extern "C" __attribute__((noinline)) void stuck_main() {
    while (!gRelease) asm volatile("pause");
}

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const std::string scenario = argv[1];
    gFolder = argv[2];
    // The allocator an executable gives the maker's libraries.
    Quarn::Test::InstallDefaultTestAllocator();

    vel::apps::AppCore core;
    if (std::string(argv[4]) == "1") core.startCrashHandling(argv[0]);
    auto& config = Singleton<vel::config::ConfigSystem>::create();
    using vel::config::ConfigScope;
    config.set("logging.directoryOverride", gFolder.c_str(), ConfigScope::App);
    config.set("logging.fileNameOverride", "Guard", ConfigScope::App);
    config.set("app.serviceStopTimeoutInSeconds", static_cast<const char*>(argv[3]), ConfigScope::App);
    if (argc >= 7) {
        config.set("app.serviceStopTimeoutForceCrash", static_cast<const char*>(argv[5]), ConfigScope::App);
        config.set("app.serviceStopTimeoutForceTerminate", static_cast<const char*>(argv[6]), ConfigScope::App);
    }
    core.startLogging(config, "Guard");

    auto& guard = Singleton<vel::apps::ShutdownTimeout>::create();
    guard.init(false);
    guard.stopSignalReceived();
    int status = 0;
    if (scenario == "expire") {
        // Seen once, then gone: the deadline passed and the process is still here.
        if (!waitFor(hasGuardThread) || !waitFor([] { return !hasGuardThread(); })) status = 3;
        writeFile("alive", "yes");
    } else if (scenario == "stuck") {
        stuck_main();
    } else if (scenario == "cancel" || scenario == "twice") {
        if (scenario == "twice") guard.stopSignalReceived();
        Singleton<vel::apps::ShutdownTimeout>::destroy();
        // The guard is joined; the kernel may list its task a moment longer.
        if (waitFor([] { return !hasGuardThread(); })) writeFile("joined", "yes");
    } else if (scenario == "none") {
        writeFile("threads", threadNames());
    }
    if (Singleton<vel::apps::ShutdownTimeout>::getMutableUnchecked() != nullptr) {
        Singleton<vel::apps::ShutdownTimeout>::destroy();
    }
    core.stopLogging();
    core.stopCrashHandling();
    Singleton<vel::config::ConfigSystem>::destroy();
    return status;
}
