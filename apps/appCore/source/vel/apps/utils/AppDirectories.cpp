/*
 * Resolves four helper folders through getAppDirectoryFor and keeps them in one function-local
 * static. Whichever getter runs first computes all four, once even if threads race, and the
 * getters return references into that shared struct.
 */
#include <vel/apps/utils/AppDirectories.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/foundation/assert/Assert.h>

namespace vel::apps::utils {

namespace {

struct Directories {
    std::string backgroundService;
    std::string backgroundAgent;
    std::string cefSubProcess;
    std::string ambrelLegacyCompatibility;
};

std::string directoryOf(const char* buildFolder, const char* executable) {
    std::string folder = getAppDirectoryFor(buildFolder, executable);
    // An empty result is reported but still returned and cached, so a failed lookup is not tried
    // again.
    VEL_ASSERT(Error, !folder.empty(), "getAppDirectoryFor failed.  appBuildFolder[{}] appName[{}]", buildFolder,
               executable);
    return folder;
}

const Directories& directories() {
    // The values fill the fields by position, so their order must match the struct; since all are
    // strings, a swap would still compile.
    static const Directories computed{
            directoryOf("backgroundService", "QuarnBackgroundService"),
            directoryOf("backgroundAgent", "QuarnBackgroundAgent"),
            directoryOf("cefSubProcess", "QuarnCefSubProcess"),
            directoryOf("ambrelLegacyCompatibility", "Ambrel"),
    };
    return computed;
}

}  // namespace

const std::string& getBackgroundServiceDir() { return directories().backgroundService; }
const std::string& getBackgroundAgentDir() { return directories().backgroundAgent; }
const std::string& getCefSubProcessDir() { return directories().cefSubProcess; }
const std::string& getAmbrelLegacyCompatibilityDir() { return directories().ambrelLegacyCompatibility; }

}  // namespace vel::apps::utils
