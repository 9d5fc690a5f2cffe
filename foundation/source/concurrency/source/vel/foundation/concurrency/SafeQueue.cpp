/*
 * Keeps the full-queue warning out of the template header, which then needs no logging include.
 */
#include <vel/foundation/concurrency/SafeQueue.h>

#include <vel/services/logging/Log.h>

namespace vel::foundation::detail {

void logSafeQueueDroppedOldest() { VEL_LOG(WARN, "Queue is full. Dropping oldest event."); }

}  // namespace vel::foundation::detail
