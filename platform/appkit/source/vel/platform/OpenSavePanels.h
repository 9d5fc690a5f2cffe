#pragma once

// Open and save panels: what a caller sets on a panel before it runs, and the runner that shows
// it. Panels are made, run and read on the GUI thread. The runner is an interface so that the
// panel code can be driven without a display; the process holds one current runner.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vel::platform::appkit {

// A panel's answer: cancel, OK, or any other value a runner ends a panel with.
using ModalResponse = long;
inline constexpr ModalResponse kModalResponseCancel = 0;
inline constexpr ModalResponse kModalResponseOK = 1;
// The panel could not be shown.
inline constexpr ModalResponse kModalResponseAbort = -1001;

class SavePanel;

class IOpenSavePanelDelegate {
public:
    virtual ~IOpenSavePanelDelegate() = default;
    // False greys out the entry at path (as the file system gives it: absolute, no trailing '/').
    virtual bool shouldEnableURL(const SavePanel& panel, const std::string& path) const = 0;
};

class SavePanel {
public:
    virtual ~SavePanel() = default;
    virtual bool isOpenPanel() const { return false; }

    bool canCreateDirectories = true;
    bool allowsOtherFileTypes = false;
    // Extensions without the dot; nullopt: every file type.
    std::optional<std::vector<std::string>> allowedFileTypes;
    // The folder shown first; empty: the runner's choice.
    std::string directoryPath;
    std::string nameFieldStringValue;
    std::shared_ptr<IOpenSavePanelDelegate> delegate;

    // Set by the runner when the panel ends with OK: the chosen path (UTF-8), possibly empty.
    std::string urlPath;
};

class OpenPanel : public SavePanel {
public:
    OpenPanel() { canCreateDirectories = false; }
    bool isOpenPanel() const override { return true; }

    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
};

class IPanelRunner {
public:
    using Completion = std::function<void(ModalResponse)>;

    virtual ~IPanelRunner() = default;
    // Shows the panel and returns once it ends.
    virtual ModalResponse runModal(SavePanel& panel) = 0;
    // Shows the panel modal to the window of parentView (a QWidget*) and returns at once;
    // completion runs once, on the GUI thread, when the panel ends. The runner keeps the panel
    // until then.
    virtual void beginSheet(std::shared_ptr<SavePanel> panel, void* parentView, Completion completion) = 0;
    // The same as a free panel, modal to nothing.
    virtual void begin(std::shared_ptr<SavePanel> panel, Completion completion) = 0;
};

// The current runner; null until one is set. Any thread.
std::shared_ptr<IPanelRunner> panelRunner();
// Replaces the current runner (null clears it) and returns the one it replaced.
std::shared_ptr<IPanelRunner> setPanelRunner(std::shared_ptr<IPanelRunner> runner);

}  // namespace vel::platform::appkit
