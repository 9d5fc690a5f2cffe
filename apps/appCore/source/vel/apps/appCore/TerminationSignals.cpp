#include <vel/apps/appCore/TerminationSignals.h>

#include <vel/services/logging/Log.h>

#include <QObject>
#include <QSocketNotifier>

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vel::apps {

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignalWatch::TerminationSignalWatch(std::function<void()> onSignal) : mOnSignal(std::move(onSignal)) {
    const sigset_t set = terminationSignals();
    mFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (mFd < 0) {
        VEL_LOG(ERROR, "signalfd failed, errno [{}]", errno);
        return;
    }
    mNotifier = std::make_unique<QSocketNotifier>(mFd, QSocketNotifier::Read);
    QObject::connect(mNotifier.get(), &QSocketNotifier::activated, [this] { drain(); });
}

TerminationSignalWatch::~TerminationSignalWatch() {
    mNotifier.reset();
    if (mFd >= 0) ::close(mFd);
}

void TerminationSignalWatch::drain() {
    signalfd_siginfo info{};
    bool received = false;
    while (::read(mFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        VEL_LOG(INFO, "Received signal [{}]", info.ssi_signo);
        received = true;
    }
    if (received && mOnSignal) mOnSignal();
}

}  // namespace vel::apps
