// One process of the shared-flags tests: runs its arguments in order and prints one line each.
//   log=0|1 enable=0|1 menu=0|1 usage=<pid> api=0|1   the setters
//   log? menu?                                      the readers
//   state                                           the block's four bytes and the process flags
//   free                                            FreeSharedMemory(false): removes the names
#include <api/ZelAPI.h>
#include <config/ZelSharedConfig.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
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
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    return 0;
}
