/*
 * Stands in for a real proxy at the level of Qt's meta-object calls. The constructor copies the
 * real meta-object, reroutes its static calls and connects each signal the real class itself
 * declares to a numbered slot that exists only as an id in qt_metacall. An emission arriving there
 * is looked up by number in mSignals, then activated again with this object as sender, or stored
 * until setBuffering(false) replays it.
 */
#include <vel/services/jsinterop/SignalsBufferedProxy.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <QMetaType>
#include <QVariant>

#include <utility>

namespace vel::services::jsinterop {

SignalsBufferedProxy::SignalsBufferedProxy(SharedWebProxyBase proxy) : mProxy(std::move(proxy)) {
    VEL_ASSERT(Fatal, mProxy, "SignalsBufferedProxy requires a valid real proxy");
    const QMetaObject* real = mProxy->metaObject();
    if (real != nullptr) {
        // The copy keeps the real class's name, tables and indices; only static calls are rerouted.
        mMetaObject = *real;
        // Code generated by moc casts the object it receives to the real class, which this object
        // is not, so the forwarder swaps in the real proxy first.
        mMetaObject.d.static_metacall = &SignalsBufferedProxy::forwardStaticMetacall;
    }
    connectAllSignals();
}

SignalsBufferedProxy::~SignalsBufferedProxy() = default;

const QMetaObject* SignalsBufferedProxy::metaObject() const {
    // Before the constructor has made its copy, d.data is null and the base class answers.
    return mMetaObject.d.data != nullptr ? &mMetaObject : &ProxyBase::staticMetaObject;
}

void* SignalsBufferedProxy::qt_metacast(const char* className) { return mProxy->qt_metacast(className); }

int SignalsBufferedProxy::qt_metacall(QMetaObject::Call call, int id, void** args) {
    if (call == QMetaObject::InvokeMetaMethod && id >= kDynamicSlotBase) {
        handleSignalEmission(id - kDynamicSlotBase, args);
        // A negative id tells Qt that the call has been dealt with.
        return -1;
    }
    return QMetaObject::metacall(mProxy.operator->(), call, id, args);
}

std::string SignalsBufferedProxy::getName() const { return mProxy->getName(); }

ProxyBase* SignalsBufferedProxy::realProxy() const { return mProxy.operator->(); }

void SignalsBufferedProxy::forwardStaticMetacall(QObject* object, QMetaObject::Call call, int id, void** args) {
    if (object == nullptr) return;
    ProxyBase* real = static_cast<SignalsBufferedProxy*>(object)->realProxy();
    const QMetaObject* meta = real->metaObject();
    if (meta == nullptr || meta->d.static_metacall == nullptr) return;
    meta->d.static_metacall(real, call, id, args);
}

void SignalsBufferedProxy::connectAllSignals() {
    const QMetaObject* meta = mProxy->metaObject();
    if (meta == nullptr) {
        VEL_LOG(ERROR, "[SignalsBufferedProxy] metaObject() returned nullptr for proxy [{}]", mProxy->getName());
        return;
    }
    int localIndex = 0;
    // Starting at methodOffset() leaves out inherited signals such as objectNameChanged.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal) continue;
        bool bufferable = true;
        for (int j = 0; j < method.parameterCount(); ++j) {
            if (method.parameterType(j) == QMetaType::UnknownType) bufferable = false;
        }
        if (!bufferable) {
            VEL_LOG(WARN, "[SignalsBufferedProxy] signal [{}] of [{}] cannot be buffered: unregistered argument type",
                    method.methodSignature().toStdString(), mProxy->getName());
        }
        // The slot number is the entry's position, so signals that cannot be buffered get an entry
        // too. The third signal has id 2 and is connected to slot 10002.
        const int id = static_cast<int>(mSignals.size());
        mSignals.push_back({meta, localIndex++, method, bufferable});
        QMetaObject::connect(mProxy.operator->(), i, this, kDynamicSlotBase + id);
    }
}

void SignalsBufferedProxy::handleSignalEmission(int dynamicSlotId, void** args) {
    if (dynamicSlotId < 0 || static_cast<std::size_t>(dynamicSlotId) >= mSignals.size()) {
        VEL_LOG(ERROR, "[SignalsBufferedProxy] DROPPING signal on [{}]: dynamicSlotId={} out of range [0, {})",
                mProxy->getName(), dynamicSlotId, mSignals.size());
        return;
    }
    const SignalInfo& entry = mSignals[static_cast<std::size_t>(dynamicSlotId)];
    if (!mBuffering || !entry.bufferable) {
        QMetaObject::activate(this, entry.metaObject, entry.localIndex, args);
        return;
    }
    QVariantList arguments;
    for (int j = 0; j < entry.method.parameterCount(); ++j) {
        // args[0] is the place for a return value, so argument j is at args[j + 1]. QVariant
        // copies the value, since the pointers need not outlive this call.
        arguments.append(QVariant(entry.method.parameterType(j), args[j + 1]));
    }
    if (mBufferedSignals.size() >= kMaxBufferedSignals) mBufferedSignals.erase(mBufferedSignals.begin());
    mBufferedSignals.push_back({dynamicSlotId, std::move(arguments)});
}

void SignalsBufferedProxy::setBuffering(bool on) {
    if (on == mBuffering) return;
    // Cleared before the replay, so what the real proxy emits meanwhile is re-emitted at once
    // unless a receiver switches buffering on again.
    mBuffering = on;
    if (!on) flushBufferedSignals();
}

void SignalsBufferedProxy::flushBufferedSignals() {
    if (mBufferedSignals.empty()) return;
    // Emissions during the replay go to the emptied member as usual.
    const std::vector<BufferedSignal> held = std::exchange(mBufferedSignals, {});
    for (const BufferedSignal& emission : held) {
        const SignalInfo& entry = mSignals[static_cast<std::size_t>(emission.dynamicSlotId)];
        // Element 0 stays null because no return value is wanted; the others point into held,
        // which outlives the activation.
        std::vector<void*> array(static_cast<std::size_t>(entry.method.parameterCount()) + 1, nullptr);
        for (int j = 0; j < entry.method.parameterCount(); ++j) {
            array[static_cast<std::size_t>(j) + 1] = const_cast<void*>(emission.arguments[j].constData());
        }
        QMetaObject::activate(this, entry.metaObject, entry.localIndex, array.data());
    }
}

}  // namespace vel::services::jsinterop
