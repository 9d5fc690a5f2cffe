#pragma once

// The product token that requests to the API hosts carry in their User-Agent.

#include <cef/CefResource.h>

namespace vel::services::cefUtils {

// Puts " Skirrow/<version>" (the runtime's version text) before the header's first " Chrome/".
// Nothing changes without a version, without " Chrome/", or when the token is already there.
// Any thread.
void tagUserAgent(CefRefPtr<CefRequest> request);

}  // namespace vel::services::cefUtils
