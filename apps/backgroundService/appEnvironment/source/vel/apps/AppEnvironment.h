#pragma once

// The backend environment the application core parsed from "app.environment" at start-up, kept
// as vel::foundation::utils::Singleton<vel::foundation::Environment>.

#include <vel/foundation/utilities/EnumNames.h>

namespace vel::apps {

// Asserts and throws std::logic_error "attempted to access empty singleton" when not installed.
foundation::Environment getAppEnvironment();

}  // namespace vel::apps
