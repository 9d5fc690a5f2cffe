#pragma once

// What the RATT sender puts on the wire and into its offline store: the parameter table, the
// shared header object every event repeats, the event object, the request and the offline
// document that keeps a failed batch for a later resend. Stateless; any thread.

#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/services/http/HttpRequest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vel::services::telemetry {

// Slots of the parameter table; 2 and 18 are unused.
enum class RattParam : int {
    App = 0,
    Exe = 1,
    State = 3,
    Arch = 4,
    Os = 5,
    FullVers = 6,
    Vers = 7,
    VersRev = 8,
    Correlation = 9,
    Cntry = 10,
    Environment = 11,
    Lang = 12,
    MacHash = 13,
    OstHash = 14,
    OsVersion = 15,
    Session = 16,
    VersSpa = 17,
    Subl = 19,
    Subs = 20,
    UserId = 21,
    UpdateBucket = 22,
    Timezone = 23,
    AppMode = 24,
};
inline constexpr int kRattParamCount = 25;

inline constexpr std::chrono::milliseconds kRattRequestTimeout{5000};
inline constexpr int kRattFeatureArea = 25;
// The platform word the collection service reads.
inline constexpr const char* kRattClientPlatform = "mac";

// The 25 slots; an index out of range is reported, writes nothing and reads "".
class RattParams {
public:
    RattParams() { mValues.fill({}); }
    void setParam(int index, std::string_view text);
    void setParam(RattParam param, std::string_view text) { setParam(static_cast<int>(param), text); }
    std::string getParam(int index) const;
    std::string getParam(RattParam param) const { return getParam(static_cast<int>(param)); }

private:
    std::array<std::string, kRattParamCount> mValues;
};

// The headers, shared object and criticalOffline events of a batch, kept when its request fails.
struct OfflineSet {
    std::unordered_map<std::string, std::string> headers;
    nlohmann::json shared;
    std::vector<vel::foundation::TelemetryEvent> events;
};

// The shared header object of a batch, from the table and the configuration.
nlohmann::json buildRattSharedHeader(const RattParams& params);
// One event object: the shared object with the event's members; errs on a taxonomy that is not
// three dotted parts.
vel::Result<nlohmann::json, std::string> applySharedState(const nlohmann::json& shared,
                                                          const vel::foundation::TelemetryEvent& event);
// A POST of the body to the URL with the four RATT headers added unless present.
vel::services::HttpRequest makeRattRequest(const std::string& url, const RattParams& params, std::string body);
// The compact offline document of a failed batch.
vel::Result<std::string, std::string> makeOfflineDocument(const OfflineSet& set);
// The request of a stored document; nothing when it cannot be used (logged) or holds no event.
std::optional<vel::services::HttpRequest> readOfflineDocument(std::string_view text, const std::string& url);

// The object of the text; logs and gives nothing when it is not one.
std::optional<nlohmann::json> deserialize(std::string_view text);

}  // namespace vel::services::telemetry
