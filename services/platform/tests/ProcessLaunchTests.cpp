/*
 * Launches real programs through Process and checks the life of a child: created but held, run,
 * then terminated or released. Small shell scripts in a temporary folder write what they saw to
 * files, and the tests compare those files, the kernel's process state and the recorded telemetry
 * with what Process reports. A child's pid has to be saved before the Process is terminated or
 * destroyed, since the test still reaps or ends the child itself.
 */
#include "ServiceStubs.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/process/Process.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vel::services::process;
using quarn_platform_test::waitUntil;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Reads the state letter from /proc. The line looks like "123 (sh) T 1 ...", and the name may
// itself contain parentheses or spaces, so the search starts from the last ')' and skips two
// characters to reach 'T'. A process that is gone gives no text and therefore '?'.
char procState(int32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

std::string script(const Quarn::Test::TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    Quarn::Test::WriteFile(path, "#!/bin/sh\n" + body);
    // Without the execute bits the kernel would refuse to start the script.
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
}

std::vector<std::string> steps(const RecordingServices& services, const std::string& taxonomy) {
    std::vector<std::string> result;
    for (const auto& event : services.telemetry.events())
        if (event.getTaxonomy() == taxonomy) result.push_back(event.getParams().value("step", ""));
    return result;
}

// Returns the raw wait status, not the exit code: 0 means a normal exit with code 0, and other
// values need the W* macros. A wait broken off by a signal is started again.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

// The block holds NUL characters, so the length is given: 18 characters of text plus their NUL
// make 19. A plain conversion from the literal would stop at the first NUL. The added NUL is the
// empty entry that ends the block.
const std::string kEnvironment = std::string("PATH=/usr/bin:/bin\0", 19) + '\0';

}  // namespace

TEST(ProcessLaunch, HeldUntilRunThenTerminated) {
    RecordingServices services;
    Quarn::Test::TempDir dir;
    const std::string started = dir / "F", trapped = dir / "G";
    // The script writes its own pid to the first file and, on SIGTERM, a "t" to the second. The
    // sleep runs in the background because a shell handles a trap only after its foreground
    // command ends, while wait is interrupted at once.
    const std::string exe =
            script(dir, "child", "trap 'echo t > \"$2\"; kill $!; exit' TERM\necho $$ > \"$1\"\nsleep 30 &\nwait\n");
    Process process;
    LaunchProcessInfo info;
    info.exe = exe;
    // The two paths become two arguments because the string is split at spaces, so neither may
    // contain one.
    info.args = started + " " + trapped;
    info.env = kEnvironment;
    ASSERT_EQ(process.createProcess(info), Process::Error::None);
    const int32_t pid = process.getPid();
    ASSERT_GT(pid, 1);
    EXPECT_EQ(process.getState(), Process::State::Suspended);
    // Asks the kernel as well as the object: 'T' is a stopped process, so the child really is
    // held.
    EXPECT_EQ(procState(pid), 'T');
    EXPECT_FALSE(exists(started));

    ASSERT_EQ(process.run(), Process::Error::None);
    EXPECT_EQ(process.getState(), Process::State::Running);
    // The shell creates the file before echo writes to it, so existence alone could let the test
    // read an empty file and stoi() throw.
    ASSERT_TRUE(waitUntil([&] { return exists(started) && !Quarn::Test::ReadFile(started).empty(); }));
    // The script's $$ equals the pid given out before run(), so the held process itself became the
    // program.
    EXPECT_EQ(std::stoi(Quarn::Test::ReadFile(started)), pid);
    EXPECT_EQ(steps(services, "prcs.create.succ"), (std::vector<std::string>{"Create Process", "Resuming Process"}));
    for (const auto& event : services.telemetry.events()) EXPECT_EQ(event.getParams().value("exe", ""), "child");

    EXPECT_EQ(process.terminate(), Process::Error::None);
    EXPECT_EQ(process.getState(), Process::State::Stopped);
    EXPECT_EQ(process.getPid(), 0);
    ASSERT_TRUE(waitUntil([&] { return exists(trapped) && Quarn::Test::ReadFile(trapped) == "t\n"; }));
    // terminate() has set the object's pid to 0, so the copy taken earlier is needed to collect
    // the child.
    reap(pid);
}

TEST(ProcessLaunch, ArgumentsSplitAtEverySpaceAndTheEnvironmentIsExactlyTheBlock) {
    Quarn::Test::TempDir dir;
    const std::string out = dir / "out";
    // Prints the number of arguments and then each one, every item followed by '|', with no
    // newline before the sorted environment.
    const std::string exe = script(dir, "count", "printf '%s|' \"$#\" \"$@\" > \"$OUT\"; env | sort >> \"$OUT\"\n");
    // The first NUL ends the OUT entry; of the last two, one ends B=2 and the other ends the
    // block.
    const std::string env = "OUT=" + out + std::string(1, '\0') + "B=2" + std::string(2, '\0');
    // Two spaces in "a  b" enclose an empty argument, giving 3 in all. An empty string gives no
    // argument rather than an empty one, and the trailing space in "a " adds an empty second one.
    for (const auto& [args, expected] :
         std::vector<std::pair<std::string, std::string>>{{"a  b", "3|a||b|"}, {"", "0|"}, {"a ", "2|a||"}}) {
        auto process = Process::createAndRun({exe, args, "", env});
        ASSERT_TRUE(process.isOk()) << args;
        const int32_t pid = process.peekUnchecked().getPid();
        // Also the point after which the output file is complete and can be read.
        EXPECT_EQ(reap(pid), 0);
        // sh adds PWD (and its own few); nothing of ours leaks in.
        const std::string text = Quarn::Test::ReadFile(out);
        // Sorting puts B before OUT, and PWD comes after both, so what the shell adds cannot come
        // between the expected lines.
        EXPECT_TRUE(text.starts_with(expected + "B=2\nOUT=" + out + "\n")) << args << ": " << text;
        EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
    }
}

// A program runs in dir when one is given, else in ours.
TEST(ProcessLaunch, AProgramStartsInItsWorkingDirectory) {
    Quarn::Test::TempDir dir;
    std::filesystem::create_directories(dir / "work");
    const std::string out = dir / "out";
    // pwd -P prints the path with symbolic links resolved, which is why the expected folder is
    // made canonical.
    const std::string exe = script(dir, "where", "pwd -P > \"$1\"\n");
    for (const auto& [folder, expected] : std::vector<std::pair<std::string, std::string>>{
                 {dir / "work", std::filesystem::canonical(dir / "work").string()},
                 {"", std::filesystem::current_path().string()}}) {
        LaunchProcessInfo info;
        info.exe = exe;
        info.args = out;
        info.dir = folder;
        auto process = Process::createAndRun(info);
        ASSERT_TRUE(process.isOk()) << folder;
        EXPECT_EQ(reap(process.peekUnchecked().getPid()), 0);
        EXPECT_EQ(Quarn::Test::ReadFile(out), expected + "\n") << folder;
    }
}

TEST(ProcessLaunch, ValidationComesFirstAndInOrder) {
    RecordingServices services;
    Quarn::Test::TempDir dir;
    Quarn::Test::WriteFile(dir / "file", "x");
    // Neither byte can occur in valid UTF-8.
    const std::string bad = "\xff\xfe";
    struct Case {
        LaunchProcessInfo info;
        Process::Error error;
        std::string message;
    };
    // Several cases break more than one rule to fix the order of the checks. The first has
    // overlong arguments, an empty executable and a bad folder, and must report the length. The
    // second has exactly 262144 characters, which is still allowed, so it gets as far as the empty
    // executable.
    const std::vector<Case> cases = {
            {{"", std::string(262145, 'a'), bad, ""},
             Process::Error::CommandLineExceedsMaxLength,
             "Command line arguments length cannot exceed [262144] characters."},
            {{"", std::string(262144, 'a'), "", ""},
             Process::Error::ExecutableInvalid,
             "Executable parameter cannot be empty."},
            {{"/bin/true", bad, "", ""},
             Process::Error::CommandLineInvalid,
             "Command line parameter contains invalid characters."},
            {{"/bin/" + bad, "", "", ""},
             Process::Error::ExecutableInvalid,
             "Executable parameter contains invalid characters."},
            {{"/bin/true", "", bad, ""},
             Process::Error::WorkingDirInvalid,
             "Working directory parameter contains invalid"},
            {{"/bin/true", "", dir / "file", ""},
             Process::Error::WorkingDirNotPresent,
             "Working directory does not exist"},
            {{"/bin/true", "", dir / "missing", ""},
             Process::Error::WorkingDirNotPresent,
             "Working directory does not exist"},
            {{dir / "missing", "", "", ""}, Process::Error::ErrorCreatingProcess, "Failed to create process."},
    };
    for (const Case& c : cases) {
        Process process;
        EXPECT_EQ(process.createProcess(c.info), c.error) << c.message;
        EXPECT_EQ(process.getState(), Process::State::Error) << c.message;
        EXPECT_EQ(process.getPid(), 0);
        // The recorder is shared by the whole loop, so the latest event is the one that belongs to
        // this case.
        const auto events = services.telemetry.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().getTaxonomy(), "prcs.create.erro");
        EXPECT_NE(events.back().getParams().value("msg", "").find(c.message), std::string::npos)
                << events.back().getParams().dump();
    }
    // A directory that exists passes, and is not where the child runs.
    Process process;
    EXPECT_EQ(process.createProcess({"/bin/true", "", dir.path(), ""}), Process::Error::None);
    EXPECT_EQ(process.run(), Process::Error::None);
    reap(process.getPid());
}

TEST(ProcessLaunch, AttachedAndFreshObjects) {
    RecordingServices services;
    AssertRecorder asserts;
    Process attached;
    LaunchProcessInfo info;
    info.exe = "/bin/true";
    // Attaching to the test's own process gives a pid that is sure to be running and needs no
    // cleanup.
    info.existingPid = ::getpid();
    EXPECT_EQ(attached.createProcess(info), Process::Error::None);
    EXPECT_EQ(attached.getState(), Process::State::Running);
    EXPECT_EQ(attached.getPid(), ::getpid());
    // Not held: the resume only warns.
    EXPECT_EQ(attached.run(), Process::Error::None);
    EXPECT_EQ(asserts.count("attempt to resume a process which is not suspended"), 1u);
    EXPECT_EQ(services.telemetry.events().back().getTaxonomy(), "prcs.create.warn");

    // Above the highest pid Linux can give out (4194304), so no such process can exist.
    info.existingPid = 999999999;
    Process gone;
    EXPECT_EQ(gone.createProcess(info), Process::Error::ErrorCreatingProcess);
    EXPECT_EQ(services.telemetry.events().back().getParams().value("msg", ""), "Pre-existing process not running");

    Process fresh;
    EXPECT_EQ(fresh.terminate(), Process::Error::ErrorTerminatingProcess);
    EXPECT_EQ(fresh.getNativeHandle(), 0);
    // 14 names no error, so the lookup falls back to "unknown" and also reports an assert; the
    // valid names below must add none of their own.
    EXPECT_STREQ(toString(static_cast<Process::Error>(14)), "unknown");
    ASSERT_EQ(asserts.count("invalid name lookup value: 14"), 1u);
    EXPECT_EQ(asserts.reports().back().function, "toString");
    EXPECT_STREQ(toString(Process::Error::ErrorCreatingPipe), "ErrorCreatingPipe");
    EXPECT_STREQ(toString(Process::State::Suspended), "Suspended");
}

TEST(ProcessRelease, AnUnrunChildEndsABreakawayOneStaysHeldInItsOwnGroup) {
    pid_t held = 0;
    {
        Process process;
        ASSERT_EQ(process.createProcess({"/bin/sleep", "30", "", kEnvironment}), Process::Error::None);
        held = process.getPid();
    }
    // A stopped process acts on SIGTERM only once it is continued, so this status also shows that
    // the release did not leave the child stopped.
    const int status = reap(held);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    pid_t breakaway = 0;
    {
        Process process;
        LaunchProcessInfo info{"/bin/sleep", "30", "", kEnvironment};
        info.breakaway = true;
        ASSERT_EQ(process.createProcess(info), Process::Error::None);
        breakaway = process.getPid();
    }
    // A process whose group id equals its own pid leads its own group, so signals sent to the
    // test's group do not reach it.
    EXPECT_EQ(::getpgid(breakaway), breakaway);
    EXPECT_EQ(procState(breakaway), 'T');
    // With WNOHANG, 0 means that the child exists and has not ended.
    EXPECT_EQ(::waitpid(breakaway, nullptr, WNOHANG), 0);
    // Releasing the object left this child alive, so the test has to end it.
    quarn_platform_test::endProgram(breakaway);

    // Released while running: left running.
    pid_t running = 0;
    {
        auto process = Process::createAndRun({"/bin/sleep", "30", "", kEnvironment});
        ASSERT_TRUE(process.isOk());
        running = process.peekUnchecked().getPid();
    }
    EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0);
    // Together with the 0 above: the child is alive and was not stopped by the release.
    EXPECT_NE(procState(running), 'T');
    quarn_platform_test::endProgram(running);
}
