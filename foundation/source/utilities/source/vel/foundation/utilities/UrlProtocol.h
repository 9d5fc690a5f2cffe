#pragma once

// The scheme of a URL as the browser integration decides on it: the text before the first ":".

#include <vel/foundation/result/Result.h>

#include <string>

namespace vel::foundation {

// "mailto" for "mailto:a@b"; the error "Failed to find protocol separator ':' in url[...]" when
// the text has no ":". The scheme is not checked or lower-cased.
Result<std::string, std::string> getProtocol(const std::string& url);

}  // namespace vel::foundation
