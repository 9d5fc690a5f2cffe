#pragma once

// Recording stand-ins for the system tools, a copy of sleep to start and stop, and the runs of
// this test binary as another user.

#include <quarn/test/TestKit.h>

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quarn_platform_test {

// Scripts in a folder whose path has a blank, installed as the tool table for the object's life.
// Each call appends its tool name and arguments to one log. systemctl "start" runs the program
// named by setProgram (with the argument 300) and "stop" ends it; install, rm and kill do the
// real work after recording; pkexec runs its arguments.
class ToolStubs {
public:
    explicit ToolStubs(const std::string& parent);
    ~ToolStubs();

    void setProgram(const std::string& path);
    // Each call: the tool, then its arguments.
    std::vector<std::vector<std::string>> calls() const;
    std::vector<std::vector<std::string>> calls(const std::string& tool) const;
    void clearCalls();
    const std::string& folder() const { return mFolder; }

private:
    std::string mFolder;
};

// A copy of /bin/sleep under a name no other test uses, in a folder of its own that every user
// reaches: below the test's temporary folder where every user reaches that, else below /tmp, in a
// folder the copy makes and removes. No folder above one of the test's own is changed. Where no
// user could reach one, the copy lies in parent and othersReach is false.
struct SleepCopy {
    std::string folder;
    std::string name;
    std::string path;
    bool othersReach = false;
    std::shared_ptr<Quarn::Test::TempDir> made;
};
SleepCopy makeSleepCopy(const std::string& parent);

// Starts the program with the arguments, not as our child, optionally as user 65534.
pid_t startProgram(const std::string& path, const std::vector<std::string>& arguments, bool asNobody = false);
// No such process any more, or only its zombie.
bool isGone(pid_t pid);
// SIGKILL, then waits until it is gone.
void endProgram(pid_t pid);
// Waits (bounded) until the condition holds.
bool waitUntil(const std::function<bool()>& condition, int seconds = 20);

std::string selfPath();
// Runs the child tests of the suite as user 65534; the reason to skip when that cannot be done.
bool runChildSuiteAsNobody(const std::string& suite, Quarn::Test::CommandResult& result, std::string& skipReason);

}  // namespace quarn_platform_test
