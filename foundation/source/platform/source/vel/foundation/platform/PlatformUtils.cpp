#include <vel/foundation/platform/PlatformUtils.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace vel::PlatformUtils {

namespace {
constexpr size_t kNameLength = 63;
constexpr size_t kSystemNameLength = 15;
}  // namespace

void setCurrentThreadName(std::string_view name) {
    char buffer[kSystemNameLength + 1] = {};
    const size_t length = std::min({name.size(), kNameLength, kSystemNameLength});
    std::memcpy(buffer, name.data(), length);
    pthread_setname_np(pthread_self(), buffer);
}

}  // namespace vel::PlatformUtils
