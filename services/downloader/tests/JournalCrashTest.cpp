// Journals of a process killed in the middle of its saves: what the next run reads is always
// something that was saved.

#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/StandardJobJournal.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace vel::services::downloader {
namespace {

std::string nameOf(int64_t i) { return "folder/file-" + std::to_string(i) + ".bin"; }
// The product is made in 64 bits and cut to its low 32: for 2 it is 5308871522, which leaves
// 1013904226.
uint32_t crcOf(int64_t i) { return static_cast<uint32_t>(i * 2654435761u); }
// Everything follows from the round number, so the parent can work out what the child saved. Round
// 5 gives offsets 5000 and 10000 and disk 2.
JournalEntry recordOf(int64_t i) { return {i * 1000, i * 2000, crcOf(i), static_cast<int32_t>(i % 3)}; }

// The child: rounds of three saves until it is killed, one byte on the pipe after each round.
[[noreturn]] void saveUntilKilled(const std::string& folder, int out) {
    ListJournal list(folder, "");
    MapJournal map({MapJournalName::IPSrcCpyJ, folder});
    StandardJobJournal job({folder, "job", false});
    for (int64_t i = 0;; ++i) {
        // The list keeps its earlier entries, so after round i it holds i + 1 of them.
        list.add(nameOf(i), crcOf(i), false);
        // Each failure has its own exit code, and _exit leaves without running the exit handlers
        // copied from the parent.
        if (list.save().isError()) ::_exit(1);
        // The second value is always twice the first, so a mix of two saves would show.
        map.update({{"readOffset", i}, {"writeOffset", 2 * i}});
        if (map.save().isError()) ::_exit(2);
        const JournalEntry r = recordOf(i);
        if (job.save(r.sourceOffset, r.writeOffset, r.crc, r.diskNum, nullptr).isError()) ::_exit(3);
        const char done = 1;
        // Sent only after all three saves have returned: a byte in the pipe proves a whole round.
        if (::write(out, &done, 1) != 1) ::_exit(4);
    }
}

// Each of the fifty turns forks a child that saves without end, kills it at a random moment and
// reads its three journals in the parent.
TEST(JournalCrash, KilledSavesLeaveASavedState) {
    Quarn::Test::TempDir dir("quarn-journal");
    // New for every run and shown with a failure, so the same choices can be made again; the exact
    // moment of a kill still depends on scheduling.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    for (int kill = 0; kill < 50; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        // A folder for each turn keeps the journals of earlier children out of the checks.
        const std::string folder = dir / std::to_string(kill);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        // The parent has to close its copy of the write end after the fork, or its last reads
        // would wait forever instead of meeting the end of the pipe.
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            // Never returns, so the child cannot run on into the parent's checks.
            saveUntilKilled(folder, pipeFds[1]);
        }
        ::close(pipeFds[1]);

        // The moment: after a random number of whole rounds, then a random pause into the next.
        const int64_t rounds = std::uniform_int_distribution<int64_t>(1, 20)(random);
        int64_t confirmed = 0;
        char byte;
        while (confirmed < rounds && ::read(pipeFds[0], &byte, 1) == 1) ++confirmed;
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // After this the child writes no more. Bytes still in the pipe are rounds it finished
        // during the pause, and they are counted next.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        while (::read(pipeFds[0], &byte, 1) == 1) ++confirmed;
        ::close(pipeFds[0]);
        // A child that left through one of its exit codes had a failed save or write, and fails
        // the test here.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself: " << status;
        ASSERT_GE(confirmed, rounds);
        // Round `confirmed` may have got through any of its saves before the kill.
        const int64_t last = confirmed - 1;

        ListJournal list(folder, "");
        list.readEntries({});
        const auto size = static_cast<int64_t>(list.size());
        // With 5 rounds confirmed last is 4: the list has 5 entries, or 6 if the save of the next
        // round got through.
        EXPECT_TRUE(size == last + 1 || size == last + 2) << size << " entries after " << confirmed << " rounds";
        for (int64_t i = 0; i < size; ++i) EXPECT_TRUE(list.contains(nameOf(i), crcOf(i))) << i;

        MapJournal map({MapJournalName::IPSrcCpyJ, folder});
        auto loaded = map.load();
        ASSERT_TRUE(loaded.isOk()) << loaded.peekErrorUnchecked();
        const std::optional<int64_t> read = map.get("readOffset");
        ASSERT_TRUE(read.has_value()) << "the map journal came back empty";
        EXPECT_TRUE(*read == last || *read == last + 1) << *read << " after " << confirmed << " rounds";
        EXPECT_EQ(map.get("writeOffset"), 2 * *read);

        StandardJobJournal job({folder, "job", false});
        auto found = job.findLatestJournalEntry(std::nullopt);
        ASSERT_TRUE(found.isOk()) << found.peekErrorUnchecked().errorDetails;
        const JournalEntry& entry = found.peekUnchecked();
        // All fields must come from one round, the last confirmed or the one after it.
        EXPECT_TRUE(entry == recordOf(last) || entry == recordOf(last + 1))
                << entry.sourceOffset << " after " << confirmed << " rounds";
    }
}

}  // namespace
}  // namespace vel::services::downloader
