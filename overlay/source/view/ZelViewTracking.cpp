#include <view/ZelViewTracking.h>

#include <atomic>

namespace {

std::atomic<void*> sMainWindow{nullptr};

}  // namespace

void SetMainZelWindow(void* window) { sMainWindow.store(window); }

void* MainZelWindow() { return sMainWindow.load(); }

bool IsWindowContentAreaEqual(void*, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    return left == right || top == bottom;
}
