#pragma once

// The shared workspace's openers on Linux: xdg-open, found on PATH and started with an argument
// vector (no shell), stands in for the system's URL handler and for opening folders in the file
// viewer.

#include <string>
#include <vector>

namespace vel::platform::appkit {

// Hands text to xdg-open as its one argument and waits for it; true when it exits 0. The text
// reaches xdg-open as it is: callers decide what may be opened.
bool openURL(const std::string& text);

// The file URL of a path (made absolute against the current folder), percent-encoded.
std::string fileURLWithPath(const std::string& path);

// Shows the files in the file manager with them selected: org.freedesktop.FileManager1.ShowItems
// on the session bus, else xdg-open of the folder of the first. Waits at most five seconds for the
// file manager's answer.
void activateFileViewerSelectingURLs(const std::vector<std::string>& fileUrls);

// The session bus the file manager is asked on: this address once set (tests point it at a
// private bus), else $DBUS_SESSION_BUS_ADDRESS. Empty restores the default.
void setSessionBusAddress(const std::string& address);

}  // namespace vel::platform::appkit
