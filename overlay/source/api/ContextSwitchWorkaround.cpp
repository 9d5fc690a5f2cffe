#include <api/ContextSwitchWorkaround.h>

namespace ContextSwitchWorkaround {

void callAppReset() {}

}  // namespace ContextSwitchWorkaround
