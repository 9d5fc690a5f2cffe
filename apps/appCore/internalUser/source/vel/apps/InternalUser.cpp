#include <vel/apps/InternalUser.h>

#include <atomic>

namespace vel::apps {

namespace {
std::atomic<bool> gInternalUser{false};
}  // namespace

bool isInternalUser() { return gInternalUser.load(std::memory_order_acquire); }

void setInternalUser(bool internal) { gInternalUser.store(internal, std::memory_order_release); }

}  // namespace vel::apps
