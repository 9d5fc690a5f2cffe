#pragma once

// Debug dumps into the log (DEBUG lines) of an object's properties and of variant lists and
// maps. Each does nothing unless the object-dump switch (QtText.h) is on or force is true.
// Every nesting level writes its prefix twice over.

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <string>

namespace vel::services::qtUtils {

// "[ObjDump] *** <name> = <value>" for every property, inherited ones included.
void dumpProperties(const QObject& object, bool force);
// "<prefix> *** <value>" for each element; nested lists and maps go one level down.
void dumpList(const QVariantList& list, bool force, const std::string& prefix);
// "<prefix> *** <key> = <value>" for each entry in key order; a list or map value writes
// "<prefix> *** <key> = " and goes one level down.
void dumpMap(const QVariantMap& map, bool force, const std::string& prefix);
// "*** <key>" for each entry, then its map with the prefix "*** ".
void dumpMap(const QMap<QString, QVariantMap>& maps, bool force);

}  // namespace vel::services::qtUtils
