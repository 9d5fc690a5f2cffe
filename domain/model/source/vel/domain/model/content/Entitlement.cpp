/*
 * Answers questions about one entitlement from its catalog data and backend record.
 */
#include <vel/domain/model/content/Entitlement.h>

#include <vel/domain/model/ownership/Ownership.h>

namespace vel::domain::model::content {

EntitlementId Entitlement::getEntitlementId() const { return EntitlementId(std::to_string(ostrelEntitlement.entId)); }

bool Entitlement::isExternallyManaged() const {
    return ownership::isSteamExternalType(static_cast<ExternalType>(ostrelEntitlement.externalType));
}

// force replaces the active test alone; an empty software id or a non-base game still gives false.
bool Entitlement::isPlayableBaseGame(bool force) const {
    return (force || isActive()) && !catalogIds.softwareId.get().empty() && catalogDef.isBaseGame;
}

}  // namespace vel::domain::model::content
