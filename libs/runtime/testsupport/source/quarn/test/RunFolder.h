#pragma once

// The run folder of a scripts/run started by a test.

#include <string>
#include <utility>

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

}  // namespace Quarn::Test
