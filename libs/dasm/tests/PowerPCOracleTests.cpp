// Differential checks of the PowerPC decoder against binutils' objdump.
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

constexpr const char* kObjdump = "powerpc-linux-gnu-objdump";
// Both listings start here. It is nonzero because the decoder takes 0 to mean "use the pointer",
// and high enough that a relative branch, which reaches back at most 0x02000000, cannot fall below
// zero.
constexpr uint64_t kBase = 0x10000000;

// One decoded instruction from either side. For objdump, invalid means it printed the word as
// data; for the decoder, it is the invalid flag.
struct Text {
    std::string mnemonic;
    std::string operands;
    bool invalid = false;
};

std::string Join(const Text& t) { return t.mnemonic + " " + t.operands; }

// Puts the most significant byte first on any host, matching both the -EB option given to objdump
// and the order in which the decoder reads.
std::vector<unsigned char> BigEndian(const std::vector<uint32_t>& words) {
    std::vector<unsigned char> bytes;
    for (uint32_t w : words) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(w >> shift));
    }
    return bytes;
}

// objdump's listing of the blob, one entry per 4-byte offset.
std::map<uint64_t, Text> Objdump(const std::string& path, uint64_t vma) {
    char adjust[32];
    std::snprintf(adjust, sizeof adjust, "0x%llx", static_cast<unsigned long long>(vma));
    // The input is raw bytes with no headers, so format, machine and byte order must all be given.
    // -z matters for the count: without it objdump folds runs of zero bytes into "...", and the
    // listing would have fewer entries than there are words.
    const auto result = RunCommand({kObjdump, "-D", "-b", "binary", "-m", "powerpc:common64", "-EB", "-M",
                                    "ppc64,altivec", std::string("--adjust-vma=") + adjust, "-z", path});
    // An ASSERT cannot be used in a function that returns a value. After a failure the listing
    // comes out short or empty, and the size check in ExpectAgreement stops the comparison.
    EXPECT_TRUE(result.ok()) << result.err;
    // Lines read "   addr:\tb0 b1 b2 b3 \tmnemonic operands".
    std::map<uint64_t, Text> listing;
    std::istringstream in(result.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(":\t");
        // After ":\t" come 12 characters, four byte pairs each followed by a blank, so the second
        // tab is at colon + 14 and the mnemonic at colon + 15. The length is tested first so that
        // the index is valid. Title and blank lines drop out here.
        if (colon == std::string::npos || line.size() < colon + 15 || line[colon + 14] != '\t') continue;
        char* end = nullptr;
        const uint64_t address = std::strtoull(line.c_str(), &end, 16);
        // The hex number must run right up to the colon; otherwise the line is not an instruction
        // line.
        if (end != line.c_str() + colon) continue;
        const std::string rest = line.substr(colon + 15);
        const size_t blank = rest.find_first_of(" \t");
        Text t;
        // With no blank, as for "blr", the position is npos and substr takes the whole rest,
        // leaving the operands empty.
        t.mnemonic = rest.substr(0, blank);
        if (blank != std::string::npos) {
            const size_t start = rest.find_first_not_of(" \t", blank);
            if (start != std::string::npos) t.operands = rest.substr(start);
        }
        // objdump prints a word it cannot decode as ".long" followed by its value.
        t.invalid = t.mnemonic == ".long";
        listing[address] = t;
    }
    return listing;
}

// Decodes the words as one run with a single DasmData. The texts are copied into strings before
// the next call overwrites them. Entry i belongs to word i because each step over a whole word
// advances four bytes.
std::vector<Text> Ours(const std::vector<uint32_t>& words, uint64_t vma) {
    const auto bytes = BigEndian(words);
    DisassemblerPowerPC d;
    DasmData data{};
    std::vector<Text> out;
    const unsigned char* end = bytes.data() + bytes.size();
    for (const unsigned char* p = bytes.data(); p < end;) {
        const uint64_t address = vma + static_cast<uint64_t>(p - bytes.data());
        p = static_cast<const unsigned char*>(d.Disassemble(p, end, data, 0, address));
        out.push_back({data.mOperation, data.mOperands, (data.mFlags & kDasmFlagInvalid) != 0});
    }
    return out;
}

// Random words with the OPCD (and optionally bits under mask) fixed; the
// register fields are zero a third of the time so that forms with unused
// fields are reached.
std::vector<uint32_t> RandomWords() {
    // The seed is fixed, so a given build draws the same words on each run and a reported word can
    // be found again.
    std::mt19937 random(20261219);
    auto field = [&](uint32_t mask) { return random() % 3 == 0 ? 0u : random() & mask; };
    // Fills the 26 bits below the primary opcode field by field, then replaces the bits under
    // fixedMask with fixed. The value in fixed must lie inside that mask, or it would be mixed
    // with random bits.
    auto draw = [&](uint32_t fixed, uint32_t fixedMask) {
        uint32_t w = field(0x03E00000) | field(0x001F0000) | field(0x0000F800) | field(0x000007C0) | field(0x0000003E) |
                     field(1);
        return (w & ~fixedMask) | fixed;
    };
    std::vector<uint32_t> words;
    // 256 words for each of the 64 primary opcodes, 16384 in total.
    for (uint32_t opcd = 0; opcd < 64; ++opcd) {
        for (int i = 0; i < 256; ++i) words.push_back(draw(opcd << 26, 0xFC000000));
    }
    // These opcodes select the instruction through a 10-bit extended opcode in bits 10:1, which
    // 256 random words could not cover. Each of the 1024 values is drawn four times; bit 0 stays
    // random, so record forms appear too.
    for (uint32_t opcd : {19u, 31u, 59u, 63u}) {
        for (uint32_t xo = 0; xo < 1024; ++xo) {
            for (int i = 0; i < 4; ++i) words.push_back(draw(opcd << 26 | xo << 1, 0xFC0007FE));
        }
    }
    // Opcode 4 uses all 11 low bits to select, so bit 0 is fixed as well. This adds 6144 words,
    // for 38912 overall.
    for (uint32_t xo = 0; xo < 2048; ++xo) {
        for (int i = 0; i < 3; ++i) words.push_back(draw(4u << 26 | xo, 0xFC0007FF));
    }
    return words;
}

// An empty string gives no tokens at all, so callers must check for that before they use an index
// or back(). Blanks after a comma stay in the token.
std::vector<std::string> Split(const std::string& operands) {
    std::vector<std::string> tokens;
    std::string token;
    std::istringstream in(operands);
    while (std::getline(in, token, ',')) tokens.push_back(token);
    return tokens;
}

std::string Unsplit(const std::vector<std::string>& tokens) {
    std::string out;
    for (const auto& t : tokens) out += (out.empty() ? "" : ",") + t;
    return out;
}

// Bit 0 is the least significant, the reverse of the numbering in PowerPC manuals. For 0x7C642850,
// bits 25:21 give 3, 20:16 give 4, 15:11 give 5 and 10:1 give 40. The field must be narrower than
// 32 bits, or the shift is undefined.
uint32_t Bits(uint32_t w, int high, int low) { return (w >> low) & ((1u << (high - low + 1)) - 1); }

// Formats with fewer than three conversions are fine: printf evaluates surplus arguments and
// ignores them. Output is cut at 63 characters.
std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// Searching backwards from position 0 tests that one position only, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// objdump's conventions, rewritten into ours where the two only spell the
// same thing differently: condition-register bits by name, RA = 0 as "0",
// the "i" of the immediate trap forms, FXM in decimal, NB 0 as 32.
Text FromObjdump(uint32_t w, Text t) {
    // The order matters: the index is the bit's place within a condition field, so "4*cr7+eq"
    // becomes 4 * 7 + 2 = 30.
    static const char* const kBits[4] = {"lt", "gt", "eq", "so"};
    const uint32_t opcd = w >> 26;
    auto tokens = Split(t.operands);
    for (auto& token : tokens) {
        // "4*crN+xx"
        if (token.size() == 8 && token.compare(0, 4, "4*cr") == 0 && token[5] == '+') {
            for (unsigned k = 0; k < 4; ++k) {
                if (token.compare(6, 2, kBits[k]) == 0) {
                    token = std::to_string(4 * (token[4] - '0') + k);
                    break;
                }
            }
        }
        // A bare name refers to field 0, so "eq" becomes "2".
        for (unsigned k = 0; k < 4; ++k) {
            if (token == kBits[k]) token = std::to_string(k);
        }
        if (token.size() > 3 && token.compare(token.size() - 3, 3, "(0)") == 0) {
            token.replace(token.size() - 3, 3, "(r0)");
        }
    }
    // objdump writes RA = 0 as "0" where it means the value zero, while the decoder prints "r0".
    // RA is the second operand in most of these forms but the first in the cache instructions
    // handled next.
    if (opcd == 31 && tokens.size() >= 2 && tokens[1] == "0") tokens[1] = "r0";
    if (opcd == 31 && tokens.size() >= 1 && tokens[0] == "0" && StartsWith(t.mnemonic, "dcb")) tokens[0] = "r0";
    if (opcd == 31 && tokens.size() >= 1 && tokens[0] == "0" && t.mnemonic == "icbi") tokens[0] = "r0";
    // "tweqi" becomes "tweq". Since KnownDifference receives this rewritten text, it sees "tw"
    // where objdump printed "twi".
    if ((opcd == 2 || opcd == 3) && t.mnemonic.size() > 2 && t.mnemonic.back() == 'i') t.mnemonic.pop_back();
    // The field mask 128 turns into "0x80", the decoder's spelling.
    if (t.mnemonic == "mtcrf" && !tokens.empty()) tokens[0] = Format("0x%02x", std::stoul(tokens[0]));
    if ((t.mnemonic == "lswi" || t.mnemonic == "stswi") && tokens.size() == 3 && tokens[2] == "32") tokens[2] = "0";
    // Branch targets: objdump prints them modulo 2^32 without padding.
    if ((opcd == 16 || opcd == 18) && !tokens.empty() && StartsWith(tokens.back(), "0x")) {
        // Only the last token can be a target, since a condition field may come before it.
        // ToObjdump does the same to the decoder's text, so "0xfffffffffffffffc" there and
        // "0xfffffffc" here meet at the low 32 bits.
        tokens.back() = Format("0x%08x", static_cast<uint32_t>(std::stoull(tokens.back(), nullptr, 16)));
    }
    t.operands = Unsplit(tokens);
    return t;
}

// Our simplified-mnemonic choices, rewritten into objdump's.
Text ToObjdump(uint32_t w, Text o) {
    const uint32_t opcd = w >> 26;
    const uint32_t rt = Bits(w, 25, 21), ra = Bits(w, 20, 16), rb = Bits(w, 15, 11), c = Bits(w, 10, 6);
    auto tokens = Split(o.operands);
    const std::string m = o.mnemonic;
    // Keeps the record dot so that it can be put back after a rename.
    const std::string rec = (!m.empty() && m.back() == '.') ? "." : "";
    // "subi r3,r4,16" turns back into "addi r3,r4,-16"; keeping what follows "sub" also covers the
    // "subis", "subic" and "subic." spellings.
    if (StartsWith(m, "sub") && opcd >= 12 && opcd <= 15) {
        o.mnemonic = "add" + m.substr(3);
        tokens.back() = "-" + tokens.back();
    } else if (opcd == 31 && (StartsWith(m, "sub") && (m.size() < 5 || m[4] != 'e')) && StartsWith(m, "sub") &&
               m.compare(0, 4, "subf") != 0) {
        // "sub r3,r5,r4" becomes "subf r3,r4,r5". Names that already start with "subf" are
        // excluded by the condition, since their operands are in objdump's order.
        o.mnemonic = "subf" + m.substr(3);  // sub, subc with RA and RB exchanged back
        std::swap(tokens[1], tokens[2]);
    } else if (m.find(" (mr ") != std::string::npos) {
        // The decoder puts the whole text, registers included, in the operation and leaves the
        // operands empty. It stands for a move of a register to itself, so RA serves for both
        // operands.
        o.mnemonic = "mr";
        tokens = {Format("r%u", ra), Format("r%u", ra)};
    } else if (m == "td" && o.operands == "31, 0, 0") {
        // The decoder's fixed text does not show the registers, so they come from the word:
        // 0x7FE00088 gives "tdu r0,r0".
        o.mnemonic = "tdu";
        tokens = {Format("r%u", ra), Format("r%u", rb)};
    } else if (m == "trap" && (ra | rb) != 0) {
        // objdump keeps the name "trap" for RA and RB both zero and otherwise prints the
        // registers, while the decoder says "trap" either way.
        o.mnemonic = "twu";
        tokens = {Format("r%u", ra), Format("r%u", rb)};
    } else if (StartsWith(m, "rlwinm")) {
        // Picks objdump's short name from shift and mask. 0x5483103A has shift 2 and mask 0 to 29,
        // and 29 = 31 - 2, so it is "slwi r3,r4,2". The tests overlap, for instance when shift and
        // mask start are both 0 and the mask ends at 31, so their order decides the name. RA comes
        // first in the operands because it is the destination of a rotate.
        const uint32_t sh = rb, mb = c, me = Bits(w, 5, 1);
        const std::string s = Format("r%u", ra), d = Format("r%u", rt);
        if (mb == 0 && me == 31) o.mnemonic = "rotlwi" + rec, tokens = {s, d, Format("%u", sh)};
        else if (sh == 0 && me == 31) o.mnemonic = "clrlwi" + rec, tokens = {s, d, Format("%u", mb)};
        else if (mb == 0 && me == 31 - sh) o.mnemonic = "slwi" + rec, tokens = {s, d, Format("%u", sh)};
        else if (me == 31 && sh == 32 - mb) o.mnemonic = "srwi" + rec, tokens = {s, d, Format("%u", mb)};
        else if (sh == 0 && mb == 0) o.mnemonic = "clrrwi" + rec, tokens = {s, d, Format("%u", 31 - me)};
    } else if (StartsWith(m, "rlwnm") && c == 0 && Bits(w, 5, 1) == 31) {
        // With a full mask of 0 to 31 the last two operands say nothing, so they are dropped.
        o.mnemonic = "rotlw" + rec, tokens.resize(3);
    } else if (StartsWith(m, "rldicl")) {
        // Shift and mask are six bits wide and stored split: the top bit of the shift is bit 1 of
        // the word, that of the mask bit 5. A shift of 60 with a mask start of 4 satisfies 60 = 64
        // - 4 and becomes "srdi" by 4.
        const uint32_t sh = rb | Bits(w, 1, 1) << 5, mb = c | Bits(w, 5, 5) << 5;
        if (mb == 0) o.mnemonic = "rotldi" + rec, tokens.resize(3);
        else if (sh == 0) o.mnemonic = "clrldi" + rec, tokens = {tokens[0], tokens[1], Format("%u", mb)};
        else if (sh == 64 - mb) o.mnemonic = "srdi" + rec, tokens = {tokens[0], tokens[1], Format("%u", mb)};
    } else if (StartsWith(m, "rldcl") && (c | Bits(w, 5, 5) << 5) == 0) {
        o.mnemonic = "rotld" + rec, tokens.resize(3);
    } else if (m == "crclr" || m == "crset") {
        // The decoder prints two operands. objdump uses the short name with one operand when
        // target and source are the same bit, so "crclr 6,6" becomes "crclr 6"; otherwise it
        // writes the full form with the source twice.
        if (rt == ra) tokens.resize(1);
        else o.mnemonic = m == "crclr" ? "crxor" : "creqv", tokens.push_back(tokens[1]);
    } else if (m == "mftbl") {
        o.mnemonic = "mftb";
    } else if (StartsWith(m, "fsqrte")) {
        o.mnemonic = "frsqrte" + m.substr(6);
    } else if (m == "vmaddfp" || m == "vnmsubfp") {
        std::swap(tokens[2], tokens[3]);  // objdump keeps the order of the multiply
    } else if (opcd == 4 && tokens.size() == 3 && tokens[1][0] != 'v') {
        // The test for a leading 'v' picks the forms where the immediate is in the middle.
        // vspltisw has two operands and vsldoi four, so the count keeps them out.
        std::swap(tokens[1], tokens[2]);  // splats and conversions: objdump puts UIMM last
    }
    if ((opcd == 16 || opcd == 18) && !tokens.empty() && StartsWith(tokens.back(), "0x")) {
        tokens.back() = Format("0x%08x", static_cast<uint32_t>(std::stoull(tokens.back(), nullptr, 16)));
    }
    o.operands = Unsplit(tokens);
    return o;
}

// Where the two may say different things about the same word. Each entry
// names why; anything else is a fault.
const char* KnownDifference(uint32_t w, const Text& ours, const Text& theirs) {
    const uint32_t opcd = w >> 26;
    const uint32_t xo = Bits(w, 10, 1);
    const uint32_t rt = Bits(w, 25, 21), ra = Bits(w, 20, 16);
    if (!ours.invalid && !theirs.invalid) {
        // objdump names more special registers than the decoder does.
        if ((ours.mnemonic == "mfspr" || ours.mnemonic == "mtspr") &&
            (StartsWith(theirs.mnemonic, "mf") || StartsWith(theirs.mnemonic, "mt")))
            return "named against numbered special register";
        // A counter form ignores BI; objdump keeps the plain bc then.
        if ((opcd == 16 || (opcd == 19 && (xo == 16 || xo == 528))) && StartsWith(theirs.mnemonic, "bc") &&
            (StartsWith(ours.mnemonic, "bd") || StartsWith(ours.mnemonic, "blr") || StartsWith(ours.mnemonic, "bctr")))
            return "plain bc where the decoder drops an unused BI";
        // When both sides decode the word, any other disagreement is reported.
        return nullptr;
    }
    if (theirs.invalid) {
        if (w == 0x7C2004AC) return "lwsync";
        if (opcd == 31 && xo == 598) return "sync with an L field";
        // In opcodes 32 to 55 the odd ones are the forms that write the address back to RA, except
        // for 47, a multiple-word store. Opcodes 58 and 62 mark theirs with 1 in the low two bits.
        const bool update = (opcd >= 32 && opcd <= 55 && (opcd & 1) && opcd != 46 && opcd != 47) ||
                            (opcd == 58 && (w & 3) == 1) || (opcd == 62 && (w & 3) == 1);
        // RA = RT matters for integer loads only, because one register would receive both the data
        // and the new address. The test on bit 2 leaves out stores such as 37, and from 48 on RT
        // names a floating-point register, so equal numbers do not clash.
        if (update && (ra == 0 || (ra == rt && opcd < 48 && !(opcd & 4)))) return "update form with RA 0 or RA = RT";
        if (update && ra == 0) return "update form with RA 0";
        // The load fills RT up to r31, so with RT = 29 a base of r30 would be overwritten.
        if (opcd == 46 && ra >= rt) return "lmw with RA in the loaded range";
        if (opcd == 31 && (xo == 55 || xo == 119 || xo == 311 || xo == 375 || xo == 373 || xo == 53) &&
            (ra == 0 || ra == rt))
            return "indexed update load with RA 0 or RA = RT";
        // Stores and floating-point loads, so RA may have the same number as the first field and
        // only RA = 0 is excused.
        if (opcd == 31 &&
            (xo == 183 || xo == 247 || xo == 439 || xo == 181 || xo == 567 || xo == 631 || xo == 695 || xo == 759) &&
            ra == 0)
            return "indexed update with RA 0";
        if (opcd == 31 && (xo == 597 || xo == 533)) return "string load with RA in the loaded range";
        if (opcd == 31 && (w & 1) &&
            (xo == 535 || xo == 567 || xo == 599 || xo == 631 || xo == 663 || xo == 695 || xo == 727 || xo == 759 ||
             xo == 983))
            return "bit 0 of a floating-point indexed form";
        if (opcd == 16 || (opcd == 19 && (xo == 16 || xo == 528))) return "BO value or bits 15:11 objdump rejects";
        if (opcd == 4 && Bits(w, 10, 0) == 1540) return "VA or VB of mfvscr";
        if (opcd == 31 && (xo == 595 || xo == 210 || xo == 659 || xo == 242))
            return "segment-register moves objdump leaves out of 64-bit code";
        if (opcd == 31 && xo == 371) return "mftb with an unnamed time-base number";
        if (opcd == 4 && (Bits(w, 10, 0) == 588 || Bits(w, 10, 0) == 652)) return "splat index beyond the element";
        return nullptr;
    }
    // The decoder rejects: objdump knows more instructions or ignores reserved bits.
    static const char* const kLeftOut[] = {"slbmte", "slbmfee", "tlbld",  "tlbli",    "rldic",  "rldicr", "rldimi",
                                           "clrrdi", "sldi",    "insrdi", "clrlsldi", "extldi", "mtocrf", "mfocrf"};
    // Compares whole names, with or without the record dot, so that a longer name with the same
    // beginning is not excused by accident.
    for (const char* name : kLeftOut) {
        if (theirs.mnemonic == name || theirs.mnemonic == std::string(name) + ".") return "outside the decoder's set";
    }
    if ((opcd == 2 || opcd == 3 || (opcd == 31 && (xo == 4 || xo == 68))) &&
        (theirs.mnemonic == "twi" || theirs.mnemonic == "tdi" || theirs.mnemonic == "tw" || theirs.mnemonic == "td" ||
         theirs.mnemonic == "twu" || theirs.mnemonic == "tdu" || theirs.mnemonic == "twui" ||
         theirs.mnemonic == "tdui"))
        return "trap condition without a name";
    if (opcd == 31 && (xo == 342 || xo == 374 || xo == 822)) return "reserved bits of the stream instructions";
    // Clearing fields the decoder requires to be zero makes it agree.
    static const uint32_t kReserved[] = {1u,         1u << 22,   0x01800000, 1u << 25,           1u << 16,   1u << 11,
                                         1u << 20,   0x03E00000, 0x001F0000, 0x0000F800,         0x000007C0, 0x00600000,
                                         0x0003F800, 0x007F0000, 0x03FFFFFD, 1u << 25 | 1u << 16};
    // Clears one mask at a time and decodes again. 0x7C6429D4 is rejected for its bits 15:11;
    // without 0x0000F800 it is 0x7C6401D4, "addme", and is excused if objdump's name starts with
    // "add". Adding a mask here widens what the test forgives.
    for (uint32_t mask : kReserved) {
        const auto bytes = BigEndian({w & ~mask});
        DasmData data{};
        DisassemblerPowerPC().Disassemble(bytes.data(), bytes.data() + 4, data, 0, kBase);
        if ((data.mFlags & kDasmFlagInvalid) == 0) {
            std::string name = data.mOperation;
            // Three letters are enough to tie the two names together while allowing for different
            // endings and short forms. Only the name is used, so decoding at kBase instead of the
            // word's own address makes no difference.
            if (StartsWith(theirs.mnemonic, name.substr(0, 3).c_str())) return "reserved bits objdump ignores";
        }
    }
    return nullptr;
}

// Compares every word of the blob with objdump's listing; fails once for each
// kind of difference (objdump's mnemonic against ours) with an example.
void ExpectAgreement(const std::vector<uint32_t>& words, const std::string& path) {
    const auto theirs = Objdump(path, kBase);
    const auto ours = Ours(words, kBase);
    // Must come before the loop, which looks up every address with at() and would throw on a gap.
    // ASSERT leaves only this function; the calling test carries on.
    ASSERT_EQ(theirs.size(), words.size());
    std::map<std::string, int> kinds;
    for (size_t i = 0; i < words.size(); ++i) {
        const Text& t = theirs.at(kBase + 4 * i);
        const Text& o = ours[i];
        const Text t2 = FromObjdump(words[i], t);
        // A rejected word has its hex value in the operation text, not a mnemonic, so there is
        // nothing to rewrite.
        const Text o2 = o.invalid ? o : ToObjdump(words[i], o);
        // If both sides reject the word they agree, whatever their texts say.
        if (t.invalid == o.invalid && (o.invalid || Join(t2) == Join(o2))) continue;
        if (KnownDifference(words[i], o, t2)) continue;
        const std::string kind = (t.invalid ? std::string(".long") : t.mnemonic) + " / " +
                                 (o.invalid ? std::string("(invalid)") : o.mnemonic);
        // Counts every occurrence but reports only the first, so one wrong instruction among 38912
        // words does not flood the output.
        if (kinds[kind]++ == 0) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08x", words[i]);
            ADD_FAILURE() << hex << ": objdump '" << Join(t) << "' ours '" << Join(o) << "' (compared as '" << Join(o2)
                          << "')";
        }
    }
}

TEST(PowerPCOracle, RandomWordsAgreeWithObjdump) {
    QUARN_REQUIRE_TOOL(kObjdump);
    const std::vector<uint32_t> words = RandomWords();
    TempDir dir;
    // The file must hold the same words in the same order as the vector, since the comparison
    // pairs index i with offset 4 * i.
    Quarn::Test::WriteFile(dir / "words.bin", BigEndian(words));
    ExpectAgreement(words, dir / "words.bin");
}

// Has no includes, so it compiles for a foreign target without that target's headers. The
// functions bring in 64-bit loads, floating point, a switch, byte loops, division, wide shifts and
// vector arithmetic, which random words rarely combine into real code.
constexpr const char* kSource = R"(
typedef float v4f __attribute__((vector_size(16)));
typedef int v4i __attribute__((vector_size(16)));
struct node { struct node* next; long value; };
long sum(struct node* n) { long s = 0; while (n) { s += n->value * 3 - (n->value >> 2); n = n->next; } return s; }
double poly(const double* c, int n, double x) { double r = 0; for (int i = n - 1; i >= 0; --i) r = r * x + c[i]; return r; }
unsigned hash(const unsigned char* p, unsigned long n) { unsigned h = 2166136261u; while (n--) h = (h ^ *p++) * 16777619u; return h; }
int pick(int k, int a, int b) { switch (k) { case 0: return a + b; case 1: return a - b; case 2: return a * b; case 3: return b ? a / b : 0; case 4: return a & b; default: return a | b; } }
void saxpy(v4f* y, const v4f* x, float a, int n) { v4f av = {a, a, a, a}; for (int i = 0; i < n; ++i) y[i] = y[i] + av * x[i]; }
void mix(v4i* d, const v4i* a, const v4i* b, int n) { for (int i = 0; i < n; ++i) d[i] = (a[i] & b[i]) ^ (a[i] + b[i]) ^ (a[i] >> 3); }
int compare(const char* a, const char* b) { while (*a && *a == *b) { ++a; ++b; } return (unsigned char)*a - (unsigned char)*b; }
long long mul64(long long a, long long b, int s) { return (a * b) >> (s & 63); }
)";

// The .text section of the source compiled with the arguments, or empty when
// the compiler fails.
std::vector<uint8_t> CompileText(const TempDir& dir, const std::vector<std::string>& compile, const char* name) {
    Quarn::Test::WriteFile(dir / "code.c", std::string_view(kSource));
    std::vector<std::string> argv = compile;
    argv.insert(argv.end(), {"-O2", "-c", dir / "code.c", "-o", dir / (std::string(name) + ".o")});
    auto result = RunCommand(argv);
    EXPECT_TRUE(result.ok()) << result.err;
    // Nothing is linked, so fields awaiting relocation stay as the compiler wrote them. Both
    // disassemblers see the same bytes, so this does not affect the comparison.
    result = RunCommand({"llvm-objcopy", "-O", "binary", "--only-section=.text", dir / (std::string(name) + ".o"),
                         dir / (std::string(name) + ".bin")});
    EXPECT_TRUE(result.ok()) << result.err;
    const std::string text = Quarn::Test::ReadFile(dir / (std::string(name) + ".bin"));
    return {text.begin(), text.end()};
}

TEST(PowerPCOracle, CompiledCodeAgreesWithObjdump) {
    QUARN_REQUIRE_TOOL(kObjdump);
    QUARN_REQUIRE_TOOL("clang");
    QUARN_REQUIRE_TOOL("llvm-objcopy");
    TempDir dir;
    const std::vector<std::pair<std::vector<std::string>, const char*>> targets = {
            {{"clang", "--target=powerpc-linux-gnu"}, "ppc32"},
            {{"clang", "--target=powerpc64-linux-gnu", "-maltivec"}, "ppc64"}};
    bool sawVector = false;
    for (const auto& [compile, name] : targets) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> blob = CompileText(dir, compile, name);
        // Stops here if compiling or extracting failed, as the blob is then empty. The next check
        // guards the loop below, which reads four bytes at a time.
        ASSERT_GE(blob.size(), 64u);
        ASSERT_EQ(blob.size() % 4, 0u);
        EXPECT_EQ(GuessCPUType(blob.data(), blob.data() + blob.size()), kCPUTypePowerPC);

        // An exactly sized copy, so that a read past the end is caught.
        std::vector<uint32_t> words;
        for (size_t i = 0; i < blob.size(); i += 4) {
            // The exact inverse of BigEndian. ExpectAgreement turns these words back into bytes
            // for the decoder while objdump reads the file, so the two must match.
            words.push_back(uint32_t{blob[i]} << 24 | uint32_t{blob[i + 1]} << 16 | uint32_t{blob[i + 2]} << 8 |
                            blob[i + 3]);
        }
        // Drops 0 to 3 bytes from the end so that the last step also meets a partial word. With 64
        // bytes and a cut of 1, 15 whole words are followed by a piece of three bytes.
        for (size_t cut = 0; cut < 4; ++cut) {
            std::vector<uint8_t> exact(blob.begin(), blob.end() - static_cast<std::ptrdiff_t>(cut));
            const uint8_t* end = exact.data() + exact.size();
            DasmData data{};
            DisassemblerPowerPC d;
            for (const void* p = exact.data(); p < end;) {
                p = d.Disassemble(p, end, data, 0, kBase);
                // The loop would also end quietly if a step jumped past the end, so the position
                // is checked after each call.
                ASSERT_LE(static_cast<const uint8_t*>(p), end);
            }
        }
        ExpectAgreement(words, dir / (std::string(name) + ".bin"));

        const auto theirs = Objdump(dir / (std::string(name) + ".bin"), kBase);
        const auto ours = Ours(words, kBase);
        for (size_t i = 0; i < words.size(); ++i) {
            const std::string& m = theirs.at(kBase + 4 * i).mnemonic;
            // Opcode 4 holds the vector arithmetic, but vector loads and stores sit among other
            // instructions under opcode 31 and are recognised by objdump's name.
            const bool vector = (words[i] >> 26) == 4 || StartsWith(m, "lv") || StartsWith(m, "stv");
            if (!vector) continue;
            sawVector = true;
            const auto bytes = BigEndian({words[i]});
            // Text keeps only the invalid flag, so the word is decoded again. The result is fresh,
            // so the AltiVec flag cannot be left over from an earlier word.
            DasmData data{};
            DisassemblerPowerPC().Disassemble(bytes.data(), bytes.data() + 4, data, 0, kBase);
            EXPECT_TRUE(data.mFlags & kDasmFlagPPCAltiVec) << m << " " << ours[i].mnemonic;
        }
    }
    // Without this, the flag check would pass even if the compiler had produced no vector code.
    // One vector instruction from either target is enough.
    EXPECT_TRUE(sawVector);
}

}  // namespace
