/*
 * Keeps a map of published proxies in step with one QWebChannel: registerProxy adds to both, and
 * the destructor takes each object off the channel before the map lets go of it. When buffering is
 * asked for, both hold a SignalsBufferedProxy wrapped round the given proxy, and
 * setSignalBuffering later finds those wrappers by type. The channel belongs to someone else and
 * is watched through a QPointer, so it is checked for null before it is used.
 */
#include <vel/services/jsinterop/JsBridge.h>

#include <vel/services/jsinterop/SignalsBufferedProxy.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <cstring>
#include <memory>
#include <utility>

namespace vel::services::jsinterop {

QmlJsBridge::QmlJsBridge(QWebChannel* webChannel) : QObject(nullptr), mWebChannel(webChannel) {
    VEL_ASSERT(Fatal, mWebChannel);
}

QmlJsBridge::~QmlJsBridge() {
    if (mWebChannel) {
        VEL_LOG(INFO, "[JsBridge] Unregistering proxies");
        for (auto& [name, proxy] : mProxies) {
            if (!proxy) {
                VEL_ASSERT(Error, proxy, "Invalid proxy [{}]", name);
                continue;
            }
            VEL_LOG(DEBUG, "[JsBridge] Unregistering proxy [{}]", name);
            // Must run before mProxies.clear(), which may drop the last handle and destroy an
            // object the channel still lists.
            mWebChannel->deregisterObject(proxy.operator->());
        }
    }
    mProxies.clear();
}

bool QmlJsBridge::isValid() const { return !mWebChannel.isNull(); }

void QmlJsBridge::registerProxy(SharedWebProxyBase proxy, const JsProxyOptions& options) {
    if (!proxy) {
        VEL_ASSERT(Fatal, proxy);
        VEL_LOG(ERROR, "[JsBridge] Failed to register proxy: invalid object");
        return;
    }
    const std::string name = proxy->getName();
    if (!mWebChannel) {
        VEL_LOG(ERROR, "[JsBridge] Failed to register proxy [{}]: web channel is gone", name);
        return;
    }
    if (mProxies.count(name) != 0) {
        VEL_LOG(WARN, "[JsBridge] Failed to register proxy [{}]: already exists", name);
        return;
    }
    // Up to the first zero byte, as a C string reads.
    const QString id = QString::fromUtf8(name.c_str(), static_cast<int>(std::strlen(name.c_str())));
    if (options.signalBuffering) {
        SharedWebProxyBase buffered(std::make_shared<SignalsBufferedProxy>(proxy));
        mProxies.emplace(name, buffered);
        // A name set earlier stays; the channel id is the proxy's own name either way.
        if (buffered->objectName().isEmpty()) buffered->setObjectName(id);
        VEL_LOG(DEBUG, "[JsBridge] Registering proxy (signal buffering) [{}]", name);
        mWebChannel->registerObject(id, buffered.operator->());
    } else {
        if (proxy->objectName().isEmpty()) proxy->setObjectName(id);
        VEL_LOG(DEBUG, "[JsBridge] Registering proxy [{}]", name);
        mProxies.emplace(name, proxy);
        mWebChannel->registerObject(id, proxy.operator->());
    }
}

void QmlJsBridge::setSignalBuffering(bool on) {
    for (auto& [name, proxy] : mProxies) {
        // The C++ type decides here, because a wrapper's meta-object shows the real class instead
        // of SignalsBufferedProxy.
        if (auto* buffered = dynamic_cast<SignalsBufferedProxy*>(proxy.get())) buffered->setBuffering(on);
    }
}

}  // namespace vel::services::jsinterop
