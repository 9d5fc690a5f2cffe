#pragma once

// Registered message types whose catalogue is not built yet: each has its home and its name here,
// and both its factories refuse (NotBuiltYet). The catalogue completes each in place.

#include <vel/domain/messagecore/ConcreteMessage.h>

namespace vel::domain::messages::ui {

struct RequestChangeSplashVisibility : foundation::messaging::NotBuiltYet {};
struct RequestSplashArtworkUpdate : foundation::messaging::NotBuiltYet {};

}  // namespace vel::domain::messages::ui
