#include <vel/services/qtUtils/ObjectDump.h>
#include <vel/services/qtUtils/QtText.h>

#include <vel/services/logging/Log.h>

#include <QMetaObject>
#include <QMetaProperty>
#include <QMetaType>

namespace vel::services::qtUtils {

namespace {

bool enabled(bool force) { return force || isObjectDumpEnabled(); }

}  // namespace

void dumpProperties(const QObject& object, bool force) {
    if (!enabled(force)) return;
    const QMetaObject* meta = object.metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const char* name = meta->property(i).name();
        const std::string value = toStdString(object.property(name).toString());
        VEL_LOG(DEBUG, "[ObjDump] *** %s = %s", name, value.c_str());
    }
}

void dumpList(const QVariantList& list, bool force, const std::string& prefix) {
    if (!enabled(force)) return;
    for (const QVariant& element : list) {
        if (element.userType() == QMetaType::QVariantList) {
            dumpList(element.toList(), force, prefix + prefix);
        } else if (element.userType() == QMetaType::QVariantMap) {
            dumpMap(element.toMap(), force, prefix + prefix);
        } else {
            VEL_LOG(DEBUG, "{} *** {}", prefix, toStdString(element.toString()));
        }
    }
}

void dumpMap(const QVariantMap& map, bool force, const std::string& prefix) {
    if (!enabled(force)) return;
    for (auto entry = map.cbegin(); entry != map.cend(); ++entry) {
        const std::string key = toStdString(entry.key());
        const QVariant& value = entry.value();
        if (value.userType() == QMetaType::QVariantList) {
            VEL_LOG(DEBUG, "{} *** {} = ", prefix, key);
            dumpList(value.toList(), force, prefix + prefix);
        } else if (value.userType() == QMetaType::QVariantMap) {
            VEL_LOG(DEBUG, "{} *** {} = ", prefix, key);
            dumpMap(value.toMap(), force, prefix + prefix);
        } else {
            VEL_LOG(DEBUG, "{} *** {} = {}", prefix, key, toStdString(value.toString()));
        }
    }
}

void dumpMap(const QMap<QString, QVariantMap>& maps, bool force) {
    if (!enabled(force)) return;
    for (auto entry = maps.cbegin(); entry != maps.cend(); ++entry) {
        VEL_LOG(DEBUG, "*** {}", toStdString(entry.key()));
        dumpMap(entry.value(), force, "*** ");
    }
}

}  // namespace vel::services::qtUtils
