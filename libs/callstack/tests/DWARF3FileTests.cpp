// DWARF3File on real images: this test program itself, the containers it
// reads (wrapper, big-endian ELF32, extended section-name index, a stripped
// program with its debug file), the load rules and the options.
#include <quarn/callstack/AddressRepLookup.h>
#include <quarn/callstack/DWARF3File.h>
#include <quarn/test/TestKit.h>

#include "DwarfTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Quarn::Callstack;
using namespace DwarfTest;

namespace dwarfprobe {
// clang-format off
__attribute__((noinline)) int InProcessProbe(int x) { return x * 7 + 3; } const int kProbeLine = __LINE__;
// clang-format on
struct Holder {
    __attribute__((noinline)) static int Member(int x);
};
int Holder::Member(int x) { return x ^ 0x5a; }
}  // namespace dwarfprobe

namespace {

using Quarn::Test::SelfPath;

// The test loads its own running executable, so the live addresses of the probe functions can be
// looked up and compared with facts the compiler put in the program, such as __LINE__.
TEST(DwarfFile, NamesAFunctionOfThisProcessWithItsLine) {
    DWARF3File file;
    ASSERT_TRUE(file.Init(Wide(SelfPath()).c_str(), false));
    // A PIE: relocatable, with the base taken from the loaded module list.
    EXPECT_TRUE(file.IsRelocatable());
    // No base was set and automatic detection was left on, so Init had to find the load address
    // itself. Without the right one, the live addresses below would not match the image.
    EXPECT_EQ(file.GetBaseAddress(), GetModuleBase(SelfPath().c_str()));
    EXPECT_NE(file.GetBaseAddress(), kBaseAddressUnknown);

    const auto probe = reinterpret_cast<uint64_t>(&dwarfprobe::InProcessProbe);
    // One byte past the entry is still inside the function, so the answer must give the start's
    // name together with offset 1, not just match an exact symbol address.
    const Answer answer = Lookup(file, probe + 1);
    // Flags 3 means both halves were found: file with line, and function with offset.
    EXPECT_EQ(answer.flags, 3);
    EXPECT_EQ(answer.function, "dwarfprobe::InProcessProbe");
    EXPECT_EQ(answer.offset, 1);
    EXPECT_EQ(BaseName(answer.file), "DWARF3FileTests.cpp");
    // kProbeLine is defined on the same source line as the function, so this holds wherever that
    // line moves. Splitting the line would break it, hence the formatter is switched off there.
    EXPECT_EQ(answer.line, dwarfprobe::kProbeLine);
    EXPECT_EQ(dwarfprobe::InProcessProbe(1), 10);

    // Methods of a struct keep their structure's name.
    const Answer member = Lookup(file, reinterpret_cast<uint64_t>(&dwarfprobe::Holder::Member));
    EXPECT_EQ(member.function, "dwarfprobe::Holder::Member");
    EXPECT_EQ(member.offset, 0);

    // Outside the module's text: nothing.
    int local = 0;
    // A local variable lives on the stack, so its address is valid in this process but belongs to
    // no function of the image.
    EXPECT_EQ(Lookup(file, reinterpret_cast<uint64_t>(&local)).flags, 0);
    EXPECT_EQ(file.AsKind(DWARF3File::kKindId), &file);
    EXPECT_EQ(file.AsKind(1), nullptr);
}

// A small program and the answers addr2line gives for it.
struct Program {
    std::string path;
    // Addresses are as nm prints them, without any load base; a lookup has to add the base the
    // file was given.
    std::vector<Symbol> symbols;
};

constexpr const char* kSmallSource = R"(
namespace ns {
struct Box {
    int Open(int x);
};
__attribute__((noinline)) int Box::Open(int x) {
    int y = x + 1;
    return y * 2;
}
}
__attribute__((noinline)) int twice(int v) {
    return v + v;
}
int main(int argc, char**) {
    ns::Box b;
    return b.Open(argc) + twice(argc);
}
)";

Program BuildSmall(const Quarn::Test::TempDir& dir, const std::string& name, const std::string& flags) {
    Quarn::Test::WriteFile(dir / "small.cpp", kSmallSource);
    Program program;
    program.path = dir / name;
    Shell("cd '" + dir.path() + "' && g++ " + flags + " small.cpp -o '" + program.path + "'");
    // nm is compared by mangled names here, hence the fragment Box4Open: the length 4 precedes
    // Open in the encoded name.
    for (const Symbol& symbol : FunctionSymbols("nm", program.path))
        if (symbol.name == "main" || symbol.name.find("Box4Open") != std::string::npos ||
            symbol.name.find("twice") != std::string::npos)
            program.symbols.push_back(symbol);
    // Callers index symbols 0 to 2 without checking. This is EXPECT because gtest's ASSERT macros
    // need a function returning void, so a failed build is reported here but the test goes on.
    EXPECT_EQ(program.symbols.size(), 3u);
    return program;
}

// What the file answers for the middle of each symbol, as one text.
std::string Answers(const std::string& path, const std::vector<Symbol>& symbols, uint64_t base = 0,
                    bool inMemory = false) {
    DWARF3File file;
    // Options and base are set before Init, so loading already sees them. With automatic detection
    // off, the answers depend only on the base passed in.
    file.SetOption(kOptionNoAutoBaseAddress, 1);
    file.SetOption(kOptionLoadFileIntoMemory, inMemory ? 1 : 0);
    file.SetBaseAddress(base);
    // A refusal becomes ordinary text, so callers can compare it just as they compare answers.
    if (!file.Init(Wide(path).c_str(), false)) return "not loaded";
    std::string text;
    for (const Symbol& symbol : symbols) {
        // The midpoint lies well inside the function: a symbol at 0x1000 of size 20 is asked for
        // at base + 0x100a and should answer with offset 10.
        const Answer a = Lookup(file, base + symbol.address + symbol.size / 2);
        text += BaseName(a.file) + ":" + std::to_string(a.line) + " " + a.function + "+" + std::to_string(a.offset) +
                "\n";
    }
    return text;
}

TEST(DwarfFileOracle, ContainersAnswerAsThePlainImage) {
    Quarn::Test::TempDir dir;
    const Program program = BuildSmall(dir, "plain", "-g -O1 -no-pie -fno-pie");
    const std::string expected = Answers(program.path, program.symbols);
    EXPECT_NE(expected.find("small.cpp:8 ns::Box::Open+"), std::string::npos) << expected;
    // The same image loaded wholly into memory must give the same text.
    EXPECT_EQ(Answers(program.path, program.symbols, 0, true), expected);

    // Behind the 16-byte wrapper, the image at the offset its big-endian u64 names.
    const Quarn::Test::CommandResult wrap = Quarn::Test::RunPython(R"(
import struct, sys
elf = open(sys.argv[1], 'rb').read()
head = b'SCE\0' + bytes(12) + struct.pack('>Q', 0x60)
open(sys.argv[2], 'wb').write(head + bytes(0x60 - len(head)) + elf)
)",
                                                                   {program.path, dir / "wrapped"});
    // The head is 4 + 12 + 8 = 24 bytes, and 72 zero bytes pad it to 0x60, where the ELF image
    // starts.
    ASSERT_TRUE(wrap.ok()) << wrap.err;
    EXPECT_EQ(Answers(dir / "wrapped", program.symbols), expected);

    // e_shstrndx 0xFFFF: the name table's index moves to sh_link of section 0.
    const Quarn::Test::CommandResult extended =
            Quarn::Test::RunPython(R"(
import struct, sys
elf = bytearray(open(sys.argv[1], 'rb').read())
shoff, = struct.unpack_from('<Q', elf, 0x28)
index, = struct.unpack_from('<H', elf, 0x3e)
struct.pack_into('<H', elf, 0x3e, 0xFFFF)
struct.pack_into('<I', elf, shoff + 40, index)
open(sys.argv[2], 'wb').write(elf)
struct.pack_into('<H', elf, 0x3e, 0xFF00)
open(sys.argv[3], 'wb').write(elf)
)",
                                   {program.path, dir / "xindex", dir / "reserved"});
    // Offset 40 in a 64-bit section header is sh_link. Both outputs carry the real index there,
    // but only 0xFFFF tells the reader to use it; 0xFF00 is reserved and names no section, so that
    // copy must be refused.
    ASSERT_TRUE(extended.ok()) << extended.err;
    EXPECT_EQ(Answers(dir / "xindex", program.symbols), expected);
    EXPECT_EQ(Answers(dir / "reserved", program.symbols), "not loaded");
}

TEST(DwarfFileOracle, StrippedProgramResolvesThroughItsDebugFileInTheSet) {
    QUARN_REQUIRE_TOOL("objcopy");
    Quarn::Test::TempDir dir;
    const Program program = BuildSmall(dir, "x", "-g -O0");
    // The reference answers are taken now, while the program still has its debug sections; strip
    // removes them from this same file below.
    const std::vector<std::vector<Frame>> frames =
            Addr2Line("addr2line", program.path, {program.symbols[0].address + 4, program.symbols[1].address + 4});
    // The debug copy has to be made before strip rewrites x in place.
    Shell("cd '" + dir.path() + "' && objcopy --only-keep-debug x x.debug && strip x");

    const uint64_t base = 0x7f3400000000ull;
    AddressRepLookupSet set;
    // With automatic adding off, the set holds just what this test adds, which makes the source
    // count below meaningful.
    set.SetAutoAddSymbolFiles(false);
    // The stripped program has no debug sections: it is no source.
    EXPECT_FALSE(set.AddSymbolFile(Wide(program.path).c_str(), base, false, nullptr));
    EXPECT_TRUE(set.AddSymbolFilesBesideModule(FixedString(program.path.c_str()), base));
    // A count of one also shows that the refused program left no entry behind.
    ASSERT_EQ(set.GetSourceCount(), 1u);
    EXPECT_NE(set.GetSource(0)->AsKind(DWARF3File::kKindId), nullptr);
    for (size_t i = 0; i < 2; ++i) {
        FixedString reps[4];
        int values[4] = {};
        // Mask 3 asks for both halves: index 0 receives file and line, index 1 function and
        // offset. The offset is 4 because the query is 4 bytes past the symbol.
        EXPECT_EQ(set.LookupAddressRepFirst(3, base + program.symbols[i].address + 4, reps, values), 3);
        EXPECT_EQ(BaseName(reps[0].c_str()), BaseName(frames[i].front().file));
        EXPECT_EQ(values[0], frames[i].front().line);
        EXPECT_EQ(std::string(reps[1].c_str()), WithoutParameters(frames[i].front().function));
        EXPECT_EQ(values[1], 4);
    }
}

TEST(DwarfFileOracle, BigEndianElf32AgreesWithItsAddr2Line) {
    QUARN_REQUIRE_TOOL("clang");
    QUARN_REQUIRE_TOOL("powerpc-linux-gnu-ld");
    QUARN_REQUIRE_TOOL("powerpc-linux-gnu-addr2line");
    Quarn::Test::TempDir dir;
    Quarn::Test::WriteFile(dir / "ppc.c", R"(
int leaf(int x) {
    return x * 3;
}
int mid(int y) {
    int z = leaf(y);
    return z + 1;
}
void _start(void) {
    mid(4);
    for (;;) {
    }
}
)");
    // DWARF 4 and 5 encode units and line tables differently, so each is read in big-endian form.
    // The version is part of the output name, which keeps the two programs apart.
    for (const char* version : {"-gdwarf-4", "-gdwarf-5"}) {
        Fixture fixture;
        fixture.path = dir / (std::string("ppc") + version);
        fixture.label = std::string("powerpc ") + version;
        // clang leaves out .debug_aranges unless asked, and DWARF3File refuses an image without
        // it. Own _start and -ffreestanding let the linker work without a C library for the
        // target.
        Shell("cd '" + dir.path() + "' && clang --target=powerpc-linux-gnu -ffreestanding -O0 -gdwarf-aranges " +
              version + " -c ppc.c -o ppc.o && powerpc-linux-gnu-ld -o '" + fixture.path + "' ppc.o");
        EXPECT_GE(CompareWithAddr2Line(fixture, "powerpc-linux-gnu-nm", "powerpc-linux-gnu-addr2line"), 9)
                << fixture.label;
    }
}

// Patches of one field; each row says whether the file loads and how the base is taken.
TEST(DwarfFileOracle, LoadRulesFollowTextSectionTypeAndRequiredSections) {
    Quarn::Test::TempDir dir;
    const Program program = BuildSmall(dir, "plain", "-g -O1 -no-pie -fno-pie");
    const std::string expected = Answers(program.path, program.symbols);
    struct Case {
        const char* name;
        const char* patch;  // python over `elf` (bytearray) with helper rename(old, new)
        bool loads;
        bool relocatable;
    };
    // Each replacement is as long as the name it overwrites, so no offset in the image moves:
    // ".text" and its zero are 6 bytes, as are "EX" and four zeros. The closing zero in the search
    // also keeps longer names that merely begin alike from matching.
    const Case cases[] = {
            {"plain", "", true, false},
            {"only EX", "rename(b'.text\\0', b'EX\\0\\0\\0\\0')", true, false},
            {"type 0xFE10", "struct.pack_into('<H', elf, 16, 0xFE10)", true, true},
            {"no aranges", "rename(b'.debug_aranges\\0', b'.debug_arangez\\0')", false, false},
            {"no str", "rename(b'.debug_str\\0', b'.debug_stz\\0')", false, false},
            {"not ELF", "elf[1] = 0x46", false, false},
            {"class 3", "elf[4] = 3", false, false},
    };
    for (const Case& c : cases) {
        const std::string patched = dir / "patched";
        const Quarn::Test::CommandResult made = Quarn::Test::RunPython(std::string(R"(
import struct, sys
elf = bytearray(open(sys.argv[1], 'rb').read())
def rename(old, new):
    at = elf.find(old)
    assert at > 0
    elf[at:at + len(new)] = new
)") + c.patch + R"(
open(sys.argv[2], 'wb').write(elf)
)",
                                                                       {program.path, patched});
        ASSERT_TRUE(made.ok()) << c.name << made.err;
        DWARF3File file;
        // No base is set either, so GetBaseAddress below shows what Init alone decided.
        file.SetOption(kOptionNoAutoBaseAddress, 1);
        EXPECT_EQ(file.Init(Wide(patched).c_str(), false), c.loads) << c.name;
        if (!c.loads) continue;
        EXPECT_EQ(file.IsRelocatable(), c.relocatable) << c.name;
        // Relocatable with an unknown base: addresses are taken as already relative.
        if (c.relocatable) {
            EXPECT_EQ(file.GetBaseAddress(), kBaseAddressUnknown) << c.name;
        } else {
            // The text section's own address.
            EXPECT_GE(file.GetBaseAddress(), 0x400000u) << c.name;
            // The section starts at or before every function in it, so a symbol's address is an
            // upper limit for the base.
            EXPECT_LE(file.GetBaseAddress(), program.symbols[0].address) << c.name;
        }
        // Answers opens the patched file afresh with base 0, so nm's addresses fit the relocatable
        // case as well as the fixed one.
        EXPECT_EQ(Answers(patched, program.symbols), expected) << c.name;
    }
}

TEST(DwarfFileOracle, ShutdownAndReloadKeepTheAnswersAndOptionsChangeNothingVisible) {
    Quarn::Test::TempDir dir;
    const Program program = BuildSmall(dir, "pie", "-g -O0 -fPIE -pie");
    const uint64_t base = 0x555500000000ull;
    const std::string expected = Answers(program.path, program.symbols, base);
    EXPECT_NE(expected.find("small.cpp:12 twice+"), std::string::npos) << expected;

    DWARF3File file;
    file.SetOption(kOptionCacheLookupTables, 0);
    file.SetBaseAddress(base);
    ASSERT_TRUE(file.Init(Wide(program.path).c_str(), false));
    const Answer first = Lookup(file, base + program.symbols[2].address + 2);
    EXPECT_TRUE(file.Shutdown());
    // After Shutdown a lookup finds nothing, but it may still be called.
    EXPECT_EQ(Lookup(file, base + program.symbols[2].address + 2).flags, 0);
    // Unloaded, only a path loads it again.
    EXPECT_FALSE(file.Init(nullptr, false));
    // The path outlives Shutdown and can be handed back to Init. The base is not set again, yet
    // the same absolute address must resolve below, so it has to survive too.
    ASSERT_TRUE(file.Init(file.GetSymbolFilePath(), false));
    const Answer again = Lookup(file, base + program.symbols[2].address + 2);
    EXPECT_EQ(again.function, first.function);
    EXPECT_EQ(again.line, first.line);
    EXPECT_EQ(again.flags, 3);
    EXPECT_EQ(std::wstring(file.GetSymbolFilePath()), Wide(program.path));

    DWARF3File missing;
    EXPECT_FALSE(missing.Init(Wide(dir / "absent").c_str(), false));
    EXPECT_FALSE(missing.Init(nullptr, false));
}

}  // namespace
