// One process of the shared-flags tests: runs its arguments in order and prints one line each.
//   log=0|1 enable=0|1 menu=0|1 usage=<pid> api=0|1   the setters
//   log? menu?                                      the readers
//   state                                           the block's four bytes and the process flags
//   free                                            FreeSharedMemory(false): removes the names
//   maps?                                           the lines of /proc/self/maps naming the block
//   logger                                          the overlay's log "Zel", written out at the end
#include <api/ZelAPI.h>
#include <config/ZelSharedConfig.h>
#include <logger/ZelLogger.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    ZelLogger* logger = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        const std::string key = arg.substr(0, eq);
        const int value = eq == std::string::npos ? 0 : std::atoi(arg.c_str() + eq + 1);
        if (key == "log") {
            EnableZelLog(value != 0);
        } else if (key == "enable") {
            EnableZel(value != 0);
        } else if (key == "menu") {
            EnableZelDebugMenu(value != 0);
        } else if (key == "usage") {
            SetZelAPIUsage(value);
        } else if (key == "api") {
            SetZelAPI(value != 0);
        } else if (key == "log?") {
            std::printf("log %d\n", IsZelLogEnabled() ? 1 : 0);
        } else if (key == "menu?") {
            std::printf("menu %d\n", IsZelDebugMenuEnabled() ? 1 : 0);
        } else if (key == "state") {
            const uint8_t* flags = AmbrelZel::getZelConfigurationFlags();
            if (flags == nullptr) {
                std::printf("unmapped enabled=%d api=%d\n", int(gIsZelEnabled), int(gIsZelAPIInUse));
            } else {
                std::printf("bytes %d%d%d%d enabled=%d api=%d\n", flags[0], flags[1], flags[2], flags[3],
                            int(gIsZelEnabled), int(gIsZelAPIInUse));
            }
        } else if (key == "free") {
            FreeSharedMemory(false);
        } else if (key == "maps?") {
            int lines = 0;
            if (std::FILE* maps = std::fopen("/proc/self/maps", "r")) {
                char line[4096];
                while (std::fgets(line, sizeof line, maps) != nullptr)
                    lines += std::strstr(line, "/dev/shm/ZelSharedMemFileMap") != nullptr;
                std::fclose(maps);
            }
            std::printf("maps %d\n", lines);
        } else if (key == "logger" && logger == nullptr) {
            logger = new ZelLogger("Zel");
            ZelLogger::setInstance(logger);
            logger->startAsyncMode();
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    // The worker's last drain writes what was queued.
    if (logger != nullptr) ZelLogger::setInstance(nullptr);
    return 0;
}
