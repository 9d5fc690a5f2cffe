#pragma once

// SIGTERM, SIGINT and SIGHUP as a request to end the Qt event loop: blocked in every thread, and
// taken from a signalfd that the main loop watches.

#include <functional>
#include <memory>

class QSocketNotifier;

namespace vel::apps {

// Blocks the three signals in the calling thread and the threads it starts later; call before
// any thread exists, so that only the watch takes them.
void blockTerminationSignals();

// While it lives, each arrival of the blocked signals (logged "Received signal [n]") calls
// onSignal on the thread of the Qt event loop. Made and destroyed on that thread, with the Qt
// application in place.
class TerminationSignalWatch {
public:
    explicit TerminationSignalWatch(std::function<void()> onSignal);
    ~TerminationSignalWatch();
    TerminationSignalWatch(const TerminationSignalWatch&) = delete;
    TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

private:
    void drain();

    std::function<void()> mOnSignal;
    int mFd = -1;
    std::unique_ptr<QSocketNotifier> mNotifier;
};

}  // namespace vel::apps
