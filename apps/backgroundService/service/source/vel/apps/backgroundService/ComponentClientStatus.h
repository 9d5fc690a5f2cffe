#pragma once

// Helpers of the service component's client status handlers.

#include <string>

namespace vel::apps {

// Whether the service may read the file: a regular file (a link to one counts) that it can open
// for reading with its own rights. Opened without blocking and without becoming a controlling
// terminal, and nothing is read, so a FIFO or a device can neither stall nor be acted on.
bool canReadRegularFile(const std::string& fileName);

}  // namespace vel::apps
