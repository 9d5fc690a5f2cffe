#pragma once

// The last step of an install attempt: the game's touch-up installer run as the desktop user,
// the tail of its log classified when it fails, the install folder registered as a bundle.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/domain/model/content/ContentEnums.h>
#include <vel/domain/model/content/ContentManifest.h>
#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vel::components::contentInstall {

enum class TouchupDependencyKind : int32_t {
    Unknown = 0,
    DirectX = 1,
    X86Vc = 2,
    X64Vc = 3,
    CleanupProgram = 4,
    EasyAntiCheat = 5,
    EasyAntiCheatEos = 6,
    DotNet = 7,
    Gdf = 8,
    QuarnAntiCheat = 9,
};

// Exact, case-sensitive; a name outside the table is Unknown.
TouchupDependencyKind getTouchupDependencyKind(const std::string& dependency);

// A Finalize error of the RunTouchup step whose touchupError classifies installLogs, with the
// test overrides of configurable builds laid over it.
ModifyContentFlowError makeTouchupError(const std::string& message, const std::string& extraContext,
                                        FinalizeErrorCode errorCode, int64_t externalCode,
                                        const std::string& installLogs);

// What is known of one file: missing, missing folder, or the process that runs or holds it.
std::string checkFileLock(const std::string& path);

namespace finalize {

struct Params {
    std::string installFolder;
    std::string locale;
    std::string installerPath;
    vel::domain::model::content::ModifyType modifyType = vel::domain::model::content::ModifyType::Install;
    std::string touchupArgument;
    vel::domain::model::content::TouchupExecutable touchupExecutable;
    std::string userName;
};

using Results = vel::Result<void, ModifyContentFlowError>;

Results run(const Params& params, ModifyContentMonitor& monitor);

// Registers the install folder as an application bundle, by the identifier its
// Contents/Info.plist names, so that install checks keyed by that identifier find it. A failure
// is logged ("Bundle register error.") and nothing more.
void registerBundleFolder(const std::string& installFolder);

TouchupError generateTouchupError(const std::string& log);
int getDependencyErrorCode(const std::string& log);
// The last count kept lines of the file's last 4096 bytes, each ending in LF; empty when the
// path is no regular file (links are not followed) or, with owner, when another user owns it.
std::string getLastLinesFromLog(const std::string& path, uint8_t count, std::optional<uid_t> owner = std::nullopt);

}  // namespace finalize
}  // namespace vel::components::contentInstall
