#include <vel/platform/PreventSleepAssertion.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace vel {

namespace {
constexpr int kCallTimeoutMs = 2000;
}

PreventSleepAssertion::PreventSleepAssertion() : mCreatorThread(pthread_self()) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager", "Inhibit");
    call << QStringLiteral("idle") << QStringLiteral("Quarn") << QStringLiteral("QuarnAppPreventSleepAssertion")
         << QStringLiteral("block");
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().at(0));
    if (!descriptor.isValid()) return;
    // The reply's copy closes with it; the lock lasts while any copy is open.
    const int fd = ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    mAssertionId = fd;
    mHeld = true;
}

PreventSleepAssertion::~PreventSleepAssertion() {
    if (!mHeld) return;
    ::close(mAssertionId);
    mHeld = false;
}

}  // namespace vel
