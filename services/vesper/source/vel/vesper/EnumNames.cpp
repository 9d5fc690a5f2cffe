/*
 * Builds a list indexed by enum value in two passes: the highest key value fixes the length, then
 * each value is looked up, so gaps keep their places.
 */
#include <vel/vesper/EnumNames.h>

#include <QMetaEnum>

#include <algorithm>

namespace vel::vesper {

QStringList valueNames(const QMetaObject& metaObject, const char* enumName) {
    const QMetaEnum values = metaObject.enumerator(metaObject.indexOfEnumerator(enumName));
    // An unknown enum or one without keys leaves this at -1, which gives an empty list.
    int highest = -1;
    for (int i = 0; i < values.keyCount(); ++i) highest = std::max(highest, values.value(i));
    QStringList names;
    names.reserve(highest + 1);
    for (int value = 0; value <= highest; ++value) {
        const char* key = values.valueToKey(value);
        names.append(QString::fromLatin1(key != nullptr ? key : "undefined"));
    }
    return names;
}

}  // namespace vel::vesper
