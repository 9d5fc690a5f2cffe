// DWARF3File on small units written by hand and assembled with llvm-mc: forms
// and their indirections, names and scopes, line programs and range lists.
// The object files are relocatable with .text at 0, so addresses are offsets
// into its 0x100 bytes.
#include <quarn/callstack/DWARF3File.h>
#include <quarn/test/TestKit.h>

#include "DwarfTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace Quarn::Callstack;
using namespace DwarfTest;

namespace {

// Pieces of one object file; empty pieces take the defaults below.
struct Unit {
    // Picks the unit header layout in Source. It does not pick the line program, so a version 5
    // unit with an empty line field is paired with the version 4 default.
    int version = 4;
    std::string abbrev;   // declarations from code 2 on (code 1 is the unit's, from unitAbbrev)
    // Source appends one zero byte that ends the unit's list of children. Scopes opened in here
    // must close themselves with a zero each, or the entries after them land one level too deep.
    std::string entries;  // the entries after the unit's own
    std::string unitAbbrev;
    std::string unitEntry;
    std::string line;     // the whole .debug_line section
    // Source adds the closing pair of zeros, so the text given here holds address and length pairs
    // alone. Left empty, the set covers [0, 0x100), which is all of .text.
    std::string aranges;  // tuples of the one set
    // Goes last in the source, after .debug_str and the line program, so it may switch back to a
    // section that is already open and append to it.
    std::string extra;    // further sections and strings
};

// A v4 unit entry: name, comp_dir "/work", stmt_list 0, low 0, high 0x100.
const std::string kUnitAbbrev4 = R"(
.uleb128 1
.uleb128 0x11
.byte 1
.uleb128 0x03
.uleb128 0x08
.uleb128 0x1b
.uleb128 0x08
.uleb128 0x10
.uleb128 0x17
.uleb128 0x11
.uleb128 0x01
.uleb128 0x12
.uleb128 0x06
.byte 0, 0
)";
// The values stand in the order in which kUnitAbbrev4 declares the attributes, and with the sizes
// of its forms. Nothing in the assembler ties the two together, so a change to one needs the same
// change to the other.
const std::string kUnitEntry4 = R"(
.uleb128 1
.asciz "unit.c"
.asciz "/work"
.long 0
.quad 0
.long 0x100
)";

// Rows: 0x00 line 5, 0x10 line 10, 0x20 line 12, end of sequence at 0x100.
std::string LineProgram4(const std::string& program, int opcodeBase = 13, const std::string& files = "") {
    // The header holds one operand count for each standard opcode from 1 to opcodeBase - 1: twelve
    // for base 13, nine for base 10. Another base needs a list of its own, as a wrong count shifts
    // the directory and file tables that follow.
    std::string lengths = "0,1,1,1,1,0,0,0,1,0,0,1";
    if (opcodeBase == 10) lengths = "0,1,1,1,1,0,0,0,1";
    // The header sets line base -5 and line range 14. In the default file table, file 1 is a.c in
    // directory 0, the unit's own, and file 2 is b.c in directory 1, "inc". Version 4 numbers
    // files from 1.
    return R"(
.section .debug_line,"",@progbits
.long .Lline_end - .Lline_start
.Lline_start:
.short 4
.long .Lline_header_end - .Lline_header_start
.Lline_header_start:
.byte 1, 1, 1, -5, 14, )" +
           std::to_string(opcodeBase) + "\n.byte " + lengths + R"(
.asciz "inc"
.asciz "/abs"
.byte 0
)" + (files.empty() ? ".asciz \"a.c\"\n.uleb128 0, 0, 0\n.asciz \"b.c\"\n.uleb128 1, 0, 0\n" : files) +
           R"(
.byte 0
.Lline_header_end:
)" + program +
           R"(
.Lline_end:
)";
}

const std::string kRows = R"(
.byte 0, 9, 2
.quad 0
.byte 3
.sleb128 4
.byte 1
.byte 2
.uleb128 0x10
.byte 3
.sleb128 5
.byte 1
.byte 2
.uleb128 0x10
.byte 3
.sleb128 2
.byte 1
.byte 2
.uleb128 0xe0
.byte 0, 1, 1
)";

// Builds the whole assembler text around the pieces. Lengths are written as differences of labels,
// so pieces can grow without a number being adjusted. Pieces must start and end at line breaks
// where the fixed text does not supply them.
std::string Source(const Unit& unit) {
    // From version 5 on, a unit type byte and the address size come before the abbreviation
    // offset. Earlier versions have the offset first and then the address size.
    const bool v5 = unit.version >= 5;
    std::string s = R"(
.text
.globl f
f:
.fill 0x100, 1, 0x90
.section .debug_abbrev,"",@progbits
)" + (unit.unitAbbrev.empty() ? kUnitAbbrev4 : unit.unitAbbrev) +
                    unit.abbrev + R"(
.byte 0
.section .debug_info,"",@progbits
.long .Linfo_end - .Linfo_start
.Linfo_start:
.short )" + std::to_string(unit.version) +
                    (v5 ? "\n.byte 1\n.byte 8\n.long 0\n" : "\n.long 0\n.byte 8\n") +
                    (unit.unitEntry.empty() ? kUnitEntry4 : unit.unitEntry) + unit.entries + R"(
.byte 0
.Linfo_end:
.section .debug_aranges,"",@progbits
.long .Laranges_end - .Laranges_start
.Laranges_start:
.short 2
.long 0
.byte 8, 0
.long 0
)" + (unit.aranges.empty() ? ".quad 0, 0x100\n" : unit.aranges) +
                    R"(
.quad 0, 0
.Laranges_end:
.section .debug_str,"MS",@progbits,1
.Lstr:
.asciz "unused"
)" + (unit.line.empty() ? LineProgram4(kRows) : unit.line) +
                    unit.extra + "\n";
    return s;
}

// Assembles the unit into dir/name.o.
std::string Assemble(const Quarn::Test::TempDir& dir, const std::string& name, const Unit& unit) {
    // The name decides both paths, so a loop that passes the same name overwrites the object of
    // its previous case. Each object has to be looked up before the next one is assembled.
    const std::string source = dir / (name + ".s");
    const std::string object = dir / (name + ".o");
    Quarn::Test::WriteFile(source, Source(unit));
    const Quarn::Test::CommandResult made =
            Quarn::Test::RunCommand({"llvm-mc", "-filetype=obj", "-triple=x86_64-linux-gnu", source, "-o", object});
    // An EXPECT, since the fatal ASSERT macros can't be used in a function that returns a value.
    // The assembler's error text goes into the failure message.
    EXPECT_TRUE(made.ok()) << name << "\n" << made.err;
    return object;
}

Answer LookupIn(const std::string& object, uint64_t address) {
    DWARF3File file;
    file.SetOption(kOptionNoAutoBaseAddress, 1);
    // Flags of -1 mark a file that did not load. Cases that expect no answer compare with 0, so a
    // failed load can't pass for an address without a function.
    if (!file.Init(Wide(object).c_str(), false)) return Answer{-1, "", 0, "", 0};
    return Lookup(file, address);
}

// A subprogram declaration (code 2) with the given (attribute, form) pairs.
std::string Subprogram(const std::string& pairs, int code = 2, bool children = false) {
    // The pairs all go into one .uleb128 list and the closing zero pair is added here. Form 0x21
    // takes a third number, its constant, right after the form, as in "0x3a, 0x21, 0x07".
    return "\n.uleb128 " + std::to_string(code) + "\n.uleb128 0x2e\n.byte " + (children ? "1" : "0") + "\n.uleb128 " +
           pairs + "\n.byte 0, 0\n";
}

TEST(DwarfHandMadeOracle, AttributeFormsAndTheirIndirections) {
    QUARN_REQUIRE_TOOL("llvm-mc");
    Quarn::Test::TempDir dir;
    // The table's header is 8 bytes long, which is why the entries give 8 as their base. Index 0
    // is read at 8 and gives "indexed", index 1 at 8 + 4 = 12 and gives "other". The strings are
    // appended behind "unused", so neither has offset 0.
    const std::string strOffsets = R"(
.section .debug_str_offsets,"",@progbits
.long 12
.short 5, 0
.long .Lname_f - .Lstr
.long .Lname_g - .Lstr
.section .debug_str,"MS",@progbits,1
.Lname_f:
.asciz "indexed"
.Lname_g:
.asciz "other"
)";
    // This unit entry has a line table offset and a directory but no string offsets base, so the
    // base can come from the subprogram alone. It has no address range either; the default
    // address-range set covers the unit.
    const std::string unitAbbrev5 = R"(
.uleb128 1
.uleb128 0x11
.byte 1
.uleb128 0x10, 0x17, 0x1b, 0x08
.byte 0, 0
)";
    struct Case {
        const char* name;
        int version;
        std::string abbrev;
        std::string entries;
        std::string extra;
        uint64_t address;
        // Bit 0 stands for a file and line, bit 1 for a function name. A subprogram without a
        // usable name gives 1, and an address outside all subprograms gives 0 even though the line
        // rows cover it.
        int flags;
        const char* function;
    };
    const Case cases[] = {
            // high_pc as data4 is an offset from low_pc: [0x10, 0x50).
            {"data4 high", 4, Subprogram("0x03, 0x08, 0x11, 0x01, 0x12, 0x06"),
             ".uleb128 2\n.asciz \"sized\"\n.quad 0x10\n.long 0x40\n", "", 0x4f, 3, "sized"},
            {"data4 high end", 4, Subprogram("0x03, 0x08, 0x11, 0x01, 0x12, 0x06"),
             ".uleb128 2\n.asciz \"sized\"\n.quad 0x10\n.long 0x40\n", "", 0x50, 0, ""},
            // The index is read before the base in the declaration; it resolves after all attributes.
            {"strx1 before base", 5, Subprogram("0x03, 0x25, 0x72, 0x17, 0x11, 0x01, 0x12, 0x06"),
             ".uleb128 2\n.byte 0\n.long 8\n.quad 0x10\n.long 0x40\n", strOffsets, 0x20, 3, "indexed"},
            {"strx2 second", 5, Subprogram("0x03, 0x26, 0x72, 0x17, 0x11, 0x01, 0x12, 0x06"),
             ".uleb128 2\n.short 1\n.long 8\n.quad 0x10\n.long 0x40\n", strOffsets, 0x20, 3, "other"},
            // Without a base the entry fails and the walk ends.
            {"strx without base", 5, Subprogram("0x03, 0x1a, 0x11, 0x01, 0x12, 0x06"),
             ".uleb128 2\n.uleb128 0\n.quad 0x10\n.long 0x40\n", strOffsets, 0x20, 0, ""},
            // DW_FORM_indirect naming data2: two bytes for decl_line, then the name.
            {"indirect data2", 4, Subprogram("0x3b, 0x16, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06"),
             ".uleb128 2\n.uleb128 0x05\n.short 0x1234\n.asciz \"viaIndirect\"\n.quad 0x10\n.long 0x40\n", "", 0x10, 3,
             "viaIndirect"},
            // implicit_const holds its value in the declaration; as a name it gives none.
            {"implicit const", 5, Subprogram("0x3a, 0x21, 0x07, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06"),
             ".uleb128 2\n.asciz \"afterConst\"\n.quad 0x10\n.long 0x40\n", "", 0x10, 3, "afterConst"},
            {"implicit const name", 5, Subprogram("0x03, 0x21, 0x05, 0x11, 0x01, 0x12, 0x06"),
             ".uleb128 2\n.quad 0x10\n.long 0x40\n", "", 0x10, 1, ""},
            // The unit's own range is no function: only subprograms answer.
            {"unit range only", 4, "", "", "", 0x10, 0, ""},
    };
    for (const Case& c : cases) {
        Unit unit;
        unit.version = c.version;
        unit.abbrev = c.abbrev;
        unit.entries = c.entries;
        unit.extra = c.extra;
        // Version 5 cases swap the unit's declaration and its entry together. The line program
        // stays the version 4 default, so the expected file is the same for all cases.
        if (c.version == 5) {
            unit.unitAbbrev = unitAbbrev5;
            unit.unitEntry = ".uleb128 1\n.long 0\n.asciz \"/work\"\n";
        }
        const Answer answer = LookupIn(Assemble(dir, "forms", unit), c.address);
        EXPECT_EQ(answer.flags, c.flags) << c.name;
        EXPECT_EQ(answer.function, c.function) << c.name;
        // The rows of kRows are all in file 1, whose directory 0 is the unit's "/work". Without
        // bit 0 there is no file to compare.
        if (c.flags & 1) {
            EXPECT_EQ(answer.file, "/work/a.c") << c.name;
        }
    }
}

TEST(DwarfHandMadeOracle, UnknownFormIsReportedOnceWhereItIsSkipped) {
    QUARN_REQUIRE_TOOL("llvm-mc");
    Quarn::Test::TempDir dir;
    struct Case {
        const char* name;
        std::string abbrev;
        const char* message;
    };
    // An unknown form has no known size, so nothing behind it in the entry can be read. Met on an
    // attribute that is being skipped it prints the message; on the name it ends the entry
    // silently. Both give flags 0.
    const Case cases[] = {
            {"skipped attribute", Subprogram("0x25, 0x1f01, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06"),
             "Unrecognized DW_FORM_* form, callstack parsing will fail.\n"},
            {"name", Subprogram("0x03, 0x1f01, 0x11, 0x01, 0x12, 0x06"), ""},
    };
    for (const Case& c : cases) {
        Unit unit;
        unit.abbrev = c.abbrev;
        unit.entries = ".uleb128 2\n.asciz \"x\"\n.quad 0x10\n.long 0x40\n";
        const std::string object = Assemble(dir, "unknown", unit);
        // Capturing starts after the assembler has run, so the text is from the load and lookup
        // alone. The comparison is exact: a message printed twice would fail.
        testing::internal::CaptureStdout();
        const Answer answer = LookupIn(object, 0x10);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.name;
        EXPECT_EQ(answer.flags, 0) << c.name;
    }
}

TEST(DwarfHandMadeOracle, DeclarationsQualifyNamesThroughTheirScopes) {
    QUARN_REQUIRE_TOOL("llvm-mc");
    Quarn::Test::TempDir dir;
    // Scopes (code 3: namespace/class/structure/union with a name, code 4: without),
    // declarations inside them (code 5) and definitions at unit level (code 6).
    const std::string abbrev = R"(
.uleb128 3
.uleb128 0x39
.byte 1
.uleb128 0x03, 0x08
.byte 0, 0
.uleb128 7
.uleb128 0x02
.byte 1
.uleb128 0x03, 0x08
.byte 0, 0
.uleb128 8
.uleb128 0x13
.byte 1
.uleb128 0x03, 0x08
.byte 0, 0
.uleb128 9
.uleb128 0x17
.byte 1
.uleb128 0x03, 0x08
.byte 0, 0
.uleb128 4
.uleb128 0x39
.byte 1
.byte 0, 0
.uleb128 5
.uleb128 0x2e
.byte 0
.uleb128 0x03, 0x08, 0x3c, 0x19
.byte 0, 0
.uleb128 6
.uleb128 0x2e
.byte 0
.uleb128 0x47, 0x13, 0x11, 0x01, 0x12, 0x06
.byte 0, 0
)";
    // The definitions at the end have no name, just a reference to their declaration, so the
    // scopes must be found from where the declaration is nested. References count from the start
    // of the unit header, and .Linfo_start lies behind the 4-byte length, hence the + 4. The
    // nameless namespace around C adds nothing to "C::hidden".
    const std::string entries = R"(
.uleb128 3
.asciz "a"
.uleb128 7
.asciz "B"
.Ldecl_method:
.uleb128 5
.asciz "method"
.byte 0
.byte 0
.uleb128 8
.asciz "S"
.Ldecl_run:
.uleb128 5
.asciz "run"
.byte 0
.uleb128 9
.asciz "U"
.Ldecl_pick:
.uleb128 5
.asciz "pick"
.byte 0
.uleb128 4
.uleb128 7
.asciz "C"
.Ldecl_hidden:
.uleb128 5
.asciz "hidden"
.byte 0
.byte 0
.uleb128 6
.long .Ldecl_method - .Linfo_start + 4
.quad 0x10
.long 0x10
.uleb128 6
.long .Ldecl_run - .Linfo_start + 4
.quad 0x20
.long 0x10
.uleb128 6
.long .Ldecl_pick - .Linfo_start + 4
.quad 0x30
.long 0x10
.uleb128 6
.long .Ldecl_hidden - .Linfo_start + 4
.quad 0x40
.long 0x10
)";
    Unit unit;
    unit.abbrev = abbrev;
    unit.entries = entries;
    const std::string object = Assemble(dir, "scopes", unit);
    struct Case {
        uint64_t address;
        const char* function;
    };
    // The addresses fall in the middle, on the first byte and on the last byte of their functions:
    // 0x3f is the end of [0x30, 0x40), and 0x40 already belongs to the next one.
    for (const Case& c :
         {Case{0x18, "a::B::method"}, Case{0x20, "S::run"}, Case{0x3f, "U::pick"}, Case{0x40, "C::hidden"}}) {
        const Answer answer = LookupIn(object, c.address);
        EXPECT_EQ(answer.function, c.function) << std::hex << c.address;
        // Each definition starts at a multiple of 16 and is 16 bytes long, so the low hex digit of
        // the address is its offset: 0x18 gives 8, 0x3f gives 15.
        EXPECT_EQ(answer.offset, int(c.address & 0xf)) << c.function;
    }
}

TEST(DwarfHandMadeOracle, LineProgramsOfVersionsTwoToFive) {
    QUARN_REQUIRE_TOOL("llvm-mc");
    Quarn::Test::TempDir dir;
    const std::string function = Subprogram("0x03, 0x08, 0x11, 0x01, 0x12, 0x06");
    // The function covers all of .text, so every case finds "g" and the results differ in file and
    // line alone.
    const std::string wide = ".uleb128 2\n.asciz \"g\"\n.quad 0\n.long 0x100\n";
    // Version 5: directories "/root5" and "sub"; files a.c (0), b.c (1), c.c (1),
    // each with a vendor field in line_strp form that is skipped.
    const std::string line5 = R"(
.section .debug_line,"",@progbits
.long .Lline_end - .Lline_start
.Lline_start:
.short 5
.byte 8, 0
.long .Lline_header_end - .Lline_header_start
.Lline_header_start:
.byte 1, 1, 1, -5, 14, 13
.byte 0,1,1,1,1,0,0,0,1,0,0,1
.byte 1
.uleb128 1, 0x1f
.uleb128 2
.long .Lls_root - .Lls
.long .Lls_sub - .Lls
.byte 3
.uleb128 1, 0x1f, 0x2001, 0x1f, 2, 0x0b
.uleb128 3
.long .Lls_a - .Lls, .Lls_vendor - .Lls
.byte 0
.long .Lls_b - .Lls, .Lls_vendor - .Lls
.byte 1
.long .Lls_c - .Lls, .Lls_vendor - .Lls
.byte 1
.Lline_header_end:
.byte 0, 9, 2
.quad 0
.byte 4
.uleb128 2
.byte 3
.sleb128 6
.byte 1
.byte 2
.uleb128 0x100
.byte 0, 1, 1
.Lline_end:
.section .debug_line_str,"MS",@progbits,1
.Lls:
.Lls_root:
.asciz "/root5"
.Lls_sub:
.asciz "sub"
.Lls_a:
.asciz "a.c"
.Lls_b:
.asciz "b.c"
.Lls_c:
.asciz "c.c"
.Lls_vendor:
.asciz "vendor"
)";
    // Opcode base 10: 10, 11 and 12 are special opcodes (adjusted 0, 1, 2: line -5, -4, -3).
    const std::string base10 = LineProgram4(R"(
.byte 0, 9, 2
.quad 0
.byte 3
.sleb128 29
.byte 10
.byte 2
.uleb128 0x10
.byte 12
.byte 2
.uleb128 0x10
.byte 11
.byte 2
.uleb128 0xe0
.byte 0, 1, 1
)",
                                            10);
    // set_address all ones keeps the address; extended 0x80 of length 3 skips two bytes.
    const std::string odd = LineProgram4(R"(
.byte 0, 9, 2
.quad 0x20
.byte 3
.sleb128 19
.byte 1
.byte 0, 9, 2
.quad 0xffffffffffffffff
.byte 0, 3, 0x80, 0x09, 0x09
.byte 2
.uleb128 0x20
.byte 3
.sleb128 1
.byte 1
.byte 2
.uleb128 0xc0
.byte 0, 1, 1
)");
    // Two files: number 2 is "b.c" in "inc" under the unit's directory; number 7 is past the table.
    const std::string files = LineProgram4(R"(
.byte 0, 9, 2
.quad 0
.byte 4
.uleb128 2
.byte 1
.byte 4
.uleb128 7
.byte 2
.uleb128 0x80
.byte 1
.byte 2
.uleb128 0x80
.byte 0, 1, 1
)");
    struct Case {
        const char* name;
        int version;
        // Left empty, Source puts in LineProgram4(kRows).
        std::string line;
        uint64_t address;
        int flags;
        const char* file;
        int lineNumber;
    };
    const Case cases[] = {
            // Half-open rows: the address that starts a row is that row's.
            {"row start", 4, "", 0x10, 3, "/work/a.c", 10},
            {"row before start", 4, "", 0x0f, 3, "/work/a.c", 5},
            {"next row start", 4, "", 0x20, 3, "/work/a.c", 12},
            {"last row to end_sequence", 4, "", 0xff, 3, "/work/a.c", 12},
            {"opcode base 10", 4, base10, 0x05, 3, "/work/a.c", 25},
            {"opcode base 10 second", 4, base10, 0x15, 3, "/work/a.c", 22},
            {"opcode base 10 third", 4, base10, 0x25, 3, "/work/a.c", 18},
            {"all-ones set_address", 4, odd, 0x25, 3, "/work/a.c", 20},
            {"after vendor extended", 4, odd, 0x45, 3, "/work/a.c", 21},
            {"file under include dir", 4, files, 0x40, 3, "/work/inc/b.c", 1},
            {"file past the table", 4, files, 0x90, 2, "", 0},
            {"version 5 file 2", 5, line5, 0x40, 3, "/root5/sub/c.c", 7},
    };
    for (const Case& c : cases) {
        Unit unit;
        unit.version = c.version;
        unit.abbrev = function;
        unit.entries = wide;
        unit.line = c.line;
        // The version 5 unit entry names no directory, so "/root5" has to come from directory 0 of
        // the line table. File 2 is c.c, as this version counts files from 0.
        if (c.version == 5) {
            unit.unitAbbrev = "\n.uleb128 1\n.uleb128 0x11\n.byte 1\n.uleb128 0x10, 0x17\n.byte 0, 0\n";
            unit.unitEntry = ".uleb128 1\n.long 0\n";
        }
        const Answer answer = LookupIn(Assemble(dir, "lines", unit), c.address);
        EXPECT_EQ(answer.flags, c.flags) << c.name;
        EXPECT_EQ(answer.file, c.file) << c.name;
        EXPECT_EQ(answer.line, c.lineNumber) << c.name;
        EXPECT_EQ(answer.function, "g") << c.name;
    }
}

TEST(DwarfHandMadeOracle, UnitsFoundByTheirRangeLists) {
    QUARN_REQUIRE_TOOL("llvm-mc");
    Quarn::Test::TempDir dir;
    // The address-range set covers nothing below 0xf0: the unit scan tests the unit's ranges.
    const std::string aranges = ".quad 0xf0, 0x10\n";
    // Covers [0x50, 0x60) and [0x70, 0x80). The second function lies outside the unit's ranges, so
    // finding it at 0x75 would mean the ranges were not tested.
    const std::string function =
            ".uleb128 2\n.asciz \"ranged\"\n.quad 0x50\n.long 0x10\n.uleb128 2\n.asciz \"outside\"\n.quad 0x70\n.long "
            "0x10\n";
    // Unit entry with low_pc 0 and ranges (sec_offset) 0.
    const std::string unitAbbrev = R"(
.uleb128 1
.uleb128 0x11
.byte 1
.uleb128 0x10, 0x17, 0x11, 0x01, 0x55, 0x17, 0x73, 0x17, 0x74, 0x17
.byte 0, 0
)";
    // The last two values are the bases for .debug_addr, 8, and for .debug_rnglists, 12, each the
    // size of that section's header. The version 4 cases carry them because all cases share one
    // declaration.
    const std::string unitEntry = ".uleb128 1\n.long 0\n.quad 0\n.long 0\n.long 8\n.long 12\n";
    // Base selection to 0x40, then (0x10, 0x20): [0x50, 0x60).
    const std::string ranges = R"(
.section .debug_ranges,"",@progbits
.quad 0xffffffffffffffff, 0x40
.quad 0x10, 0x20
.quad 0, 0
)";
    const std::string rnglistsHeader = R"(
.section .debug_rnglists,"",@progbits
.long .Lrng_end - .Lrng_start
.Lrng_start:
.short 5
.byte 8, 0
.long 0
)";
    // DW_RLE_base_address 0x40, DW_RLE_offset_pair (0x10, 0x20), end.
    const std::string rnglists =
            rnglistsHeader + ".byte 5\n.quad 0x40\n.byte 4\n.uleb128 0x10, 0x20\n.byte 0\n.Lrng_end:\n";
    // DW_RLE_base_addressx index 1 of .debug_addr (0x40), then the same pair.
    const std::string addressed = rnglistsHeader +
                                  ".byte 1\n.uleb128 1\n.byte 4\n.uleb128 0x10, 0x20\n.byte 0\n.Lrng_end:\n" +
                                  ".section .debug_addr,\"\",@progbits\n.long 20\n.short 5\n.byte 8, 0\n.quad 0x1000, "
                                  "0x40\n";
    struct Case {
        const char* name;
        int version;
        std::string sections;
        std::string entry;
        uint64_t address;
        const char* function;
    };
    // The version 5 entries give 12 as the ranges offset, the first byte behind the list header.
    // All lists come to 0x40 + 0x10 = 0x50 up to 0x40 + 0x20 = 0x60, so 0x5f is the last address
    // inside. Address index 0 holds 0x1000, so reading the wrong slot would miss.
    const Case cases[] = {
            {"ranges base selection", 4, ranges, unitEntry, 0x55, "ranged"},
            {"ranges outside", 4, ranges, unitEntry, 0x75, ""},
            {"rnglists base address", 5, rnglists, ".uleb128 1\n.long 0\n.quad 0\n.long 12\n.long 8\n.long 12\n", 0x5f,
             "ranged"},
            {"rnglists outside", 5, rnglists, ".uleb128 1\n.long 0\n.quad 0\n.long 12\n.long 8\n.long 12\n", 0x60, ""},
            {"rnglists base addressx", 5, addressed, ".uleb128 1\n.long 0\n.quad 0\n.long 12\n.long 8\n.long 12\n",
             0x50, "ranged"},
    };
    for (const Case& c : cases) {
        Unit unit;
        unit.version = c.version;
        unit.unitAbbrev = unitAbbrev;
        unit.unitEntry = c.entry;
        unit.abbrev = Subprogram("0x03, 0x08, 0x11, 0x01, 0x12, 0x06");
        unit.entries = function;
        unit.aranges = aranges;
        unit.extra = c.sections;
        if (c.version == 5) {
            // Directory and file names are inline strings here, so no .debug_line_str is needed.
            // The row selects file 0, which is valid in version 5.
            unit.line = R"(
.section .debug_line,"",@progbits
.long .Lline_end - .Lline_start
.Lline_start:
.short 5
.byte 8, 0
.long .Lline_header_end - .Lline_header_start
.Lline_header_start:
.byte 1, 1, 1, -5, 14, 13
.byte 0,1,1,1,1,0,0,0,1,0,0,1
.byte 1
.uleb128 1, 0x08
.uleb128 1
.asciz "/five"
.byte 2
.uleb128 1, 0x08, 2, 0x0b
.uleb128 1
.asciz "r.c"
.byte 0
.Lline_header_end:
.byte 0, 9, 2
.quad 0
.byte 4
.uleb128 0
.byte 1
.byte 2
.uleb128 0x100
.byte 0, 1, 1
.Lline_end:
)";
        }
        const Answer answer = LookupIn(Assemble(dir, "ranges", unit), c.address);
        EXPECT_EQ(answer.function, c.function) << c.name;
        EXPECT_EQ(answer.flags, c.function[0] != 0 ? 3 : 0) << c.name;
        // The unit entry has no directory of its own. The version 5 line table supplies "/five",
        // so the full path is compared for that version alone.
        if (c.version == 5 && c.function[0] != 0) {
            EXPECT_EQ(answer.file, "/five/r.c") << c.name;
        }
    }
}

}  // namespace
