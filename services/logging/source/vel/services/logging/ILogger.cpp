#include <vel/services/logging/ILogger.h>

namespace vel {

ILogger::~ILogger() = default;

}  // namespace vel
