#pragma once

#include <vel/foundation/concurrency/WorkQueue.h>

namespace vel::services::qtUtils {

// The "main" queue's dispatch function: the item runs later on the Qt
// application thread. When the call never runs (no application object, or
// its event loop ended first) the item's task is destroyed unrun. Safe from
// any thread.
void dispatchToQtMainThread(vel::foundation::WorkItem&& item);

}  // namespace vel::services::qtUtils
