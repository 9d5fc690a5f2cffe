#pragma once

// Who owns a game's install folder, told from the marker files other stores leave in it, and
// whether an owner suits an entitlement's platform. No state; any thread.

#include <vel/domain/model/ownership/Ownership.h>

#include <string>

namespace vel::domain::model::ownership {

// "QuarnStore.ini" names the store ("StoreName", exact key, value compared lower-cased); otherwise
// "installScript.vdf" means Steam and no marker the client. NULL, logged, for an empty path or
// one that is not a folder. Marker names are case-sensitive.
PlatformType detectInstallOwner(const std::string& installPath);

// QUARN for QUARN, EPIC, MICROSOFT and LUNA; STEAM for STEAM; NULL otherwise.
PlatformType expectedInstallOwner(PlatformType entitlementPlatform);

// An install the Xbox app owns suits QUARN and MICROSOFT entitlements; any other owner suits the
// platforms whose expected owner it is.
bool ownerMatchesPlatform(PlatformType installOwner, PlatformType entitlementPlatform);

}  // namespace vel::domain::model::ownership
