/*
 * Checks the JSON reader and writer of the install queue update, both by round trip and by the
 * exact text of the first error. Small builders make the jobs, twoGroups() puts them into one
 * update, and both tests start from that update. The first test also hands the text to a Python
 * process, so a mistake shared by reader and writer would still show. The second spoils parts of a
 * good document and compares the error.
 */
#include "MessageSamples.h"

#include <vel/domain/messages/content/InstallQueueUpdatedJson.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vel::domain::messages::content::test {
namespace {

using nlohmann::json;

// The sample job with request data whose owner and source have names, as the document writes them.
InstallQueueJob queuedJob() {
    InstallQueueJob job = samples::job();
    RepairContentRequest repair = samples::repairRequest();
    repair.requestData.requestOwner = ownership::PlatformType::Quarn;
    repair.requestData.requestSource = ownership::RequestSource::Client;
    job.request = repair;
    return job;
}

// A job as made from an update request, before it runs.
InstallQueueJob updateJob() {
    InstallQueueJob job;
    job.request = samples::updateRequest();
    job.modifyType = ModifyType::Update;
    return job;
}

// Starts from the queued job, so it keeps that job's request and differs in id, status and the
// dropped volume info. The id is a parameter because two finished jobs must be told apart when
// their order is checked.
InstallQueueJob finishedJob(const char* id) {
    InstallQueueJob job = queuedJob();
    job.id = Uuid(id);
    job.status = JobStatus::Finished;
    job.volumeInfo.reset();
    return job;
}

// Two groups, the second without jobs, and two finished jobs.
InstallQueueUpdated twoGroups() {
    return {{InstallQueueGroup{{queuedJob(), updateJob()}}, InstallQueueGroup{}},
            {finishedJob("11111111-1111-4111-8111-111111111111"), finishedJob("22222222-2222-4222-8222-222222222222")}};
}

// An empty result means the document was read, so a case that expects an error text fails when the
// reader accepts the document.
std::string errorOf(const json& document) {
    auto read = fromJson(document);
    return read.isError() ? read.unwrapErrorUnchecked() : "";
}

TEST(InstallQueueUpdatedJson, EmptyAndFullDocumentsRoundTrip) {
    auto empty = fromJson(json::parse(R"({"queue":[],"complete":[]})"));
    ASSERT_TRUE(empty.isOk()) << empty.peekErrorUnchecked();
    EXPECT_TRUE(empty.peekUnchecked().queue.empty());
    EXPECT_TRUE(empty.peekUnchecked().complete.empty());
    EXPECT_EQ(toJson(InstallQueueUpdated{}), json::parse(R"({"queue":[],"complete":[]})"));
    // nlohmann::json keeps object keys sorted, so the dumped text has complete before queue
    // although the literal above names queue first. The comparison above does not depend on key
    // order; this one pins the text.
    EXPECT_EQ(toJson(InstallQueueUpdated{}).dump(), R"({"complete":[],"queue":[]})");

    const InstallQueueUpdated update = twoGroups();
    const json document = toJson(update);
    auto back = fromJson(document);
    ASSERT_TRUE(back.isOk()) << back.peekErrorUnchecked();
    EXPECT_TRUE(back.peekUnchecked() == update);

    // The groups' jobs and the finished jobs, in order, as another reader sees them.
    auto run = Quarn::Test::RunPython(
            "import json, sys\nd = json.loads(sys.stdin.read())\n"
            "print(sorted(d))\n"
            "print([[j['id'] for j in g['jobs']] for g in d['queue']])\n"
            "print([(j['id'], j['status']) for j in d['complete']])\n",
            {}, document.dump());
    ASSERT_TRUE(run.ok()) << run.err;
    // updateJob() sets no id, so the second job prints the all-zero Uuid, and the jobless second
    // group prints as an empty list.
    EXPECT_EQ(run.out,
              "['complete', 'queue']\n"
              "[['0f8fad5b-d9cb-469f-a165-70867728950e', '00000000-0000-0000-0000-000000000000'], []]\n"
              "[('11111111-1111-4111-8111-111111111111', 'Finished'), "
              "('22222222-2222-4222-8222-222222222222', 'Finished')]\n");
}

TEST(InstallQueueUpdatedJson, FirstErrorPassesThroughUnchanged) {
    const json good = toJson(twoGroups());
    json badJob = model::toJson(queuedJob());
    badJob["status"] = "Bogus";
    // The expected text comes from the job reader itself, so the cases show that the outer reader
    // adds nothing to it.
    auto refused = model::fromJson<InstallQueueJob>(badJob);
    ASSERT_TRUE(refused.isError());
    const std::string jobText = refused.unwrapErrorUnchecked();
    ASSERT_FALSE(jobText.empty());

    // Copies the good document and sets one key, so cases do not affect each other. With
    // keepComplete false the other list is erased afterwards, which gives a document with two
    // faults.
    const auto with = [&](const char* key, json value, bool keepComplete = true) {
        json document = good;
        document[key] = std::move(value);
        if (!keepComplete) document.erase("complete");
        return document;
    };
    json withoutComplete = good;
    withoutComplete.erase("complete");
    json groupWithBadJob = json::object();
    groupWithBadJob["jobs"] = json::array({badJob});

    struct Case {
        const char* name;
        json document;
        std::string error;
    };
    // The queue is read in full before complete is looked at: with complete missing, a bad job in
    // the queue is reported first, and a sound queue leads to the missing key. A wrong type in
    // place of a list names the key and the type found, while a wrong element names just the
    // types.
    const std::vector<Case> cases = {
            {"no complete, after the whole queue", withoutComplete, "failed to find [complete]"},
            {"no complete, a bad job in the queue first", with("queue", json::array({groupWithBadJob}), false),
             jobText},
            {"no queue", json::parse(R"({"complete":[]})"), "failed to find [queue]"},
            {"queue an object", with("queue", json::object()), "expected array at key [queue] but found type [object]"},
            {"queue element a number", with("queue", json::array({1})), "expected object but found type [number]"},
            {"queue element a number, complete bad too",
             [&] {
                 json document = with("queue", json::array({1}));
                 document["complete"] = "x";
                 return document;
             }(),
             "expected object but found type [number]"},
            {"complete a string", with("complete", "x"), "expected array at key [complete] but found type [string]"},
            {"complete element an array", with("complete", json::array({json::array()})),
             "expected object but found type [array]"},
            {"a finished job the reader refuses", with("complete", json::array({model::toJson(queuedJob()), badJob})),
             jobText},
            {"a group without jobs", with("queue", json::array({json::object()})), "failed to find [jobs]"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.document), c.error) << c.name;
}

}  // namespace
}  // namespace vel::domain::messages::content::test
