/*
 * Fills both lookups from the Icons enum, whose values must run from 1 without gaps: value v sits
 * at index v - 1 of names.
 */
#include <vel/vesper/IconNames.h>

#include <QMetaEnum>

namespace vel::vesper {

IconNames::IconNames() : QObject(nullptr) {
    const QMetaEnum icons = QMetaEnum::fromType<Icons>();
    names.reserve(icons.keyCount());
    for (int value = 1; value <= icons.keyCount(); ++value) {
        const QString key = QString::fromLatin1(icons.valueToKey(value));
        names.append(key);
        namesMap.insert(key, value);
    }
}

IconNames::~IconNames() = default;

}  // namespace vel::vesper
