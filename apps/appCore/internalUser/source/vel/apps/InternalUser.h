#pragma once

namespace vel::apps {

// False until the application core's start-up sets it. Any thread.
bool isInternalUser();
void setInternalUser(bool internal);

}  // namespace vel::apps
