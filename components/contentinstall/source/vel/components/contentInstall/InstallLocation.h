#pragma once

// Where a job's game goes, and the per-offer overrides of its flow. The configuration is read on
// every call; any thread.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/foundation/result/Result.h>

#include <string>

namespace vel::components::contentInstall {

// An absolute path without "." or ".." components that, resolved through its existing part
// (links followed), is neither "/" nor in a system folder (/bin, /boot, /dev, /etc, /lib*,
// /proc, /run, /sbin, /sys, /usr, /var), the machine root excepted. Else
// "Install location not allowed [<path>]".
vel::Result<std::string, std::string> checkInstallLocationAllowed(const std::string& path);

// The requested folder of a base game: the catalog's default folder (one component) appended
// unless the path's last component is that folder or the folder with ".app", then ".app" unless
// the path ends with it (case ignored). The result must be allowed as above.
vel::Result<std::string, std::string> requestedInstallLocation(const std::string& requested,
                                                               const std::string& defaultInstallFolder,
                                                               const std::string& offerId);

// "qa.<offer id>.overrideInstallLanguage" when set and not empty (configurable builds), else the
// language.
std::string applyInstallLanguageOverride(const vel::domain::model::OfferId& offerId, const std::string& language);

// Akamai for "qa.cdnOverride" exactly "akamai" or "flags.installForceAkamai"; CloudFlare for
// "qa.cdnOverride" "CloudFlare" in any case; else Unspecified.
DownloadCdn chooseCdn();

}  // namespace vel::components::contentInstall
