// Differential checks of the ARM and Thumb decoders against binutils' objdump.
#include <quarn/dasm/Dasm.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Quarn::Dasm;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;

namespace {

constexpr const char* kObjdump = "arm-linux-gnueabihf-objdump";
// Objdump receives this as the start address and the decoders get it plus the offset as display
// address, so both print the same absolute targets. It must not be 0, because a display address of
// 0 makes a decoder show the buffer's own address. It also keeps targets at eight hex digits,
// which TrailingAddress relies on.
constexpr uint32_t kBase = 0x10000000;

// One instruction in comparable form, from either side. The conversions edit mnemonic and operands
// until Join gives equal strings; invalid is not part of Join, so callers compare it separately.
struct Text {
    std::string mnemonic;
    std::string operands;
    std::string comment;
    bool invalid = false;
    int64_t target = -1;  // a pc-relative address the two print differently
};

// Serves as both the comparison key and the failure text. A literal load with target 0x10000008
// becomes "ldr r0, [pc, #4] -> 10000008"; a target of -1 adds nothing, so a target found on one
// side alone makes the strings differ.
std::string Join(const Text& t) {
    std::string s = t.mnemonic + " " + t.operands;
    if (t.target >= 0) {
        char hex[24];
        std::snprintf(hex, sizeof hex, " -> %llx", static_cast<unsigned long long>(t.target));
        s += hex;
    }
    return s;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Searching backwards from index 0 can match at the start alone, so the rest of the text is not
// scanned. An empty prefix matches.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The search resumes behind the inserted text. Without that, replacing "{" by "{ " would find its
// own result again and never end.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Extracts bits high down to low, both included: Bits(0xF57FF05F, 3, 0) is 15. The field must be
// narrower than 32 bits, since a shift by 32 is undefined.
uint32_t Bits(uint32_t w, int high, int low) { return (w >> low) & ((1u << (high - low + 1)) - 1); }

// objdump's listing, one entry per instruction address.
std::map<uint32_t, Text> Objdump(const std::string& path, bool thumb) {
    // A raw binary names no architecture and has no section marked as code, hence -m and -D.
    // Without -z objdump shortens runs of zero bytes to "...", and the addresses inside them would
    // have no entry.
    std::vector<std::string> argv = {kObjdump, "-D", "-b", "binary", "-m", "armv7", "--adjust-vma=" + Hex(kBase), "-z"};
    // A raw binary has no mapping symbols either, so objdump has to be told that the bytes are
    // Thumb.
    if (thumb) argv.insert(argv.end(), {"-M", "force-thumb"});
    argv.push_back(path);
    const auto result = RunCommand(argv);
    EXPECT_TRUE(result.ok()) << result.err;
    // Lines read "addr:\tbytes \tmnemonic\toperands\t@ comment".
    std::map<uint32_t, Text> listing;
    std::istringstream in(result.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        char* end = nullptr;
        const unsigned long address = std::strtoul(line.c_str(), &end, 16);
        // The number must end exactly at the colon. In "10000004:\t..." parsing stops at index 8,
        // where the colon is; headings that happen to contain ":\t" are dropped here.
        if (end != line.c_str() + colon) continue;
        // Starts past the tab that follows the colon, so the tab found is the one between the
        // encoding bytes and the mnemonic.
        const size_t tab = line.find('\t', colon + 2);
        if (tab == std::string::npos) continue;
        std::string rest = line.substr(tab + 1);
        Text t;
        // The comment is kept and not discarded: the conversions take the move behind a nop and
        // the pc-relative targets from it, and the validity test below looks in it for the
        // undefined mark.
        const size_t at = rest.find('@');
        if (at != std::string::npos) {
            t.comment = Trim(rest.substr(at + 1));
            rest = rest.substr(0, at);
        }
        rest = Trim(rest);
        const size_t blank = rest.find_first_of(" \t");
        t.mnemonic = rest.substr(0, blank);
        if (blank != std::string::npos) t.operands = Trim(rest.substr(blank));
        // udf is permanently undefined by the architecture, so it counts as invalid just like a
        // word that objdump prints as data.
        t.invalid = t.mnemonic.empty() || t.mnemonic == ".word" || t.mnemonic == "udf" || t.mnemonic == "udf.w" ||
                    t.mnemonic == "undefined" || t.comment.find("<UNDEFINED>") != std::string::npos;
        listing[static_cast<uint32_t>(address)] = t;
    }
    return listing;
}

// Spellings of objdump that the decoders write another way: ip for r12,
// braces without blanks, the move behind a nop, "nop {0}" for the plain hint.
Text CommonFromObjdump(Text t) {
    std::string& o = t.operands;
    std::string out;
    for (size_t i = 0; i < o.size(); ++i) {
        // Start and stop together make this a whole-word test, so that "ip" inside a longer name
        // stays. "ip, r1, ip" becomes "r12, r1, r12": the first is followed by a comma, the last
        // ends the text.
        const bool start = i == 0 || o[i - 1] == ' ' || o[i - 1] == '[' || o[i - 1] == '{' || o[i - 1] == '-';
        const bool stop =
                i + 2 == o.size() ||
                (i + 2 < o.size() && (o[i + 2] == ',' || o[i + 2] == ']' || o[i + 2] == '}' || o[i + 2] == '!'));
        if (start && stop && o.compare(i, 2, "ip") == 0) {
            out += "r12";
            ++i;
        } else {
            out += o[i];
        }
    }
    o = out;
    // Has to follow the register loop. Once "{ip}" is spaced out to "{ ip }", the register is
    // followed by a blank, which the stop test does not accept.
    ReplaceAll(o, "{", "{ ");
    ReplaceAll(o, "}", " }");
    if (StartsWith(t.mnemonic, "nop") && StartsWith(t.comment, "(mov ")) {
        // Drops the parentheses: "(mov r8, r8)" gives "mov r8, r8", then mnemonic "mov" and
        // operands "r8, r8". The decoders' side rebuilds the same move from mHelp.
        const std::string move = t.comment.substr(1, t.comment.size() - 2);
        t.mnemonic = move.substr(0, 3);
        t.operands = move.substr(4);
    }
    // The braces already carry blanks at this point, so the plain hint reads "{ 0 }". Other
    // numbers stay, and LaterHint recognises them by their non-empty operands.
    if (StartsWith(t.mnemonic, "nop") && t.operands == "{ 0 }") t.operands.clear();
    return t;
}

// A group shown by name passes when objdump's mnemonic starts with one of
// its slash-separated names.
bool GroupMatches(const std::string& group, const std::string& mnemonic) {
    std::string names = group.substr(0, group.size() - (group.size() > 4 && group.ends_with(" ...") ? 4 : 0));
    std::istringstream in(names);
    std::string name;
    while (std::getline(in, name, '/')) {
        // An empty name, as from a doubled slash, would be a prefix of everything and let the
        // group pass.
        if (!name.empty() && StartsWith(mnemonic, name)) return true;
    }
    return false;
}

// Recognises results that name a group instead of one instruction, either by the marker that opens
// mHelp or by the trailing dots. Their operands cannot be compared, so CompareArm checks such a
// result through GroupMatches.
bool IsPlaceholder(const DasmData& data) {
    return std::string(data.mHelp).rfind("QuarnDasmArm line ", 0) == 0 ||
           std::string(data.mOperation).ends_with(" ...");
}

// A hint or barrier option that only later architectures name.
bool LaterHint(const Text& theirs) {
    for (const char* m : {"csdb", "esb", "ssbb", "pssbb", "sevl", "hlt", "sb", "tsb", "psb", "bti", "pacbti", "aut",
                          "pac", "clrbhb", "dfb"}) {
        if (StartsWith(theirs.mnemonic, m)) return true;
    }
    if (StartsWith(theirs.mnemonic, "nop") && !theirs.operands.empty()) return true;  // "nop {N}"
    for (const char* option : {"oshld", "nshld", "ishld", "ld"}) {
        if (theirs.operands == option) return true;
    }
    return false;
}

struct Case {
    uint32_t word;  // ARM word, or Thumb halfwords first << 16 | second
    uint32_t address;
    // The decoder's text before conversion. The conversions work on copies, so Report and the
    // known-difference checks still see what was decoded.
    Text ours;
    DasmData data;
    bool thumb32 = false;
};

// Compares ours with theirs after the conversions; fails once per kind of
// difference with an example.
void Report(std::map<std::string, int>& kinds, const Case& c, const Text& ours, const Text& theirs, const Text& raw) {
    // The key pairs objdump's converted mnemonic with our unconverted one, or a fixed word for an
    // invalid side. Operands are left out, so a thousand words with the same two names give one
    // failure.
    const std::string kind = (theirs.invalid ? std::string("<undefined>") : theirs.mnemonic) + " / " +
                             (c.ours.invalid ? std::string("(invalid)") : c.ours.mnemonic);
    // A new key starts at 0, so its first case alone is printed; later ones just raise the count.
    // The map lives for one comparison run.
    if (kinds[kind]++ == 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", c.word);
        ADD_FAILURE() << hex << " at " << Hex(c.address) << ": objdump '" << Join(raw) << "' @ '" << raw.comment
                      << "' ours '" << c.data.mOperation << " " << c.data.mOperands << "' (compared '" << Join(ours)
                      << "' with '" << Join(theirs) << "')";
    }
}

// ---------------------------------------------------------------- ARM state

const char* const kConditions[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                     "hi", "ls", "ge", "lt", "gt", "le", "",   ""};

// Rewrites our text into objdump's spelling. Callers pass valid results only, because the number
// parsing here throws on operands without a number.
Text ArmToObjdump(const Case& c) {
    Text o = c.ours;
    const uint32_t w = c.word;
    if (o.mnemonic == "nop" && StartsWith(c.data.mHelp, "Encoded as: ")) {
        // 12 is the length of "Encoded as: ", so what remains is the move itself, such as "mov r0,
        // r0", split at its first blank.
        const std::string move = std::string(c.data.mHelp).substr(12);
        const size_t blank = move.find(' ');
        o.mnemonic = move.substr(0, blank);
        o.operands = move.substr(blank + 1);
    }
    if (o.mnemonic == "push") o.mnemonic += kConditions[w >> 28];  // push keeps no condition suffix
    if (StartsWith(o.operands, "str ")) o.operands = o.operands.substr(4);
    // Objdump writes a sign only when it is a minus: "#+8" becomes "#8" and ", +r3" becomes ",
    // r3". This comes before the zero test below, so that "#+0" is caught there too.
    ReplaceAll(o.operands, "#+", "#");
    ReplaceAll(o.operands, ", +", ", ");
    // A zero offset is left out by objdump: "[r1, #0]" becomes "[r1]".
    if (o.operands.ends_with(", #0]")) o.operands.replace(o.operands.size() - 5, 5, "]");
    // Our operand is "#" and a decimal offset, while objdump prints the target. In ARM state pc
    // reads as the instruction's address plus 8, so "#-8" at 0x10000010 becomes 0x10000010.
    if (o.mnemonic == "blx") o.operands = Hex(c.address + 8 + std::stoll(o.operands.substr(1)));
    // Our number is hexadecimal and objdump's decimal: "f" becomes "#15". The prefix test lets
    // condition suffixes pass.
    if (StartsWith(o.mnemonic, "dbg")) o.operands = "#" + std::to_string(std::stoul(o.operands, nullptr, 16));
    // Barrier options: objdump gives isb only "sy" by name and numbers the
    // options without a name.
    const bool barrier = o.mnemonic == "dsb" || o.mnemonic == "dmb" || o.mnemonic == "isb";
    if (barrier && (o.operands == "<invalid>" || (o.mnemonic == "isb" && Bits(w, 3, 0) != 15))) {
        o.operands = "#" + std::to_string(Bits(w, 3, 0));
    }
    return o;
}

Text ArmFromObjdump(const Case& c, Text t) {
    t = CommonFromObjdump(t);
    // orr names Rn and Rm only.
    if (StartsWith(t.mnemonic, "orr")) t.operands = t.operands.substr(t.operands.find(", ") + 2);
    // A zero offset with the subtract direction prints as "#-0". It is reduced to the form
    // ArmToObjdump gives a zero offset, "[r1]".
    if (StartsWith(t.mnemonic, "str") && t.operands.ends_with(", #-0]")) {
        t.operands.replace(t.operands.size() - 6, 6, "]");
    }
    if (t.operands == "unst") t.operands = "nshst";  // older names of the non-shareable options
    if (t.operands == "un") t.operands = "nsh";
    if (c.ours.mnemonic == "pldw (unpredictable)" && t.mnemonic == "pldw") t.mnemonic = c.ours.mnemonic;
    return t;
}

// Written-out ARM encodings, repeatable: data processing with both shift forms,
// the word store, one-register push, hints, barriers, preloads, blx, setend.
std::vector<uint32_t> RandomArmWords() {
    std::mt19937 random(20261219);
    auto r = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    // Yields 0 to 14. Condition 15 selects the separate unconditional encodings, which are built
    // further down.
    auto cond = [&] { return r(15) << 28; };
    std::vector<uint32_t> words;
    for (int i = 0; i < 6000; ++i) {
        const uint32_t opcode = r(16);
        // Opcodes 8 to 11 are tst, teq, cmp and cmn, which exist only with S set; with S clear the
        // same bits encode other instructions.
        const uint32_t s = (opcode >= 8 && opcode <= 11) ? 1 : r(2);
        uint32_t w = cond() | opcode << 21 | s << 20 | r(16) << 16 | r(16) << 12 | r(16);
        if (r(2)) {
            w |= r(32) << 7 | r(4) << 5;  // immediate shift
        } else {
            // Bit 7 stays clear. With bits 7 and 4 both set the word would be a multiply or an
            // extra load or store instead of a register shift.
            w |= r(16) << 8 | r(4) << 5 | 1u << 4;  // register shift
        }
        if (opcode == 13 || opcode == 15) w &= ~0xF0000u;  // the moves have no Rn
        if (opcode == 13 && r(3) == 0) w &= ~0xFF0u;       // plain moves, nop among them
        // Copies Rm into Rd, giving moves of a register to itself such as "mov r3, r3".
        if (opcode == 13 && r(4) == 0) w = (w & ~0xF000u) | (w & 0xF) << 12;
        words.push_back(w);
    }
    for (int i = 0; i < 3000; ++i) {
        // Bits 27-25 are 010, the immediate-offset form. Bits 22 and 20 are left clear, which
        // makes it a word store and not a byte access or a load.
        uint32_t w = cond() | 2u << 25 | r(2) << 24 | r(2) << 23 | r(2) << 21 | r(16) << 16 | r(16) << 12;
        // A quarter of the offsets are zero and about three eighths lie below 16, so the
        // zero-offset spelling and small offsets come up often.
        w |= r(4) == 0 ? 0 : (r(2) ? r(4096) : r(16));
        // Keeps the condition and Rt and fixes the rest to "str Rt, [sp, #-4]!", the encoding of a
        // one-register push.
        if (r(5) == 0) w = (w & 0xF000F000) | 0x052D0004;  // one-register push
        words.push_back(w);
    }
    for (uint32_t hint = 0; hint < 256; ++hint) words.push_back(cond() | 0x0320F000 | hint);
    for (uint32_t op = 0; op < 16; ++op) {
        // Sweeps bits 7-4 and the option field. Values 4, 5 and 6 of op are dsb, dmb and isb:
        // 0xF57FF05F is "dmb sy".
        for (uint32_t option = 0; option < 16; ++option) {
            if (op == 1 && option != 15) continue;  // clrex has one encoding
            words.push_back(0xF57FF000 | op << 4 | option);
        }
    }
    // Bits 27-20 of pli, pldw and pld with the add bit clear. Or-ing in u, which is 0 or 8, sets
    // bit 23 and turns the offset from subtracted to added: 0x45 becomes 0x4D.
    static const uint32_t kImmediateHints[] = {0x45, 0x51, 0x55};
    static const uint32_t kRegisterHints[] = {0x65, 0x71, 0x75};
    for (int i = 0; i < 1500; ++i) {
        const uint32_t u = r(2) << 3;
        words.push_back(0xF000F000 | (kImmediateHints[r(3)] | u) << 20 | r(16) << 16 | r(4096));
        words.push_back(0xF000F000 | (kRegisterHints[r(3)] | u) << 20 | r(16) << 16 | r(32) << 7 | r(4) << 5 | r(16));
    }
    // blx with an immediate. Bit 24 adds a halfword to the target, so both of its values are
    // needed.
    for (int i = 0; i < 1000; ++i)
        words.push_back(0xFA000000 | r(2) << 24 | static_cast<uint32_t>(random() & 0xFFFFFF));
    // setend le, then setend be, which differ in bit 9.
    words.push_back(0xF1010000);
    words.push_back(0xF1010200);
    return words;
}

// Why the two may differ on a word; null for a fault.
const char* ArmKnownDifference(const Text& ours, const Text& theirs) {
    if (ours.invalid && LaterHint(theirs)) return "hint later architectures define";
    // Option 9, for example, is "ishld" to objdump, while ArmToObjdump turns our "<invalid>" into
    // "#9".
    if (!ours.invalid && !theirs.invalid && LaterHint(theirs) && StartsWith(ours.mnemonic, "d"))
        return "barrier option later architectures name";
    // The group name "adr" is no prefix of "add" or "sub", so GroupMatches cannot pass these words
    // and they are accepted here.
    if (ours.mnemonic == "adr ..." && (StartsWith(theirs.mnemonic, "add") || StartsWith(theirs.mnemonic, "sub")))
        return "adr, which objdump shows as an add or sub with pc";
    return nullptr;
}

// Decodes the words singly and looks up objdump's entry for the same address. A case passes if
// both sides are invalid, a group name fits, the converted texts agree, or the difference is
// known; the rest goes to Report. The words must be exactly the file's contents in order, since a
// word's address follows from its index.
void CompareArm(const std::vector<uint32_t>& words, const std::string& path) {
    const auto theirs = Objdump(path, false);
    // A different count would mean that objdump skipped or split something, and the lookup by
    // address below would fail.
    ASSERT_EQ(theirs.size(), words.size());
    std::map<std::string, int> kinds;
    DisassemblerARM d;
    for (size_t i = 0; i < words.size(); ++i) {
        Case c;
        c.word = words[i];
        c.address = kBase + static_cast<uint32_t>(4 * i);
        // Memory order is little-endian, written out by shifts so that the host's byte order does
        // not matter.
        unsigned char bytes[4] = {static_cast<unsigned char>(c.word), static_cast<unsigned char>(c.word >> 8),
                                  static_cast<unsigned char>(c.word >> 16), static_cast<unsigned char>(c.word >> 24)};
        // Cleared for each word, because the record collects option flags and literal ranges
        // across calls.
        c.data = DasmData{};
        d.Disassemble(bytes, bytes + 4, c.data, kDasmOptionForceARM, c.address);
        c.ours = {c.data.mOperation, c.data.mOperands, "", (c.data.mFlags & kDasmFlagInvalid) != 0};
        const Text& raw = theirs.at(c.address);
        if (c.ours.invalid && raw.invalid) continue;
        if (!c.ours.invalid && !raw.invalid && IsPlaceholder(c.data) && GroupMatches(c.ours.mnemonic, raw.mnemonic))
            continue;
        const Text o = c.ours.invalid ? c.ours : ArmToObjdump(c);
        const Text t = ArmFromObjdump(c, raw);
        // When one side alone is invalid this never counts as agreement, even if the texts happen
        // to match.
        if (o.invalid == t.invalid && !o.invalid && Join(o) == Join(t)) continue;
        if (ArmKnownDifference(c.ours, t)) continue;
        Report(kinds, c, o, t, raw);
    }
}

TEST(ArmOracle, WrittenOutEncodingsAgreeWithObjdump) {
    QUARN_REQUIRE_TOOL(kObjdump);
    const std::vector<uint32_t> words = RandomArmWords();
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        // Lowest byte first, as ARM code lies in memory: 0xE1A00000 is written as 00 00 A0 E1.
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(w >> (8 * k)));
    }
    TempDir dir;
    Quarn::Test::WriteFile(dir / "arm.bin", bytes);
    CompareArm(words, dir / "arm.bin");
}

// -------------------------------------------------------------------- Thumb

std::string StripWidth(std::string m) {
    if (m.ends_with(".n") || m.ends_with(".w")) m.resize(m.size() - 2);
    return m;
}

// The hexadecimal address at the end of one of our branch or literal texts.
int64_t TrailingAddress(const std::string& text) {
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close < 8) return -1;
    return static_cast<int64_t>(std::stoull(text.substr(close - 8, 8), nullptr, 16));
}

// Counterpart of ArmToObjdump for Thumb, again for valid results only. The width suffix goes first
// because the later tests compare whole mnemonics.
Text ThumbToObjdump(const Case& c) {
    Text o = c.ours;
    const uint32_t h1 = c.word >> 16;
    o.mnemonic = StripWidth(o.mnemonic);
    if (o.mnemonic == "nop" && StartsWith(c.data.mHelp, "Encoded as: ")) {
        const std::string move = std::string(c.data.mHelp).substr(12);
        o.mnemonic = move.substr(0, move.find(' '));
        o.operands = move.substr(move.find(' ') + 1);
    }
    // Top bits 000 hold the shifts by an immediate, except that 11 in bits 12-11 is add and
    // subtract.
    const bool shiftImmediate = (h1 >> 13) == 0 && Bits(h1, 12, 11) != 3;
    if (shiftImmediate && o.mnemonic == "lsls" && o.operands.ends_with(", #0")) {
        o.mnemonic = "movs";  // objdump's name for the unshifted form
        o.operands.resize(o.operands.size() - 4);
    }
    if (o.mnemonic == "lsr") o.mnemonic = "lsrs";  // spelled without the s
    // For lsrs and asrs an encoded 0 means a shift by 32, so "#0" becomes "#32". The lsls form,
    // where 0 really is 0, has to be renamed above first.
    if (shiftImmediate && o.operands.ends_with(", #0")) o.operands.replace(o.operands.size() - 1, 1, "32");
    // "adds r0, r1, #-3" becomes "subs r0, r1, #3".
    if ((h1 & 0xFE00) == 0x1E00) {  // the subtract form shows as adds with the negated immediate
        o.mnemonic = "subs";
        const size_t hash = o.operands.rfind('#');
        o.operands = o.operands.substr(0, hash + 1) + std::to_string(-std::stoi(o.operands.substr(hash + 1)));
    }
    const bool literal = (h1 & 0xF800) == 0x4800;
    const bool address = (h1 & 0xF800) == 0xA000;
    // Literal loads and adr. The address moves from the operand text into target, so the two sides
    // compare it as a number and not by its spelling.
    if (literal || address) {
        o.target = TrailingAddress(o.operands);
        o.operands = o.operands.substr(0, o.operands.rfind(" ("));
    }
    const bool branch = o.operands.find(" to ") != std::string::npos || o.operands.find(" at ") != std::string::npos;
    if (branch) {
        const int64_t target = TrailingAddress(o.operands);
        o.operands = Hex(static_cast<uint64_t>(target));
        // For cbz and cbnz the register sits in the low three bits of the halfword and has to be
        // put back, since the operands were just replaced by the target.
        if (StartsWith(o.mnemonic, "cb")) o.operands = "r" + std::to_string(h1 & 7) + ", " + o.operands;
    }
    if (o.mnemonic == "swi") o.mnemonic = "svc";
    if (o.mnemonic == "bkpt") {
        char text[16];
        // Ours is decimal, objdump's four hex digits: "10" becomes "0x000a".
        std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(std::stoul(o.operands)));
        o.operands = text;
    }
    // The load multiple writes the base back only when the base is not loaded.
    if (o.mnemonic == "ldmia" && ((h1 >> Bits(h1, 10, 8)) & 1)) o.operands.erase(o.operands.find('!'), 1);
    if (StartsWith(o.mnemonic, "dbg")) o.operands = "#" + std::to_string(std::stoul(o.operands, nullptr, 16));
    const bool barrier = o.mnemonic == "dsb" || o.mnemonic == "dmb" || o.mnemonic == "isb";
    // The option is in the low four bits of the second halfword, which is the lower half of word.
    const uint32_t option = c.word & 15;
    if (barrier && (o.operands == "<invalid>" || (o.mnemonic == "isb" && option != 15))) {
        o.operands = "#" + std::to_string(option);
    }
    return o;
}

Text ThumbFromObjdump(Text t) {
    t = CommonFromObjdump(t);
    t.mnemonic = StripWidth(t.mnemonic);
    if (t.operands == "unst") t.operands = "nshst";
    if (t.operands == "un") t.operands = "nsh";
    if (t.mnemonic == "ldr" && StartsWith(t.comment, "(0x")) {
        // Parsing starts at "0x" and stops by itself at the closing parenthesis.
        t.target = static_cast<int64_t>(std::stoull(t.comment.substr(1), nullptr, 16));
    }
    if (t.mnemonic == "add" && StartsWith(t.comment, "(adr ")) {
        t.target = static_cast<int64_t>(std::stoull(t.comment.substr(t.comment.rfind(' ') + 1), nullptr, 16));
    }
    // cps: our operand is the number made of the i and f bits.
    if (t.mnemonic == "cpsie" || t.mnemonic == "cpsid") {
        const bool i = t.operands.find('i') != std::string::npos, f = t.operands.find('f') != std::string::npos;
        // "if" becomes "3", "i" becomes "2" and "f" becomes "1"; an "a" in the operand is not
        // counted.
        t.operands = std::to_string((i ? 2 : 0) + (f ? 1 : 0));
    }
    return t;
}

// Why the two may differ on an instruction; null for a fault. objdump reads
// -b binary with every architecture's instructions, later ones included.
const char* ThumbKnownDifference(uint32_t halves, const Text& ours, const Text& theirs) {
    const uint32_t h1 = halves >> 16, h2 = halves & 0xFFFF;
    const uint32_t top5 = h1 >> 11;
    // These three values of the top five bits mark the first half of a 32-bit instruction.
    const bool wide = top5 == 0x1D || top5 == 0x1E || top5 == 0x1F;
    const bool laterName = LaterHint(theirs) || theirs.mnemonic == "setpan" || theirs.mnemonic == "hvc" ||
                           theirs.mnemonic == "smc" || StartsWith(theirs.mnemonic, "bxns") ||
                           StartsWith(theirs.mnemonic, "blxns");
    if (ours.invalid && !theirs.invalid) {
        // Bits 7 and 6 extend the two register numbers to r8 and above; with both clear, both
        // registers are low. Value 3 in bits 9-8 is bx and blx and is left out.
        if ((h1 & 0xFC00) == 0x4400 && Bits(h1, 7, 6) == 0 && Bits(h1, 9, 8) != 3)
            return "two low registers in the high-register group (later architectures)";
        if ((h1 & 0xFF80) == 0x4780) return "blx with a register (later architectures)";
        if ((h1 & 0xFFF8) == 0xB658 && theirs.mnemonic == "setend") return "setend, which the decoder leaves to cps";
        if (top5 == 0x1F) return "a row of the 32-bit table left invalid (coprocessor, Advanced SIMD, loads)";
        if (laterName) return "an instruction of a later architecture or of the security extensions";
    }
    if (!ours.invalid && theirs.invalid) {
        if ((h1 & 0xFF00) == 0xB800) return "bit 11 of the stack adjustment is not examined";
        if ((h1 & 0xFF00) == 0xB600) return "cps without bits 7-5";
    }
    if (!ours.invalid && (h1 & 0xFF00) == 0xB600 && theirs.mnemonic == "setend") return "cps without bits 7-5";
    if (!ours.invalid && laterName) return "an instruction of a later architecture";
    // In the second half, bits 15 and 14 set with bit 12 clear is the blx form.
    if (!ours.invalid && wide && top5 == 0x1E && (h2 & 0xD000) == 0xC000 && (h2 & 1))
        return "blx with bit 0 of its second half set (undefined; branch-future forms of later architectures)";
    // Bits 10-4 select the row of the control group: 0xF3BF gives 0x3B, the barriers.
    const uint32_t control = Bits(h1, 10, 4);
    if (!ours.invalid && theirs.invalid && top5 == 0x1E && (h2 & 0xD000) == 0x8000 && control >= 0x3A &&
        control <= 0x3F)
        return "should-be fields of the control group, which the decoder does not check";
    return nullptr;
}

// The code bytes together with the places where a tested instruction starts. Filler nops are in
// bytes but have no entry in instructions.
struct ThumbBlob {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint32_t, uint32_t>> instructions;  // offset, halfwords first << 16 | second
};

// Every first halfword, 32-bit prefixes with random second halfwords; an it
// is followed by four nops so that its block never reaches the next entry.
ThumbBlob AllThumbHalfwords() {
    std::mt19937 random(20261219);
    ThumbBlob blob;
    auto add16 = [&](uint32_t h) {
        blob.bytes.push_back(static_cast<uint8_t>(h));
        blob.bytes.push_back(static_cast<uint8_t>(h >> 8));
    };
    for (uint32_t h1 = 0; h1 < 0x10000; ++h1) {
        const uint32_t top5 = h1 >> 11;
        const bool wide = top5 == 0x1D || top5 == 0x1E || top5 == 0x1F;
        // 6144 of the first halfwords are 32-bit prefixes and get three second halves; with the
        // 59392 narrow ones that makes 77824 instructions.
        for (int k = 0; k < (wide ? 3 : 1); ++k) {
            const uint32_t h2 = wide ? static_cast<uint32_t>(random() & 0xFFFF) : 0;
            blob.instructions.push_back({static_cast<uint32_t>(blob.bytes.size()), h1 << 16 | h2});
            add16(h1);
            if (wide) add16(h2);
        }
        // A non-zero low nibble in 0xBFxx is an it. Without the filler, objdump would add its
        // conditions to the names of the instructions that follow.
        if ((h1 & 0xFF00) == 0xBF00 && (h1 & 15) != 0) {
            for (int k = 0; k < 4; ++k) add16(0xBF00);
        }
    }
    return blob;
}

// Works like CompareArm but goes by the recorded offsets, because the filler nops appear in
// objdump's listing and not among the cases. For that reason the two counts are not compared.
void CompareThumb(const ThumbBlob& blob, const std::string& path) {
    const auto theirs = Objdump(path, true);
    std::map<std::string, int> kinds;
    DisassemblerARM d;
    for (const auto& [offset, halves] : blob.instructions) {
        Case c;
        c.word = halves;
        c.address = kBase + offset;
        const uint32_t h1 = halves >> 16;
        const uint32_t top5 = h1 >> 11;
        c.thumb32 = top5 == 0x1D || top5 == 0x1E || top5 == 0x1F;
        const uint8_t* p = blob.bytes.data() + offset;
        c.data = DasmData{};
        // The end is set right behind the instruction, so the decoder has no bytes to read beyond
        // it. It must return exactly this end, for invalid encodings too.
        const void* next = d.Disassemble(p, p + (c.thumb32 ? 4 : 2), c.data, kDasmOptionForceThumb, c.address);
        EXPECT_EQ(next, p + (c.thumb32 ? 4 : 2));
        c.ours = {c.data.mOperation, c.data.mOperands, "", (c.data.mFlags & kDasmFlagInvalid) != 0};
        auto found = theirs.find(c.address);
        // Missing when objdump has fallen out of step, for example by reading a different length
        // for an earlier instruction.
        ASSERT_NE(found, theirs.end()) << Hex(c.address);
        const Text& raw = found->second;
        // Here the decoder names nothing, so just the marker in its explanation can be checked.
        if (std::string(c.data.mOperation) == "(to-do)") {
            EXPECT_TRUE(StartsWith(c.data.mHelp, "QuarnDasmArmThumb line ")) << c.data.mHelp;
            continue;
        }
        if (c.ours.invalid && raw.invalid) continue;
        if (StartsWith(c.data.mHelp, "QuarnDasmArm line ") && GroupMatches(c.ours.mnemonic, raw.mnemonic)) continue;
        // Objdump puts the then/else pattern into the name, as in "itte". That both sides see an
        // it is enough; pattern and condition are not compared.
        if (c.ours.mnemonic == "it" && StartsWith(raw.mnemonic, "it")) continue;
        const Text o = c.ours.invalid ? c.ours : ThumbToObjdump(c);
        const Text t = ThumbFromObjdump(raw);
        if (o.invalid == t.invalid && !o.invalid && Join(o) == Join(t)) continue;
        if (ThumbKnownDifference(halves, c.ours, t)) continue;
        Report(kinds, c, o, t, raw);
    }
}

TEST(ArmOracle, EveryThumbHalfwordAgreesWithObjdump) {
    QUARN_REQUIRE_TOOL(kObjdump);
    const ThumbBlob blob = AllThumbHalfwords();
    TempDir dir;
    Quarn::Test::WriteFile(dir / "thumb.bin", blob.bytes);
    CompareThumb(blob, dir / "thumb.bin");
}

// ------------------------------------------------------------ compiled code

constexpr const char* kSource = R"(
struct node { struct node* next; long value; };
long sum(struct node* n) { long s = 0; while (n) { s += n->value * 3 - (n->value >> 2); n = n->next; } return s; }
unsigned hash(const unsigned char* p, unsigned long n) { unsigned h = 2166136261u; while (n--) h = (h ^ *p++) * 16777619u; return h; }
int pick(int k, int a, int b) { switch (k) { case 0: return a + b; case 1: return a - b; case 2: return a * b; case 3: return b ? a / b : 0; case 4: return a & b; case 5: return a ^ 0x12345678; default: return a | b; } }
int compare(const char* a, const char* b) { while (*a && *a == *b) { ++a; ++b; } return (unsigned char)*a - (unsigned char)*b; }
long long mul64(long long a, long long b, int s) { return (a * b) >> (s & 63); }
unsigned rotate(unsigned x, unsigned k) { return (x << (k & 31)) | (x >> ((32 - k) & 31)); }
void fill(int* d, int n, int v) { for (int i = 0; i < n; ++i) d[i] = v * i + 0x10001; }
int clamp(int x) { return x < -1000 ? -1000 : x > 1000 ? 1000 : x; }
)";

// Returns the raw .text bytes. The mode is both the compiler switch and the file name, and the
// last test relies on that when it opens "-marm.bin". Failures use EXPECT because the fatal
// assertions need a function returning void.
std::vector<uint8_t> CompileText(const TempDir& dir, const char* mode) {
    Quarn::Test::WriteFile(dir / "code.c", std::string_view(kSource));
    const std::string object = dir / (std::string(mode) + ".o");
    const std::string blob = dir / (std::string(mode) + ".bin");
    auto result =
            RunCommand({"clang", "--target=armv7-linux-gnueabihf", mode, "-O2", "-c", dir / "code.c", "-o", object});
    EXPECT_TRUE(result.ok()) << result.err;
    result = RunCommand({"llvm-objcopy", "-O", "binary", "--only-section=.text", object, blob});
    EXPECT_TRUE(result.ok()) << result.err;
    const std::string text = Quarn::Test::ReadFile(blob);
    return {text.begin(), text.end()};
}

// Runs over an exactly sized copy, so that a read past the end is caught,
// with the state chosen at every step and with each state forced.
void RunToTheEnd(const std::vector<uint8_t>& blob) {
    DisassemblerARM d;
    for (uint32_t options : {0u, kDasmOptionForceARM, kDasmOptionForceThumb, kDasmOptionReadLiterals}) {
        // Cutting up to three bytes leaves incomplete instructions at the end, which the decoder
        // must answer by returning the end.
        for (size_t cut = 0; cut < 4 && cut < blob.size(); ++cut) {
            const std::vector<uint8_t> exact(blob.begin(), blob.end() - static_cast<std::ptrdiff_t>(cut));
            const uint8_t* end = exact.data() + exact.size();
            // One record serves the whole run, so the literal ranges found by earlier loads are
            // there for later steps; the next run starts from zero.
            DasmData data{};
            size_t steps = 0;
            for (const void* p = exact.data(); p < end; ++steps) {
                // Shown under a made-up address: the literal option must then
                // read nothing it cannot.
                p = d.Disassemble(p, end, data, options,
                                  kBase + static_cast<uint64_t>(static_cast<const uint8_t*>(p) - exact.data()));
                ASSERT_LE(static_cast<const uint8_t*>(p), end);
                // A decoder that returned its own starting point would loop forever. As a step
                // must advance by at least one byte, there cannot be more steps than bytes.
                ASSERT_LE(steps, exact.size());
            }
        }
    }
}

// With no state forced, the decoder chooses from the whole blob and leaves its choice in mFlags.
// The mask removes other flags, so the caller can compare with a single state.
uint32_t ChosenState(const std::vector<uint8_t>& blob) {
    DasmData data{};
    DisassemblerARM().Disassemble(blob.data(), blob.data() + blob.size(), data, 0, kBase);
    return data.mFlags & (kDasmFlagARMState | kDasmFlagThumbState);
}

TEST(ArmOracle, CompiledCodeIsReadToTheEndInTheRightState) {
    QUARN_REQUIRE_TOOL(kObjdump);
    QUARN_REQUIRE_TOOL("clang");
    QUARN_REQUIRE_TOOL("llvm-objcopy");
    TempDir dir;
    const std::vector<uint8_t> arm = CompileText(dir, "-marm");
    const std::vector<uint8_t> thumb = CompileText(dir, "-mthumb");
    // An empty or tiny blob would let the checks below pass without testing much.
    ASSERT_GE(arm.size(), 256u);
    ASSERT_GE(thumb.size(), 256u);
    ASSERT_EQ(arm.size() % 4, 0u);
    EXPECT_EQ(ChosenState(arm), kDasmFlagARMState);
    EXPECT_EQ(ChosenState(thumb), kDasmFlagThumbState);
    RunToTheEnd(arm);
    RunToTheEnd(thumb);

    // The ARM blob word by word against objdump, as the random words are.
    std::vector<uint32_t> words;
    for (size_t i = 0; i + 4 <= arm.size(); i += 4) {
        // Widened before shifting, because a byte of 0x80 or more shifted by 24 would not fit a
        // signed int.
        words.push_back(uint32_t{arm[i]} | uint32_t{arm[i + 1]} << 8 | uint32_t{arm[i + 2]} << 16 |
                        uint32_t{arm[i + 3]} << 24);
    }
    CompareArm(words, dir / "-marm.bin");
}

}  // namespace
