#pragma once

// The deleter of shared Qt objects: the last owner hands the object to its own thread's event
// loop (QObject::deleteLater) instead of deleting it where it happens to be.

class QObject;

namespace vel::services::qtUtils {

struct DeleteLater {
    // A null object is reported and ignored.
    void operator()(QObject* object) const;
};

}  // namespace vel::services::qtUtils
