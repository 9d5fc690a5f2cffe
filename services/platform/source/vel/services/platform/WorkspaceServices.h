#pragma once

// Thin services of the shared workspace: opening a URL with the system's handler, showing a file
// in the file viewer, and callbacks for the mounting and unmounting of volumes.

#include <cstdint>
#include <functional>
#include <string>

namespace vel::services::platform {

// Hands an absolute URL to the system's handler; true when it opened it. Pages of the embedded
// browser choose what reaches here, so a text that is not "scheme:..." (RFC 3986 scheme), holds a
// control character, or is a file: URL is refused with false and a WARN line, and nothing is
// started.
bool openUrlInSystem(const std::string& url);

// Brings the file viewer forward with the file selected.
void selectFileInFileViewer(const char* path);

// A callback learns only that some volume was mounted (or unmounted). It runs on the thread that
// watches the mount table, synchronously; add and remove may be called from any thread. Ids are
// never 0.
uint32_t addDeviceMountCb(std::function<void()> callback);
bool removeDeviceMountCb(uint32_t id);
uint32_t addDeviceUnmountCb(std::function<void()> callback);
bool removeDeviceUnmountCb(uint32_t id);

}  // namespace vel::services::platform
