#pragma once

// The "entl" telemetry events of entitlement and catalog loading, one function per kind of
// report, and the reasons for which entitlement processing gives up. Each function builds one
// event and hands it to the process's ITelemetry; with none installed it does nothing. No state;
// any thread.

#include <vel/domain/model/content/ContentEnums.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::components::contentLibrary {

enum class EntitlementProcessingError : int32_t {
    OstrelStoreNotFound = 0,
    CatalogNotLoaded = 1,
    InvalidUserSession = 2,
    LostEntitlement = 3,
    FailedSoftwareDestage = 4,
    ParallelRefreshRequests = 5,
    SubscriptionError = 6,
};

// The value's name; any other value is reported ("unhandled EntitlementProcessingError") and
// gives "Unknown".
std::string getString(EntitlementProcessingError error);

using vel::domain::model::content::EntitlementLoadTrigger;

// Durations in milliseconds; fingerprints arrive as text the caller formatted.
void reportOstrelLoadSuccess(int size, EntitlementLoadTrigger trigger, const int64_t& duration);
void reportEntitlementNotification(EntitlementLoadTrigger trigger);
void reportOstrelCriticalError(unsigned code, const std::string& text, EntitlementLoadTrigger trigger,
                               const std::string& correlationId, std::string_view certificateFingerprint);
void reportCatalogQueryError(unsigned code, const std::string& text, const std::string& correlationId,
                             const int64_t& duration, std::string_view certificateFingerprint);
void reportCatalogLoadSuccess(int size, const int64_t& duration);
// The error's text goes under "command"; the event has no "code".
void reportEntitlementProcessingError(EntitlementProcessingError error, const std::string& text,
                                      EntitlementLoadTrigger trigger);
void reportExternalRefreshError(unsigned code, const std::string& text, EntitlementLoadTrigger trigger,
                                int64_t duration, unsigned extendedCode, const std::string& correlationId,
                                std::string_view certificateFingerprint);

}  // namespace vel::components::contentLibrary
