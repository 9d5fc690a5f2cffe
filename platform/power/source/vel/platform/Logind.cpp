/*
 * Talks to the systemd login manager over D-Bus: takes inhibitor locks, reads idle properties and
 * forwards the sleep signal to a callback. Each operation obtains its connection through bus(),
 * which follows a process-wide address guarded by a mutex. Calls block up to a fixed timeout, and
 * failures come back as -1, an empty optional or an unconnected signal object.
 */
#include <vel/platform/Logind.h>

#include <QtCore/QObject>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusUnixFileDescriptor>
#include <QtDBus/QDBusVariant>

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace vel::platform::logind {

namespace {

// Bounds how long a caller can be blocked when the service does not answer.
constexpr int kCallTimeoutMs = 2000;
const char kService[] = "org.freedesktop.login1";
const char kPath[] = "/org/freedesktop/login1";
const char kManager[] = "org.freedesktop.login1.Manager";

std::mutex gAddressMutex;
std::string gAddress;  // guarded by gAddressMutex

QDBusConnection bus() {
    std::string address;
    {
        // The address is copied so that the mutex is not held while connecting, which may take
        // time.
        std::lock_guard lock(gAddressMutex);
        address = gAddress;
    }
    if (address.empty()) return QDBusConnection::systemBus();
    // One named connection per address, shared by every caller.
    return QDBusConnection::connectToBus(QString::fromStdString(address),
                                         QString::fromStdString("quarn-logind " + address));
}

std::optional<QVariant> managerProperty(const char* name) {
    QDBusConnection connection = bus();
    if (!connection.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    call << QString(kManager) << QString(name);
    const QDBusMessage reply = connection.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    // The Properties interface returns its value wrapped in a D-Bus variant, so the content has to
    // be unwrapped once more.
    return qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant();
}

}  // namespace

// Takes effect from the next call to bus(). An empty address selects the regular system bus.
void setSystemBusAddress(const std::string& address) {
    std::lock_guard lock(gAddressMutex);
    gAddress = address;
}

// Returns a descriptor that the caller owns; closing it ends the lock. Returns -1 on any failure.
int inhibit(const char* what, const char* who, const char* why, const char* mode) {
    QDBusConnection connection = bus();
    if (!connection.isConnected()) return -1;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kManager, "Inhibit");
    call << QString(what) << QString(who) << QString(why) << QString(mode);
    const QDBusMessage reply = connection.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return -1;
    const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().at(0));
    if (!descriptor.isValid()) return -1;
    // The reply's copy closes with it; the lock lasts while any copy is open.
    return ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
}

std::optional<bool> idleHint() {
    const auto value = managerProperty("IdleHint");
    // A property of an unexpected type counts as unknown, so that it is not silently converted to
    // false.
    if (!value || value->userType() != QMetaType::Bool) return std::nullopt;
    return value->toBool();
}

std::optional<uint64_t> idleSinceHintMonotonicUs() {
    const auto value = managerProperty("IdleSinceHintMonotonic");
    if (!value || value->userType() != QMetaType::ULongLong) return std::nullopt;
    return value->toULongLong();
}

namespace detail {

// A QObject is needed to receive the D-Bus signal through a slot. It is defined in this source
// file, hence the moc include at the end.
class SleepReceiver : public QObject {
    Q_OBJECT
public:
    explicit SleepReceiver(std::function<void(bool)> callback) : mCallback(std::move(callback)) {}

    std::function<void(bool)> mCallback;
    // Set only when the subscription succeeded; the destructor relies on it.
    bool mConnected = false;

public slots:
    // logind sends true before the machine sleeps and false after it wakes. Qt delivers the signal
    // in the receiver's thread, which therefore needs a running event loop.
    void prepareForSleep(bool start) { mCallback(start); }
};

}  // namespace detail

// Construction does not fail without a bus: the object then just never calls back, and connected()
// returns false.
SleepSignal::SleepSignal(std::function<void(bool start)> callback)
    : mReceiver(std::make_unique<detail::SleepReceiver>(std::move(callback))) {
    QDBusConnection connection = bus();
    if (!connection.isConnected()) return;
    mReceiver->mConnected = connection.connect(kService, kPath, kManager, "PrepareForSleep", mReceiver.get(),
                                               SLOT(prepareForSleep(bool)));
}

// Unsubscribes before mReceiver is destroyed. Without a successful subscription there is nothing
// to undo, and no connection is opened for it.
SleepSignal::~SleepSignal() {
    if (!mReceiver->mConnected) return;
    QDBusConnection connection = bus();
    if (connection.isConnected()) {
        connection.disconnect(kService, kPath, kManager, "PrepareForSleep", mReceiver.get(),
                              SLOT(prepareForSleep(bool)));
    }
}

bool SleepSignal::connected() const { return mReceiver->mConnected; }

}  // namespace vel::platform::logind

#include "Logind.moc"
