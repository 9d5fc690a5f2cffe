// A program set up as the application core sets itself up (crash handling first, then the logger
// in the logs folder), with a listener on the crash event that records each CrashInformation in
// <folder>/info, one "key=value" line per field and "--" after each call:
//   exception_crash_helper crash <folder>    main -> d14 -> ... -> d1, which stores through null
//   exception_crash_helper fatal <folder>    reportFatalLog with a 5,000-character context
//   exception_crash_helper twice <folder>    ensureCrashReportGenerated twice, then exit 0
//   exception_crash_helper report <folder>   the crash of "crash", its event also starting the crash
//                                            reporter (QuarnCrashReporter of QUARN_INSTALL_DIR) for
//                                            the console user CONSOLE_UID with CONSOLE_DISPLAY, or
//                                            for none when CONSOLE_UID is not set
// The folders come from the environment (HOME, QUARN_MACHINE_ROOT).
#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appMainCommon/AppMainCommon.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/Folders.h>
#include <vel/platform/Login.h>
#include <vel/services/exception/ExceptionSystem.h>

#include <quarn/test/TestAllocator.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using vel::foundation::utils::Singleton;
using vel::services::exception::CrashInformation;
using vel::services::exception::ExceptionSystem;

std::string gFolder;

void append(const std::string& name, const std::string& text) {
    const int fd = open((gFolder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
    close(fd);
}

void record(const CrashInformation& info) {
    append("info", "appVersion=" + info.appVersion + "\ncategoryId=" + info.categoryId +
                           "\ncrashingAppPath=" + info.crashingAppPath + "\nmessage=" + info.message +
                           "\ncrashDataFilePath=" + info.crashDataFilePath + "\n--\n");
}

}  // namespace

// The volatile local gives d1 a frame of its own at every optimisation level: without it an
// optimised leaf sets up none, and a frame-pointer walk would pass over d2.
extern "C" [[gnu::noinline, gnu::noipa]] void d1() {
    volatile int frame = 0;
    (void)frame;
    asm volatile(
            "xor %%ecx, %%ecx\n\t"
            "movl $1, (%%rcx)\n\t" ::
                    : "rcx", "memory");
}

// Thirteen callers above d1: a stack of fourteen frames in this program before main.
#define CRASH_FRAME(name, next)                            \
    extern "C" [[gnu::noinline, gnu::noipa]] void name() { \
        next();                                            \
        asm volatile("");                                  \
    }
CRASH_FRAME(d2, d1)
CRASH_FRAME(d3, d2)
CRASH_FRAME(d4, d3)
CRASH_FRAME(d5, d4)
CRASH_FRAME(d6, d5)
CRASH_FRAME(d7, d6)
CRASH_FRAME(d8, d7)
CRASH_FRAME(d9, d8)
CRASH_FRAME(d10, d9)
CRASH_FRAME(d11, d10)
CRASH_FRAME(d12, d11)
CRASH_FRAME(d13, d12)
CRASH_FRAME(d14, d13)

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string scenario = argv[1];
    gFolder = argv[2];
    // The allocator an executable gives the maker's libraries.
    Quarn::Test::InstallDefaultTestAllocator();

    vel::apps::AppCore core;
    core.startCrashHandling(argv[0]);
    vel::config::ConfigSystem config;
    core.startLogging(config, "CrashApp");
    ExceptionSystem& system = Singleton<ExceptionSystem>::getMutable();
    system.getCrashEvent().addListener({record, ExceptionSystem::CrashEvent::nextId(), {"", "main", __LINE__}});

    if (scenario == "report") {
        vel::apps::setConsoleSessionSource([] {
            vel::platform::ConsoleSession session;
            const char* uid = std::getenv("CONSOLE_UID");
            if (uid == nullptr) return session;
            const unsigned id = static_cast<unsigned>(std::stoul(uid));
            const char* display = std::getenv("CONSOLE_DISPLAY");
            return vel::platform::ConsoleSession{vel::platform::ConsoleSession::State::User,
                                                 id,
                                                 static_cast<uint32_t>(vel::platform::groupOf(id)),
                                                 vel::platform::userNameOf(id),
                                                 display != nullptr ? display : "",
                                                 "x11"};
        });
        const char* install = std::getenv("QUARN_INSTALL_DIR");
        vel::apps::setCrashReporterPath(std::string(install != nullptr ? install : "") +
                                        "/QuarnCrashReporter.app/Contents/MacOS/QuarnCrashReporter");
        system.getCrashEvent().addListener({[](const CrashInformation& info) { vel::apps::startCrashReporter(info); },
                                            ExceptionSystem::CrashEvent::nextId(),
                                            {"", "main", __LINE__}});
    }
    if (scenario == "crash" || scenario == "report") {
        d14();
    } else if (scenario == "fatal") {
        Singleton<vel::config::ConfigSystem>::create().set("app.environment", "Staging", vel::config::ConfigScope::App);
        system.reportFatalLog(std::string(4000, 'a') + std::string(1000, 'b'));
        append("returned", "yes");
    } else if (scenario == "twice") {
        system.getClient().ensureCrashReportGenerated(&system.getExceptionHandler());
        system.getClient().ensureCrashReportGenerated(&system.getExceptionHandler());
        core.stopLogging();
        core.stopCrashHandling();
        return 0;
    }
    return 1;
}
