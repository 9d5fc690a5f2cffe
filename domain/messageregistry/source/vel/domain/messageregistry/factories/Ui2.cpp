// The factories of these message types; see MessageFactories.h.

#include "FactoriesDefinition.h"

#include <vel/domain/messages/ui/ShowErrorDialog.h>
#include <vel/domain/messages/ui/SplashMessages.h>
#include <vel/domain/messages/ui/SplashRequests.h>
#include <vel/domain/messages/ui/StartupMessages.h>
#include <vel/domain/messages/ui/WindowMessages.h>

namespace vel::foundation::messaging::registration {

namespace msg = vel::domain::messages;

// Emits the factories for the ui messages from RequestSplashArtworkUpdate to UserInteracting,
// keeping the cost of compiling their decoders in this unit.
template struct Factories<msg::ui::RequestSplashArtworkUpdate>;
template struct Factories<msg::ui::ShowErrorDialog>;
template struct Factories<msg::ui::ShowNativeMessageBox>;
template struct Factories<msg::ui::ShowSplashErrorDialog>;
template struct Factories<msg::ui::SplashArtworkUpdated>;
template struct Factories<msg::ui::SplashErrorDialogButtonPressed>;
template struct Factories<msg::ui::SplashErrorDialogShowing>;
template struct Factories<msg::ui::StartupUiUserAcknowledged>;
// Unlike HideMainWindow, this one is found in the binary registry; ExtraGroupTest decodes it there
// with an engagement level of -5.
template struct Factories<msg::ui::UserInteracting>;

}  // namespace vel::foundation::messaging::registration
