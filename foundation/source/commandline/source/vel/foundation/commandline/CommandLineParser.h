#pragma once

// The command-line grammar every executable shares: an argument of two or
// more characters that begins with '-' is an option (one or two dashes), its
// value after '=' or, for a value option, in the next argument; names are
// case-sensitive; other non-empty arguments are parameters. Undeclared
// options are collected, never rejected. Built and parsed on the start-up
// thread; afterwards the const queries may run on any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vel::foundation {

// Names: the first is canonical, the rest aliases.
struct FlagOption {
    std::vector<const char*> names;
};

struct ValueOption {
    std::vector<const char*> names;
    const char* description = "";
    // A sample or placeholder of the value, such as "3216" for a port.
    const char* valueHint = "";
};

class CommandLineParser {
public:
    CommandLineParser(int argc, char** argv);
    ~CommandLineParser();
    CommandLineParser(CommandLineParser&&) noexcept;
    CommandLineParser& operator=(CommandLineParser&&) noexcept;
    CommandLineParser(const CommandLineParser&) = delete;
    CommandLineParser& operator=(const CommandLineParser&) = delete;

    // Declares the options and parses; once per parser.
    void parseCommandLineOptions(std::vector<FlagOption>& flags, std::vector<ValueOption>& valueOptions);

    bool isCommandOptionSet(const char* name) const;
    // The last value received; false when the option came without one.
    bool tryGetCommandOptionValue(const char* name, std::string& value) const;
    // Appends every value received, in order.
    bool tryGetCommandOptionValues(const char* name, std::vector<std::string>& values) const;
    // The argument at the index (0: the program path); "" after a report when
    // out of range.
    std::string getCommandLineParam(int index) const;
    // The option's last value read as strtol reads it; 0 after a report when
    // it has none.
    int64_t getCommandLineArgAsInteger(const std::string& name) const;
    // The arguments from startIndex, joined by single spaces.
    std::string getCommandLine(int startIndex = 0) const;

    std::vector<std::string> getUnconsumedParameters() const;
    void markParametersConsumed(std::vector<std::string>& parameters);

    // The unrecognised options (without their dashes), then the parameters;
    // no null pointer ends the array. Owned by the parser.
    std::pair<uint64_t, char**> getRemainingArguments() const;

    // The argument at the index, then each selected unconsumed parameter after
    // '&': those that begin with one of the keys and '=' (ignoring case), or
    // with no keys every one that holds '='.
    std::string buildParameterQuery(int index, std::vector<std::string>& keys) const;

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace vel::foundation
