/*
 * Runs the machine.ini functions against real files under a temporary root, with a new
 * configuration store and a recording logger for each test. The same binary also plays the child
 * processes: a static initialiser that finds its environment variable set takes over before main,
 * so no test runs in that process. One child saves without end until it is killed; the other makes
 * a single create, save and load as an unprivileged user. Tests that need to change owners sit in
 * a derived fixture that skips itself unless run as root.
 */
#include <vel/domain/settings/MachineSettings.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace machine = vel::domain::settings::machine;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;

// Only the presence of these variables is tested, not their value. Being constant-initialised, the
// names are ready before the initialisers below run.
constexpr char kSaverChild[] = "QUARN_MACHINE_SAVER_CHILD";
constexpr char kUserChild[] = "QUARN_MACHINE_USER_CHILD";

// Two contents of one size, a megabyte each in a few long values, so that writing takes most of
// a save and a write cut short shows.
vel::KVPs bulkSettings(char fill) {
    // 64 values of 16384 bytes make 1048576 bytes of values. A file cut short loses pairs or
    // shortens the last value, and so equals neither complete set.
    vel::KVPs settings;
    for (int i = 0; i < 64; ++i) settings.set("machine.key" + std::to_string(i), std::string(16384, fill));
    return settings;
}

// Started again with kSaverChild set, this binary saves the two contents in turn for ever,
// writing one byte to its standard output once the first save is complete.
[[maybe_unused]] const bool gSaverChild = [] {
    // In an ordinary test run the variable is absent and the initialiser ends here, letting main
    // start as usual.
    if (std::getenv(kSaverChild) == nullptr) return false;
    // This runs before main, so nothing that main would set up can be relied on; the allocator has
    // to be in place before the settings are built.
    Quarn::Test::InstallDefaultTestAllocator();
    const vel::KVPs contents[2] = {bulkSettings('a'), bulkSettings('b')};
    for (unsigned round = 0;; ++round) {
        // Round 0 saves the 'b' content and round 1 the 'a' content. The first save thus differs
        // from the 'a' file the parent writes before its first round.
        machine::saveMachineSettingsToFile(contents[(round + 1) % 2]);
        if (round == 0 && ::write(STDOUT_FILENO, "r", 1) != 1) std::_Exit(2);
    }
}();

// Started again with kUserChild set, this binary creates and saves the file and reads it back:
// exit 0 when it holds what was saved.
[[maybe_unused]] const bool gUserChild = [] {
    if (std::getenv(kUserChild) == nullptr) return false;
    Quarn::Test::InstallDefaultTestAllocator();
    machine::createMachineSettingsFile();
    // The second value holds a line feed, so the save leaves that pair out and the comparison
    // below expects "machine.a" alone.
    machine::saveMachineSettingsToFile({{"machine.a", "1"}, {"machine.b", "x\ny"}});
    const vel::KVPs read = machine::loadMachineSettingsFromFile();
    // Leaves at once with the verdict as exit status, without returning to static initialisation
    // or reaching main.
    std::_Exit(read.pairs == vel::KVPs{{"machine.a", "1"}}.pairs ? 0 : 1);
}();

// A set, so that comparisons do not depend on the order in which the store hands out its keys.
// Repeated lines would collapse into one.
std::set<std::string> linesOf(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

class MachineSettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the path calls below, so that they resolve inside the temporary root.
        ASSERT_EQ(::setenv("QUARN_MACHINE_ROOT", mRoot.path().c_str(), 1), 0);
        // Some tests write mPath without calling createMachineSettingsFile first, so the folder
        // has to be there from the start.
        mFolder = vel::PlatformUtils::getSharedPath("", nullptr, true);
        ASSERT_FALSE(mFolder.empty());
        mPath = vel::PlatformUtils::getMachineIniPath();
        ASSERT_EQ(mPath, mFolder + "machine.ini");
        mConfig = &Singleton<ConfigSystem>::create();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped or failed, so this can be reached with
        // no store created.
        Singleton<ConfigSystem>::destroy();
        ::unsetenv("QUARN_MACHINE_ROOT");
    }

    std::vector<std::string> logged(vel::LogSeverity severity) const {
        std::vector<std::string> messages;
        for (const auto& line : mServices.logger.lines())
            if (line.severity == severity) messages.push_back(line.message);
        return messages;
    }

    // Declared first and therefore destroyed last, after the members that may still refer to files
    // below it.
    TempDir mRoot;
    vel::foundation::testing::RecordingServices mServices;
    std::string mFolder;
    std::string mPath;
    ConfigSystem* mConfig = nullptr;
};

TEST_F(MachineSettingsFile, OnlyMachineKeysReachTheStore) {
    struct Case {
        const char* name;
        std::string text;
        std::set<std::pair<std::string, std::string>> stored;
    };
    // The first case shows that the last duplicate wins, spaces around "=" are trimmed, a line
    // without "=" gives an empty value, and only the first "=" splits. The third shows that the
    // prefix test is case-sensitive and comes before the store lowercases keys: "Machine.a" and
    // "MACHINE.b" are dropped, while "machine.C" is kept as "machine.c".
    const Case cases[] = {
            {"lines",
             "machine.a = 0\nmachine.a = 1\n#machine.b=2\nother=3\nmachine.c\nmachine.x=a=b",
             {{"machine.a", "1"}, {"machine.c", ""}, {"machine.x", "a=b"}}},
            {"crlf", "machine.a=1\r\n\r\nmachine.b = two \r\n", {{"machine.a", "1"}, {"machine.b", "two"}}},
            {"case", "Machine.a=1\nMACHINE.b=2\nmachine.C=3", {{"machine.c", "3"}}},
    };
    for (const Case& c : cases) {
        // A new store for each case; otherwise pairs loaded by an earlier case would still be
        // there and break the exact comparison.
        Singleton<ConfigSystem>::destroy();
        mConfig = &Singleton<ConfigSystem>::create();
        WriteFile(mPath, c.text);
        machine::loadMachineSettingsToConfigSys();
        const vel::KVPs stored = mConfig->filterByScope(ConfigScope::Machine);
        const std::set<std::pair<std::string, std::string>> pairs(stored.pairs.begin(), stored.pairs.end());
        EXPECT_EQ(pairs, c.stored) << c.name;
        EXPECT_FALSE(mConfig->hasKey("other")) << c.name;
        // Loaded pairs become base values, not overrides.
        EXPECT_FALSE(mConfig->hasOverride("machine.a")) << c.name;
    }
    // Read, but not stored.
    WriteFile(mPath, "machine.a = 1\nother=3");
    // The prefix filter sits in loadMachineSettingsToConfigSys, so the plain load still returns
    // foreign keys.
    EXPECT_EQ(machine::loadMachineSettingsFromFile().get("other", "-"), "3");
}

// The first load finds no file. Saving no pairs then makes an empty one, which the second load
// also reports as an error. Each load yields no pairs and so adds one "No machine settings are
// loaded" line.
TEST_F(MachineSettingsFile, MissingAndEmptyFilesLoadNothing) {
    machine::loadMachineSettingsToConfigSys();
    machine::saveMachineSettingsToFile({});
    EXPECT_EQ(ReadFile(mPath), "");
    machine::loadMachineSettingsToConfigSys();

    const auto errors = logged(vel::LogSeverity::ERROR);
    ASSERT_EQ(errors.size(), 2u);
    // rfind with position 0 is a starts-with test; the rest of the message is left open.
    EXPECT_EQ(errors[0].rfind("Failed to load machine ini file, error[File does not exist.", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "Failed to load machine ini file, error[File is empty]");
    const auto infos = logged(vel::LogSeverity::INFO);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "No machine settings are loaded"), 2);
    EXPECT_TRUE(mConfig->filterByScope(ConfigScope::Machine).pairs.empty());
}

TEST_F(MachineSettingsFile, CreateKeepsAnExistingFile) {
    machine::createMachineSettingsFile();
    EXPECT_EQ(ReadFile(mPath), "");
    WriteFile(mPath, "machine.a=1");
    machine::createMachineSettingsFile();
    EXPECT_EQ(ReadFile(mPath), "machine.a=1");
    EXPECT_TRUE(logged(vel::LogSeverity::ERROR).empty());

    ASSERT_TRUE(std::filesystem::remove(mPath));
    // The link's target does not exist, so a create that followed it would fail or make a file
    // elsewhere.
    ASSERT_EQ(::symlink("/nonexistent/folder/file", mPath.c_str()), 0);
    machine::createMachineSettingsFile();
    const auto errors = logged(vel::LogSeverity::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // The code itself is not compared, since root and other users take different branches of the
    // create.
    EXPECT_EQ(errors[0].rfind("Failed to create machine.ini file, folder=[" + mPath + "] errorcode=[", 0), 0u)
            << errors[0];
}

TEST_F(MachineSettingsFile, AMachineScopeChangeRewritesTheFile) {
    machine::createMachineSettingsFile();
    // Subscribes the handler as a process would. The file is read straight after each set, so the
    // save has to be finished by the time set returns.
    mConfig->onChanged().addListener(
            {machine::saveOnMachineScopeChange, ConfigSystem::ChangedEvent::nextId(), {__FILE__, "test", __LINE__}});

    mConfig->set("machine.updatePending", "1", ConfigScope::Machine);
    mConfig->set("machine.bgsStartAction", "run", ConfigScope::Machine);
    mConfig->set("app.other", "x", ConfigScope::App);
    const std::string text = ReadFile(mPath);
    // The store lowercases keys, hence "updatepending". The App-scope key is absent because the
    // handler saves only what filterByScope returns for the machine scope.
    EXPECT_EQ(linesOf(text), (std::set<std::string>{"machine.updatepending=1", "machine.bgsstartaction=run"}));
    // The line feed separates pairs and does not end the last one.
    EXPECT_NE(text.back(), '\n');

    // Only machine-scope changes save.
    ASSERT_TRUE(std::filesystem::remove(mPath));
    // With the file removed, any save would bring it back, so its absence proves that none took
    // place.
    mConfig->set("app.other", "y", ConfigScope::App);
    EXPECT_FALSE(std::filesystem::exists(mPath));
    // One key changes, yet both lines return: the handler writes the whole machine scope, not just
    // the changed key.
    mConfig->set("machine.updatePending", "0", ConfigScope::Machine);
    EXPECT_EQ(linesOf(ReadFile(mPath)),
              (std::set<std::string>{"machine.updatepending=0", "machine.bgsstartaction=run"}));

    // What one process saved, the next one loads.
    Singleton<ConfigSystem>::destroy();
    mConfig = &Singleton<ConfigSystem>::create();
    machine::loadMachineSettingsToConfigSys();
    EXPECT_EQ(mConfig->get<std::string>("machine.bgsStartAction", ""), "run");
    // The default of 7 differs from the saved 0, so a key that failed to load could not pass for a
    // loaded one.
    EXPECT_EQ(mConfig->get<int32_t>("machine.updatePending", 7), 0);
}

TEST_F(MachineSettingsFile, LineBreaksAreLeftOutOfTheSave) {
    // Covers a line feed inside a value, a carriage return in a key and one at the end of a value.
    // Only "machine.a" survives; the other three pairs are each logged by key, with the break
    // shown as an escape.
    machine::saveMachineSettingsToFile({{"machine.a", "1"},
                                        {"machine.evil", "x\nmachine.bgsStartAction=run"},
                                        {"machine.cr\r", "v"},
                                        {"machine.tail", "v\r"}});
    EXPECT_EQ(ReadFile(mPath), "machine.a=1");
    auto errors = logged(vel::LogSeverity::ERROR);
    // Sorted so that the order in which the filter visits the pairs does not matter.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"Machine setting [machine.cr\\r] holds a line break and is not saved",
                                                "Machine setting [machine.evil] holds a line break and is not saved",
                                                "Machine setting [machine.tail] holds a line break and is not saved"}));
    machine::loadMachineSettingsToConfigSys();
    // Written out as it stood, the value of "machine.evil" would have put this key on a line of
    // its own, to be loaded as a real setting.
    EXPECT_FALSE(mConfig->hasKey("machine.bgsStartAction"));
}

// A saver killed at any point leaves the file it replaced or the file it wrote, never a mix.
TEST_F(MachineSettingsFile, AKilledSaverLeavesTheOldOrTheNewFile) {
    const std::string self = Quarn::Test::SelfPath();
    ASSERT_FALSE(self.empty());
    const vel::KVPs old = bulkSettings('a');
    const vel::KVPs fresh = bulkSettings('b');
    // How long one save takes here, only to spread the kills over a save.
    const auto started = std::chrono::steady_clock::now();
    // Leaves a complete 'a' file in place before the first saver starts, and gives the time used
    // to spread the kills.
    machine::saveMachineSettingsToFile(old);
    const auto saveTime = std::chrono::steady_clock::now() - started;
    // Made before fork: the child only calls what is safe between fork and exec.
    const std::string flag = std::string(kSaverChild) + "=1";
    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
    // The flag is added only to the child's environment, so this process never turns into a saver.
    // The pointers stay valid because flag and environ outlive the loop.
    envp.push_back(const_cast<char*>(flag.c_str()));
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(self.c_str()), nullptr};
    // The delay runs from 0 to 1.9 save times in steps of a tenth, and 100 rounds go through those
    // 20 steps five times. Round 15, for example, waits 1.5 save times.
    for (int round = 0; round < 100; ++round) {
        int ready[2];
        // Both ends close at exec, but the copy that dup2 makes on standard output stays open.
        // Once the parent closes its own write end, a child that dies early ends the read with 0
        // instead of blocking it for ever.
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(ready[1], STDOUT_FILENO);
            ::execve(self.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(ready[1]);
        char byte = 0;
        // Blocks until the child has completed its first save, so the kill falls into a later one
        // and not into start-up.
        const ssize_t got = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
        // Spreads the kills over two saves; any moment must leave a whole file.
        std::this_thread::sleep_for(saveTime * (round % 20) / 10);
        ::kill(child, SIGKILL);
        int status = 0;
        // The child is reaped before anything is asserted, so a failing check does not leave an
        // endless saver behind. It also means that nobody is writing when the file is read below.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(got, 1) << "the saver did not start, status " << status;
        // Confirms that the child was still running when killed; an exit status of 2 or 127 would
        // mean it had stopped by itself.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string text = ReadFile(mPath);
        vel::KVPs now;
        now.addFromString(text, "=", "\n", false);
        ASSERT_TRUE(now.pairs == old.pairs || now.pairs == fresh.pairs)
                << "round " << round << ": " << text.size() << " bytes";
    }
}

class MachineSettingsAsRoot : public MachineSettingsFile {
protected:
    void SetUp() override {
        // The skip returns before the base SetUp, and GoogleTest then leaves out the test body.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        QUARN_REQUIRE_TOOL("stat");
        MachineSettingsFile::SetUp();
    }
    // Without -L, stat describes a link itself and not its target, so a link left at mPath would
    // show up here. The output keeps its line feed, which is why the expected strings end in one.
    std::string modeAndOwner(const std::string& path, const char* format = "%a %U") {
        auto run = RunCommand({"stat", "-c", format, path});
        EXPECT_TRUE(run.ok()) << run.err;
        return run.out;
    }
};

TEST_F(MachineSettingsAsRoot, TheFileIsRootsAnd0644) {
    machine::createMachineSettingsFile();
    EXPECT_EQ(modeAndOwner(mPath), "644 root\n");

    // A file another user left there, writable by all, becomes root's and keeps its content.
    ASSERT_TRUE(std::filesystem::remove(mPath));
    WriteFile(mPath, "machine.a=1");
    // 65534 stands for another user, and the 0666 below would let anybody write, so both owner and
    // mode need correcting.
    ASSERT_EQ(::chown(mPath.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(mPath.c_str(), 0666), 0);
    machine::createMachineSettingsFile();
    EXPECT_EQ(modeAndOwner(mPath), "644 root\n");
    EXPECT_EQ(ReadFile(mPath), "machine.a=1");

    // Loosened again to test the save on its own: a replacement takes over the old file's mode, so
    // the save has to put 0644 back.
    ASSERT_EQ(::chmod(mPath.c_str(), 0666), 0);
    machine::saveMachineSettingsToFile({{"machine.b", "2"}, {"machine.c", "x\ny"}});
    EXPECT_EQ(modeAndOwner(mPath), "644 root\n");
    EXPECT_EQ(ReadFile(mPath), "machine.b=2");
}

TEST_F(MachineSettingsAsRoot, ALinkInItsPlaceIsNeverFollowed) {
    TempDir elsewhere;
    const std::string target = elsewhere / "target";
    WriteFile(target, "secret");
    // An owner and mode unlike root's 0644 make any change through the link visible.
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(target.c_str(), mPath.c_str()), 0);

    machine::createMachineSettingsFile();
    EXPECT_EQ(modeAndOwner(target, "%a %u"), "600 65534\n");
    // Creating with O_EXCL fails because the link exists; the second open then refuses it through
    // O_NOFOLLOW with ELOOP, which is 40 on Linux. The messages are copied here, before the save
    // below can add its own.
    const auto errors = logged(vel::LogSeverity::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to create machine.ini file, folder=[" + mPath + "] errorcode=[40]", 0), 0u)
            << errors[0];

    // The save puts a file of its own in the link's place.
    machine::saveMachineSettingsToFile({{"machine.a", "1"}});
    EXPECT_EQ(modeAndOwner(target, "%a %u"), "600 65534\n");
    EXPECT_EQ(ReadFile(target), "secret");
    // 644 and root describe a regular file, so the link itself has been replaced and the target
    // left alone.
    EXPECT_EQ(modeAndOwner(mPath), "644 root\n");
    EXPECT_EQ(ReadFile(mPath), "machine.a=1");
}

// The same calls made by an unprivileged user: the file is theirs, and nothing asks for root.
TEST_F(MachineSettingsAsRoot, AnUnprivilegedUserMakesAFileOfTheirOwn) {
    const Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    // The other user must be able to pass through the temporary root to reach the shared folder.
    ASSERT_EQ(::chmod(mRoot.path().c_str(), 0755), 0);
    // SetUp made this folder as root; removing it lets the unprivileged child create its own.
    std::filesystem::remove_all(mRoot / "var/lib/shared/Quarnworks");

    // Starts this same binary with the flag set, so gUserChild does the work and its exit status
    // is the result.
    const auto result = nobody.Run({"env", std::string(kUserChild) + "=1", nobody.program()});
    EXPECT_EQ(result.status, 0) << result.err;
    // The number is compared because the name given to this user differs between systems.
    EXPECT_EQ(modeAndOwner(mPath, "%u"), "65534\n");
    EXPECT_EQ(ReadFile(mPath), "machine.a=1");
}

}  // namespace
