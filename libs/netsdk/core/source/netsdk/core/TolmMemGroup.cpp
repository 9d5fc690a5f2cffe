/*
 * Keeps one mutex-guarded stack of memory group settings, shared by all threads, whose top entry
 * is what TolmMemGroupGet reports.
 */
#include <netsdk/core/Tolm.h>

#include <mutex>

namespace {

struct MemGroup {
    std::int32_t id;
    void* userData;
};

constexpr int kStackSize = 16;

std::mutex gStackMutex;
MemGroup gStack[kStackSize] = {{kTolmMemGroupDefault, nullptr}};
int gTop = 0;  // index of the current group

}  // namespace

void TolmMemGroupPush(std::int32_t groupId, void* userData) {
    std::lock_guard lock(gStackMutex);
    if (gTop + 1 >= kStackSize) return;
    gStack[++gTop] = {groupId, userData};
}

void TolmMemGroupPop() {
    std::lock_guard lock(gStackMutex);
    // Entry 0, the default group, is never popped, so there is always a current group.
    if (gTop > 0) --gTop;
}

void TolmMemGroupGet(std::int32_t* groupId, void** userData) {
    std::lock_guard lock(gStackMutex);
    if (groupId) *groupId = gStack[gTop].id;
    if (userData) *userData = gStack[gTop].userData;
}
