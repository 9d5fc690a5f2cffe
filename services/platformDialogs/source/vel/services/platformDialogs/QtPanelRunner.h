#pragma once

// The panels as non-native QFileDialogs of the QApplication: a folder panel in Directory mode,
// an open panel in ExistingFile mode with name filters from the allowed types ("*.png"), a save
// panel accepting save in AnyFile mode. A delegate's disabled entries are greyed out (not
// hidden) through a proxy model. A sheet is a window-modal dialog of the parent view's window
// (the parent view is a QWidget*); a free panel is modeless. Without a QApplication, or off its
// thread, a panel ends at once with kModalResponseAbort.

#include <vel/platform/OpenSavePanels.h>

namespace vel::services::platform {

class QtPanelRunner : public vel::platform::appkit::IPanelRunner {
public:
    vel::platform::appkit::ModalResponse runModal(vel::platform::appkit::SavePanel& panel) override;
    void beginSheet(std::shared_ptr<vel::platform::appkit::SavePanel> panel, void* parentView,
                    Completion completion) override;
    void begin(std::shared_ptr<vel::platform::appkit::SavePanel> panel, Completion completion) override;
};

}  // namespace vel::services::platform
