#include <vel/services/qml/EventReflector.h>

// The signals come from this file's moc output.
