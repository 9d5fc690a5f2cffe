#pragma once

// Publishes web proxies on one QWebChannel under their names, through a signals-buffered proxy
// when asked, and takes them off the channel again when it goes. Qt main thread.

#include <vel/services/jsinterop/Proxy.h>

#include <QObject>
#include <QPointer>
#include <QWebChannel>

#include <map>
#include <string>

namespace vel::services::jsinterop {

struct JsProxyOptions {
    // Publish the proxy through a SignalsBufferedProxy.
    bool signalBuffering = false;
};

class IJsBridge {
public:
    virtual ~IJsBridge() = default;
    virtual bool isValid() const = 0;
    virtual void registerProxy(SharedWebProxyBase proxy, const JsProxyOptions& options) = 0;
};

}  // namespace vel::services::jsinterop

#define IJsBridge_iid "IJsBridge"
Q_DECLARE_INTERFACE(vel::services::jsinterop::IJsBridge, IJsBridge_iid)

namespace vel::services::jsinterop {

class QmlJsBridge : public QObject, public IJsBridge {
    Q_OBJECT
    Q_INTERFACES(vel::services::jsinterop::IJsBridge)

public:
    // The channel is not owned; a null one is reported.
    explicit QmlJsBridge(QWebChannel* webChannel);
    ~QmlJsBridge() override;
    QmlJsBridge(const QmlJsBridge&) = delete;
    QmlJsBridge& operator=(const QmlJsBridge&) = delete;

    // True while the channel exists.
    bool isValid() const override;
    // A name already registered is refused, whatever the options; so is any registration once
    // the channel is gone.
    void registerProxy(SharedWebProxyBase proxy, const JsProxyOptions& options) override;
    // For every buffered proxy, in name order.
    void setSignalBuffering(bool on);

private:
    QPointer<QWebChannel> mWebChannel;
    // Name to what is registered under it: the buffered proxy, or the proxy itself.
    std::map<std::string, SharedWebProxyBase> mProxies;
};

}  // namespace vel::services::jsinterop
