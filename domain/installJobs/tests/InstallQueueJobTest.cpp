/*
 * Checks a queued job as a whole: its JSON form, its accessors, the names of its enums and how
 * much its reader forgives. filledJob wraps a sample request in a job with its optional parts set;
 * the tests write that job, read it back and compare it with the original. Python serves as the
 * reference for the printed text, which must have sorted keys and no spaces. Mistyped numbers and
 * flags fall back to defaults, while an unknown enum text or a request without a value makes the
 * read fail.
 */
#include "RecordSamples.h"

#include <vel/domain/model/installJobs/InstallQueueJob.h>

#include <vel/foundation/testing/AssertRecorder.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

namespace vel::domain::model {
namespace {

using download::ModifyContentFlowStep;
using nlohmann::json;

// The type is stored as given and is not checked against the request, so callers have to pass a
// matching pair. The request is taken by value and moved in.
InstallQueueJob filledJob(InstallQueueRequest request, ModifyType type) {
    InstallQueueJob job;
    job.id = Uuid("3f2a9c1e-7b4d-4e8a-9c2f-0d1e2f3a4b5c");
    job.previousStatus = JobStatus::Started;
    job.status = JobStatus::Paused;
    job.metrics.counters = {1024, 2, 1, 0};
    job.metrics.clocks.prepareTime = 0.1f;
    job.metrics.addStepTiming(ModifyContentFlowStep::Downloading, 1024, 0.1f);
    job.metrics.addStepTiming(ModifyContentFlowStep::Verifying, 0, 2.5f);
    job.requestedTimeUtc = 1700000000;
    job.finishedTimeUtc = 0;
    job.offerId = OfferId("Origin.OFR.50.0001");
    job.modifyType = type;
    job.pauseReason = PauseReason::WrongDisk;
    job.currentDiskNo = 1;
    job.expectingDiskNo = 2;
    job.isInPlaceUpdate = true;
    job.isKvp = false;
    job.request = std::move(request);
    InstallQueueCatalogData catalog;
    catalog.softwareId = SoftwareId("sw-1");
    catalog.slug = Slug("catalog-slug");
    // The repeated "b" is dropped and the order of insertion is lost: the JSON check below expects
    // exactly a, then b.
    for (const char* id : {"b", "a", "b"}) catalog.masterTitleIds.emplace(id);
    catalog.baseGameSlug = Slug("base");
    catalog.isBaseGame = false;
    job.catalogData = catalog;
    job.volumeInfo = VolumeInfo("1b2c-uuid", "Games", "/mnt/games");
    return job;
}

// Sends the text through Python's json module, which parses it and prints it again with sorted
// keys and bare separators. Python prints a double with the shortest digits that read back as the
// same value, so the comparison pins the text of numbers as well as the key order.
std::string pythonCanonical(const std::string& text) {
    const auto result = Quarn::Test::RunPython(
            "import json,sys;print(json.dumps(json.load(sys.stdin),sort_keys=True,separators=(\",\",\":\")))", {},
            text);
    // A fatal ASSERT needs a function returning void, so a failed run is noted here and the
    // function goes on with whatever output there was.
    EXPECT_TRUE(result.ok()) << result.err;
    // Python's print ends with a newline that dump does not write, so it has to come off before
    // the texts are compared.
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(InstallQueueJobs, EveryKindWrittenInPythonsFormAndReadBack) {
    // Stands first because the comparisons below need Python for pythonCanonical.
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    const InstallQueueJob jobs[] = {
            filledJob(InstallQueueRequest(samples::install()), ModifyType::Install),
            filledJob(InstallQueueRequest(samples::update()), ModifyType::Update),
            filledJob(InstallQueueRequest(samples::repair()), ModifyType::Repair),
            filledJob(InstallQueueRequest(samples::changeLanguage()), ModifyType::ChangeLanguage),
    };
    for (const auto& job : jobs) {
        const std::string text = toJson(job).dump();
        EXPECT_EQ(text, pythonCanonical(text));
        // The reader gets the parsed text and not the value from toJson, so a number that prints
        // badly would be caught.
        const json written = json::parse(text);
        EXPECT_EQ(written["catalogData"]["masterTitleIds"], json::array({"a", "b"}));
        EXPECT_EQ(written["metrics"]["clocks"]["prepareTime"].dump(), "0.10000000149011612");
        auto back = fromJson<InstallQueueJob>(written);
        ASSERT_TRUE(back.isOk()) << back.peekErrorUnchecked();
        EXPECT_EQ(back.peekUnchecked(), job) << text;

        // Absent optional parts are left out, never null, and stay absent.
        InstallQueueJob bare = job;
        bare.catalogData.reset();
        bare.volumeInfo.reset();
        const json bareJson = toJson(bare);
        EXPECT_FALSE(bareJson.contains("catalogData"));
        EXPECT_FALSE(bareJson.contains("volumeInfo"));
        auto bareBack = fromJson<InstallQueueJob>(bareJson);
        ASSERT_TRUE(bareBack.isOk()) << bareBack.peekErrorUnchecked();
        EXPECT_FALSE(bareBack.peekUnchecked().catalogData.has_value());
        EXPECT_FALSE(bareBack.peekUnchecked().volumeInfo.has_value());
        EXPECT_EQ(bareBack.peekUnchecked(), bare);
    }

    InstallQueueGroup group;
    group.jobs.assign(std::begin(jobs), std::end(jobs));
    const std::string groupText = toJson(group).dump();
    EXPECT_EQ(groupText, pythonCanonical(groupText));
    EXPECT_EQ(fromJson<InstallQueueGroup>(json::parse(groupText)).unwrapUnchecked(), group);
    // An empty group still writes its member, as an empty array and not as null.
    EXPECT_EQ(toJson(InstallQueueGroup{}).dump(), R"({"jobs":[]})");

    // A job never given a request writes only its index and cannot be read back.
    const InstallQueueJob fresh;
    const json freshJson = toJson(fresh);
    // These are the values of a job nobody has filled in. modifyType says Install although no
    // request is held, so on its own it does not prove that there is an install request.
    EXPECT_EQ(freshJson["id"], "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(freshJson["request"].dump(), R"({"index":0})");
    EXPECT_EQ(freshJson["status"], "NotStarted");
    EXPECT_EQ(freshJson["modifyType"], "Install");
    EXPECT_EQ(freshJson["pauseReason"], "Unknown");
    // The request reader wants a "value" member even for index 0, where its content does not
    // matter. A fresh job writes none, hence the error.
    EXPECT_EQ(fromJson<InstallQueueJob>(freshJson).unwrapErrorUnchecked(), "failed to find [value]");
}

TEST(InstallQueueJobs, AccessorsPreferTheCatalogData) {
    InstallQueueJob job = filledJob(InstallQueueRequest(samples::update()), ModifyType::Update);
    EXPECT_EQ(job.getSoftwareId(), SoftwareId("sw-1"));
    EXPECT_EQ(job.getSlug(), Slug("catalog-slug"));
    EXPECT_EQ(job.getRequestData(), samples::requestData(2));
    EXPECT_EQ(job.getTrigger(), "auto");
    EXPECT_TRUE(job.isAutoUpdate());
    // Without the catalog the slug falls back to the one in the request, while the software id has
    // no such fallback and comes back empty.
    job.catalogData.reset();
    EXPECT_EQ(job.getSoftwareId(), SoftwareId());
    EXPECT_EQ(job.getSlug(), Slug("other-game"));

    // With neither catalog nor request these accessors answer with empty values and do not throw.
    const InstallQueueJob fresh;
    EXPECT_EQ(fresh.getSlug(), Slug());
    EXPECT_EQ(fresh.getTrigger(), "");
    EXPECT_EQ(fresh.getRequestData(), ownership::RequestData{});
    EXPECT_FALSE(fresh.isAutoUpdate());
}

TEST(InstallQueueJobs, NameTables) {
    const std::pair<JobStatus, const char*> statuses[] = {
            {JobStatus::NotStarted, "NotStarted"}, {JobStatus::Pending, "Pending"},
            {JobStatus::Started, "Started"},       {JobStatus::Paused, "Paused"},
            {JobStatus::Finished, "Finished"},     {JobStatus::Canceling, "Canceling"}};
    for (const auto& [value, name] : statuses) {
        EXPECT_EQ(getString(value), name);
        EXPECT_EQ(fromString<JobStatus>(std::string(name)).unwrapUnchecked(), value);
    }
    // Reading ignores letter case but not spelling or blanks: a doubled l is refused, and so is
    // the leading space in " Manual" further down. The error repeats the input unchanged.
    EXPECT_EQ(fromString<JobStatus>("paused").unwrapUnchecked(), JobStatus::Paused);
    EXPECT_EQ(fromString<JobStatus>("CANCELING").unwrapUnchecked(), JobStatus::Canceling);
    EXPECT_EQ(fromString<JobStatus>("Cancelling").unwrapErrorUnchecked(), "invalid name lookup value: Cancelling");

    const char* reasons[] = {"Unknown",         "Manual", "Logout",    "Shutdown",     "Offline",   "NextDisk",
                             "Unauthenticated", "Error",  "WrongDisk", "TokenExpired", "GameLaunch"};
    // The position in the list is the number of the enumerator, so the list has to keep the enum's
    // order. A new reason goes at the end and raises this bound, and the undefined value 11 used
    // below has to move with it.
    for (int32_t i = 0; i < 11; ++i) {
        EXPECT_EQ(getString(static_cast<PauseReason>(i)), reasons[i]);
        EXPECT_EQ(fromString<PauseReason>(reasons[i]).unwrapUnchecked(), static_cast<PauseReason>(i));
    }
    EXPECT_EQ(fromString<PauseReason>("gamelaunch").unwrapUnchecked(), PauseReason::GameLaunch);
    EXPECT_EQ(fromString<PauseReason>(" Manual").unwrapErrorUnchecked(), "invalid name lookup value:  Manual");

    // Declared ahead of the two bad lookups so that it catches their asserts, in the order of the
    // calls.
    foundation::testing::AssertRecorder asserts;
    EXPECT_EQ(getString(static_cast<PauseReason>(11)), "***enum-string-undefined***");
    EXPECT_EQ(getString(static_cast<JobStatus>(-1)), "***enum-string-undefined***");
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 2u);
    // The level is Fatal, yet getString returned a placeholder text above: with the recorder in
    // place the call goes on after the assert.
    EXPECT_EQ(reports[0].level, foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
    EXPECT_EQ(reports[0].function, "getString");
    EXPECT_EQ(reports[0].message, "invalid name lookup value: 11");
    EXPECT_EQ(reports[1].message, "invalid name lookup value: -1");

    // A job holding such a value is written with the text and then refused.
    InstallQueueJob job = filledJob(InstallQueueRequest(samples::repair()), ModifyType::Repair);
    job.pauseReason = static_cast<PauseReason>(11);
    // toJson writes the placeholder as if it were a name. The reader does not know it and refuses
    // the whole job, so a bad enum value shows up on load and is not replaced by a default.
    EXPECT_EQ(fromJson<InstallQueueJob>(toJson(job)).unwrapErrorUnchecked(),
              "invalid name lookup value: ***enum-string-undefined***");
}

TEST(InstallQueueJobs, LenientMembersAndNames) {
    // Starts from a valid job and then spoils single members, so the result shows which fallbacks
    // apply while the rest still reads.
    json job = toJson(filledJob(InstallQueueRequest(samples::repair()), ModifyType::Repair));
    job.erase("previousStatus");
    job.erase("finishedTimeUtc");
    job["status"] = "started";
    // The fraction is cut off, not rounded up: the result is 1700000000.
    job["requestedTimeUtc"] = 1700000000.9;
    job["isKvp"] = "true";
    // Flags are not converted from numbers or text. filledJob set this one to true, so reading
    // false shows that the default was applied and 1 was not taken as true.
    job["isInPlaceUpdate"] = 1;
    job["modifyType"] = "REPAIR";
    auto read = fromJson<InstallQueueJob>(job);
    ASSERT_TRUE(read.isOk()) << read.peekErrorUnchecked();
    EXPECT_EQ(read.peekUnchecked().previousStatus, JobStatus::NotStarted);
    EXPECT_EQ(read.peekUnchecked().status, JobStatus::Started);
    EXPECT_EQ(read.peekUnchecked().requestedTimeUtc, 1700000000u);
    EXPECT_EQ(read.peekUnchecked().finishedTimeUtc, 0u);
    EXPECT_FALSE(read.peekUnchecked().isKvp);
    EXPECT_FALSE(read.peekUnchecked().isInPlaceUpdate);
    EXPECT_EQ(read.peekUnchecked().modifyType, ModifyType::Repair);
    // Writing restores the usual spelling, so a name read as "started" goes out as "Started".
    EXPECT_EQ(toJson(read.peekUnchecked())["status"], "Started");

    // A number is not taken as the value of an enumerator. 7 reads like an absent member and gives
    // NotStarted.
    job["previousStatus"] = 7;
    job["finishedTimeUtc"] = "later";
    read = fromJson<InstallQueueJob>(job);
    ASSERT_TRUE(read.isOk()) << read.peekErrorUnchecked();
    EXPECT_EQ(read.peekUnchecked().previousStatus, JobStatus::NotStarted);
    EXPECT_EQ(read.peekUnchecked().finishedTimeUtc, 0u);
    // Out of range is the lenient default too.
    job["finishedTimeUtc"] = -5;
    EXPECT_EQ(fromJson<InstallQueueJob>(job).unwrapUnchecked().finishedTimeUtc, 0u);

    // A catalog without slugs reads them empty and writes them as empty strings.
    const json catalog = {{"softwareId", "sw"}, {"masterTitleIds", json::array()}, {"isBaseGame", true}};
    auto data = fromJson<InstallQueueCatalogData>(catalog);
    ASSERT_TRUE(data.isOk()) << data.peekErrorUnchecked();
    EXPECT_EQ(data.peekUnchecked().slug, Slug());
    EXPECT_EQ(data.peekUnchecked().baseGameSlug, Slug());
    EXPECT_EQ(toJson(data.peekUnchecked()).dump(),
              R"({"baseGameSlug":"","isBaseGame":true,"masterTitleIds":[],"slug":"","softwareId":"sw"})");
}

}  // namespace
}  // namespace vel::domain::model
