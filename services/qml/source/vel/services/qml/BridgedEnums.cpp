#include <vel/services/qml/BridgedEnums.h>

// The meta-objects of both namespaces come from this file's moc output.
