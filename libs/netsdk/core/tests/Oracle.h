#pragma once
// Outside programs (python3, date, getent) as test oracles, run through the
// shared test kit: the input goes to standard input, standard output comes back
// as lines.
#include <quarn/test/TestKit.h>

#include <sstream>
#include <string>
#include <vector>

namespace netsdk::test {

inline std::vector<std::string> outputLines(const Quarn::Test::CommandResult& result, bool& ok) {
    ok = result.ok();
    std::vector<std::string> lines;
    std::istringstream stream(result.out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Output lines of a shell command line; ok is false when it failed.
inline std::vector<std::string> runOracle(const std::string& command, const std::string& input, bool& ok) {
    return outputLines(Quarn::Test::RunShell(command, input), ok);
}

// Output lines of a python program given as text (Debian's python3).
inline std::vector<std::string> runPython(const std::string& script, const std::string& input, bool& ok) {
    return outputLines(Quarn::Test::RunPython(script, {}, input), ok);
}

}  // namespace netsdk::test
