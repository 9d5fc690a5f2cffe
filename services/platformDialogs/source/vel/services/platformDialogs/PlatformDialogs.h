#pragma once

// The panels with which a user picks a folder, a file to open or a file name to save. Call them
// on the GUI thread of the QApplication; they do not check it. They run on the current panel
// runner (vel/platform/OpenSavePanels.h), the Qt one unless another is set.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/result/Result.h>
#include <vel/platform/OpenSavePanels.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vel::services::platform {

enum class PlatformDialogResult : int32_t {
    Success = 0,    // a path was chosen
    Cancelled = 1,  // the user cancelled, or a folder panel reported success without a path
    Failed = 2,     // the panel ended with any other response
};

// The chosen path, or Cancelled or Failed.
using OpenFolderDialogResult = vel::Result<std::string, PlatformDialogResult>;

// Greys out the entries whose path is, as a string, one of the forbidden paths: no
// normalisation, no case folding, no prefix test.
class OpenSavePanelDelegate : public vel::platform::appkit::IOpenSavePanelDelegate {
public:
    void setForbiddenPaths(std::vector<std::string> paths) { forbiddenPaths = std::move(paths); }
    bool shouldEnableURL(const vel::platform::appkit::SavePanel& panel, const std::string& path) const override;

private:
    std::vector<std::string> forbiddenPaths;
};

// Modal. parentWindow is not used.
PlatformDialogResult getOpenFolderDialog(const std::string& startFolder, std::string& chosenPath, void* parentWindow,
                                         const std::vector<std::string>& forbiddenPaths);

// Returns at once. The panel is a sheet on the window of parentView (a QWidget*) when one is
// given, else a free panel; callback receives the result in a work item on resultQueue, so it
// runs on that queue's thread, never inside the panel's completion.
void startOpenFolderDialog(vel::foundation::WorkQueueHandle resultQueue, const std::string& startFolder,
                           void* parentView, const std::function<void(OpenFolderDialogResult&&)>& callback,
                           const std::vector<std::string>& forbiddenPaths);

// Modal. parentWindow is not used.
PlatformDialogResult getSelectOpenFileDialog(const std::string& startFolder, std::string& chosenPath,
                                             const std::vector<std::string>& allowedFileTypes, void* parentWindow);

// Modal. proposedPath is split after its last '/': the folder shown first and the initial name
// (empty when the path ends in '/'). parentWindow is not used.
PlatformDialogResult getSelectSaveFileDialog(const std::string& proposedPath, std::string& chosenPath,
                                             const std::vector<std::string>& allowedFileTypes, void* parentWindow);

// The extension at the end of each entry ("*.png", ".png" and "png" give png; ".tar.gz" gives
// gz) becomes an allowed type; entries without one are dropped. With none left the panel allows
// every file type.
void setPanelAllowedFileTypes(vel::platform::appkit::SavePanel* panel,
                              const std::vector<std::string>& allowedFileTypes);

}  // namespace vel::services::platform
