/*
 * Runs sync attempts in a loop: query() sends the request, handleQueryTimeResponse turns the
 * answer into seconds, and processServerFnResult sets the clock or counts a failure, then arms the
 * timer that leads back to query(), after a failure only while the network is available. The
 * in-flight flag, the failure count and the timer have no lock and belong to the queue's thread,
 * so the constructor and the network callback post their work instead of doing it. A value below 1
 * means failure along the whole path.
 */
#include <vel/services/servertime/ServerTime.h>

#include <vel/config/ConfiguredValue.h>
#include <vel/domain/model/FeatureArea.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/NetworkState.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

// Tasks are named after the step that posts them.
#define SERVERTIME_AT(name) \
    ::vel::foundation::SourceLocation { "", name, __LINE__ }

namespace vel::services::servertime {

// The field name has to match the JSON pointer in handleQueryTimeResponse.
const char* const kServerTimeQuery =
        "\n        query getServerTimestamp {\n            unixTimestampSeconds\n         }\n        ";

namespace {

using namespace std::chrono;
using vel::foundation::utils::Singleton;

constexpr vel::domain::model::FeatureArea kNetworkArea{8};

// Absent in a tool or a test without the platform's network services: no network is watched.
vel::services::platform::IFeatureConnectivity* platformConnectivity() {
    return Singleton<vel::services::platform::IFeatureConnectivity>::getMutableUnchecked();
}

constexpr seconds kQueryTimeout{10};
constexpr seconds kAgreementWindow{30};
constexpr milliseconds kResyncInterval{3'600'000};
constexpr int64_t kDriftReportUs = 500'000;

// The number of earlier failures picks the pause: 0 gives 15 s, 1 gives 30 s, 3 gives 120 s, and 4
// or more stay at 300 s.
milliseconds retryDelay(int32_t failedAttempts) {
    static constexpr seconds kDelays[] = {seconds(15), seconds(30), seconds(60), seconds(120), seconds(300)};
    const int32_t index = failedAttempts < 0 ? 0 : (failedAttempts > 4 ? 4 : failedAttempts);
    return kDelays[index];
}

// Epoch seconds of an HTTP date; the earliest time when it does not parse.
int64_t parseHttpDate(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr) {
        return std::numeric_limits<int64_t>::min();
    }
    // timegm reads the fields as UTC, where mktime would apply the local zone. "Thu, 01 Jan 1970
    // 00:01:40 GMT" gives 100.
    return static_cast<int64_t>(timegm(&tm));
}

// The clock counts microseconds in 64 bits; later seconds cannot be held.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000 - 60;

// Only an integer the clock can hold counts; anything else is no answer.
int64_t integerSeconds(const nlohmann::json& value) {
    // Unsigned goes first because is_number_integer is true for it too, and a value above the
    // int64_t range would turn negative in the signed branch. A float such as 1e300 matches
    // neither branch and gives 0.
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        return v <= static_cast<uint64_t>(kMaxSeconds) ? static_cast<int64_t>(v) : 0;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        return v <= kMaxSeconds ? v : 0;
    }
    return 0;
}

}  // namespace

// mSelf owns a cell holding the object's address, not the object, so a locked weak reference does
// not prolong the life of the ServerTime.
ServerTime::ServerTime(vel::foundation::WorkQueueHandle queue,
                       std::function<void(std::chrono::system_clock::time_point)> onTimeUpdated, ServerTimeHooks hooks)
    : mQueue(queue),
      mOnTimeUpdated(std::move(onTimeUpdated)),
      mHooks(std::move(hooks)),
      mSelf(std::make_shared<ServerTime*>(this)) {
    if (!mOnTimeUpdated) {
        mOnTimeUpdated = [](std::chrono::system_clock::time_point) {};
    }
    if (!mHooks.startTimer) {
        mHooks.startTimer = [queue](std::function<void()> task, milliseconds delay) -> std::shared_ptr<void> {
            return queue.createTimer(
                    vel::foundation::WrappedTask<void()>(std::move(task), SERVERTIME_AT("processServerFnResult")),
                    vel::foundation::WorkQueueTimerMode::SingleShot, delay);
        };
    }
    if (!mHooks.sendQuery) {
        mHooks.sendQuery = [queue](std::function<void(long long)>&& callback) {
            queryServerTime(queue, std::move(callback));
        };
    }
    if (!mHooks.systemNow) {
        mHooks.systemNow = [] { return time_point_cast<microseconds>(system_clock::now()); };
    }
    if (!mHooks.steadyNow) {
        mHooks.steadyNow = [] { return time_point_cast<nanoseconds>(steady_clock::now()); };
    }
    std::weak_ptr<ServerTime*> weak = mSelf;
    if (auto* network = platformConnectivity()) {
        mNetworkCallbackId = network->addNetworkAvailabilityChangedCb(kNetworkArea, [weak](bool available) {
            if (auto self = weak.lock()) {
                (*self)->handleNetworkChanged(available);
            }
        });
    }
    // Posted last: another thread may run the task at once, and by then the hooks must be filled
    // in.
    post([](ServerTime& self) { self.query(); }, SERVERTIME_AT("ServerTime"));
}

ServerTime::~ServerTime() {
    auto* network = platformConnectivity();
    // An id of 0 stands for no registration, and the network service may itself be gone by now.
    if (mNetworkCallbackId != 0 && network != nullptr) {
        network->removeNetworkAvailabilityChangedCb(kNetworkArea, mNetworkCallbackId);
    }
    mSelf.reset();
    mOnTimeUpdated = nullptr;
    mTimer.reset();
}

// Taking a plain function pointer keeps actions from capturing the object: they reach it through
// the weak reference checked here.
void ServerTime::post(void (*action)(ServerTime&), const vel::foundation::SourceLocation& location) {
    std::weak_ptr<ServerTime*> weak = mSelf;
    mQueue.push(vel::foundation::WrappedTask<void()>(
            [weak, action] {
                if (auto self = weak.lock()) {
                    action(**self);
                }
            },
            location));
}

void ServerTime::query() {
    if (mQueryInFlight) {
        return;
    }
    // Set before sending, because queryServerTime calls back at once when no address is
    // configured. Set afterwards, the flag would stay true and block every later attempt.
    mQueryInFlight = true;
    std::weak_ptr<ServerTime*> weak = mSelf;
    mHooks.sendQuery([weak](long long seconds) {
        if (auto self = weak.lock()) {
            (*self)->mQueryInFlight = false;
            (*self)->processServerFnResult(seconds);
        }
    });
}

void ServerTime::handleNetworkChanged(bool available) {
    if (available) {
        post([](ServerTime& self) { self.query(); }, SERVERTIME_AT("handleNetworkChanged"));
    } else {
        // mTimer holds either a retry or the hourly resync, so a lost network stops both. A
        // request under way is not cancelled here, and the failure count stays.
        post([](ServerTime& self) { self.mTimer.reset(); }, SERVERTIME_AT("handleNetworkChanged"));
    }
}

void ServerTime::processServerFnResult(int64_t seconds) {
    // Taken first, so the anchor lies close to the arrival of the answer.
    const SteadyTimePoint steadyNow = mHooks.steadyNow();
    std::weak_ptr<ServerTime*> weak = mSelf;
    auto queryTask = [weak] {
        if (auto self = weak.lock()) {
            (*self)->query();
        }
    };

    if (seconds < 1) {
        VEL_LOG(WARN, "[clock] attempt to sync server time failed: attempts[{}]", mFailedAttempts);
        const milliseconds delay = retryDelay(mFailedAttempts);
        auto* network = platformConnectivity();
        // While the network is down no retry is armed; its return posts a new query. With no
        // connectivity service the next attempt waits for a call to query().
        if (network != nullptr && network->isNetworkAvailable(kNetworkArea)) {
            mTimer.reset();
            mTimer = mHooks.startTimer(queryTask, delay);
        }
        ++mFailedAttempts;
        return;
    }

    const SystemTimePoint serverTime{duration_cast<microseconds>(std::chrono::seconds(seconds))};
    const SystemTimePoint systemNow = mHooks.systemNow();
    mTimer.reset();
    mTimer = mHooks.startTimer(queryTask, kResyncInterval);

    auto& clock = Singleton<vel::IClock>::getMutable();
    const SystemTimePoint before = clock.now();
    // A system clock up to 30 s ahead agrees with the server and is kept: server 1000 with system
    // 1020 gives 1020, while system 1040 or 990 gives 1000. For parsed answers the sum cannot
    // overflow, as the 60 s taken off kMaxSeconds cover this window and the 30 s a date header can
    // add.
    const SystemTimePoint chosen =
            (serverTime < systemNow && systemNow <= serverTime + kAgreementWindow) ? systemNow : serverTime;
    clock.setTrustedTime(chosen, steadyNow);
    const SystemTimePoint after = clock.now();
    mOnTimeUpdated(after);

    if (mFailedAttempts > 0) {
        VEL_LOG(INFO, "[clock] sync to server time restablished: lastsync[{}] now[{}] server[{}]",
                duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), clock.nowSeconds(), seconds);
        mFailedAttempts = 0;
    }
    // In microseconds: a jump of 2 s is 2,000,000 and is logged as 2000.000ms, while shifts of up
    // to half a second go unreported.
    const int64_t drift = (after - before).count();
    if (drift > kDriftReportUs || drift < -kDriftReportUs) {
        VEL_LOG(INFO, "[clock] discontinuous time adjustment for clock drift: now[{}] drift[{:.3f}ms]",
                clock.nowSeconds(), static_cast<double>(drift) / 1000.0);
    }
}

void queryServerTime(vel::foundation::WorkQueueHandle queue, std::function<void(long long)>&& callback) {
    if (vel::config::configuredValue<std::string>("graphql.url", "").empty()) {
        // No address is a supported set-up, not a failed query: said once, and the schedule's
        // back-off asks again, so an address configured later is used.
        static std::once_flag said;
        std::call_once(said, [] { VEL_LOG(INFO, "No graphql url configured: server time is not queried"); });
        callback(0);
        return;
    }
    vel::services::graphql::GetQuery request(kServerTimeQuery, kNetworkArea);
    request.setTimeout(kQueryTimeout);
    request.send(
            queue,
            [callback = std::move(callback)](vel::services::graphql::GraphQLResponse&& response) {
                callback(handleQueryTimeResponse(response));
            },
            SERVERTIME_AT("queryServerTime"));
}

int64_t handleQueryTimeResponse(const vel::services::graphql::GraphQLResponse& response) {
    if (response.statusCode != 200) {
        VEL_LOG(ERROR, "unixTimestampSeconds query failed with {}. Response = {}", response.statusCode, response.body);
        return 0;
    }
    // With exceptions turned off, malformed text gives a discarded value instead of a throw.
    const auto json = nlohmann::json::parse(response.body, nullptr, false);
    if (json.is_discarded()) {
        VEL_LOG(ERROR, "server time request received unexpected graphQL json: '{}'", response.body);
        return 0;
    }
    const nlohmann::json::json_pointer pointer("/data/unixTimestampSeconds");
    // contains() guards at(), which throws on a missing path; an answer whose data is null or
    // empty gives 0.
    int64_t seconds = json.contains(pointer) ? integerSeconds(json.at(pointer)) : 0;
    if (seconds > 0 && response.headers.contains("date")) {
        const int64_t dateSeconds = parseHttpDate(response.headers.get("date"));
        // A date up to 30 s later replaces the body's time: 1000 with date 1020 gives 1020, with
        // date 1040 it stays 1000. The comparison comes first so that an unparsed date, the lowest
        // int64_t, never reaches the subtraction, which would overflow.
        if (seconds < dateSeconds && dateSeconds - seconds <= kAgreementWindow.count()) {
            seconds = dateSeconds;
        }
    }
    return seconds;
}

}  // namespace vel::services::servertime
