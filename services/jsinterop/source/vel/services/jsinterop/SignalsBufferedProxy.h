#pragma once

// A proxy published in place of a real proxy: the page sees the real proxy's class, properties,
// methods and signals, and every property access and call runs on the real proxy. Its signals
// are re-emitted at once, or, while buffering, the 10 most recent are held with copies of their
// arguments and replayed oldest first when buffering stops. A signal with an argument type the
// meta-type system does not know cannot be copied, so it is always re-emitted at once.
//
// Lives on the thread that makes it (the Qt main thread); an emission of the real proxy on
// another thread reaches it queued.

#include <vel/services/jsinterop/Proxy.h>

#include <QMetaMethod>
#include <QMetaObject>
#include <QVariantList>

#include <cstddef>
#include <string>
#include <vector>

namespace vel::services::jsinterop {

class SignalsBufferedProxy : public ProxyBase {
public:
    // How many emissions are held at most; the oldest goes first.
    static constexpr std::size_t kMaxBufferedSignals = 10;
    // Relay slots are addressed from here on, past any real method index.
    static constexpr int kDynamicSlotBase = 10000;

    // Takes the handle over. An empty one is reported, then its access throws std::logic_error.
    explicit SignalsBufferedProxy(SharedWebProxyBase proxy);
    ~SignalsBufferedProxy() override;

    const QMetaObject* metaObject() const override;
    // Casts reach the real proxy, never this one.
    void* qt_metacast(const char* className) override;
    int qt_metacall(QMetaObject::Call call, int id, void** args) override;

    std::string getName() const override;

    // Switching off replays what is held; switching to the current state does nothing.
    void setBuffering(bool on);
    bool isBuffering() const { return mBuffering; }
    ProxyBase* realProxy() const;

private:
    struct SignalInfo {
        const QMetaObject* metaObject;
        int localIndex;
        QMetaMethod method;
        // All argument types are registered meta-types.
        bool bufferable;
    };
    struct BufferedSignal {
        int dynamicSlotId;
        QVariantList arguments;
    };

    void connectAllSignals();
    void handleSignalEmission(int dynamicSlotId, void** args);
    void flushBufferedSignals();
    static void forwardStaticMetacall(QObject* object, QMetaObject::Call call, int id, void** args);

    SharedWebProxyBase mProxy;
    bool mBuffering = false;
    QMetaObject mMetaObject{};
    std::vector<SignalInfo> mSignals;
    std::vector<BufferedSignal> mBufferedSignals;
};

}  // namespace vel::services::jsinterop
