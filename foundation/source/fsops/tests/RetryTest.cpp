/*
 * Tests the retrying wrappers around file operations: how often they try, what they tell the
 * callback and the wait strategy, and which result they return. For the vel::fs functions, runAll
 * installs a FlakyFilesystem that fails a chosen number of times, calls each function with a
 * CountingWait, and collects outcomes that the FsRetries tests compare for failures that outlast
 * the attempts, two failures and none. The remaining tests work on real temporary folders and
 * cover cases that are settled without a retry as well as lasting failures.
 */
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/file/RetriedFile.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/fs/Retry.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;
using vel::foundation::FixedLengthWait;
using vel::fs::Path;

// Fails the first `failures` calls of every operation, each with its own error (EBUSY, then
// EBUSY + 1, ...), then succeeds; counts the calls.
class FlakyFilesystem : public vel::fs::Filesystem {
public:
    // Installs itself as the file system used by vel::fs. The destructor passes nullptr and does
    // not bring back an earlier one, so these objects must not be nested.
    explicit FlakyFilesystem(int failures) : mFailures(failures) { vel::fs::setFilesystem(this); }
    ~FlakyFilesystem() override { vel::fs::setFilesystem(nullptr); }

    int calls = 0;
    // Names in the order of the calls, repeated for retries; runAll reads the first to see which
    // operation a function really used.
    std::vector<std::string> operations;

    // Shared by the overrides that return a value: notes the name, then either fails or hands the
    // given value back.
    template <class T>
    vel::Result<T, int32_t> answer(const char* operation, T value) {
        operations.push_back(operation);
        // calls has already gone up when the error is built, hence the - 1. With two failures, the
        // calls give EBUSY, EBUSY + 1 and then success. Distinct errors let a test tell the last
        // one from the first.
        if (calls++ < mFailures) return vel::makeError(int32_t(EBUSY + calls - 1));
        return vel::makeOk(std::move(value));
    }
    // The same counting for operations that have no value to return.
    vel::Result<void, int32_t> answerVoid(const char* operation) {
        operations.push_back(operation);
        if (calls++ < mFailures) return vel::makeError(int32_t(EBUSY + calls - 1));
        return vel::makeOk();
    }

    vel::Result<bool, int32_t> createDirectories(const Path&) override { return answer("createDirectories", true); }
    vel::Result<void, int32_t> rename(const Path&, const Path&) override { return answerVoid("rename"); }
    vel::Result<bool, int32_t> remove(const Path&) override { return answer("remove", true); }
    vel::Result<bool, int32_t> removeAll(const Path&, bool recursive) override {
        // The flag goes into the recorded name, so a wrapper that dropped it would show up in the
        // comparison with kOperations.
        return answer(recursive ? "removeAll recursive" : "removeAll", true);
    }
    // A relative target, which makes resolving "dir/link" show whether it is joined to the folder
    // of the link.
    vel::Result<Path, int32_t> readSymlink(const Path&) override { return answer("readSymlink", Path("target")); }
    vel::Result<void, int32_t> createSymlink(const Path&, const Path&) override { return answerVoid("createSymlink"); }
    vel::Result<void, int32_t> createDirectorySymlink(const Path&, const Path&) override {
        return answerVoid("createDirectorySymlink");
    }

private:
    int mFailures;
};

// A FixedLengthWait that counts how often it was asked.
class CountingWait : public FixedLengthWait {
public:
    // The counter belongs to the caller and must outlive the strategy, which is a temporary in
    // runAll and gone by the time the count is read.
    CountingWait(uint8_t attempts, int* asked) : FixedLengthWait(attempts, 1ms), mAsked(asked) {}
    vel::foundation::RetryDecision next() override {
        // Counts before the base class decides, so the request that ends the retries is counted
        // too.
        ++*mAsked;
        return FixedLengthWait::next();
    }

private:
    int* mAsked;
};

using Attempts = std::vector<std::pair<int, int32_t>>;

// Runs every vel::fs::try* once; answers (operation seen, ok, last error) per function.
struct Outcome {
    std::string operation;
    bool ok;
    // Meaningful only when ok is false; a success stores 0.
    int32_t error;
};

// Adds one entry per function to both output vectors, so they should come in empty: the tests use
// the same index for them, the outcomes and kOperations.
std::vector<Outcome> runAll(int failures, std::vector<Attempts>& attempts, std::vector<int>& asked) {
    using namespace vel::fs;
    // The functions return different result types, so each lambda reduces its own to a success
    // flag and an error number. Their order here is the order of kOperations.
    std::vector<std::function<std::pair<bool, int32_t>(const RetryErrorCallback&, int*)>> calls = {
            [](auto& cb, int* n) {
                auto r = tryCreateDirectories("a", cb, CountingWait(3, n));
                return std::pair(r.isOk(), r.isOk() ? 0 : r.peekErrorUnchecked());
            },
            [](auto& cb, int* n) {
                auto r = tryRename("a", "b", cb, CountingWait(3, n));
                return std::pair(r.isOk(), r.isOk() ? 0 : r.peekErrorUnchecked());
            },
            [](auto& cb, int* n) {
                auto r = tryRemoveFile("a", cb, CountingWait(3, n));
                return std::pair(r.isOk(), r.isOk() ? 0 : r.peekErrorUnchecked());
            },
            [](auto& cb, int* n) {
                auto r = tryRemoveDirectory("a", true, cb, CountingWait(3, n));
                return std::pair(r.isOk(), r.isOk() ? 0 : r.peekErrorUnchecked());
            },
            [](auto& cb, int* n) {
                auto r = tryReadSymlink("a", cb, CountingWait(3, n));
                return std::pair(r.isOk(), r.isOk() ? 0 : r.peekErrorUnchecked());
            },
            [](auto& cb, int* n) {
                // Resolving reads the link through the same readSymlink operation, which is why
                // that name occurs twice in kOperations.
                auto r = tryResolveSymlinkTarget("dir/link", cb, CountingWait(3, n));
                if (r.isOk()) {
                    // The target "target" is taken relative to the folder holding the link, giving
                    // "dir/target".
                    EXPECT_EQ(r.peekUnchecked().resolved, Path("dir/target"));
                }
                return std::pair(r.isOk(), r.isOk() ? 0 : r.peekErrorUnchecked());
            },
            [](auto& cb, int* n) {
                auto r = tryCreateFileSymlink("t", "l", cb, CountingWait(3, n));
                return std::pair(r.isOk(), r.isOk() ? 0 : r.peekErrorUnchecked());
            },
            [](auto& cb, int* n) {
                auto r = tryCreateDirectorySymlink("t", "l", cb, CountingWait(3, n));
                return std::pair(r.isOk(), r.isOk() ? 0 : r.peekErrorUnchecked());
            },
    };
    std::vector<Outcome> outcomes;
    for (auto& call : calls) {
        // A new one for each function, so the failures are counted from zero again and the
        // previous one is already uninstalled.
        FlakyFilesystem flaky(failures);
        attempts.emplace_back();
        asked.push_back(0);
        // This reference and the pointer to asked.back() are used only until the call returns. The
        // next round's growth of the vectors may move the elements.
        auto& seen = attempts.back();
        const auto [ok, error] =
                call([&](uint8_t attempt, const int32_t& e) { seen.emplace_back(attempt, e); }, &asked.back());
        outcomes.push_back({flaky.operations.front(), ok, error});
        // One call more than the failures, up to the three that CountingWait allows: 0 failures
        // give 1 call, 2 give 3, and 100 also give 3.
        EXPECT_EQ(flaky.calls, failures == 0 ? 1 : std::min(failures + 1, 3));
    }
    return outcomes;
}

// Must be kept in step with the lambdas in runAll, since the tests match the two by index.
const char* kOperations[] = {"createDirectories", "rename",      "remove",        "removeAll recursive",
                             "readSymlink",       "readSymlink", "createSymlink", "createDirectorySymlink"};

TEST(FsRetries, AlwaysFailingReportsEveryAttemptAndReturnsTheLastError) {
    std::vector<Attempts> attempts;
    std::vector<int> asked;
    // Any number from 3 upwards would do, as no function gets beyond its third attempt.
    const auto outcomes = runAll(100, attempts, asked);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].operation, kOperations[i]);
        EXPECT_FALSE(outcomes[i].ok) << kOperations[i];
        EXPECT_EQ(outcomes[i].error, EBUSY + 2) << kOperations[i];
        EXPECT_EQ(attempts[i], (Attempts{{1, EBUSY}, {2, EBUSY + 1}, {3, EBUSY + 2}})) << kOperations[i];
        // The strategy is asked after the third failure as well; that is when it ends the retries.
        EXPECT_EQ(asked[i], 3) << kOperations[i];
    }
}

TEST(FsRetries, ThirdAttemptSucceeds) {
    std::vector<Attempts> attempts;
    std::vector<int> asked;
    // The two failures are reported and put to the strategy; the successful third attempt reaches
    // neither.
    const auto outcomes = runAll(2, attempts, asked);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_TRUE(outcomes[i].ok) << kOperations[i];
        EXPECT_EQ(attempts[i], (Attempts{{1, EBUSY}, {2, EBUSY + 1}})) << kOperations[i];
        EXPECT_EQ(asked[i], 2) << kOperations[i];
    }
}

TEST(FsRetries, FirstTrySuccessAsksNeitherCallbackNorStrategy) {
    std::vector<Attempts> attempts;
    std::vector<int> asked;
    const auto outcomes = runAll(0, attempts, asked);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_TRUE(outcomes[i].ok) << kOperations[i];
        EXPECT_TRUE(attempts[i].empty()) << kOperations[i];
        EXPECT_EQ(asked[i], 0) << kOperations[i];
    }
}

TEST(FsRetries, NothingToDoIsASuccessWithFalse) {
    TempDir dir;
    int asked = 0;
    // No FlakyFilesystem is alive here, so this runs on the real one. The value inside the result
    // tells "done" from "nothing to do", and only a real error would start a retry.
    auto removed = vel::fs::tryRemoveFile(dir / "missing", {}, CountingWait(3, &asked));
    ASSERT_TRUE(removed.isOk());
    EXPECT_FALSE(removed.peekUnchecked());
    auto created = vel::fs::tryCreateDirectories(dir.path(), {}, CountingWait(3, &asked));
    ASSERT_TRUE(created.isOk());
    EXPECT_FALSE(created.peekUnchecked());
    EXPECT_EQ(asked, 0);
}

TEST(FolderRetries, MissingFolderIsNotFoundAfterOneAttempt) {
    vel::foundation::testing::RecordingServices services;
    TempDir dir;
    int asked = 0;
    std::vector<int> retries;
    const std::string path = dir / "missing";
    // A missing folder is a final answer: it is not retried, the callback stays silent, and it is
    // logged once as INFO, not as a warning.
    EXPECT_EQ(vel::foundation::directory::tryRemoveFolder(
                      path, [&](uint8_t n) { retries.push_back(n); }, CountingWait(3, &asked)),
              io::IoResult::NotFound);
    EXPECT_TRUE(retries.empty());
    EXPECT_EQ(asked, 0);
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::INFO);
    EXPECT_EQ(lines[0].message, "Directory to remove doesn't exist. dirPath[" + path + "]");
}

TEST(FolderRetries, CreateAndRemoveUnderRetries) {
    using namespace vel::foundation::directory;
    TempDir dir;
    std::vector<int> retries;
    auto record = [&](uint8_t n) { retries.push_back(n); };
    // The path is cleaned up by its text, b and ".." cancelling out, so the folder to look for is
    // a/c.
    EXPECT_TRUE(tryCreateFolder(dir / "a/./b/../c", record, FixedLengthWait(3, 1ms)));
    EXPECT_TRUE(exists(dir / "a/c"));
    WriteFile(dir / "a/c/file", "x");
    // Removes the whole tree, including the file inside, on the first attempt.
    EXPECT_EQ(tryRemoveFolder(dir / "a", record, FixedLengthWait(3, 1ms)), io::IoResult::Success);
    EXPECT_FALSE(exists(dir / "a"));
    EXPECT_TRUE(retries.empty());
    // Below a regular file nothing can be created.
    WriteFile(dir / "file", "x");
    EXPECT_FALSE(tryCreateFolder(dir / "file/sub", record, FixedLengthWait(3, 1ms)));
    // The list was empty up to here, so all three numbers come from the failed creation. A lasting
    // error uses up all its attempts.
    EXPECT_EQ(retries, (std::vector<int>{1, 2, 3}));
}

TEST(RetriedFiles, AttemptsAndOutcomes) {
    using namespace vel::foundation::file;
    TempDir dir;
    std::vector<int> retries;
    auto record = [&](uint8_t n) { retries.push_back(n); };
    // Unlike tryRemoveFolder, this treats a missing target as success, since the file is gone
    // either way.
    EXPECT_TRUE(tryRemoveFile(Path(dir / "missing"), record, FixedLengthWait(3, 1ms)));
    EXPECT_TRUE(retries.empty());
    // A missing source is a failure for copying and is retried to the end, although waiting does
    // not help here.
    EXPECT_FALSE(tryCopyFile(dir / "missing", dir / "copy", record, FixedLengthWait(3, 1ms)));
    EXPECT_EQ(retries, (std::vector<int>{1, 2, 3}));
    // The recorder is shared, and the rename below is expected to count from 1 again.
    retries.clear();
    EXPECT_FALSE(tryRenameFile(dir / "missing", dir / "renamed", record, FixedLengthWait(2, 1ms)));
    EXPECT_EQ(retries, (std::vector<int>{1, 2}));
    WriteFile(dir / "a", "content");
    EXPECT_TRUE(tryRenameFile(dir / "a", dir / "b", {}, FixedLengthWait(1, 1ms)));
    EXPECT_EQ(Quarn::Test::ReadFile(dir / "b"), "content");
    // An empty callback must be accepted by the removal too, as by the rename above.
    EXPECT_TRUE(tryRemoveFile(Path(dir / "b"), RetryCallback(), FixedLengthWait(1, 1ms)));
    // -mindepth 1 leaves out the folder itself. Empty output means that b is gone and the failed
    // copy and rename created nothing.
    EXPECT_EQ(Quarn::Test::RunCommand({"find", dir.path(), "-mindepth", "1"}).out, "");
}

}  // namespace
