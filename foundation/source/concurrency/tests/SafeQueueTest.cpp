/*
 * Exercises a bounded queue that drops its oldest entry when full. The fixture installs a
 * recording logger as the process-wide logger, through which the tests count overflow warnings;
 * misuse of an empty queue is checked through recorded assert reports. The last test lets several
 * threads add, read and pop together and checks the size limits.
 */
#include <vel/foundation/concurrency/SafeQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using vel::foundation::SafeQueue;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingLogger;
using vel::foundation::utils::Singleton;

class SafeQueueTest : public ::testing::Test {
protected:
    void SetUp() override { logger = &Singleton<vel::ILogger>::createDerived<RecordingLogger>(); }
    // Destroys the singleton that `logger` points into, so the pointer must not be used after
    // this; the next test's SetUp creates a new one.
    void TearDown() override { Singleton<vel::ILogger>::destroy(); }

    size_t warnings(const std::string& text) const {
        size_t n = 0;
        // Adds the bool as 0 or 1; the severity and the whole text must both match.
        for (const auto& line : logger->lines()) n += line.severity == vel::LogSeverity::WARN && line.message == text;
        return n;
    }

    RecordingLogger* logger = nullptr;
};

TEST_F(SafeQueueTest, AFullQueueDropsItsOldestEntryWithOneWarningEach) {
    SafeQueue<std::string> queue(3);
    // With room for three, adding "d" pushes out "a" and adding "e" pushes out "b": two drops, two
    // warnings.
    for (const char* entry : {"a", "b", "c", "d", "e"}) queue.add(entry);
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue[0], "c");
    EXPECT_EQ(queue[1], "d");
    EXPECT_EQ(queue[2], "e");
    EXPECT_EQ(queue.front(), "c");
    EXPECT_EQ(warnings("Queue is full. Dropping oldest event."), 2u);
    EXPECT_THROW(queue[3], std::out_of_range);

    queue.pop();
    EXPECT_EQ(queue.front(), "d");
    EXPECT_EQ(queue.size(), 2u);

    // A capacity of zero still holds one entry, so "y" replaces "x".
    SafeQueue<std::string> newestOnly(0);
    newestOnly.add("x");
    newestOnly.add("y");
    EXPECT_EQ(newestOnly.size(), 1u);
    EXPECT_EQ(newestOnly.front(), "y");
}

TEST_F(SafeQueueTest, FrontAndPopOfAnEmptyQueueAreReported) {
    AssertRecorder recorder;
    SafeQueue<std::string> queue(2);
    EXPECT_THROW(
            {
                try {
                    (void)queue.front();
                } catch (const std::logic_error& error) {
                    EXPECT_STREQ(error.what(), "Empty queue calling front");
                    // Rethrown so that the surrounding EXPECT_THROW still sees the exception after
                    // its text was checked.
                    throw;
                }
            },
            std::logic_error);
    // Unlike front, pop on an empty queue reports and returns without throwing.
    queue.pop();
    EXPECT_EQ(queue.size(), 0u);
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[0].message, "Queue cannot be empty while calling front!");
    EXPECT_EQ(reports[1].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[1].message, "Queue cannot be empty while calling pop!");
}

// Run under ThreadSanitizer by the tsan preset: adders and readers at once, and the bound holds.
TEST_F(SafeQueueTest, ThreadsAddReadAndPopAtOnce) {
    SafeQueue<std::string> queue(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&queue, t] {
            for (int i = 0; i < 500; ++i) {
                queue.add(std::to_string(t) + ":" + std::to_string(i));
                EXPECT_LE(queue.size(), 16u);
                // Four threads pop at most four entries between a check and their pops.
                if (i % 3 == 0 && queue.size() > 4) queue.pop();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(queue.size(), 16u);
    // A pop needs at least 5 entries at its check; if all four threads pass the check at 5, their
    // four pops leave 1.
    EXPECT_GE(queue.size(), 1u);
}

}  // namespace
