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
// anonymous namespace, a template, a helper that -O2 inlines and one that is
// inlined and emitted on its own.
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
// Inlined into its caller and, its address being taken, also emitted on its own.
static int Shared(int k) {
    return k * 3 + 1;
}
int (*volatile gShared)(int) = Shared;
__attribute__((noinline)) int UseShared(int k) {
    return Shared(k) + gShared(k);
}
int b_entry(int);
int main(int argc, char**) {
    outer::inner::Widget w;
    Plain p;
    return w.Method(argc) + outer::inner::Free(argc) + p.Run(argc) + Hidden(argc) + Caller(argc) + b_entry(argc) + UseShared(argc);
}
)";

// Twice<int> is a template instance, which the compilers emit in a section of its own, so the code
// of this unit need not be one contiguous range.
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
    // Pasted unquoted into the shell command, so one string can hold several options.
    const char* debug;
};

// Clang leaves out .debug_aranges unless asked, while g++ writes it by default, hence the extra
// option on the clang rows.
constexpr Build kBuilds[] = {
        {"g++", "-gdwarf-2"},
        {"g++", "-gdwarf-4"},
        {"g++", "-gdwarf-5"},
        {"clang++", "-gdwarf-4 -gdwarf-aranges"},
        {"clang++", "-gdwarf-5 -gdwarf-aranges"},
};

// The second oracle: llvm-dwarfdump --lookup names the line of the same addresses.
void CompareWithDwarfDump(const Fixture& fixture) {
    DWARF3File file;
    file.SetOption(kOptionNoAutoBaseAddress, 1);
    // nm and llvm-dwarfdump both work with link-time addresses, so the lookups use base 0, for
    // position-independent programs too.
    file.SetBaseAddress(0);
    ASSERT_TRUE(file.Init(Wide(fixture.path).c_str(), false));
    // Group 1 is the file and group 2 the line. The pattern depends on the wording of the tool's
    // output.
    const std::regex lineInfo(R"(Line info: file '([^']*)', line (\d+))");
    int checked = 0;
    for (const Symbol& symbol : FunctionSymbols("nm", fixture.path)) {
        // Each check starts a process, so six compared symbols per program are enough. Symbols
        // without line information do not count towards the six.
        if (RangeListOnly(symbol) || checked == 6) continue;
        // The middle of the function, so that the answer depends on the rows inside it and not
        // just on its first one.
        const uint64_t address = symbol.address + symbol.size / 2;
        std::ostringstream command;
        command << "llvm-dwarfdump --lookup=0x" << std::hex << address << " '" << fixture.path << "'";
        const Quarn::Test::CommandResult dump = Quarn::Test::RunShell(command.str());
        std::smatch match;
        // Startup code linked in from the system often has no debug information, and the tool then
        // prints no such line.
        if (!std::regex_search(dump.out, match, lineInfo)) continue;
        const Answer ours = Lookup(file, address);
        ++checked;
        // Just the last path component is compared, so different spellings of the directory do not
        // matter.
        EXPECT_EQ(BaseName(ours.file), BaseName(match[1].str())) << fixture.label << " " << symbol.name;
        if (match[2].str() != "0") {
            EXPECT_EQ(ours.line, std::stoi(match[2].str())) << fixture.label << " " << symbol.name;
        }
    }
    // Guards against an empty pass: if the pattern never matched, the loop would have compared
    // nothing.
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
    // Five builds, two optimisation levels and two link kinds make 20 programs, prog0 to prog19,
    // all kept in the one folder.
    for (const Build& build : kBuilds) {
        for (const char* optimisation : {"-O0", "-O2"}) {
            for (bool pie : {true, false}) {
                Fixture fixture;
                fixture.pie = pie;
                fixture.label = std::string(build.compiler) + " " + build.debug + " " + optimisation +
                                (pie ? " pie" : " no-pie");
                fixture.path = dir / ("prog" + std::to_string(fixtures++));
                const std::string link = pie ? "-fPIE -pie" : "-fno-pie -no-pie";
                // Compiles inside the folder with relative source names, so the debug information
                // holds a compilation directory and paths such as src/other.cpp that must be
                // joined to it.
                Shell("cd '" + dir.path() + "' && " + build.compiler + " " + build.debug + " " + optimisation + " " +
                      link + " main.cpp src/other.cpp -o '" + fixture.path + "'");
                // A result of 10 or less fails, so a program for which hardly anything could be
                // compared does not count as agreement.
                EXPECT_GT(CompareWithAddr2Line(fixture), 10) << fixture.label;
                CompareWithDwarfDump(fixture);
            }
        }
    }
}

}  // namespace
