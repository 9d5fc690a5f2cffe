#include <app/ZelApplication.h>
#include <common/FutexLock.h>
#include <logger/ZelLogger.h>

Quarn::Thread::Futex ZelApplication::mInstanceMutex;
ZelApplication* ZelApplication::mInstance = nullptr;

ZelApplication* ZelApplication::createInstance(TelemetryRenderer renderer, void*, void*) {
    Ambrel::FutexLock lock(mInstanceMutex);
    if (mInstance == nullptr) mInstance = new ZelApplication(renderer, nullptr, nullptr);
    return mInstance;
}

ZelApplication* ZelApplication::instance() {
    Ambrel::FutexLock lock(mInstanceMutex);
    return mInstance;
}

void ZelApplication::deleteInstance() {
    Ambrel::FutexLock lock(mInstanceMutex);
    delete mInstance;
    mInstance = nullptr;
    ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, "Zel destroyed.");
}

ZelApplication::ZelApplication(TelemetryRenderer renderer, void*, void (*destroyCallback)(void*))
    : mDestroyCallback(destroyCallback), mRenderer(renderer) {}

ZelApplication::~ZelApplication() {
    if (mDestroyCallback != nullptr) mDestroyCallback(mRenderContext);
}

void ZelApplication::setScreenSize(uint32_t width, uint32_t height) {
    mScreenWidth = width;
    mScreenHeight = height;
}

void ZelApplication::toggleZel() { mPendingToggleState = !mPendingToggleState; }
