#include <vel/components/contentLibrary/EntitlementTelemetry.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <array>
#include <cstddef>
#include <utility>

namespace vel::components::contentLibrary {

namespace {

using vel::foundation::ITelemetry;
using vel::foundation::TelemetryEvent;

constexpr const char kLoadSuccess[] = "entl.load.succ";
constexpr const char kNotificationReceived[] = "entl.notif.received";
constexpr const char kErrorMessage[] = "entl.erro.msg";
constexpr const char kCriticalError[] = "entl.erro.crit";

constexpr const char kSize[] = "size";
constexpr const char kCommand[] = "command";
constexpr const char kTrigger[] = "trigger";
constexpr const char kDuration[] = "dura";
constexpr const char kCode[] = "code";
constexpr const char kErrorText[] = "estr";
constexpr const char kCorrelationId[] = "correlation_id";
constexpr const char kExtendedCode[] = "error_ext_code";
constexpr const char kCertificateFingerprint[] = "certfp";

enum class Command : size_t { OstrelCache = 0, CatalogCache = 1, OstrelWelk = 2, CatalogWelk = 3, ExternalEnts = 4 };

// Constant-initialised, so it is in place before any dynamic initialiser of another file that
// might report.
constexpr std::array<const char*, 5> kCommandNames{"ostrel-cache", "catalog-cache", "ostrel-welk", "catalog-welk",
                                                   "external-ents"};

const char* commandName(Command command) { return kCommandNames[static_cast<size_t>(command)]; }

ITelemetry* installedTelemetry() { return vel::foundation::utils::Singleton<ITelemetry>::getMutableUnchecked(); }

std::string triggerText(EntitlementLoadTrigger trigger) { return vel::domain::model::content::getString(trigger); }

}  // namespace

std::string getString(EntitlementProcessingError error) {
    switch (error) {
    case EntitlementProcessingError::OstrelStoreNotFound: return "OstrelStoreNotFound";
    case EntitlementProcessingError::CatalogNotLoaded: return "CatalogNotLoaded";
    case EntitlementProcessingError::InvalidUserSession: return "InvalidUserSession";
    case EntitlementProcessingError::LostEntitlement: return "LostEntitlement";
    case EntitlementProcessingError::FailedSoftwareDestage: return "FailedSoftwareDestage";
    case EntitlementProcessingError::ParallelRefreshRequests: return "ParallelRefreshRequests";
    case EntitlementProcessingError::SubscriptionError: return "SubscriptionError";
    }
    VEL_ASSERT_UNCONDITIONAL(Error, "unhandled EntitlementProcessingError");
    return "Unknown";
}

// Each report looks for the instance first: with none installed it builds nothing either. The
// attribute kinds follow setParam's overloads: int and int64_t give JSON signed integers,
// unsigned JSON unsigned ones, texts JSON strings.

void reportOstrelLoadSuccess(int size, EntitlementLoadTrigger trigger, const int64_t& duration) {
    ITelemetry* telemetry = installedTelemetry();
    if (telemetry == nullptr) return;
    TelemetryEvent event(kLoadSuccess);
    event.setParam(kSize, size);
    event.setParam(kCommand, commandName(Command::OstrelWelk));
    event.setParam(kTrigger, triggerText(trigger));
    event.setParam(kDuration, duration);
    telemetry->logTelemetryEvent(event);
}

void reportEntitlementNotification(EntitlementLoadTrigger trigger) {
    ITelemetry* telemetry = installedTelemetry();
    if (telemetry == nullptr) return;
    TelemetryEvent event(kNotificationReceived);
    event.setParam(kSize, int32_t{1});
    event.setParam(kCommand, commandName(Command::OstrelWelk));
    event.setParam(kTrigger, triggerText(trigger));
    telemetry->logTelemetryEvent(event);
}

void reportOstrelCriticalError(unsigned code, const std::string& text, EntitlementLoadTrigger trigger,
                               const std::string& correlationId, std::string_view certificateFingerprint) {
    ITelemetry* telemetry = installedTelemetry();
    if (telemetry == nullptr) return;
    TelemetryEvent event(kCriticalError);
    event.setParam(kCode, code);
    event.setParam(kErrorText, text);
    event.setParam(kCommand, commandName(Command::OstrelWelk));
    event.setParam(kTrigger, triggerText(trigger));
    event.setParam(kCorrelationId, correlationId);
    event.setParam(kCertificateFingerprint, std::string(certificateFingerprint));
    telemetry->logTelemetryEvent(event);
}

void reportCatalogQueryError(unsigned code, const std::string& text, const std::string& correlationId,
                             const int64_t& duration, std::string_view certificateFingerprint) {
    ITelemetry* telemetry = installedTelemetry();
    if (telemetry == nullptr) return;
    TelemetryEvent event(kErrorMessage);
    event.setParam(kCode, code);
    event.setParam(kErrorText, text);
    event.setParam(kCommand, commandName(Command::CatalogWelk));
    event.setParam(kCorrelationId, correlationId);
    event.setParam(kDuration, duration);
    event.setParam(kCertificateFingerprint, std::string(certificateFingerprint));
    telemetry->logTelemetryEvent(event);
}

void reportCatalogLoadSuccess(int size, const int64_t& duration) {
    ITelemetry* telemetry = installedTelemetry();
    if (telemetry == nullptr) return;
    TelemetryEvent event(kLoadSuccess);
    event.setParam(kSize, size);
    event.setParam(kDuration, duration);
    event.setParam(kCommand, commandName(Command::CatalogWelk));
    telemetry->logTelemetryEvent(event);
}

void reportEntitlementProcessingError(EntitlementProcessingError error, const std::string& text,
                                      EntitlementLoadTrigger trigger) {
    ITelemetry* telemetry = installedTelemetry();
    if (telemetry == nullptr) return;
    TelemetryEvent event(kErrorMessage);
    event.setParam(kCommand, getString(error));
    event.setParam(kErrorText, text);
    event.setParam(kTrigger, triggerText(trigger));
    telemetry->logTelemetryEvent(event);
}

void reportExternalRefreshError(unsigned code, const std::string& text, EntitlementLoadTrigger trigger,
                                int64_t duration, unsigned extendedCode, const std::string& correlationId,
                                std::string_view certificateFingerprint) {
    ITelemetry* telemetry = installedTelemetry();
    if (telemetry == nullptr) return;
    TelemetryEvent event(kErrorMessage);
    event.setParam(kCode, code);
    event.setParam(kErrorText, text);
    event.setParam(kCommand, commandName(Command::ExternalEnts));
    event.setParam(kTrigger, triggerText(trigger));
    event.setParam(kDuration, duration);
    event.setParam(kExtendedCode, extendedCode);
    event.setParam(kCorrelationId, correlationId);
    event.setParam(kCertificateFingerprint, std::string(certificateFingerprint));
    telemetry->logTelemetryEvent(event);
}

}  // namespace vel::components::contentLibrary
