#pragma once

// What the API mode's contexts do around an application reset.

namespace ContextSwitchWorkaround {

// Called before the application clears its windows for a reset; nothing to do yet.
void callAppReset();

}  // namespace ContextSwitchWorkaround
