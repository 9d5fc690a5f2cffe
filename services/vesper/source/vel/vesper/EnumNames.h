#pragma once
// The names list of the design enumerations, from the enum as moc recorded it.
#include <QMetaObject>
#include <QStringList>

namespace vel::vesper {

// Entry v is the key of value v, for every v from 0 to the highest value; "undefined" where
// no key has the value.
QStringList valueNames(const QMetaObject& metaObject, const char* enumName);

}  // namespace vel::vesper
