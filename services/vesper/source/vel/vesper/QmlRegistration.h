#pragma once
// The design system's QML types: module "Vesper" 1.0 with the context and the enumeration
// singletons, "Vesper.Utilities" 1.0 with GlobalKeyState and "ParsedRichText" 1.0. Run before
// any engine loads a document that imports them; the types stay until the process ends.

namespace vel::vesper {

// Registers every type, each time it is called; always true.
bool initVesperQt();

}  // namespace vel::vesper

namespace vel::vesper_qt {

bool init();

// Nothing to undo: the registrations last until the process ends.
void deinit();

}  // namespace vel::vesper_qt
