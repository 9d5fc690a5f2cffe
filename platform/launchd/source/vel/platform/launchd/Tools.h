#pragma once

// The system tools that privileged and service commands run, from one table that start-up code
// and tests may replace, and the one quoting every interpolated value goes through.

#include <string>
#include <string_view>

namespace vel::platform::launchd {

struct ToolTable {
    std::string sh = "/bin/sh";
    std::string systemctl = "/usr/bin/systemctl";
    std::string install = "/usr/bin/install";
    std::string rm = "/usr/bin/rm";
    std::string kill = "/usr/bin/kill";
    std::string pkexec = "/usr/bin/pkexec";
};

// A copy of the current table; safe from any thread.
ToolTable tools();
void setTools(ToolTable table);
void resetTools();

// One shell word: the value in single quotes, each single quote inside written as '\''.
std::string shellQuote(std::string_view value);

}  // namespace vel::platform::launchd
