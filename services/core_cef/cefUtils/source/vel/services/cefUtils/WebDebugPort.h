#pragma once

// Whether the embedded browser opens a remote-debugging port, and which. A debugger on that port
// drives every page and reads its sessions, so it opens only on the maker's internal machines,
// in developer mode, when "cef.webDebugEnabled" (default: "qt.webDebugEnabled", default false)
// holds and "app.<executable file name>.webDebugPort" names a port. Any thread.

namespace vel::services::cefUtils {

// 0 when remote debugging is off, else the port; an open port is logged at WARN.
int getWebDebugPort();

}  // namespace vel::services::cefUtils
