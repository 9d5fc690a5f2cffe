#pragma once

// Registered message types whose catalogue is not built yet: each has its home and its name here,
// and both its factories refuse (NotBuiltYet). The catalogue completes each in place.

#include <vel/domain/messagecore/ConcreteMessage.h>

namespace vel::domain::messages::ui {

struct UserInteracting : foundation::messaging::NotBuiltYet {};
struct GameLaunchSplashProgress : foundation::messaging::NotBuiltYet {};
struct HideMainWindow : foundation::messaging::NotBuiltYet {};
struct FocusMainWindow : foundation::messaging::NotBuiltYet {};
struct ShowNativeMessageBox : foundation::messaging::NotBuiltYet {};

}  // namespace vel::domain::messages::ui
