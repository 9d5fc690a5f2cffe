// What the DWARF symbol-file tests share: one lookup as plain strings, tools
// run on fixtures, and the names of nm's function symbols.
#pragma once

#include <quarn/callstack/DWARF3File.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace DwarfTest {

inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

struct Answer {
    int flags = 0;
    std::string file;
    int line = 0;
    std::string function;
    int offset = 0;
};

inline Answer Lookup(Quarn::Callstack::DWARF3File& file, uint64_t address) {
    Quarn::Callstack::FixedString reps[4];
    int values[4] = {};
    Answer answer;
    answer.flags = file.LookupAddressRep(3, address, reps, values);
    if (answer.flags & 1) {
        answer.file = reps[0].c_str();
        answer.line = values[0];
    }
    if (answer.flags & 2) {
        answer.function = reps[1].c_str();
        answer.offset = values[1];
    }
    return answer;
}

inline std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline Quarn::Test::CommandResult Shell(const std::string& command) {
    Quarn::Test::CommandResult result = Quarn::Test::RunShell(command);
    EXPECT_TRUE(result.ok()) << command << "\n" << result.err;
    return result;
}

struct Symbol {
    uint64_t address = 0;
    uint64_t size = 0;
    std::string name;
};

// Defined function symbols (T and t) with a size, as `nm -S` lists them.
inline std::vector<Symbol> FunctionSymbols(const std::string& nm, const std::string& path) {
    std::vector<Symbol> symbols;
    std::istringstream lines(Shell(nm + " -S --defined-only '" + path + "'").out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, size, type, name;
        if (!(fields >> address >> size >> type) || (type != "T" && type != "t")) continue;
        std::getline(fields >> std::ws, name);
        const uint64_t length = std::strtoull(size.c_str(), nullptr, 16);
        if (length == 0) continue;
        symbols.push_back({std::strtoull(address.c_str(), nullptr, 16), length, name});
    }
    return symbols;
}

// One address as `addr2line -a -f -C -i` gives it: innermost frame first.
struct Frame {
    std::string function;
    std::string file;
    int line = 0;  // 0: unknown
};

inline std::vector<std::vector<Frame>> Addr2Line(const std::string& tool, const std::string& path,
                                                 const std::vector<uint64_t>& addresses) {
    std::ostringstream command;
    command << tool << " -a -f -C -i -e '" << path << "'";
    for (uint64_t address : addresses) command << " 0x" << std::hex << address;
    std::istringstream lines(Shell(command.str()).out);
    std::vector<std::vector<Frame>> result;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("0x", 0) == 0 && line.find_first_not_of("0123456789abcdef", 2) == std::string::npos) {
            result.emplace_back();
            continue;
        }
        if (result.empty()) continue;
        Frame frame;
        frame.function = line;
        std::string location;
        std::getline(lines, location);
        const size_t discriminator = location.find(" (discriminator");
        if (discriminator != std::string::npos) location.resize(discriminator);
        const size_t colon = location.rfind(':');
        frame.file = location.substr(0, colon);
        if (colon != std::string::npos) frame.line = std::atoi(location.c_str() + colon + 1);
        result.back().push_back(frame);
    }
    return result;
}

// A demangled name without its parameter list and, for templates, its return type.
inline std::string WithoutParameters(std::string name) {
    int depth = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<') ++depth;
        else if (c == '>') --depth;
        else if (c == '(' && depth == 0 && name.compare(i, 20, "(anonymous namespace") != 0) {
            name.resize(i);
            break;
        }
    }
    depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
        const char c = name[i];
        if (c == '>') ++depth;
        else if (c == '<') --depth;
        else if (c == ' ' && depth == 0 && name.compare(i, 10, " namespace") != 0) return name.substr(i + 1);
    }
    return name;
}

}  // namespace DwarfTest
