// The factories of these message types; see MessageFactories.h.

#include "FactoriesDefinition.h"

#include <vel/domain/messages/ui/ShowErrorDialog.h>
#include <vel/domain/messages/ui/SplashMessages.h>
#include <vel/domain/messages/ui/SplashRequests.h>
#include <vel/domain/messages/ui/StartupMessages.h>
#include <vel/domain/messages/ui/WindowMessages.h>

namespace vel::foundation::messaging::registration {

namespace msg = vel::domain::messages;

// Emits the factories for the ui messages from ChangeSplashVisibility to
// RequestChangeSplashVisibility.
template struct Factories<msg::ui::ChangeSplashVisibility>;
template struct Factories<msg::ui::CheckAuthViewVisibility>;
template struct Factories<msg::ui::FocusMainWindow>;
template struct Factories<msg::ui::FocusMainWindowRequest>;
template struct Factories<msg::ui::GameLaunchSplashProgress>;
// The binary factory for this type works when called directly, but the binary registry leaves the
// type out. ExtraGroupTest relies on both facts, so registering it there would make that test
// fail.
template struct Factories<msg::ui::HideMainWindow>;
template struct Factories<msg::ui::LocalHostSpaNavigationRequest>;
template struct Factories<msg::ui::LocalHostSpaNavigationResponse>;
template struct Factories<msg::ui::RequestChangeSplashVisibility>;

}  // namespace vel::foundation::messaging::registration
