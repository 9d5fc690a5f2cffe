#pragma once

// The launch helper's one application object, held by Singleton<VelApplication>, with the
// application-wide filter that refuses drag and drop, and the observer that reports the first
// activation of assistive technology. Main (GUI) thread only.

#include <vel/foundation/utils/Singleton.h>

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <utility>

namespace vel {

// Consumes DragEnter and Drop, so no window ever accepts a drag or a drop; DragMove, DragLeave
// and every other event pass.
class DisableDropEventFilter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// No meta-object of its own: it answers as QApplication.
class VelApplication : public QApplication {
public:
    // argc and argv must outlive the object.
    VelApplication(int& argc, char** argv);
    ~VelApplication() override;
    VelApplication(const VelApplication&) = delete;
    VelApplication& operator=(const VelApplication&) = delete;

private:
    DisableDropEventFilter mDropFilter;
};

// Sends "ui.a11y.strt" on the first activation only, and only when a telemetry sender is
// installed; the first activation counts as reported either way.
class AccessibilityActivationObserver : public QAccessible::ActivationObserver {
public:
    void accessibilityActiveChanged(bool active) override;
    bool reported() const { return mReported; }

private:
    bool mReported = false;
};

// The process's observer, registered from qtInit to qtShutdown.
AccessibilityActivationObserver& accessibilityActivationObserver();

namespace detail {
void reportApplicationAlreadyCreated();
void reportApplicationMissingOnDestroy();
}  // namespace detail

}  // namespace vel

namespace vel::foundation::utils {

// A process has at most one Qt application object: a second creation is reported and refused
// (the first stays), where the general holder would replace its instance.
template <>
class Singleton<vel::VelApplication> {
public:
    template <class D = vel::VelApplication, class... A>
    static D* createDerived(A&&... args) {
        if (sInstance.load(std::memory_order_acquire) != nullptr) {
            vel::detail::reportApplicationAlreadyCreated();
            return nullptr;
        }
        D* instance = new D(std::forward<A>(args)...);
        sInstance.store(instance, std::memory_order_release);
        return instance;
    }

    // Clears the pointer first, then deletes the instance.
    static void destroy() {
        vel::VelApplication* instance = sInstance.exchange(nullptr, std::memory_order_acq_rel);
        if (instance == nullptr) {
            vel::detail::reportApplicationMissingOnDestroy();
            return;
        }
        delete instance;
    }

    static vel::VelApplication* getMutableUnchecked() { return sInstance.load(std::memory_order_acquire); }

private:
    static inline std::atomic<vel::VelApplication*> sInstance{nullptr};
};

}  // namespace vel::foundation::utils
