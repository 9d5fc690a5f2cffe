// DWARF3File against addr2line and llvm-dwarfdump on programs built here by
// g++ and clang in several DWARF versions, optimisation levels and link kinds.
#include <quarn/callstack/DWARF3File.h>
#include <quarn/test/TestKit.h>

#include "DwarfTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Quarn::Callstack;
using namespace DwarfTest;

namespace {

// Two units, one in a folder of its own; classes, structures, namespaces, an
// anonymous namespace, a template and a helper that -O2 inlines.
constexpr const char* kMainSource = R"(
namespace outer { namespace inner {
class Widget {
public:
    int Method(int x);
    static int Static(int y);
};
__attribute__((noinline)) int Widget::Method(int x) {
    int r = x * 2;
    return r + Static(x);
}
__attribute__((noinline)) int Widget::Static(int y) { return y + 5; }
__attribute__((noinline)) int Free(int z) {
    return z - 1;
}
} }
struct Plain {
    int Run(int v);
};
__attribute__((noinline)) int Plain::Run(int v) { return v ^ 3; }
namespace {
__attribute__((noinline)) int Hidden(int q) { return q * 11; }
}
static inline int Helper(int k) {
    return k * k + 1;
}
__attribute__((noinline)) int Caller(int k) {
    int a = Helper(k);
    int b = Helper(k + 1);
    return a + b;
}
int b_entry(int);
int main(int argc, char**) {
    outer::inner::Widget w;
    Plain p;
    return w.Method(argc) + outer::inner::Free(argc) + p.Run(argc) + Hidden(argc) + Caller(argc) + b_entry(argc);
}
)";

constexpr const char* kOtherSource = R"(
template <typename T>
__attribute__((noinline)) T Twice(T v) {
    return v + v;
}
int b_entry(int n) {
    int s = 0;
    for (int i = 0; i < n; ++i)
        s += Twice(i);
    return s;
}
)";

struct Build {
    const char* compiler;
    const char* debug;
};

constexpr Build kBuilds[] = {
        {"g++", "-gdwarf-2"},
        {"g++", "-gdwarf-4"},
        {"g++", "-gdwarf-5"},
        {"clang++", "-gdwarf-4 -gdwarf-aranges"},
        {"clang++", "-gdwarf-5 -gdwarf-aranges"},
};

// Where the two tools may differ from us, and what we give instead:
// - inlined frames: addr2line names the inlined function, we the function that holds it (its outermost frame);
// - anonymous namespaces add nothing to our names;
// - functions described only by range lists (g++'s ".cold" parts) get no answer.
bool RangeListOnly(const Symbol& symbol) { return symbol.name.find(".cold") != std::string::npos; }

std::string ExpectedName(const std::vector<Frame>& frames) {
    std::string name = WithoutParameters(frames.back().function);
    for (const std::string anonymous : {"(anonymous namespace)::"}) {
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
int CompareWithAddr2Line(const Fixture& fixture) {
    DWARF3File file;
    const uint64_t base = fixture.pie ? 0x7f1200000000ull : 0;
    file.SetOption(kOptionNoAutoBaseAddress, 1);
    file.SetBaseAddress(base);
    EXPECT_TRUE(file.Init(Wide(fixture.path).c_str(), false)) << fixture.label;
    EXPECT_EQ(file.IsRelocatable(), fixture.pie) << fixture.label;

    const std::vector<Symbol> symbols = FunctionSymbols("nm", fixture.path);
    std::vector<uint64_t> addresses;
    std::vector<const Symbol*> owners;
    for (const Symbol& symbol : symbols) {
        for (uint64_t part : {1, 2, 3}) {
            addresses.push_back(symbol.address + symbol.size * part / 4);
            owners.push_back(&symbol);
        }
    }
    const std::vector<std::vector<Frame>> frames = Addr2Line("addr2line", fixture.path, addresses);
    EXPECT_EQ(frames.size(), addresses.size()) << fixture.label;
    int compared = 0;
    for (size_t i = 0; i < addresses.size() && i < frames.size(); ++i) {
        const std::vector<Frame>& expected = frames[i];
        const Symbol& symbol = *owners[i];
        const Answer ours = Lookup(file, addresses[i] + base);
        std::ostringstream where;
        where << fixture.label << " " << symbol.name << " at 0x" << std::hex << addresses[i];
        if (expected.empty() || expected.front().file == "??") {
            EXPECT_EQ(ours.flags & 1, 0) << where.str() << " gave " << ours.file;
            continue;
        }
        if (ours.flags == 0 && RangeListOnly(symbol)) continue;
        ++compared;
        EXPECT_EQ(ours.flags, 3) << where.str();
        EXPECT_EQ(BaseName(ours.file), BaseName(expected.front().file)) << where.str();
        if (expected.front().line != 0) {
            EXPECT_EQ(ours.line, expected.front().line) << where.str();
        }
        EXPECT_EQ(WithoutParameters(ours.function), ExpectedName(expected)) << where.str();
    }
    return compared;
}

// The second oracle: llvm-dwarfdump --lookup names the line of the same addresses.
void CompareWithDwarfDump(const Fixture& fixture) {
    DWARF3File file;
    file.SetOption(kOptionNoAutoBaseAddress, 1);
    file.SetBaseAddress(0);
    ASSERT_TRUE(file.Init(Wide(fixture.path).c_str(), false));
    const std::regex lineInfo(R"(Line info: file '([^']*)', line (\d+))");
    int checked = 0;
    for (const Symbol& symbol : FunctionSymbols("nm", fixture.path)) {
        if (RangeListOnly(symbol) || checked == 6) continue;
        const uint64_t address = symbol.address + symbol.size / 2;
        std::ostringstream command;
        command << "llvm-dwarfdump --lookup=0x" << std::hex << address << " '" << fixture.path << "'";
        const Quarn::Test::CommandResult dump = Quarn::Test::RunShell(command.str());
        std::smatch match;
        if (!std::regex_search(dump.out, match, lineInfo)) continue;
        const Answer ours = Lookup(file, address);
        ++checked;
        EXPECT_EQ(BaseName(ours.file), BaseName(match[1].str())) << fixture.label << " " << symbol.name;
        if (match[2].str() != "0") {
            EXPECT_EQ(ours.line, std::stoi(match[2].str())) << fixture.label << " " << symbol.name;
        }
    }
    EXPECT_GT(checked, 0) << fixture.label;
}

TEST(DwarfOracle, AgreesWithAddr2LineAcrossCompilersVersionsAndLinks) {
    QUARN_REQUIRE_TOOL("addr2line");
    QUARN_REQUIRE_TOOL("clang++");
    QUARN_REQUIRE_TOOL("llvm-dwarfdump");
    Quarn::Test::TempDir dir;
    Shell("mkdir -p '" + dir.path() + "/src'");
    Quarn::Test::WriteFile(dir / "main.cpp", kMainSource);
    Quarn::Test::WriteFile(dir / "src/other.cpp", kOtherSource);
    int fixtures = 0;
    for (const Build& build : kBuilds) {
        for (const char* optimisation : {"-O0", "-O2"}) {
            for (bool pie : {true, false}) {
                Fixture fixture;
                fixture.pie = pie;
                fixture.label = std::string(build.compiler) + " " + build.debug + " " + optimisation +
                                (pie ? " pie" : " no-pie");
                fixture.path = dir / ("prog" + std::to_string(fixtures++));
                const std::string link = pie ? "-fPIE -pie" : "-fno-pie -no-pie";
                Shell("cd '" + dir.path() + "' && " + build.compiler + " " + build.debug + " " + optimisation + " " +
                      link + " main.cpp src/other.cpp -o '" + fixture.path + "'");
                EXPECT_GT(CompareWithAddr2Line(fixture), 10) << fixture.label;
                CompareWithDwarfDump(fixture);
            }
        }
    }
}

}  // namespace
