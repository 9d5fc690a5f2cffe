/*
 * Swaps the launchd tool table for shell scripts that log their calls, and starts, watches and
 * ends helper processes. The ToolStubs constructor writes the scripts and installs the table; the
 * scripts append to calls.log as the tested code runs them, and calls() parses that log back into
 * argument lists. The systemctl script also uses two files in the same folder: program, which
 * setProgram must write before a start, and pid, which links a start to its stop and to the
 * destructor. Apart from the stubs, makeSleepCopy supplies a program, startProgram detaches it,
 * and endProgram kills it and polls isGone through waitUntil.
 */
#include "ServiceStubs.h"

#include <vel/platform/launchd/Tools.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quarn_platform_test {

namespace launchd = vel::platform::launchd;

namespace {

// ASSERT_EQ returns only from the function it stands in, so a failed chmod is reported while the
// ToolStubs constructor goes on with the next script.
void writeScript(const std::string& path, const std::string& body) {
    Quarn::Test::WriteFile(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// Fields end with 0x1f, calls with a line break.
std::string recorder(const std::string& folder, const std::string& tool) {
    // printf repeats its format for each argument: rm called with -f and "a b" logs rm, -f and "a
    // b", each followed by 0x1f. Arguments must hold neither 0x1f nor a line break, because
    // calls() splits at both.
    return "printf '%s\\037' " + launchd::shellQuote(tool) + " \"$@\" >> " +
           launchd::shellQuote(folder + "/calls.log") + "\nprintf '\\n' >> " +
           launchd::shellQuote(folder + "/calls.log") + "\n";
}

}  // namespace

ToolStubs::ToolStubs(const std::string& parent) : mFolder(parent + "/tools dir") {
    EXPECT_EQ(::mkdir(mFolder.c_str(), 0755), 0) << mFolder;
    const std::string q = launchd::shellQuote(mFolder);
    // The loop looks at every argument, so options may stand before or after the verb. A started
    // program gets /dev/null for its streams, so a caller that reads this script's output is not
    // held up until the program ends. The last exit 0 lets a stop without a pid file succeed too.
    writeScript(mFolder + "/systemctl", recorder(mFolder, "systemctl") +
                                                "for a; do case $a in\n"
                                                "  start) p=$(cat " +
                                                q + "/program); \"$p\" 300 </dev/null >/dev/null 2>&1 & echo $! > " +
                                                q +
                                                "/pid ;;\n"
                                                "  stop) [ -f " +
                                                q + "/pid ] && /usr/bin/kill \"$(cat " + q + "/pid)\"; rm -f " + q +
                                                "/pid ;;\n"
                                                "esac; done\nexit 0\n");
    // exec replaces the shell, so the caller sees the exit status of the real tool.
    writeScript(mFolder + "/install", recorder(mFolder, "install") + "exec /usr/bin/install \"$@\"\n");
    writeScript(mFolder + "/rm", recorder(mFolder, "rm") + "exec /usr/bin/rm \"$@\"\n");
    writeScript(mFolder + "/kill", recorder(mFolder, "kill") + "exec /usr/bin/kill \"$@\"\n");
    // When the arguments name another stub, one action leaves two log entries: pkexec with the
    // whole command, then that tool with its own arguments.
    writeScript(mFolder + "/pkexec", recorder(mFolder, "pkexec") + "exec \"$@\"\n");
    Quarn::Test::WriteFile(mFolder + "/calls.log", "");
    launchd::ToolTable table;
    table.systemctl = mFolder + "/systemctl";
    table.install = mFolder + "/install";
    table.rm = mFolder + "/rm";
    table.kill = mFolder + "/kill";
    table.pkexec = mFolder + "/pkexec";
    launchd::setTools(table);
}

ToolStubs::~ToolStubs() {
    std::ifstream pid(mFolder + "/pid");
    pid_t started = 0;
    // Without a readable pid file started stays 0. The bound matters because kill takes 0 and
    // negative numbers as process groups, and 1 is init.
    if (pid >> started && started > 1) ::kill(started, SIGKILL);
    launchd::resetTools();
}

void ToolStubs::setProgram(const std::string& path) { Quarn::Test::WriteFile(mFolder + "/program", path); }

std::vector<std::vector<std::string>> ToolStubs::calls() const {
    std::vector<std::vector<std::string>> result;
    std::istringstream log(Quarn::Test::ReadFile(mFolder + "/calls.log"));
    std::string line;
    while (std::getline(log, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        // The separator ends a field, so an empty argument survives: rm, 0x1f, 0x1f gives {"rm",
        // ""}. Text after the last separator is no field.
        for (size_t end; (end = line.find('\x1f', start)) != std::string::npos; start = end + 1)
            fields.push_back(line.substr(start, end - start));
        result.push_back(std::move(fields));
    }
    return result;
}

std::vector<std::vector<std::string>> ToolStubs::calls(const std::string& tool) const {
    std::vector<std::vector<std::string>> result;
    for (auto& call : calls())
        if (!call.empty() && call[0] == tool) result.push_back(call);
    return result;
}

void ToolStubs::clearCalls() { Quarn::Test::WriteFile(mFolder + "/calls.log", ""); }

namespace {

// Whether a user who owns none of them and is in none of their groups may search every folder of
// the path, its links resolved.
bool everyoneReaches(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    std::string at = resolved;
    std::free(resolved);
    // Climbs from the resolved folder to the root, and one folder without the search bit for
    // others ends it with false.
    for (;;) {
        struct stat info {};
        if (::stat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & S_IXOTH) == 0) return false;
        if (at == "/") return true;
        const size_t slash = at.find_last_of('/');
        // "/a/b" shrinks to "/a". For "/a" the slash is at 0, so one character is kept and the
        // next round checks "/" instead of an empty path.
        at.resize(slash == 0 ? 1 : slash);
    }
}

// A folder of ours in base that every user may enter, made there anew; null where base is no
// folder every user reaches, root's or ours, and sticky or closed to others' writes (no other user
// may move what we make in it).
std::shared_ptr<Quarn::Test::TempDir> openFolderIn(const std::string& base) {
    struct stat info {};
    if (!everyoneReaches(base) || ::stat(base.c_str(), &info) != 0 || (info.st_uid != 0 && info.st_uid != ::geteuid()))
        return nullptr;
    // Mode 1777, usual for /tmp, passes because of its sticky bit; 0775 is refused, and 0755
    // passes since nobody but the owner writes there.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) return nullptr;
    auto made = std::make_shared<Quarn::Test::TempDir>("quarn-sleep", base);
    if (made->path().empty()) return nullptr;
    // Opened without following a link, and checked to be the one just made, before its mode changes.
    const int fd = ::open(made->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool own = fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && ::fchmod(fd, 0755) == 0;
    if (fd >= 0) ::close(fd);
    return own ? made : nullptr;
}

}  // namespace

SleepCopy makeSleepCopy(const std::string& parent) {
    SleepCopy copy;
    const char* given = std::getenv("TMPDIR");
    for (const std::string& base : {std::string(given != nullptr && *given ? given : "/tmp"), std::string("/tmp")}) {
        copy.made = openFolderIn(base);
        if (copy.made) break;
    }
    copy.othersReach = copy.made != nullptr;
    std::string pattern = (copy.made ? copy.made->path() : parent) + "/bin dir XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    copy.folder = pattern;
    // mkdtemp creates the folder with mode 0700, which would keep other users out.
    EXPECT_EQ(::chmod(copy.folder.c_str(), 0755), 0);
    // Reuses the six characters mkdtemp put in place of the X's: "bin dir a1B2c3" gives
    // "qsleep-a1B2c3". Its 13 characters fit into the 15 that Linux keeps of a process name.
    copy.name = "qsleep-" + pattern.substr(pattern.size() - 6);
    copy.path = copy.folder + "/" + copy.name;
    Quarn::Test::WriteFile(copy.path, Quarn::Test::ReadFile("/bin/sleep"));
    EXPECT_EQ(::chmod(copy.path.c_str(), 0755), 0);
    return copy;
}

pid_t startProgram(const std::string& path, const std::vector<std::string>& arguments, bool asNobody) {
    // Through a shell that leaves it behind: init reaps it, so an ended copy leaves no zombie
    // that the process table would still show.
    std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 & echo $!"};
    // sh takes the first word after the script as $0 and the others as $@, so the script runs
    // either the program itself or setpriv. setpriv then becomes the program by exec, which keeps
    // the echoed pid right.
    if (asNobody)
        argv.insert(argv.end(), {Quarn::Test::FindTool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"});
    argv.push_back(path);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = Quarn::Test::RunCommand(argv);
    EXPECT_TRUE(result.ok()) << result.err;
    // The echoed pid is all the output there is, as the program's own goes to /dev/null. The -1 of
    // a failed start is ignored by endProgram.
    return result.ok() ? static_cast<pid_t>(std::stol(result.out)) : -1;
}

bool isGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold blanks or ")", so the state letter is looked for
    // after the last one: in "42 (a) b) Z 1" it is Z. A process that no longer exists has no stat
    // file, and the empty text counts as gone.
    const size_t paren = text.rfind(')');
    return text.empty() || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
}

void endProgram(pid_t pid) {
    // kill with -1 would signal every process we may signal.
    if (pid <= 1) return;
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return isGone(pid); })) << pid;
}

bool waitUntil(const std::function<bool()>& condition, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The condition is tested before the clock, so it runs at least once even with seconds at 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string selfPath() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink writes no terminating null, so the length comes from its return value; a failure
    // gives an empty string.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// True says only that the child suite was run; whether its tests passed is in result. On false,
// result is left untouched and skipReason is set.
bool runChildSuiteAsNobody(const std::string& suite, Quarn::Test::CommandResult& result, std::string& skipReason) {
    const Quarn::Test::AnotherUser nobody;
    if (!nobody.reason().empty()) {
        skipReason = nobody.reason();
        return false;
    }
    result = Quarn::Test::RunChildSuite(nobody, suite);
    return true;
}

}  // namespace quarn_platform_test
