#pragma once

// What changed, for the service's IPC clients: the whole catalog as its JSON document, the install
// records after an install-state change, a copy of the install queue, and the queue's readiness.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/installJobs/InstallQueueJob.h>
#include <vel/domain/modelwire/ContentWire.h>
#include <vel/domain/modelwire/InstallJobsWire.h>

#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::content {

struct CatalogUpdated {
    // The catalog's compact JSON document, carried as text: the load never parses it.
    std::string serializedContent;

    bool operator==(const CatalogUpdated&) const = default;
    friend constexpr auto wireFields(std::type_identity<CatalogUpdated>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("serializedContent", &CatalogUpdated::serializedContent));
    }
};

// All three empty: the install store controller has queued a save of the store.
struct InstallUpdated {
    std::vector<model::content::OfferKey> offerKeys;
    std::vector<model::content::ContentInstallInfo> contentInfo;  // the install store's order
    std::vector<model::SoftwareId> softwareIds;

    bool operator==(const InstallUpdated&) const = default;
    friend constexpr auto wireFields(std::type_identity<InstallUpdated>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("offerKeys", &InstallUpdated::offerKeys),
                               wire::field("contentInfo", &InstallUpdated::contentInfo),
                               wire::field("softwareIds", &InstallUpdated::softwareIds));
    }
};

struct InstallQueueUpdated {
    std::vector<model::InstallQueueGroup> queue;   // waiting jobs, group by group, queue order
    std::vector<model::InstallQueueJob> complete;  // the finished jobs the queue keeps

    bool operator==(const InstallQueueUpdated&) const = default;
    friend constexpr auto wireFields(std::type_identity<InstallQueueUpdated>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("queue", &InstallQueueUpdated::queue),
                               wire::field("complete", &InstallQueueUpdated::complete));
    }
};

struct InstallQueueReadiness {
    bool ready = false;  // the queue accepts work

    bool operator==(const InstallQueueReadiness&) const = default;
    friend constexpr auto wireFields(std::type_identity<InstallQueueReadiness>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("ready", &InstallQueueReadiness::ready));
    }
};

}  // namespace vel::domain::messages::content
