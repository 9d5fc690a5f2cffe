/*
 * Shows the folder, open and save panels: each function fills a panel, hands it to the current
 * runner and turns the response into a PlatformDialogResult. The modal ones go through runModal
 * and clear chosenPath first, so a cancelled or failed panel leaves it empty.
 * startOpenFolderDialog returns at once and lets a completion push the result to the caller's
 * queue. Both folder functions share makeFolderPanel, and both file functions share
 * setPanelAllowedFileTypes.
 */
#include <vel/services/platformDialogs/PlatformDialogs.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platformDialogs/QtPanelRunner.h>

#include <quarn/io/PathString.h>

#include <algorithm>
#include <regex>

namespace vel::services::platform {

namespace {

namespace appkit = vel::platform::appkit;

// Asked again for each panel, so a runner set in the meantime serves the next one. The Qt runner
// is made on first need and then kept until the program ends.
std::shared_ptr<appkit::IPanelRunner> runner() {
    if (auto current = appkit::panelRunner()) return current;
    static const auto qt = std::make_shared<QtPanelRunner>();
    return qt;
}

// Shared ownership, because the panel of startOpenFolderDialog has to outlive the call that made
// it.
std::shared_ptr<appkit::OpenPanel> makeFolderPanel(const std::string& startFolder,
                                                   const std::vector<std::string>& forbiddenPaths) {
    auto panel = std::make_shared<appkit::OpenPanel>();
    panel->canChooseFiles = false;
    panel->canChooseDirectories = true;
    panel->allowsMultipleSelection = false;
    auto delegate = std::make_shared<OpenSavePanelDelegate>();
    delegate->setForbiddenPaths(forbiddenPaths);
    panel->delegate = std::move(delegate);
    panel->directoryPath = startFolder;
    return panel;
}

// Cancel and any response other than OK; OK is the caller's.
PlatformDialogResult resultOfResponse(appkit::ModalResponse response) {
    return response == appkit::kModalResponseCancel ? PlatformDialogResult::Cancelled : PlatformDialogResult::Failed;
}

// Takes the base type, so open and save panels both fit. chosenPath is written only on OK.
PlatformDialogResult runModal(appkit::SavePanel& panel, std::string& chosenPath) {
    const appkit::ModalResponse response = runner()->runModal(panel);
    if (response != appkit::kModalResponseOK) return resultOfResponse(response);
    chosenPath = panel.urlPath;
    return PlatformDialogResult::Success;
}

}  // namespace

bool OpenSavePanelDelegate::shouldEnableURL(const appkit::SavePanel&, const std::string& path) const {
    // With "/a/b" forbidden, "/a/b/" and "/a/b/c" stay enabled. An empty list enables everything.
    return std::find(forbiddenPaths.begin(), forbiddenPaths.end(), path) == forbiddenPaths.end();
}

PlatformDialogResult getOpenFolderDialog(const std::string& startFolder, std::string& chosenPath, void*,
                                         const std::vector<std::string>& forbiddenPaths) {
    chosenPath.clear();
    VEL_LOG(INFO, "Attempting to display OpenFolderDialog");
    const auto panel = makeFolderPanel(startFolder, forbiddenPaths);
    const PlatformDialogResult result = runModal(*panel, chosenPath);
    // Turns OK without a path into Cancelled, so Success from a folder panel comes with a path to
    // use.
    if (result == PlatformDialogResult::Success && chosenPath.empty()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "OpenFolderDialog returned an empty path on success");
        return PlatformDialogResult::Cancelled;
    }
    return result;
}

void startOpenFolderDialog(vel::foundation::WorkQueueHandle resultQueue, const std::string& startFolder,
                           void* parentView, const std::function<void(OpenFolderDialogResult&&)>& callback,
                           const std::vector<std::string>& forbiddenPaths) {
    VEL_LOG(INFO, "Attempting to display OpenFolderDialog");
    auto panel = makeFolderPanel(startFolder, forbiddenPaths);
    // The completion keeps the panel, and with it the delegate, until it has run.
    auto completion = [resultQueue, callback, panel](appkit::ModalResponse response) {
        OpenFolderDialogResult result;
        if (response != appkit::kModalResponseOK) {
            result = vel::makeError(resultOfResponse(response));
        } else if (panel->urlPath.empty()) {
            VEL_ASSERT_UNCONDITIONAL(Error, "OpenFolderDialog returned an empty path on success");
            result = vel::makeError(PlatformDialogResult::Cancelled);
        } else {
            result = vel::makeOk(panel->urlPath);
        }
        // The task owns copies of all it needs, as the caller's references may be gone by the time
        // the queue runs it. It is mutable because the result is moved out into the callback.
        resultQueue.push(vel::foundation::WrappedTask<void()>(
                [callback, result = std::move(result)]() mutable { callback(std::move(result)); },
                VEL_SOURCE_LOCATION));
    };
    if (parentView != nullptr) {
        // The completion captured its own pointer to the panel, so moving this one away does not
        // empty it.
        runner()->beginSheet(std::move(panel), parentView, std::move(completion));
    } else {
        runner()->begin(std::move(panel), std::move(completion));
    }
}

PlatformDialogResult getSelectOpenFileDialog(const std::string& startFolder, std::string& chosenPath,
                                             const std::vector<std::string>& allowedFileTypes, void*) {
    chosenPath.clear();
    VEL_LOG(INFO, "Attempting to display OpenFileDialog");
    // Can live on the stack, since runModal returns only after the panel has ended.
    appkit::OpenPanel panel;
    panel.canChooseFiles = true;
    panel.canChooseDirectories = false;
    panel.allowsMultipleSelection = false;
    setPanelAllowedFileTypes(&panel, allowedFileTypes);
    panel.directoryPath = startFolder;
    return runModal(panel, chosenPath);
}

PlatformDialogResult getSelectSaveFileDialog(const std::string& proposedPath, std::string& chosenPath,
                                             const std::vector<std::string>& allowedFileTypes, void*) {
    chosenPath.clear();
    VEL_LOG(INFO, "Attempting to display SaveFileDialog");
    appkit::SavePanel panel;
    panel.canCreateDirectories = true;
    // Must come before setPanelAllowedFileTypes, which sets it to true when no entry gives a type;
    // in the other order a call without types would end up refusing other types.
    panel.allowsOtherFileTypes = false;
    setPanelAllowedFileTypes(&panel, allowedFileTypes);
    const char* start = proposedPath.c_str();
    // Points into proposedPath, so the two assigns below cut it without a gap: "/home/u/a.png"
    // gives the folder "/home/u/" and the name "a.png". A bare "a.png" gives an empty folder.
    const char* name = Quarn::IO::Path::GetFileName(start, start + proposedPath.size());
    panel.directoryPath.assign(start, name);
    panel.nameFieldStringValue.assign(name, start + proposedPath.size());
    return runModal(panel, chosenPath);
}

// A null panel is logged and otherwise ignored.
void setPanelAllowedFileTypes(appkit::SavePanel* panel, const std::vector<std::string>& allowedFileTypes) {
    if (panel == nullptr) {
        VEL_LOG(ERROR, "Invalid panel: NSOpenPanel pointer is null.");
        return;
    }
    // The longest run at the end without . \ / : * ? " < > | CR LF.
    static const std::regex extensionPattern(R"(([^.\\/:*?"<>|\r\n]+)$)", std::regex::ECMAScript);
    std::vector<std::string> extensions;
    for (const std::string& entry : allowedFileTypes) {
        std::smatch match;
        // The run must reach the end of the entry: "photo.tar.gz" gives gz, while "photo." and an
        // empty entry give no match and are dropped.
        if (std::regex_search(entry, match, extensionPattern) && match[1].length() > 0) {
            extensions.push_back(match[1].str());
        }
    }
    // One usable entry is enough to replace the panel's list; allowsOtherFileTypes then stays as
    // the caller set it.
    if (!extensions.empty()) {
        panel->allowedFileTypes = std::move(extensions);
        return;
    }
    VEL_LOG(INFO, "No valid allowed file types were specified. Defaulting to allow all file types.");
    panel->allowsOtherFileTypes = true;
}

}  // namespace vel::services::platform
