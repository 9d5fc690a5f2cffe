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

// Copies char by char without decoding, so only ASCII paths come through unchanged.
inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Bit 1 of flags vouches for file and line, bit 2 for function and offset. A pair whose bit is
// clear keeps its empty and zero defaults.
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
    // Mask 3 asks for both kinds at once: slot 0 is file and line, slot 1 is function and offset.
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

// "/src/a.cpp" gives "a.cpp"; a path without a slash comes back whole.
inline std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uses EXPECT rather than ASSERT because a function that returns a value can't use a fatal
// assertion. A failed command is recorded with its stderr, and the caller still gets whatever
// output there was.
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
    // The single quotes keep a path with spaces as one argument. The tool name is left unquoted,
    // so it can carry options of its own.
    std::istringstream lines(Shell(nm + " -S --defined-only '" + path + "'").out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, size, type, name;
        // On a line without a size column the letter lands in size and the name in type, so the
        // type test normally drops it.
        if (!(fields >> address >> size >> type) || (type != "T" && type != "t")) continue;
        // Takes the rest of the line, because a demangled name may contain spaces.
        std::getline(fields >> std::ws, name);
        const uint64_t length = std::strtoull(size.c_str(), nullptr, 16);
        // A function of zero length has no interior address to compare.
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

// Runs the tool once for the whole list and returns one group of frames per address, in the order
// asked. With -i an address can give several frames, so the address lines that -a prints are what
// mark where a group starts.
inline std::vector<std::vector<Frame>> Addr2Line(const std::string& tool, const std::string& path,
                                                 const std::vector<uint64_t>& addresses) {
    std::ostringstream command;
    command << tool << " -a -f -C -i -e '" << path << "'";
    for (uint64_t address : addresses) command << " 0x" << std::hex << address;
    std::istringstream lines(Shell(command.str()).out);
    std::vector<std::vector<Frame>> result;
    std::string line;
    while (std::getline(lines, line)) {
        // An address line is "0x" followed by nothing but lowercase hex digits, such as
        // "0x0000000000001190". It opens a new, still empty group.
        if (line.rfind("0x", 0) == 0 && line.find_first_not_of("0123456789abcdef", 2) == std::string::npos) {
            result.emplace_back();
            continue;
        }
        // Text before the first address line has no group to go into.
        if (result.empty()) continue;
        Frame frame;
        frame.function = line;
        std::string location;
        // A frame takes two lines, function then location. Reading the second one here keeps the
        // outer loop in step.
        std::getline(lines, location);
        const size_t discriminator = location.find(" (discriminator");
        // "a.cpp:12 (discriminator 3)" becomes "a.cpp:12".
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
    // Cuts at the first parenthesis outside angle brackets, except the one that opens "(anonymous
    // namespace)". So "int Box<int>::get<char>(int)" becomes "int Box<int>::get<char>".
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
    // Walks back to the last space outside angle brackets and keeps what follows, here
    // "Box<int>::get<char>". The test runs before the decrement, so the unsigned index stops after
    // 0 and an empty name skips the loop.
    for (size_t i = name.size(); i-- > 0;) {
        const char c = name[i];
        if (c == '>') ++depth;
        else if (c == '<') --depth;
        else if (c == ' ' && depth == 0 && name.compare(i, 10, " namespace") != 0) return name.substr(i + 1);
    }
    return name;
}

// Where the two tools may differ from us, and what we give instead:
// - inlined frames: addr2line names the inlined function, we the function that holds it (its outermost frame);
// - anonymous namespaces add nothing to our names;
// - functions described only by range lists (g++'s ".cold" parts) get no answer.
inline bool RangeListOnly(const Symbol& symbol) { return symbol.name.find(".cold") != std::string::npos; }

// Needs at least one frame, since it takes the last, outermost one. The comparison below checks
// for an empty group first.
inline std::string ExpectedName(const std::vector<Frame>& frames) {
    std::string name = WithoutParameters(frames.back().function);
    for (const std::string anonymous : {"(anonymous namespace)::"}) {
        // Searches again after each erase, so nested anonymous namespaces all go.
        for (size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
    }
    return name;
}

struct Fixture {
    std::string path;
    bool pie = false;
    std::string label;
};

// Compares every function symbol at three interior offsets; returns the addresses compared.
inline int CompareWithAddr2Line(const Fixture& fixture, const std::string& nm = "nm",
                                const std::string& addr2line = "addr2line") {
    Quarn::Callstack::DWARF3File file;
    // A PIE fixture is looked up as if loaded at this address. For the others the addresses nm
    // prints are used as they are.
    const uint64_t base = fixture.pie ? 0x7f1200000000ull : 0;
    // Both settings come before Init, so the base in force is the one chosen here.
    file.SetOption(Quarn::Callstack::kOptionNoAutoBaseAddress, 1);
    file.SetBaseAddress(base);
    EXPECT_TRUE(file.Init(Wide(fixture.path).c_str(), false)) << fixture.label;
    EXPECT_EQ(file.IsRelocatable(), fixture.pie) << fixture.label;

    const std::vector<Symbol> symbols = FunctionSymbols(nm, fixture.path);
    std::vector<uint64_t> addresses;
    std::vector<const Symbol*> owners;
    for (const Symbol& symbol : symbols) {
        for (uint64_t part : {1, 2, 3}) {
            // Quarter points: 16 bytes at 0x1000 give 0x1004, 0x1008 and 0x100c. For very small
            // functions the points may coincide.
            addresses.push_back(symbol.address + symbol.size * part / 4);
            // owners runs parallel to addresses. The pointers stay valid because symbols is const
            // and outlives them.
            owners.push_back(&symbol);
        }
    }
    const std::vector<std::vector<Frame>> frames = Addr2Line(addr2line, fixture.path, addresses);
    EXPECT_EQ(frames.size(), addresses.size()) << fixture.label;
    int compared = 0;
    // Bounded by both sizes, so short tool output fails the check above without an index past the
    // end.
    for (size_t i = 0; i < addresses.size() && i < frames.size(); ++i) {
        const std::vector<Frame>& expected = frames[i];
        const Symbol& symbol = *owners[i];
        // The tool was given file addresses; the base is added only for our own lookup.
        const Answer ours = Lookup(file, addresses[i] + base);
        std::ostringstream where;
        where << fixture.label << " " << symbol.name << " at 0x" << std::hex << addresses[i];
        // Where addr2line knows no file we must give none either. A function name is still
        // allowed, and the address is not counted.
        if (expected.empty() || expected.front().file == "??") {
            EXPECT_EQ(ours.flags & 1, 0) << where.str() << " gave " << ours.file;
            continue;
        }
        // Skips such a function only when it got no answer; if it got one, the checks below apply
        // as usual.
        if (ours.flags == 0 && RangeListOnly(symbol)) continue;
        ++compared;
        EXPECT_EQ(ours.flags, 3) << where.str();
        // Compares base names, because the two sides may write the directory differently.
        EXPECT_EQ(BaseName(ours.file), BaseName(expected.front().file)) << where.str();
        if (expected.front().line != 0) {
            EXPECT_EQ(ours.line, expected.front().line) << where.str();
        }
        EXPECT_EQ(WithoutParameters(ours.function), ExpectedName(expected)) << where.str();
    }
    return compared;
}

}  // namespace DwarfTest
