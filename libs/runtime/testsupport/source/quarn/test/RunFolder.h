#pragma once

// The run folder of a scripts/run started by a test.

#include <string>
#include <utility>
#include <vector>

namespace Quarn::Test {

// Removes the folder a run of scripts/run moved to, when it is not the run folder it was given,
// at the end of the scope.
class RemoveMovedRunFolder {
public:
    RemoveMovedRunFolder(std::string moved, std::string run) : mMoved(std::move(moved)), mRun(std::move(run)) {}
    ~RemoveMovedRunFolder();
    RemoveMovedRunFolder(const RemoveMovedRunFolder&) = delete;
    RemoveMovedRunFolder& operator=(const RemoveMovedRunFolder&) = delete;

private:
    std::string mMoved;
    std::string mRun;
};

// The entries of a run folder of scripts/run started as root that are not user 65534's (the
// programs placed in bin/ and agent-bin/ aside), relative to it ("." is the folder itself) and
// sorted; one that is not root's, or that others may write (a sticky folder aside), says so
// after its name.
std::vector<std::string> EntriesNotOfTheProgramsUser(const std::string& run);

// Whether what a run of scripts/run said tells that its programs were placed for the run, as
// where user 65534 cannot reach the build (its run folder's bin.placed says where); a line that
// the run folder itself moved says nothing of that.
bool ProgramsWerePlaced(const std::string& said);

}  // namespace Quarn::Test
