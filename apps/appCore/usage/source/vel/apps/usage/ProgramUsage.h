#pragma once

// A program's usage text and the first look at its command line, by the grammar every program
// shares (vel::foundation::CommandLineParser): an argument of two or more characters that begins
// with '-' is an option with one or two dashes, its value after '=' or, for a value option, in
// the next argument; other arguments are parameters, of which a program takes as many as its
// usage says (none unless it says so).

#include <vel/foundation/commandline/CommandLineParser.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vel::apps::usage {

inline constexpr int kExitHelp = 0;
inline constexpr int kExitUsage = 2;

// One line of the option list.
struct OptionHelp {
    std::string_view name;       // without dashes
    std::string_view valueHint;  // empty for a flag
    std::string_view help;
};

struct ProgramUsage {
    std::string_view program;
    std::string_view synopsis;  // after the program's name on the "usage:" line
    std::string_view summary;   // what the program does, before the options
    std::vector<OptionHelp> options;
    std::string_view notes;  // after the options; may be empty
    size_t parameters = 0;   // how many parameters it takes at most
    // Whether a parameter is one the program takes; none: every one is.
    bool (*takesParameter)(std::string_view parameter) = nullptr;
};

// "usage: <program> <synopsis>", the summary, the options one a line, the notes.
std::string usageText(const ProgramUsage& usage);

// "help" and "h", with one or two dashes, ask for the usage.
bool isHelpName(std::string_view name);

// The first decisive argument in order: a help option (when the program declares no option of
// that name) gives the usage on out and kExitHelp; an option neither declared nor help gives
// "<program>: unknown option [<argument>]", and a parameter past those the program takes or one
// it does not take "<program>: unexpected argument [<argument>]", with the usage on err and
// kExitUsage. None when the program may go on. Nothing else is read or written.
std::optional<int> checkCommandLine(int argc, const char* const* argv, const ProgramUsage& usage,
                                    const std::vector<vel::foundation::FlagOption>& flags,
                                    const std::vector<vel::foundation::ValueOption>& values, std::ostream& out,
                                    std::ostream& err);

// checkCommandLine on standard output and standard error.
std::optional<int> checkCommandLine(int argc, const char* const* argv, const ProgramUsage& usage,
                                    const std::vector<vel::foundation::FlagOption>& flags,
                                    const std::vector<vel::foundation::ValueOption>& values);

}  // namespace vel::apps::usage
