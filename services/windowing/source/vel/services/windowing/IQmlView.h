#pragma once

// The interface of a window that shows one QML file: loading, the context properties it
// publishes and its events. Qt main thread.

#include <vel/foundation/event/Event.h>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QQuickView>
#include <QString>
#include <QVariant>

#include <string>

namespace vel::services::windowing {

// Height comes before width in both pairs.
struct WindowPlacement {
    int x = 0;
    int y = 0;
    int height = -1;
    int width = -1;
    int screenIndex = 0;  // in QGuiApplication::screens()
    int availableHeight = -1;
    int availableWidth = -1;
    float devicePixelRatio = 1.0f;
};

class IQmlView {
public:
    virtual ~IQmlView() = default;
    virtual void init(bool reload) = 0;
    virtual QQuickView* getQuickView() = 0;
    // UTF-8; an empty URL unloads the QML tree.
    virtual void setQmlSource(const std::string& url) = 0;
    virtual WindowPlacement getWindowPlacement() { return {}; }
    // Only names the view set before can be updated.
    virtual bool updateContextProperty(const QString& name, const QVariant& value) = 0;
    virtual bool updateContextProperty(const QString& name, QObject* object) = 0;
    // All or nothing.
    virtual bool updateContextProperties(const QHash<QString, QVariant>& values) = 0;
    virtual QVariant getContextProperty(const QString& name) = 0;
    virtual void reflectVisibility(bool) {}
    virtual bool forwardNativeEvent(const QByteArray&, void*) { return false; }

    vel::foundation::Event<> closed;
    // Declared for the window; no view fires the next two.
    vel::foundation::Event<> secondEvent;
    vel::foundation::Event<> thirdEvent;
    vel::foundation::Event<> shown;
    vel::foundation::Event<> hidden;
    vel::foundation::Event<bool> fullScreenChanged;
};

}  // namespace vel::services::windowing

#define IQmlView_iid "IQmlView"
Q_DECLARE_INTERFACE(vel::services::windowing::IQmlView, IQmlView_iid)
