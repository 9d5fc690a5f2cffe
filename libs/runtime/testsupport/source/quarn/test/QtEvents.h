#pragma once
// For tests that link Qt: runs the calling thread's Qt event loop while waiting.
#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>

namespace Quarn::Test {

// Runs the Qt event loop until done() holds or ten seconds passed.
inline bool PumpQtEventsUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace Quarn::Test
