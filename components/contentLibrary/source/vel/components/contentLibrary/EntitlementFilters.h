#pragma once

// Which of the account backend's entitlements reach the library: those left out of the catalog
// lookup (other platforms in Luna mode, Luna vault games outside it, a QA setting per offer), and
// the QA lists of suppressed entitlement ids, offer ids and slugs. No state; any thread.

#include <vel/domain/model/content/Entitlement.h>

#include <string>
#include <vector>

namespace vel::components::contentLibrary {

// True when the entitlement is not to be looked up in the catalog.
bool shouldIgnoreEntitlement(const vel::domain::model::content::OstrelEntitlement& entitlement);

// A "," list: every piece trimmed of spaces, tabs, CR and LF; a final "," adds no piece; empty
// pieces stay.
std::vector<std::string> splitTrimmedList(const std::string& value);
// The same cut, each piece read as its first whitespace-separated word.
std::vector<std::string> splitFirstWords(const std::string& value);

}  // namespace vel::components::contentLibrary
