#include <vel/components/contentLibrary/TrialTimeQuery.h>

#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/services/graphql/GraphQLRequest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace vel::components::contentLibrary {

namespace {

constexpr vel::domain::model::FeatureArea kTrialTimeArea{21};
constexpr const char* kSecondsPointer = "/data/me/trialTimeRemainingSecondsByContentId";

// A fraction is cut off; a number beyond the range gives its nearest end rather than an
// undefined conversion.
long long toSeconds(const nlohmann::json& number) {
    if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<long long>();
    if (number.is_number_unsigned()) {
        const auto value = number.get<unsigned long long>();
        return value > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                       ? std::numeric_limits<long long>::max()
                       : static_cast<long long>(value);
    }
    const double value = number.get<double>();
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(value);
}

}  // namespace

const char* const kTrialTimeQuery = R"(
    query getTrialTimeRemaining($contentId: String!)
        {
            me {
                trialTimeRemainingSecondsByContentId(contentId: $contentId)
            }
        }
    )";

void fetchEntitlementTrialTime(vel::foundation::WorkQueueHandle queue,
                               const vel::domain::model::auth::AccessToken& accessToken, const std::string& contentId,
                               std::function<void(vel::Result<long long, std::string>&&)> callback) {
    vel::services::graphql::Query query(kTrialTimeQuery, kTrialTimeArea);
    query.setHeader("Authorization", "Bearer " + accessToken.get());
    query.setVariable("contentId", contentId);
    query.send(
            queue,
            [callback = std::move(callback)](vel::services::graphql::GraphQLResponse&& response) {
                if (static_cast<uint32_t>(response.status) != 200) {
                    callback(vel::makeError(std::string("Request for Trial time Failed")));
                    return;
                }
                // A body that is not JSON has no value at the pointer.
                auto parsed = vel::foundation::json::parseObject(response.body);
                const nlohmann::json body = parsed.isOk() ? std::move(parsed.peekUnchecked())
                                                          : nlohmann::json(nlohmann::json::value_t::discarded);
                auto seconds = vel::foundation::json::getNumber(body, kSecondsPointer);
                if (seconds.isError()) {
                    callback(vel::makeError(std::move(seconds.peekErrorUnchecked())));
                    return;
                }
                callback(vel::makeOk(toSeconds(seconds.peekUnchecked())));
            },
            vel::foundation::SourceLocation{__FILE__, "fetchEntitlementTrialTime", __LINE__});
}

}  // namespace vel::components::contentLibrary
