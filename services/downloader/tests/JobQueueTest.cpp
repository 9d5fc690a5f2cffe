/*
 * Checks how JobQueue deals an ordered job list out to workers: neighbouring jobs with one group
 * range come as one batch, and a job without a group range comes alone. The helpers build lists
 * whose jobs can be told apart by index, and takeRound plays a worker's cycle of takeJobs and then
 * nextJob until it gives nothing. Other tests call the two directly to look at a batch between the
 * steps. The last test runs the cycle on eight threads that share a queue but not a batch, and
 * checks what they took only after they have joined.
 */
#include <vel/services/downloader/JobQueue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vel::services::downloader {
namespace {

using Batches = std::vector<std::vector<int64_t>>;

// The index goes into the source, the journal key and the span, so a mixed-up job differs from the
// one at its place in the list. Index 3 gives "file3" and the source range 30 to 40.
DownloadJob job(int64_t index, std::optional<Range> group) {
    DownloadJob j;
    j.source = "file" + std::to_string(index);
    j.journalKey = "file" + std::to_string(index);
    j.spans = {Span{{index * 10, index * 10 + 10}, 0}};
    j.groupSourceRange = group;
    return j;
}

std::vector<DownloadJob> jobs(const std::vector<std::optional<Range>>& groups) {
    std::vector<DownloadJob> list;
    for (size_t i = 0; i < groups.size(); ++i) list.push_back(job(int64_t(i), groups[i]));
    return list;
}

// One round of a worker: refill, then run the batch to its end. Empty when nothing is left.
std::vector<int64_t> takeRound(JobQueue& queue, JobBatch& batch, const std::vector<DownloadJob>& list) {
    // Once the queue has run out, this leaves nothing to hand out, the loop below never runs, and
    // the empty result tells the caller to stop.
    queue.takeJobs(batch);
    std::vector<int64_t> taken;
    while (auto entry = queue.nextJob(batch)) {
        // jobIndex has to be the job's place in the original list, whichever batch it came in.
        EXPECT_EQ(entry->job, list[size_t(entry->jobIndex)]);
        taken.push_back(entry->jobIndex);
    }
    // The nextJob call that gives nothing also clears the entries already handed out; until then
    // they stay in the batch.
    EXPECT_TRUE(batch.entries.empty());
    return taken;
}

// A single worker takes the whole list, so the batches come back in list order and can be compared
// as they are.
Batches drain(const std::vector<DownloadJob>& list) {
    JobQueue queue(list);
    JobBatch batch;
    Batches batches;
    for (auto taken = takeRound(queue, batch, list); !taken.empty(); taken = takeRound(queue, batch, list)) {
        batches.push_back(taken);
    }
    return batches;
}

// Each row pairs a list with the job indices expected in each batch. Equal ranges join only as
// neighbours: in a, a, b, b, c, n, a the last job has the range of the first two and still makes a
// batch of its own.
TEST(JobQueue, RunsOfOneGroupRangeGoTogether) {
    const Range a{0, 100};
    const Range b{0, 101};  // differs only in its end
    const Range c{1, 101};  // and from b only in its start
    const std::nullopt_t n = std::nullopt;
    const struct {
        const char* name;
        std::vector<std::optional<Range>> groups;
        Batches batches;
    } rows[] = {
            {"three of a group, then one alone", {a, a, a, n}, {{0, 1, 2}, {3}}},
            {"no jobs", {}, {}},
            {"no groups", {n, n, n}, {{0}, {1}, {2}}},
            {"neighbouring groups", {a, a, b, b, c, n, a}, {{0, 1}, {2, 3}, {4}, {5}, {6}}},
            {"alone, then a group", {n, a, a}, {{0}, {1, 2}}},
            {"one range, not neighbours", {a, n, a}, {{0}, {1}, {2}}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(drain(jobs(row.groups)), row.batches) << row.name;
    }
}

// The place in the list belongs to the queue, not to a batch: whichever worker asks next gets the
// next job, so the first gets 0 and 3 and the second 1 and 2.
TEST(JobQueue, WorkersShareOneOrderAndAnEmptyQueueGivesNothing) {
    const std::vector<DownloadJob> list = jobs({std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    JobQueue queue(list);
    JobBatch first, second;
    EXPECT_EQ(takeRound(queue, first, list), std::vector<int64_t>{0});
    EXPECT_EQ(takeRound(queue, second, list), std::vector<int64_t>{1});
    EXPECT_EQ(takeRound(queue, second, list), std::vector<int64_t>{2});
    EXPECT_EQ(takeRound(queue, first, list), std::vector<int64_t>{3});
    EXPECT_TRUE(takeRound(queue, first, list).empty());
    EXPECT_TRUE(takeRound(queue, second, list).empty());

    // With no jobs at all, taking must still leave a batch that can be asked.
    JobQueue empty({});
    JobBatch batch;
    empty.takeJobs(batch);
    EXPECT_TRUE(empty.isExhausted(batch));
    EXPECT_FALSE(empty.nextJob(batch).has_value());
}

TEST(JobQueue, TakingLeavesABatchWithWorkAlone) {
    const Range a{0, 20};
    const std::vector<DownloadJob> list = jobs({a, a, std::nullopt});
    JobQueue queue(list);
    JobBatch batch;
    queue.takeJobs(batch);
    // Both jobs of the group came in one take; the ungrouped third stays in the queue.
    ASSERT_EQ(batch.entries.size(), 2u);
    ASSERT_EQ(queue.nextJob(batch)->jobIndex, 0);
    EXPECT_FALSE(queue.isExhausted(batch));
    queue.takeJobs(batch);  // one entry left: nothing taken
    // Still two because nextJob steps past an entry without removing it. A take at this point
    // would have changed the count or lost job 1.
    EXPECT_EQ(batch.entries.size(), 2u);
    EXPECT_EQ(queue.nextJob(batch)->jobIndex, 1);
}

// A worker takes before every next job, so it refills as soon as its batch is used up, before
// nextJob has emptied it. It still gets the next run; compared with the job it last ran, an
// ungrouped one, it would get nothing and end with jobs left.
TEST(JobQueue, RefillRightAfterTheLastEntry) {
    const Range a{0, 20};
    const std::vector<DownloadJob> list = jobs({std::nullopt, a, a});
    JobQueue queue(list);
    JobBatch batch;
    queue.takeJobs(batch);
    ASSERT_EQ(queue.nextJob(batch)->jobIndex, 0);
    // Used up, although the entry of job 0 is still in the batch.
    ASSERT_TRUE(queue.isExhausted(batch));
    queue.takeJobs(batch);
    // Two and not three: the refill replaces the used entry instead of adding to it.
    ASSERT_EQ(batch.entries.size(), 2u);
    EXPECT_EQ(queue.nextJob(batch)->jobIndex, 1);
    EXPECT_EQ(queue.nextJob(batch)->jobIndex, 2);
    EXPECT_FALSE(queue.nextJob(batch).has_value());

    // Taking before every next job, ungrouped jobs never pile up in the batch.
    const std::vector<DownloadJob> singles = jobs(std::vector<std::optional<Range>>(100));
    JobQueue many(singles);
    JobBatch one;
    for (int64_t i = 0; i < 100; ++i) {
        many.takeJobs(one);
        ASSERT_EQ(many.nextJob(one)->jobIndex, i);
        // Each refill drops the entry used before it, so the size stays 1 instead of growing to i
        // + 1.
        EXPECT_EQ(one.entries.size(), 1u);
    }
    many.takeJobs(one);
    EXPECT_FALSE(many.nextJob(one).has_value());
}

TEST(JobQueue, EightWorkersDrainTenThousandJobs) {
    constexpr size_t kJobs = 10000;
    constexpr int kWorkers = 8;
    // Runs of 1 to 50 jobs, each run one group range or (a third of them) ungrouped singles.
    std::mt19937 random(42);
    std::vector<std::optional<Range>> groups;
    std::vector<int64_t> runOf;
    // The run number is also the start of its group range, so two grouped runs side by side never
    // share a range and cannot merge into one batch.
    for (int64_t run = 0; groups.size() < kJobs; ++run) {
        const bool grouped = random() % 3 != 0;
        // The last run is cut short so that the list ends at exactly kJobs.
        const size_t length = std::min<size_t>(1 + random() % 50, kJobs - groups.size());
        for (size_t i = 0; i < length; ++i) {
            groups.push_back(grouped ? std::optional<Range>(Range{run, run + 1}) : std::nullopt);
            // The size is read after the push, so a single at place 0 gets -2 and one at place 1
            // gets -3. These are all different and never meet a grouped run's number, which is 0
            // or more.
            runOf.push_back(grouped ? run : -1 - int64_t(groups.size()));  // each single its own run
        }
    }
    const std::vector<DownloadJob> list = jobs(groups);
    JobQueue queue(list);

    // Sized before the threads start; each writes only to its own element, so the results need no
    // lock.
    std::vector<Batches> taken(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            JobBatch batch;
            batch.workerIndex = w;
            for (;;) {
                queue.takeJobs(batch);
                std::vector<int64_t> indices;
                while (auto entry = queue.nextJob(batch)) {
                    // A changed job leaves -1 ahead of its index, which the checks after the join
                    // report.
                    if (entry->job != list[size_t(entry->jobIndex)]) indices.push_back(-1);
                    indices.push_back(entry->jobIndex);
                }
                if (indices.empty()) return;
                taken[size_t(w)].push_back(indices);
            }
        });
    }
    // The results may be read only after every worker has ended.
    for (auto& worker : workers) worker.join();

    std::vector<int> times(kJobs, 0);
    std::map<int64_t, size_t> batchesOfRun;
    for (const Batches& batches : taken) {
        for (const auto& indices : batches) {
            ASSERT_FALSE(indices.empty());
            ASSERT_GE(indices.front(), 0) << "a job arrived changed";
            for (size_t i = 0; i < indices.size(); ++i) {
                ASSERT_GE(indices[i], 0) << "a job arrived changed";
                ++times[size_t(indices[i])];
                if (i > 0) {
                    EXPECT_EQ(indices[i], indices[i - 1] + 1);  // list order, nothing between
                }
                EXPECT_EQ(runOf[size_t(indices[i])], runOf[size_t(indices.front())]);
            }
            // The batch counts for the run of its first job; the loop above has checked that the
            // others belong to it too.
            ++batchesOfRun[runOf[size_t(indices.front())]];
        }
    }
    // Exactly once: 0 would be a lost job, 2 one handed to two workers.
    for (size_t i = 0; i < kJobs; ++i) ASSERT_EQ(times[i], 1) << "job " << i;
    for (const auto& [run, count] : batchesOfRun) EXPECT_EQ(count, 1u) << "run " << run << " was split";
}

}  // namespace
}  // namespace vel::services::downloader
