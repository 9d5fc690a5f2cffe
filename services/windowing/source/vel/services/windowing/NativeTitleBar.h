#pragma once

// The native window behind a Qt window: its title bar takes the configured colour, and the
// window may share a space with a full-screen window. Both take the window's native view
// handle (QWindow::winId()). Qt main thread, as the windows themselves.

#include <QWindow>

#include <string>

namespace vel::services::windowing {

// The six hexadecimal digits of a colour text: an optional '#', six digits, then anything; the
// whole text must have that form. "000000" when it has not.
std::string extractHexColor(const std::string& colour);

// Makes the title bar transparent and the window's background the colour (red, green and blue
// from extractHexColor, opaque).
void setTitlebarColor(WId view, const std::string& colour);

// The window's collection behaviour becomes full-screen auxiliary alone.
void setFullScreenAuxiliary(WId view);

}  // namespace vel::services::windowing
