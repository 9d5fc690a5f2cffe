#include <vel/domain/messageregistry/MessageRegistry.h>

// The message catalogues add their names here, each unit's JSON and binary
// function with the same names in the same order.

namespace vel::foundation::messaging {

void registerUnit4Json(MessageFactoryMap&) {}
void registerUnit4Binary(MessageFactoryMap&) {}
void registerUnit2Json(MessageFactoryMap&) {}
void registerUnit2Binary(MessageFactoryMap&) {}
void registerUnit3Json(MessageFactoryMap&) {}
void registerUnit3Binary(MessageFactoryMap&) {}
void registerUnit1Json(MessageFactoryMap&) {}
void registerUnit1Binary(MessageFactoryMap&) {}
void registerExtraJsonMessages(MessageFactoryMap&) {}
void registerExtraBinaryMessages(MessageFactoryMap&) {}

}  // namespace vel::foundation::messaging
