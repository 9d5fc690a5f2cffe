// Symbol files for the reader tests: a small MSF 7.00 container built by hand,
// a Windows link made by clang and lld-link (program database and map), and
// hand-written maps of the GNU, Apple, fixed-column and Microsoft layouts.
#pragma once

#include <quarn/callstack/AddressRepLookup.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace CallstackTest {

// Widens byte by byte without decoding, so it is right for ASCII paths only.
inline std::wstring WidePath(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// MSF 7.00 by hand

inline void PutU16(std::string& out, size_t at, uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}
// Overwrites four existing bytes, lowest first, and never grows the string, so at + 4 must not
// exceed its size. The value 0x30302E38 becomes the bytes 38 2E 30 30, which read "8.00".
inline void PutU32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void AppendU16(std::string& out, uint16_t v) {
    out.append(2, '\0');
    PutU16(out, out.size() - 2, v);
}
inline void AppendU32(std::string& out, uint32_t v) {
    // The string grows first, because PutU32 needs the four bytes to exist.
    out.append(4, '\0');
    PutU32(out, out.size() - 4, v);
}

// A public symbol record (S_PUB32 layout) of the kind with the flags.
inline std::string PublicRecord(uint16_t kind, uint32_t flags, uint32_t offset, const std::string& name) {
    std::string body;
    AppendU32(body, flags);
    AppendU32(body, offset);
    // In the S_PUB32 layout the section number follows the offset; it is 1 in each record made
    // here.
    AppendU16(body, 1);
    body += name;
    body.push_back('\0');
    while ((body.size() + 2) % 4 != 0) body.push_back('\0');
    std::string record;
    // The length counts the kind and the body but not itself, so the next record starts at length
    // plus 2. For the name "fn" the body has 14 bytes, the field says 16 and the record takes 18.
    AppendU16(record, static_cast<uint16_t>(body.size() + 2));
    AppendU16(record, kind);
    return record + body;
}

// A PE section header of 40 bytes: the name in the first 8, cut if longer and without terminator
// if exactly 8, then size and address at 8 and 12. The remaining fields stay zero.
inline std::string SectionHeader(const std::string& name, uint32_t virtualSize, uint32_t virtualAddress) {
    std::string header(40, '\0');
    std::memcpy(&header[0], name.data(), std::min<size_t>(name.size(), 8));
    PutU32(header, 8, virtualSize);
    PutU32(header, 12, virtualAddress);
    return header;
}

// Streams laid out one after the other from block 3 (0: superblock, 1 and 2:
// free-block maps), then the directory, then the block map.
inline std::string BuildMsf(const std::vector<std::string>& streams, uint32_t blockSize = 512) {
    // Reserves blocks 0 to 2 as zeros. The superblock is filled in at the end, when the directory
    // size and the total number of blocks are known.
    std::string file(3 * blockSize, '\0');
    // Appends the data in whole blocks and returns their numbers. The file stays a multiple of the
    // block size, so its size divided by that is the next block number. With 512-byte blocks, 1000
    // bytes take two blocks and 24 bytes of padding; empty data takes none.
    const auto place = [&](const std::string& data) {
        std::vector<uint32_t> blocks;
        for (size_t at = 0; at < data.size(); at += blockSize) {
            blocks.push_back(static_cast<uint32_t>(file.size() / blockSize));
            std::string block = data.substr(at, blockSize);
            block.resize(blockSize, '\0');
            file += block;
        }
        return blocks;
    };
    // The directory holds the stream count, then the sizes, then the block numbers, stream by
    // stream. Streams of 0 and 600 bytes give 2, 0, 600, 3, 4. The sizes are the true ones, since
    // the padding in the last block would otherwise read as data.
    std::string directory;
    AppendU32(directory, static_cast<uint32_t>(streams.size()));
    std::vector<std::vector<uint32_t>> lists;
    for (const std::string& s : streams) AppendU32(directory, static_cast<uint32_t>(s.size()));
    // The streams must be placed before the directory is finished, because it lists their block
    // numbers.
    for (const std::string& s : streams) lists.push_back(place(s));
    for (const auto& list : lists)
        for (uint32_t b : list) AppendU32(directory, b);
    const std::vector<uint32_t> directoryBlocks = place(directory);
    std::string blockMap;
    for (uint32_t b : directoryBlocks) AppendU32(blockMap, b);
    // The superblock names just the first block of this map, so the map must fit into one. With
    // 512-byte blocks that is 128 entries, enough for a directory of 64 KiB.
    const std::vector<uint32_t> mapBlock = place(blockMap);
    // The literal is split before DS because D is a hex digit and would otherwise be taken into
    // the \x1a escape. The text fills 29 of the 32 bytes and the rest are zero.
    const char magic[32] =
            "Microsoft C/C++ MSF 7.00\r\n\x1a"
            "DS";
    std::memcpy(&file[0], magic, 32);
    PutU32(file, 32, blockSize);
    PutU32(file, 36, 1);
    // Counts the blocks of the finished file, so it must follow the last call of place.
    PutU32(file, 40, static_cast<uint32_t>(file.size() / blockSize));
    PutU32(file, 44, static_cast<uint32_t>(directory.size()));
    PutU32(file, 52, mapBlock[0]);
    return file;
}

// A database whose symbol records are the given ones: stream 1 holds no
// section headers, stream 4 holds ".rdata", ".pdata" and then ".text".
inline std::string BuildPdb(const std::string& records, uint32_t textAddress = 0x1000, uint32_t textSize = 0x4000,
                            uint32_t blockSize = 512) {
    std::string dbi(64, '\0');
    // The two bytes at offset 20 give the index of the symbol-record stream. It must match the
    // position of the records in the list passed to BuildMsf, which is 5.
    PutU16(dbi, 20, 5);
    // With .text in third place, taking the first header would give the wrong address; the section
    // has to be found by name.
    const std::string headers = SectionHeader(".rdata", 0x200, 0x8000) + SectionHeader(".pdata", 0x100, 0x9000) +
                                SectionHeader(".text", textSize, textAddress) + SectionHeader("", 0, 0);
    // Stream 1 is 51 bytes long, more than the 40 of one header, so its length alone does not show
    // that it holds none.
    return BuildMsf({"", "no section headers here, though long enough for one", "", dbi, headers, records}, blockSize);
}

// ---------------------------------------------------------------------------
// A Windows link: program database and map of one object.

struct PublicSymbol {
    std::string name;
    uint32_t offset;  // in the text section
    // True when the flags printed by llvm-pdbutil contain the word function.
    bool function;
};

// Callers must look at error first: it is empty on success, and after a failure the other fields
// may be unset or partly filled.
struct WindowsLink {
    std::string pdb;
    std::string map;
    uint32_t textAddress = 0;
    uint32_t textSize = 0;
    std::vector<PublicSymbol> publics;  // from llvm-pdbutil, by offset
    std::string error;
};

// One shared string, so the name compiled into the fixture and the name the tests expect cannot
// drift apart.
inline const std::string& LongName() {
    static const std::string name(300, 'n');
    return name;
}

// Code before the first public (no symbol), publics, and a static function
// of over 8 KiB after the last public.
inline WindowsLink LinkWindowsImage(const Quarn::Test::TempDir& dir) {
    WindowsLink link;
    // The 16 filler bytes put the first public above offset 0, and the 9000 in tail_pad carry the
    // text more than 8192 bytes past the last public. tail_pad is static, so it gets no public of
    // its own, and the used attribute keeps it although nothing calls it.
    const std::string source =
            "__asm__(\".text\\n.fill 16,1,0xcc\\n\");\n"
            "int helper_one(int x) { return x * 3 + 1; }\n"
            "int helper_two(int x) { return helper_one(x) + 5; }\n"
            "int " +
            LongName() +
            "(int x) { return x + 9; }\n"
            "int data_value = 5;\n"
            "void entry(void) { data_value = helper_two(data_value) + " +
            LongName() +
            "(1); }\n"
            "static void __attribute__((used)) tail_pad(void) {\n"
            "  __asm__ volatile(\".fill 9000,1,0x90\"); }\n";
    Quarn::Test::WriteFile(dir / "w.c", source);
    // The source includes no headers, and the link below names its own entry point and no default
    // libraries, so no Windows SDK is needed.
    Quarn::Test::CommandResult r =
            Quarn::Test::RunCommand({"clang", "--target=x86_64-pc-windows-msvc", "-g", "-gcodeview", "-O0", "-c",
                                     dir / "w.c", "-o", dir / "w.obj"});
    // The comma makes this store the message first and then return link, not the string.
    if (!r.ok()) return link.error = r.err, link;
    r = Quarn::Test::RunCommand({"lld-link", "/debug", "/pdb:" + dir / "w.pdb", "/map:" + dir / "w.map", "/entry:entry",
                                 "/nodefaultlib", "/subsystem:console", "/out:" + dir / "w.exe", dir / "w.obj"});
    if (!r.ok()) return link.error = r.err + r.out, link;
    link.pdb = dir / "w.pdb";
    link.map = dir / "w.map";

    r = Quarn::Test::RunCommand({"llvm-pdbutil", "dump", "-section-headers", link.pdb});
    if (!r.ok()) return link.error = r.err, link;
    // The dump prints the size before the address, both in hexadecimal, hence the order of the two
    // captures and base 16 below.
    const std::regex text(R"(\.text name\s+([0-9A-Fa-f]+) virtual size\s+([0-9A-Fa-f]+) virtual address)");
    std::smatch m;
    if (!std::regex_search(r.out, m, text)) return link.error = "no .text in " + r.out, link;
    link.textSize = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    link.textAddress = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));

    // The offsets llvm-pdbutil prints are decimal.
    r = Quarn::Test::RunCommand({"llvm-pdbutil", "dump", "-publics", link.pdb});
    if (!r.ok()) return link.error = r.err, link;
    // Captures name, flags, section and offset. A line ending in "addr = 0001:0016" gives section
    // 0001 and offset 16.
    const std::regex record(R"(S_PUB32 \[size = \d+\] `([^`]*)`\s+flags = ([a-z, ]+), addr = (\d+):(\d+))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), record), end; it != end; ++it) {
        // Keeps the publics of section 1, the text section of this link, and so drops data_value.
        if ((*it)[3] != "0001") continue;
        link.publics.push_back({(*it)[1], static_cast<uint32_t>(std::stoul((*it)[4])),
                                (*it)[2].str().find("function") != std::string::npos});
    }
    // The tests take front and back as the lowest and highest public and the next element as the
    // neighbour, so the order matters.
    std::sort(link.publics.begin(), link.publics.end(),
              [](const PublicSymbol& a, const PublicSymbol& b) { return a.offset < b.offset; });
    // The source defines four external functions: the two helpers, the long name and entry. Fewer
    // means the dump was not parsed as expected.
    if (link.publics.size() < 4) link.error = "too few publics in " + r.out;
    return link;
}

// ---------------------------------------------------------------------------
// Hand-written maps

// Microsoft layout, preferred base 00400000: CODE segment 1, data segment 3,
// a label, a line-number section naming c:\src\app\main.cpp.
inline std::string MsvcMapText() {
    return " app\n\n Timestamp is 5f000000 (Sat Jul  4 12:00:00 2020)\n\n"
           " Preferred load address is 00400000\n\n"
           " Start         Length     Name                   Class\n"
           " 0001:00000000 00050000H .text                   CODE\n"
           " 0003:00000000 00001000H .data                   DATA\n\n"
           "  Address         Publics by Value              Rva+Base       Lib:Object\n\n"
           " 0001:00000000       _start                     00401000 f   crt.obj\n"
           " 0001:00000100       Label_100                  00401100     main.obj\n"
           " 0001:00001000       ?first@@YAXXZ              00402000 f   main.obj\n"
           " 0001:00001000       ?same@@YAXXZ               00402000 f   main.obj\n"
           " 0001:00001340       ?second@@YAXXZ             00402340 f   main.obj\n"
           " 0003:00000010       ?data@@3HA                 00403010     main.obj\n"
           " 0001:00017000       ?mid@@YAXXZ                00418000 f   main.obj\n"
           " 0001:0001f000       Label_200                  00420000     main.obj\n"
           " 0001:0003f000       ?far@@YAXXZ                00440000 f   main.obj\n\n"
           " entry point at        0001:00000000\n\n"
           " Static symbols\n\n"
           " 0001:00001200       ?helper@@YAXXZ             00402200 f   main.obj\n\n"
           "Line numbers for .\\main.obj(c:\\src\\app\\main.cpp) segment .text\n\n"
           "    10 0001:00001000    11 0001:00001010    12 0001:00001340\n"
           "    13 0001:00001010\n\n"
           "Line numbers for .\\util.obj(/home/dev/util.cpp) segment .text\n\n"
           "    70 0001:00001200\n";
}

// GNU layout: .text of main.o, a long .gnu.linkonce name, a .text._Z section
// with its address line, a fill entry, then .data.
inline std::string GnuMapText() {
    // main and main_alias share 0x401010, inside a section that starts at 0x401000. helper at
    // 0x401030 is the last symbol before the fill entry at 0x401040. Where a section name is too
    // long, its address stands on the following line, so a reader has to join the two.
    return "Memory Configuration\n\n"
           "Linker script and memory map\n\n"
           ".text           0x0000000000401000      0x400\n"
           " *(.text .stub .text.*)\n"
           " .text          0x0000000000401000       0x40 main.o\n"
           "                0x0000000000401010                main\n"
           "                0x0000000000401010                main_alias\n"
           "                0x0000000000401030                helper\n"
           " *fill*         0x0000000000401040       0x10 \n"
           " .gnu.linkonce.t.a_really_long_section_name_that_fills_the_line\n"
           "                0x0000000000401050       0x20 other.o\n"
           "                0x0000000000401050                linkonce_fn\n"
           " .text._ZN3Box3getEi\n"
           "                0x0000000000401080       0x12 box.o\n"
           "                0x0000000000401080                _ZN3Box3getEi\n"
           " .text.unlikely 0x00000000004010a0       0x10 cold.o\n"
           "                0x00000000004010a0                cold_fn\n"
           " .text          0x00000000004010c0       0x40 last.o\n"
           "                0x00000000004010c0                QuarnCallstackBookmarkFunction\n"
           "                0x00000000004010d0                last_fn\n"
           " .data          0x0000000000402000       0x10 main.o\n"
           "                0x0000000000402000                data_symbol\n";
}

// Apple ld64 layout.
inline std::string AppleMapText() {
    // Two symbols share 0x100000F80, and the next row has an address but no file bracket. The last
    // row is well formed yet stands after the heading of the dead symbols, whose own row has no
    // address at all.
    return "# Path: /Users/dev/app\n"
           "# Arch: x86_64\n"
           "# Object files:\n"
           "[  0] linker synthesized\n"
           "[  1] /tmp/main.o\n"
           "# Sections:\n"
           "# Address\tSize    \tSegment\tSection\n"
           "0x100000F50\t0x00000100\t__TEXT\t__text\n"
           "# Symbols:\n"
           "# Address\tSize    \tFile  Name\n"
           "0x100000F50\t0x00000030\t[  1] _main\n"
           "0x100000F80\t0x00000010\t[  1] __Z6helperv\n"
           "0x100000F80\t0x00000010\t[  1] _helper_alias\n"
           "0x100000F90\t0x00000010\tno bracket here\n"
           "0x100001000\t0x00000010\t[  1] _QuarnCallstackBookmarkFunction\n"
           "# Dead Stripped Symbols:\n"
           "#        \tSize    \tFile  Name\n"
           "<<dead>> \t0x00000018\t[  1] _unused\n"
           "0x100002000\t0x00000010\t[  1] _after_dead_table\n";
}

// Fixed columns: address 0, size 9, out 24, in 32, file 40, symbol 48.
inline std::string SnLine(uint64_t address, uint32_t size, const std::string& out, const std::string& in,
                          const std::string& file, const std::string& symbol) {
    char head[32];
    // Eight digits, eight digits and five, each followed by a space, make 24 characters, precisely
    // where the next column starts. An address above 32 bits would widen the first field and shift
    // it.
    std::snprintf(head, sizeof head, "%08llx %08x %5d ", static_cast<unsigned long long>(address), size, 4);
    std::string line = head;
    const auto column = [&](size_t at, const std::string& text) {
        if (text.empty()) return;
        // Pads up to the column but never cuts. The text .interp fills 32 to 38, and one space
        // leads to the file at 40.
        if (line.size() < at) line.resize(at, ' ');
        line += text;
    };
    column(24, out);
    column(32, in);
    column(40, file);
    column(48, symbol);
    if (!symbol.empty() && line.size() < 48) line.resize(48, ' ');
    return line + "\n";
}

// The address of .interp can be chosen; with the default of 0 the map opens with rows at address
// 0, well below the code at 0x10000. Each section is given as an output row, then input rows with
// their object file, then symbol rows.
inline std::string SnMapText(uint64_t interpAddress = 0) {
    std::string text =
            "Address  Size     Align Out     In      File    Symbol\n"
            "=================================================================\n";
    text += SnLine(interpAddress, 0x13, ".interp", "", "", "");
    text += SnLine(interpAddress, 0x13, "", ".interp", "crt0.o", "");
    text += SnLine(0x10000, 0x200, ".text", "", "", "");
    text += SnLine(0x10000, 0x80, "", ".text", "main.o", "");
    text += SnLine(0x10000, 0x40, "", "", "", "main");
    text += SnLine(0x10040, 0x40, "", "", "", "_Z6helperv");
    // Same address and size as the row above: two names for one function.
    text += SnLine(0x10040, 0x40, "", "", "", "helper_alias");
    text += SnLine(0x10080, 0x180, "", ".text", "util.o", "");
    text += SnLine(0x10080, 0x20, "", "", "", "util_a");
    text += SnLine(0x10100, 0x40, "", "", "", "util_b");
    // A symbol of size 0 at the address where tail_fn starts. util_b ends at 0x10140, so 0x10140
    // to 0x1017F belongs to util.o but to no symbol.
    text += SnLine(0x10180, 0, "", "", "", "__text_end");
    text += SnLine(0x10180, 0x80, "", ".text", "tail.o", "");
    text += SnLine(0x10180, 0x80, "", "", "", "tail_fn");
    text += SnLine(0x20000, 0x100, ".data", "", "", "");
    text += SnLine(0x20000, 0x100, "", ".data", "main.o", "");
    // A symbol outside .text, with the same row layout as a function; only its section tells them
    // apart.
    text += SnLine(0x20000, 0x10, "", "", "", "data_symbol");
    return text;
}

}  // namespace CallstackTest
