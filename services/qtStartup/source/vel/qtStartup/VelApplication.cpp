/*
 * Implements the application object with its drop filter, and the one-time accessibility report.
 * Installed on the application itself, the filter sees events for the GUI thread's objects before
 * their receivers do. The observer is a static object, so it exists before and after the
 * application.
 */
#include <vel/qtStartup/VelApplication.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/services/telemetry/ITelemetry.h>

namespace vel {

bool DisableDropEventFilter::eventFilter(QObject* watched, QEvent* event) {
    // True ends the event's delivery here: the receiver never sees it and cannot accept the drag.
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::Drop) return true;
    return QObject::eventFilter(watched, event);
}

VelApplication::VelApplication(int& argc, char** argv) : QApplication(argc, argv) { installEventFilter(&mDropFilter); }

// The filter is a member and dies before the QApplication base, so it is detached first.
VelApplication::~VelApplication() { removeEventFilter(&mDropFilter); }

void AccessibilityActivationObserver::accessibilityActiveChanged(bool active) {
    if (!active || mReported) return;
    if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(foundation::TelemetryEvent("ui.a11y.strt"));
    }
    mReported = true;
}

namespace {
// Made at load time, gone at exit.
AccessibilityActivationObserver sObserver;
}  // namespace

AccessibilityActivationObserver& accessibilityActivationObserver() { return sObserver; }

namespace detail {

void reportApplicationAlreadyCreated() {
    foundation::detail::assertFailed(foundation::AssertLevel::Fatal, "mInstance == nullptr", "", __LINE__,
                                     "createDerived", 0, {});
}

void reportApplicationMissingOnDestroy() {
    foundation::detail::assertFailed(foundation::AssertLevel::Fatal, "mInstance", "", __LINE__, "destroy", 0, {});
}

}  // namespace detail

}  // namespace vel
