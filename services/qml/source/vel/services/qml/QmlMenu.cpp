#include <vel/services/qml/QmlMenu.h>

// The enumeration's meta-object comes from this file's moc output.
