/*
 * Checks how a touchup log is turned into an error record, and how the tail of such a log is read
 * from disk. Fixed tables give the expected type, dependency, code and paths for small logs. A
 * second classifier built on std::regex then judges trickier logs, and both must agree. The
 * remaining tests cover the exit code, the file diagnosis that fills the extra text, a very long
 * line on a separate thread, and which files and lines the tail reader accepts.
 */
#include "FinalizeTestSupport.h"

#include <vel/components/contentInstall/steps/Finalize.h>
#include <vel/foundation/component/NamedQuarnThread.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace vel::components::contentInstall {
namespace {

using test::RecordedLog;

// The part of the error record that the table spells out. The two fields left out are checked in
// the loop to be still empty and zero.
struct Classified {
    TouchupErrorType type;
    std::string dependency;
    int32_t code;
    std::string dependencyPath;
    std::string dependencyDstPath;
    std::string extraInfo;
};

TEST(TouchupClassification, TableOfLogs) {
    struct Case {
        std::string name;
        std::string log;
        Classified expected;
    };
    // Several rows fix which line wins. Of two commands the last gives the path, "/c/d". For a
    // missing executable the code is the 5 of the launch line, not the 7 of the exit line. In
    // "Failed to copy a to b to c." the split is at the last " to ", so the source is "a to b" and
    // the target "c".
    const std::vector<Case> cases = {
            {"empty", "", {TouchupErrorType::none, "", 0, "", "", ""}},
            {"nothing known", "Starting\nDone\n", {TouchupErrorType::unknown, "", 0, "", "", ""}},
            {"DirectX with two commands",
             "Command: \"/a/b\"\nCommand: \"/c/d\"\nError installing DirectX runtime\nProcess exited with exit code "
             "1603.\n",
             {TouchupErrorType::dependency_install_error, "DirectX", 1603, "/c/d", "", ""}},
            {"missing executable",
             "Error installing x64 VC runtime\nThe executable appears to be missing!\nERROR: Unable to launch "
             "process!  Error code: 5\nProcess exited with exit code 7.\n",
             {TouchupErrorType::executable_not_found, "x64 VC", 5, "", "", ""}},
            {"copying files last", "Starting\nCopying files\n", {TouchupErrorType::copy_failed, "", 0, "", "", ""}},
            {"copying files not last", "Copying files\nDone\n", {TouchupErrorType::unknown, "", 0, "", "", ""}},
            {"EasyAntiCheat",
             "Error installing EasyAntiCheat_Setup.exe runtime\n",
             {TouchupErrorType::dependency_install_error, "EasyAntiCheat_Setup.exe", 0, "", "",
              "Folder [] does not exist."}},
            {"x64 VC redist",
             "Command: \"C:\\Game\\__Installer\\vc\\vc2019\\redist\\vc_redist.x64.exe\"\nError installing x64 VC "
             "runtime\nProcess exited with exit code 1638.\n",
             {TouchupErrorType::dependency_install_error, "x64 VC", 1638,
              "C:\\Game\\__Installer\\vc\\vc2019\\redist\\vc_redist.x64.exe", "", "vc2019\\vc_redist.x64.exe"}},
            {"x86 VC elsewhere",
             "Command: \"C:\\vc\\x.exe\"\nError installing x86 VC runtime\n",
             {TouchupErrorType::dependency_install_error, "x86 VC", 0, "C:\\vc\\x.exe", "", ""}},
            {"cleanup program",
             "Failed to install cleanup program\nFailed to copy /no/such/src to /no/such/dst.\nProcess exited with "
             "exit code -2 tail.\n",
             {TouchupErrorType::dependency_failed, "cleanup program", -2, "/no/such/src", "/no/such/dst",
              "Folder [/no/such/] does not exist."}},
            {"install failure needs a LF", "Failed to install GDF\r\n", {TouchupErrorType::unknown, "", 0, "", "", ""}},
            {"copy", "Failed to copy a to b to c.\n", {TouchupErrorType::copy_failed, "a to b", 0, "a to b", "c", ""}},
    };
    for (const auto& c : cases) {
        // The diagnosis in extraInfo looks at the real file system, so the table uses paths such
        // as /no/such/src, whose folder is expected to be absent.
        const TouchupError error = finalize::generateTouchupError(c.log);
        const Classified got{error.type,           error.dependency,        error.code,
                             error.dependencyPath, error.dependencyDstPath, error.extraInfo};
        EXPECT_EQ(got.type, c.expected.type) << c.name;
        EXPECT_EQ(got.dependency, c.expected.dependency) << c.name;
        EXPECT_EQ(got.code, c.expected.code) << c.name;
        EXPECT_EQ(got.dependencyPath, c.expected.dependencyPath) << c.name;
        EXPECT_EQ(got.dependencyDstPath, c.expected.dependencyDstPath) << c.name;
        EXPECT_EQ(got.extraInfo, c.expected.extraInfo) << c.name;
        EXPECT_TRUE(error.dependencyLogs.empty() && error.dependencyNsRun == 0) << c.name;
    }
}

// The last exit line counts, even when it holds no number: after 3 comes "abc", and the answer is
// 0, not 3. Extra spaces, a plus sign and trailing letters are accepted, so "  +42x" gives 42.
TEST(TouchupClassification, ExitCodes) {
    RecordedLog log;
    EXPECT_EQ(finalize::getDependencyErrorCode("no code here\n"), 0);
    EXPECT_EQ(finalize::getDependencyErrorCode("Process exited with exit code 1.\nProcess exited with exit code  "
                                               "+42x.\n"),
              42);
    // Neither a log without an exit line nor a readable code may write this message; only text
    // that holds no number does.
    EXPECT_EQ(log.count(LogSeverity::DEBUG, "Invalid exit code, no numeric value"), 0u);
    EXPECT_EQ(finalize::getDependencyErrorCode("Process exited with exit code 3.\nProcess exited with exit code "
                                               "abc.\n"),
              0);
    EXPECT_EQ(log.count(LogSeverity::DEBUG, "Invalid exit code, no numeric value"), 1u);
}

TEST(TouchupClassification, FileDiagnosis) {
    Quarn::Test::TempDir dir("finalize");
    const std::string file = dir / "file";
    Quarn::Test::WriteFile(file, "x");
    EXPECT_EQ(checkFileLock(""), "File path is empty.");
    EXPECT_EQ(checkFileLock(file), "");
    // With the folder present the file is named as missing; when the folder itself is absent, the
    // folder is reported instead, with its closing slash.
    EXPECT_EQ(checkFileLock(dir / "missing"), "File [" + dir / "missing" + "] does not exist.");
    EXPECT_EQ(checkFileLock(dir / "no/missing"), "Folder [" + dir / "no/" + "] does not exist.");
    // A running program's own file.
    char self[4096] = {};
    // readlink does not end its result with a zero byte. The buffer is zeroed and one byte held
    // back, so the string is always terminated.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(checkFileLock(self), std::string("Process is running. [") + self + "]");

    EXPECT_EQ(getTouchupDependencyKind("DirectX"), TouchupDependencyKind::DirectX);
    EXPECT_EQ(getTouchupDependencyKind("QuarnAntiCheat.Installer.Tool.exe"), TouchupDependencyKind::QuarnAntiCheat);
    // Names are compared with case, so the lower-case spelling is unknown.
    EXPECT_EQ(getTouchupDependencyKind("directx"), TouchupDependencyKind::Unknown);
}

// The specified patterns, searched with std::regex as written, beside the step's own reading.
TouchupError classifyWithRegex(const std::string& log) {
    TouchupError error;
    if (log.empty()) {
        error.type = TouchupErrorType::none;
        return error;
    }
    // Collects every match from left to right. The matches point into the log, which must stay
    // alive and unchanged while they are used.
    auto all = [&](const std::regex& pattern) {
        std::vector<std::smatch> out;
        for (std::sregex_iterator it(log.begin(), log.end(), pattern), end; it != end; ++it) out.push_back(*it);
        return out;
    };
    // strtol skips leading spaces and stops at the first character that does not belong to the
    // number. If it consumed nothing, the text held no number and the code is 0.
    auto toCode = [](const std::string& text) {
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        return end == text.c_str() ? 0 : static_cast<int32_t>(value);
    };
    auto exitCode = [&] {
        const auto codes = all(std::regex("Process exited with exit code (.*)\\."));
        return codes.empty() ? 0 : toCode(codes.back()[1].str());
    };
    std::smatch copy;
    // The first copy line is used, whereas commands and exit codes take the last. The final dot is
    // unescaped and swallows one character of any kind, so "y to z" leaves an empty target.
    const bool copied = std::regex_search(log, copy, std::regex("Failed to copy (.*) to (.*)."));
    const auto commands = all(std::regex("Command: \"(.*)\""));
    // A command line takes precedence over a copy line as the source of the path, whichever comes
    // first in the log.
    if (!commands.empty()) {
        error.dependencyPath = commands.back()[1].str();
    } else if (copied) {
        error.dependencyPath = copy[1].str();
    }
    std::smatch match;
    if (std::regex_search(log, match, std::regex("Error installing (.*) runtime"))) {
        error.dependency = match[1].str();
        if (log.find("The executable appears to be missing!") != std::string::npos) {
            error.type = TouchupErrorType::executable_not_found;
            std::smatch launch;
            // The inner group holds the code alone. Only the first launch line is tried, so an
            // empty code there gives 0 even if a later line has a number.
            if (std::regex_search(log, launch, std::regex("ERROR: Unable to launch process!  (Error code: (.*))")))
                error.code = toCode(launch[2].str());
            // Returns before the exit code is read, so the exit line cannot replace the launch
            // code.
            return error;
        }
        error.type = TouchupErrorType::dependency_install_error;
        error.code = exitCode();
    } else if (std::regex_search(log, match, std::regex("Failed to install (.*)\n"))) {
        error.type = TouchupErrorType::dependency_failed;
        error.dependency = match[1].str();
        if (copied) error.dependencyDstPath = copy[2].str();
        error.code = exitCode();
    } else if (copied) {
        error.type = TouchupErrorType::copy_failed;
        error.dependency = copy[1].str();
        error.dependencyDstPath = copy[2].str();
    } else if (log.ends_with("Copying files\n")) {
        error.type = TouchupErrorType::copy_failed;
    }
    return error;
}

TEST(TouchupClassification, AgreesWithStdRegex) {
    // Logs at the edges of the patterns: greedy quotes, carriage returns inside a line, empty
    // groups and repeated messages. In the first, the last command is read up to the final quote
    // of its line, giving d"x as the path. In the third, the exit code is 9, because the 8 has no
    // dot after it.
    const std::vector<std::string> logs = {
            "Command: \"a\" \"b\"\rCommand: \"c\nCommand: \"d\"x\"y\n",
            "xCommand: \"q\"Command: \"r\"\n",
            "Error installing  runtime runtime\r\nProcess exited with exit code 9.Process exited with exit code 8\n",
            "Error installing a runtime\nThe executable appears to be missing!\nERROR: Unable to launch process!  "
            "Error code: \nERROR: Unable to launch process!  Error code: 4\n",
            "Failed to install one\rFailed to install two\nFailed to copy  to .\n",
            "Failed to copy a to b\nFailed to copy c to d to e!\r",
            "Failed to copy x to \nFailed to copy y to z\n",
            "Process exited with exit code .\nProcess exited with exit code \n",
            "Failed to install\nFailed to install \n",
            "Copying files\r\n",
            "Copying files\n",
    };
    for (const auto& log : logs) {
        TouchupError ours = finalize::generateTouchupError(log);
        ours.extraInfo.clear();  // the diagnosis reads the file system
        EXPECT_EQ(ours, classifyWithRegex(log)) << log;
    }
}

// Classifies a line of about 4 KB on a thread with the flow's name. A matcher that recursed for
// each character would need stack in proportion to that length. The command, 4056 characters long,
// must come back whole.
TEST(TouchupClassification, LongLineOnAThreadLikeTheFlows) {
    const std::string line = "Command: \"" + std::string(4096 - 40, 'x') + "\" Error installing a runtime";
    const std::string log = line + "\n" + "Failed to copy " + std::string(4000, 'y') + " to z.\n";
    TouchupError error;
    Quarn::Thread::ThreadParameters parameters;
    parameters.mnPriority = -128;
    auto thread = vel::makeNamedQuarnThread(
            "ModifyContentFlow", [&] { error = finalize::generateTouchupError(log); }, parameters);
    ASSERT_TRUE(thread.isOk());
    // The thread writes to a local of this test by reference, so it must have ended before the
    // result is read and before the function returns.
    thread.unwrapUnchecked().WaitForEnd();
    EXPECT_EQ(error.type, TouchupErrorType::dependency_install_error);
    EXPECT_EQ(error.dependency, "a");
    EXPECT_EQ(error.dependencyPath.size(), 4096u - 40);
}

TEST(TouchupLogTail, KeptLinesOfTheLastBytes) {
    RecordedLog recorded;
    Quarn::Test::TempDir dir("finalize");
    const std::string path = dir / "InstallLog.txt";
    // Holds a zero byte in the middle, so the string is built from the array's size less its own
    // terminator; from a bare pointer it would end at "tw".
    static constexpr char kLog[] = "one\r\n** banner\n\ntw\0o\r\n*\nthree";
    Quarn::Test::WriteFile(path, std::string(kLog, sizeof kLog - 1));
    // Carriage returns and the zero byte vanish, empty lines and those starting with '*' are
    // dropped, and the unfinished last line gets a line feed.
    EXPECT_EQ(finalize::getLastLinesFromLog(path, 10), "one\ntwo\nthree\n");
    // The limit counts kept lines: the '*' line between "two" and "three" does not use up one of
    // the 2.
    EXPECT_EQ(finalize::getLastLinesFromLog(path, 2), "two\nthree\n");
    EXPECT_EQ(recorded.count(LogSeverity::INFO, "Getting last 2 lines from log=[" + path + "]"), 1u);

    // Only the last 4096 bytes: the first line kept is the tail of a longer one.
    std::string big = std::string(5000, 'a') + "\n";
    // These two lines take 4090 and 4 bytes, 4094 together. That leaves 2 of the 4096 for the line
    // before, its last 'a' and the line feed.
    big += std::string(4089, 'b') + "\nend\n";
    Quarn::Test::WriteFile(path, big);
    // Compared inside EXPECT_TRUE, so a failure does not print thousands of characters.
    EXPECT_TRUE(finalize::getLastLinesFromLog(path, 10) == "a\n" + std::string(4089, 'b') + "\nend\n");

    EXPECT_EQ(finalize::getLastLinesFromLog(dir / "missing", 10), "");
    // A directory gives an empty result like a missing file, and so does the symbolic link below,
    // even though its target was read just before.
    EXPECT_EQ(finalize::getLastLinesFromLog(dir.path(), 10), "");
    const std::string link = dir / "link";
    std::filesystem::create_symlink(path, link);
    EXPECT_EQ(finalize::getLastLinesFromLog(link, 10), "");
    // Of another owner than the one named: not read.
    EXPECT_EQ(finalize::getLastLinesFromLog(path, 10, ::geteuid() + 1), "");
    // Among all the reads above, only the one with the wrong owner leaves a warning about this
    // path.
    EXPECT_EQ(recorded.count(LogSeverity::WARN, path), 1u);
    // Naming the actual owner lets the read through again.
    EXPECT_EQ(finalize::getLastLinesFromLog(path, 1, ::geteuid()), "end\n");
}

}  // namespace
}  // namespace vel::components::contentInstall
