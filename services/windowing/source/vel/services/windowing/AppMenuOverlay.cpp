#include <vel/services/windowing/AppMenuOverlay.h>

#include <vel/services/qtUtils/QtText.h>

#include <vel/foundation/assert/Assert.h>

#include <QQmlContext>
#include <QQuickItem>
#include <QUrl>

namespace vel::services::windowing {

using vel::services::qtUtils::toStdString;

AppMenuOverlay::AppMenuOverlay(QmlView* mainView) : QQuickView(static_cast<QWindow*>(nullptr)), mMainView(mainView) {}

void AppMenuOverlay::init(bool) {}

void AppMenuOverlay::setQmlSource(const std::string& url) {
    setSource(QUrl(QString::fromStdString(url), QUrl::TolerantMode));
}

bool AppMenuOverlay::updateContextProperty(const QString& name, const QVariant& value) {
    if (!value.isValid()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "property is invalid, failed to update: [{}]", toStdString(name));
        return false;
    }
    if (!rootContext()->contextProperty(name).isValid()) return false;
    rootContext()->setContextProperty(name, value);
    return true;
}

bool AppMenuOverlay::updateContextProperty(const QString& name, QObject* object) {
    return updateContextProperty(name, QVariant::fromValue(object));
}

bool AppMenuOverlay::updateContextProperties(const QHash<QString, QVariant>& values) {
    QList<QPair<QString, QVariant>> kept;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value().isValid() && rootContext()->contextProperty(it.key()).isValid()) {
            kept.append({it.key(), it.value()});
        }
    }
    for (const auto& [name, value] : kept) rootContext()->setContextProperty(name, value);
    return true;
}

QVariant AppMenuOverlay::getContextProperty(const QString& name) {
    QVariant result = rootContext()->contextProperty(name);
    VEL_ASSERT(Fatal, result.isValid(), "property doesn't exist, failed to get: [{}]", toStdString(name));
    return result;
}

void AppMenuOverlay::openMenu() {
    if (mInitialized && !isVisible()) QMetaObject::invokeMethod(rootObject(), "toggleMenu");
}

void AppMenuOverlay::closeMenu() {
    if (mInitialized && isVisible()) QMetaObject::invokeMethod(rootObject(), "toggleMenu");
}

}  // namespace vel::services::windowing
