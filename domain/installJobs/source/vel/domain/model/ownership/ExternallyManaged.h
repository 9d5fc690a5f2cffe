#pragma once

// Whether another store's launcher manages an installed entitlement's files, so the client must
// not modify them. Reads the install folder; any thread.

#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/Entitlement.h>

namespace vel::domain::model::ownership {

// A Steam grant always is; a PDLC otherwise never is; else when Steam or the Xbox app owns the
// install folder (looked at only while the record is installed or being updated, repaired or
// changing language).
bool isExternallyManaged(const content::Entitlement& entitlement, const content::ContentInstallInfo& installInfo);

}  // namespace vel::domain::model::ownership
