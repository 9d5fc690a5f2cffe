#include "InstallQueueTestSupport.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>

namespace vel::components::contentInstall::test {
namespace {

using json = nlohmann::json;

// Python's own reading of the text, written back sorted and compact.
std::string pythonCanonical(const std::string& text) {
    const auto result = Quarn::Test::RunPython(
            "import json,sys;print(json.dumps(json.load(sys.stdin),sort_keys=True,separators=(\",\",\":\")))", {},
            text);
    EXPECT_TRUE(result.ok()) << result.err;
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

InstallQueue richQueue() {
    const Family saga{{"m1", "m0"}, "saga"};
    InstallQueue queue;
    Job base = job("base", "swBase", true, saga);
    base.volumeInfo = VolumeInfo("uuid-1", "Games", "/mnt/games");
    base.requestedTimeUtc = 1'798'000'000;
    base.metrics.counters.bytesDownloaded = 1234;
    EXPECT_TRUE(queue.addJob(base).isOk());
    EXPECT_TRUE(queue.addJob(job("dlc", "swDlc", false, saga)).isOk());
    EXPECT_TRUE(queue.addJob(job("bare")).isOk());
    queue.tryStartTopJob();
    EXPECT_TRUE(queue.pauseJob(idOf("base"), PauseReason::WrongDisk).isOk());
    queue.mGroups[1].jobs[0].expectingDiskNo = 2;
    Job done = job("done", "swDone");
    done.status = JobStatus::Finished;
    done.previousStatus = JobStatus::Started;
    done.finishedTimeUtc = 1'798'000'100;
    queue.mCompleteJobs = {done, job("older")};
    return queue;
}

TEST(InstallQueueJson, TheEmptyQueueInPythonsForm) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    const std::string text = toJson(InstallQueue()).dump();
    EXPECT_EQ(text, R"({"complete":[],"queue":[],"schema":{"version":"8"}})");
    EXPECT_EQ(pythonCanonical(text), text);
}

TEST(InstallQueueJson, ARichQueueRoundTripsThroughPythonInOrder) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    InstallQueue queue = richQueue();
    ASSERT_EQ(layout(queue), "base dlc | bare");
    queue.mModified = false;
    const InstallQueue::RunningGames running{OfferId("game")};
    queue.mRunningGames = &running;

    const std::string text = toJson(queue).dump();
    const std::string canonical = pythonCanonical(text);
    EXPECT_EQ(canonical, text);

    auto read = fromJson(json::parse(canonical));
    ASSERT_TRUE(read.isOk()) << read.peekErrorUnchecked();
    const InstallQueue& back = read.peekUnchecked();
    EXPECT_EQ(back.mGroups, queue.mGroups);
    EXPECT_EQ(back.mCompleteJobs, queue.mCompleteJobs);
    EXPECT_TRUE(back.mModified);
    EXPECT_EQ(back.mRunningGames, nullptr);
    EXPECT_EQ(queued(back, "base").pauseReason, PauseReason::WrongDisk);
    EXPECT_TRUE(queued(back, "base").volumeInfo.has_value());
}

TEST(InstallQueueJson, EmptyGroupsAreDroppedOnReading) {
    json document = toJson(richQueue());
    document["queue"].insert(document["queue"].begin() + 1, json{{"jobs", json::array()}});
    auto read = fromJson(document);
    ASSERT_TRUE(read.isOk()) << read.peekErrorUnchecked();
    EXPECT_EQ(layout(read.peekUnchecked()), "base dlc | bare");
}

TEST(InstallQueueJson, TheFirstFailureRefusesTheWholeDocument) {
    const json good = toJson(richQueue());
    struct Row {
        const char* what;
        std::function<void(json&)> spoil;
        std::string error;
    };
    const Row rows[] = {
            {"version as a number", [](json& d) { d["schema"]["version"] = 8; },
             "expected string at key [version] but found type [number]"},
            {"another version", [](json& d) { d["schema"]["version"] = "7"; }, " found version [7] expected [8]"},
            {"no schema", [](json& d) { d.erase("schema"); }, "failed to find [schema]"},
            {"schema not an object", [](json& d) { d["schema"] = "8"; },
             "expected object at key [schema] but found type [string]"},
            {"no complete list", [](json& d) { d.erase("complete"); }, "failed to find [complete]"},
            {"queue not an array", [](json& d) { d["queue"] = json::object(); },
             "expected array at key [queue] but found type [object]"},
            {"a group that is no object", [](json& d) { d["queue"].push_back(3); },
             "expected object but found type [number]"},
            {"a status outside the six", [](json& d) { d["queue"][1]["jobs"][0]["status"] = "Done"; },
             "invalid name lookup value: Done"},
            {"a completed job with a bad reason", [](json& d) { d["complete"][1]["pauseReason"] = "Bored"; },
             "invalid name lookup value: Bored"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        json document = good;
        row.spoil(document);
        auto read = fromJson(document);
        ASSERT_TRUE(read.isError());
        EXPECT_EQ(read.peekErrorUnchecked(), row.error);
    }
}

}  // namespace
}  // namespace vel::components::contentInstall::test
