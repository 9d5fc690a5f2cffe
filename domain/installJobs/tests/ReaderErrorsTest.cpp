// Every reader against inputs that must be refused, input text to the exact error text; a row
// with an empty error must read.

#include "RecordSamples.h"

#include <vel/domain/model/installJobs/InstallQueueJob.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace vel::domain::model {
namespace {

using nlohmann::json;

template <class T>
std::function<std::string(const json&)> reader() {
    return [](const json& input) {
        auto read = fromJson<T>(input);
        return read.isOk() ? std::string() : read.unwrapErrorUnchecked();
    };
}

const std::map<std::string, std::function<std::string(const json&)>>& readers() {
    static const std::map<std::string, std::function<std::string(const json&)>> all = {
            {"metrics", reader<InstallMetrics>()},
            {"clocks", reader<InstallClocks>()},
            {"volume", reader<VolumeInfo>()},
            {"request", reader<InstallQueueRequest>()},
            {"install", reader<InstallContentRequest>()},
            {"update", reader<UpdateContentRequest>()},
            {"repair", reader<RepairContentRequest>()},
            {"catalog", reader<InstallQueueCatalogData>()},
            {"job", reader<InstallQueueJob>()},
            {"group", reader<InstallQueueGroup>()},
    };
    return all;
}

const char* const kClocks = R"({"prepareTime":1,"downloadPhaseTime":1,"finalizeTime":1,"transferTime":1,"scanTime":1,)"
                            R"("validateTime":1})";  // no "patchBuildTime"

json validJob() {
    InstallQueueJob job;
    job.request = InstallQueueRequest(samples::repair());
    job.catalogData = InstallQueueCatalogData{SoftwareId("sw"), Slug("s"), {MasterTitleId("m")}, Slug(), true};
    job.volumeInfo = VolumeInfo("id", "name", "/path");
    return toJson(job);
}

// The valid job with the given members replaced (a null value sets null) and others removed.
std::string jobWith(const char* members, std::initializer_list<const char*> removed = {}) {
    json job = validJob();
    const json replaced = json::parse(members);
    for (const auto& [key, value] : replaced.items()) job[key] = value;
    for (const char* key : removed) job.erase(key);
    return job.dump();
}

std::string withRequestData(const char* request) {
    json value = json::parse(request);
    value["requestData"] = toJson(samples::requestData(1));
    return value.dump();
}

TEST(ReaderErrors, EachReaderRefusesWithTheFirstFailure) {
    const json clocks = json::parse(kClocks);
    json fullClocks = clocks;
    fullClocks["patchBuildTime"] = 1;
    const std::string metricsWith = json{{"counters", json::object()}, {"clocks", fullClocks}}.dump();
    auto metricsAnd = [&](const char* key, const json& value) {
        json metrics = json::parse(metricsWith);
        metrics[key] = value;
        return metrics.dump();
    };
    auto clocksAnd = [&](const char* key, const json& value) {
        json changed = fullClocks;
        changed[key] = value;
        return changed.dump();
    };
    const std::string install =
            withRequestData(R"({"offerIds":["o"],"installPath":"/p","preferredLanguage":"en","keepUpToDate":true,)"
                            R"("touchupArgument":"","trigger":"t","isITD":false,"contentLocation":""})");
    auto installAnd = [&](const char* key, const json& value) {
        json changed = json::parse(install);
        changed[key] = value;
        return changed.dump();
    };
    const std::string update = withRequestData(R"({"offerIds":["o"],"autoUpdate":false,"trigger":"t"})");
    auto updateAnd = [&](const char* key, const json& value, const char* removed = nullptr) {
        json changed = json::parse(update);
        changed[key] = value;
        if (removed) changed.erase(removed);
        return changed.dump();
    };

    const struct {
        const char* kind;
        std::string input;
        std::string error;
    } table[] = {
            // Install metrics.
            {"metrics", "{}", "failed to find [counters]"},
            {"metrics", R"({"counters":{}})", "failed to find [clocks]"},
            {"metrics", R"({"counters":[],"clocks":{}})", "expected object at key [counters] but found type [array]"},
            {"metrics", json{{"counters", json::object()}, {"clocks", clocks}}.dump(),
             "failed to find [patchBuildTime]"},
            {"metrics", metricsAnd("isDownloadThrottled", 1),
             "expected boolean at key [isDownloadThrottled] but found type [number]"},
            {"metrics", metricsAnd("isDownloadThrottled", nullptr),
             "expected boolean at key [isDownloadThrottled] but found type [null]"},
            {"clocks", clocksAnd("prepareTime", "5"), "expected number at key [prepareTime] but found type [string]"},
            {"clocks", clocksAnd("validateTime", 1e300), "number out of range at key [validateTime]"},
            {"clocks", "[]", "failed to find [prepareTime]"},
            // Volumes.
            {"volume", R"({"deviceId":"a","deviceName":"b"})", "failed to find [devicePath]"},
            {"volume", R"({"deviceId":5,"deviceName":"b","devicePath":"/"})",
             "expected string at key [deviceId] but found type [number]"},
            // Requests.
            {"request", R"({"index":5,"value":{}})", "unknown index [5]"},
            {"request", R"({"index":-1,"value":{}})", "unknown index [-1]"},
            {"request", R"({"index":"1","value":{}})", "expected number at key [index] but found type [string]"},
            {"request", R"({"index":2.7})", "failed to find [value]"},
            {"request", R"({"index":0})", "failed to find [value]"},
            {"request", R"({"index":0,"value":[]})", "expected object at key [value] but found type [array]"},
            {"request", R"({"index":2.7,"value":{"offerId":"o"}})", "failed to find [autoUpdate]"},
            {"request", R"({"index":1e300,"value":{}})", "unknown index [1e+300]"},
            {"request", R"({"index":-1e300,"value":{}})", "unknown index [-1e+300]"},
            // Past 32 bits: cutting would have made it 1.
            {"request", R"({"index":4294967297,"value":{}})", "unknown index [4294967297]"},
            {"request", R"({"index":0,"value":{"anything":1}})", ""},
            {"install", installAnd("offerIds", json::array({1})), "expected string but found type [number]"},
            {"install", installAnd("slug", nullptr), "expected string at key [slug] but found type [null]"},
            {"install", installAnd("requestData", "x"), "expected object at key [requestData] but found type [string]"},
            {"install", installAnd("requestData", json::object()), "failed to find [requestOwner]"},
            {"install", installAnd("isITD", "no"), "expected boolean at key [isITD] but found type [string]"},
            {"update", updateAnd("offerIds", json::array({1})), ""},
            {"update", updateAnd("offerId", 1, "offerIds"), "expected string at key [offerId] but found type [number]"},
            {"update", updateAnd("slug", "s", "offerIds"), "failed to find [offerId]"},
            {"update", updateAnd("skipDlcDiscovery", "x"),
             "expected boolean at key [skipDlcDiscovery] but found type [string]"},
            {"repair", withRequestData(R"({"offerId":"o","trigger":"t","launchWhenDone":"x"})"), ""},
            {"repair", withRequestData(R"({"offerId":"o"})"), "failed to find [trigger]"},
            // Catalog data.
            {"catalog", R"({"softwareId":"s","masterTitleIds":["a",1],"isBaseGame":true})",
             "expected string but found type [number]"},
            {"catalog", R"({"softwareId":"s","isBaseGame":true})", "failed to find [masterTitleIds]"},
            {"catalog", R"({"softwareId":"s","slug":null,"masterTitleIds":[],"isBaseGame":true})",
             "expected string at key [slug] but found type [null]"},
            {"catalog", R"({"softwareId":"s","baseGameSlug":5,"masterTitleIds":[],"isBaseGame":true})",
             "expected string at key [baseGameSlug] but found type [number]"},
            {"catalog", R"({"softwareId":"s","masterTitleIds":[],"isBaseGame":1})",
             "expected boolean at key [isBaseGame] but found type [number]"},
            // Jobs.
            {"job", validJob().dump(), ""},
            {"job", jobWith(R"({"status":"paused"})"), ""},
            {"job", jobWith(R"({"previousStatus":7})"), ""},
            {"job", jobWith(R"({"currentDiskNo":-0.5})"), ""},
            {"job", jobWith(R"({"status":5,"metrics":[]})", {"id"}), "failed to find [id]"},
            {"job", jobWith(R"({"previousStatus":"Waiting"})"), "invalid name lookup value: Waiting"},
            {"job", jobWith("{}", {"status"}), "failed to find [status]"},
            {"job", jobWith(R"({"status":"Stopped"})"), "invalid name lookup value: Stopped"},
            {"job", jobWith(R"({"metrics":{}})"), "failed to find [counters]"},
            {"job", jobWith(R"({"requestedTimeUtc":"now"})"),
             "expected number at key [requestedTimeUtc] but found type [string]"},
            {"job", jobWith(R"({"requestedTimeUtc":-1})"), "number out of range at key [requestedTimeUtc]"},
            {"job", jobWith(R"({"requestedTimeUtc":1e300})"), "number out of range at key [requestedTimeUtc]"},
            {"job", jobWith(R"({"offerId":null})"), "expected string at key [offerId] but found type [null]"},
            {"job", jobWith(R"({"modifyType":"Uninstall"})"), "invalid name lookup value: Uninstall"},
            {"job", jobWith(R"({"pauseReason":"Bored"})"), "invalid name lookup value: Bored"},
            {"job", jobWith(R"({"currentDiskNo":-1.5})"), "number out of range at key [currentDiskNo]"},
            {"job", jobWith(R"({"currentDiskNo":1e30})"), "number out of range at key [currentDiskNo]"},
            {"job", jobWith(R"({"expectingDiskNo":4294967296})"), "number out of range at key [expectingDiskNo]"},
            {"job", jobWith(R"({"expectingDiskNo":-1})"), "number out of range at key [expectingDiskNo]"},
            {"job", jobWith("{}", {"request"}), "failed to find [request]"},
            {"job", jobWith(R"({"request":null})"), "failed to find [index]"},
            {"job", jobWith(R"({"request":{"index":9,"value":{}}})"), "unknown index [9]"},
            {"job", jobWith(R"({"catalogData":null})"), "expected object at key [catalogData] but found type [null]"},
            {"job", jobWith(R"({"catalogData":{"softwareId":"s"}})"), "failed to find [masterTitleIds]"},
            {"job", jobWith(R"({"volumeInfo":{"deviceId":"a"}})"), "failed to find [deviceName]"},
            {"job", jobWith(R"({"volumeInfo":null})"), "failed to find [deviceId]"},
            // Groups.
            {"group", R"({"jobs":[]})", ""},
            {"group", R"({"jobs":[1]})", "expected object but found type [number]"},
            {"group", R"({"jobs":{}})", "expected array at key [jobs] but found type [object]"},
            {"group", R"({"job":[]})", "failed to find [jobs]"},
            {"group", R"({"jobs":[)" + validJob().dump() + R"(,{}]})", "failed to find [id]"},
    };
    for (const auto& row : table) {
        const auto& read = readers().at(row.kind);
        EXPECT_EQ(read(json::parse(row.input)), row.error) << row.kind << ": " << row.input;
    }
}

}  // namespace
}  // namespace vel::domain::model
