#pragma once

// The agent's answer to DetectBundles: per entry, in order, the bundle its install check finds
// (reported) or the bundle path it names (registered), never both.
//
// A named path is outside input: it is registered only when it is absolute, lies inside the
// install root (vel::fs::resolveInside), is a folder reached through no link, and its
// "Contents/Info.plist" names the entry's install-check key; otherwise the entry's error line
// gives the reason and nothing is registered.

#include <vel/domain/messages/content/DetectBundles.h>
#include <vel/foundation/result/Result.h>

#include <string>

namespace vel::apps {

// "machine.downloadInPlaceDir" when set, else the default games folder.
std::string bundleInstallRoot();

// The checks above for one path and its expected identifier; the resolved path or the reason.
vel::Result<std::string, std::string> checkBundlePath(const std::string& bundlePath, const std::string& identifier,
                                                      const std::string& root);

// Resolves, reports or registers every entry; the answer lists what was found, in request order.
vel::domain::messages::content::VerifyDetectedBundles detectBundles(
        const vel::domain::messages::content::DetectBundles& request);

}  // namespace vel::apps
