#pragma once

// A web proxy: an object of the program that a page sees through its meta-object (properties,
// invokable methods, signals), published under its name. Qt main thread.

#include <vel/services/qtUtils/QSharedPtr.h>

#include <QObject>

#include <string>

namespace vel::services::jsinterop {

class IProxy {
public:
    virtual ~IProxy() = default;
    // The name the proxy is published under.
    virtual std::string getName() const = 0;
};

class ProxyBase : public QObject, public IProxy {
    Q_OBJECT

public:
    using QObject::QObject;
};

// Every access through an empty handle reports "Invalid value" and throws std::logic_error.
using SharedWebProxyBase = vel::services::qtUtils::QSharedPtr<ProxyBase>;

}  // namespace vel::services::jsinterop
