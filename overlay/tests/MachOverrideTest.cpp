#include <hook/MachOverride.h>

#include <vel/platform/mach/VirtualMemory.h>

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hook/HookTargets.h"

namespace {

using namespace vel::platform::mach;

uintptr_t PageSize() { return uintptr_t(::sysconf(_SC_PAGESIZE)); }
uint8_t* Bytes(HookTarget fn) { return reinterpret_cast<uint8_t*>(fn); }
std::vector<uint8_t> Copy(const void* at, size_t n) {
    const auto* p = static_cast<const uint8_t*>(at);
    return {p, p + n};
}
int32_t Rel32(const uint8_t* at) {
    int32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
uint64_t Target(const uint8_t* island) {
    uint64_t v;
    std::memcpy(&v, island + kIslandTargetOffset, 8);
    return v;
}
uint8_t* EscapeIsland(const uint8_t* entry) { return const_cast<uint8_t*>(entry) + 5 + Rel32(entry + 1); }
vm_prot_t Protection(const void* at) {
    vm_prot_t p = -1;
    EXPECT_EQ(vmRegionProtection(uintptr_t(at), 1, p), KERN_SUCCESS);
    return p;
}
// Mappings that are writable and executable at once.
std::vector<std::string> WritableAndExecutable() {
    std::vector<std::string> found;
    for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile("/proc/self/maps"))) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        if (perms.size() >= 3 && perms[1] == 'w' && perms[2] == 'x') found.push_back(line);
    }
    return found;
}

// The replacement's way back, for the function hooked last.
std::atomic<void*> gTrampoline{nullptr};
long Replacement(long* pair) { return reinterpret_cast<HookTarget>(gTrampoline.load())(pair) + 1000; }

std::vector<std::string> gErrors;
void CollectErrors(const char*, int, const char* format, va_list arguments) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    gErrors.push_back(text);
}

struct Measured {
    std::string name;
    std::string hex;
    int length;  // -1 refused
};

TEST(HookMatcher, MeasuresWholeInstructionsOfTheTableOnly) {
    const std::vector<Measured> rows = {
            {"libGLX glXSwapBuffers", "554889fd53", 5},
            {"libEGL eglSwapBuffers", "554889f5be2f000000", 9},
            {"g++ -O2", "4883ec084889f889f2", 7},
            {"stack protector (fs)", "64488b042528000000", 9},
            {"gs absolute", "65488b0c2510000000", 9},
            {"frame, 2-byte row", "554889e54157", 6},
            {"nops", "9090909090", 5},
            {"mov [rbp+8], rdi", "4889 7d08 90", 4 + 1},
            {"mov [rax+8], r9 (4C)", "4c89 4808 55", 4 + 1},
            {"test r32, r32", "85c0 85ff 55", 5},
            {"push [rdi+8]", "ff7708 5355", 5},
            {"test r64, r64", "4885ff 5553", 5},
            {"mov rax, rsi", "4889f0 5553", 5},
            {"libGL stub: mov rax, [rip+x]", "488b0512345678", -1},
            {"mov [rip+x], rax", "48890512345678", -1},
            {"libX11 XIfEvent: mov r64 with REX.B", "41574989f7", 5},
            {"libX11 XCheckIfEvent", "415741564989f6", 7},
            {"libX11 XEventsQueued: mov r32, r32", "41545589f553", 5},
            {"mov r13, r8 (REX.R and B)", "4d89c5 5553", 5},
            {"libGLX glXCreateContext: mov r32 with REX", "41564189ce", 5},
            {"libX11 XChangeActivePointerGrab", "41554189f541544989d4", 5},
            {"Mesa eglSwapBuffersWithDamageKHR: push r13; mov r13d, ecx", "41554189cd", 5},
            {"mov eax, eax with a bare REX (40)", "4089c0 5553", 5},
            {"mov eax, eax with REX.X (unused with mod 11)", "4289c0 5553", 5},
            {"mov r9, r15 (4d 89, all of W, R and B)", "4d89f9 5553", 5},
            {"8b: mov r13, rdi", "4c8bef 5553", 5},
            {"8b: mov r12d, ecx", "448be1 5553", 5},
            {"8b: mov r15, r9 (REX.W, R and B)", "4d8bf9 5553", 5},
            {"mov [rip+x], r9d (REX)", "44890d12345678", -1},
            {"mov r9d, [rip+x] (REX)", "448b0d12345678", -1},
            {"mov r13d, [r8] (REX, mod 00)", "458b28 5553", -1},
            {"mov [r13+8], ecx (REX, mod 01)", "41894d08 55", -1},
            {"mov r13, [rsp+8] (REX, SIB)", "4c8b6c2408", -1},
            {"mov r13b, cl (88, 8-bit)", "4188cd 5553", -1},
            {"mov r13w, cx (66, 16-bit)", "664189cd 55", -1},
            {"two REX prefixes", "414189cd 55", -1},
            {"mov [rdi], esi (mod 00)", "8937 5553", -1},
            {"mov [rdi+8], esi (mod 01)", "897708 5553", -1},
            {"mov [rsp+8], rdi (SIB)", "48897c2408", -1},
            {"mov [rax], rdi (mod 00)", "488938 5553", -1},
            {"push qword [rdi+disp32]", "ffb708000000", -1},
            {"short jump", "55eb00", -1},
            {"call", "55e800000000", -1},
            {"jmp", "e900000000", -1},
            {"push r8 is 41 50-57 only", "4158 5553", -1},
            {"test with memory", "85 07 5553", -1},
            {"cut short", "554889", -1},
            {"endbr64", "f30f1efa55", -1},
    };
    for (const Measured& row : rows) {
        std::string hex = row.hex;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        const std::vector<uint8_t> code = Quarn::Test::FromHex(hex);
        EXPECT_EQ(measureInstructions(code.data(), code.size()), row.length) << row.name;
    }
}

TEST(HookMatcher, IslandTemplateIsExact) {
    std::vector<uint8_t> expected(32, 0x90);
    for (uint8_t b : {0xFF, 0x25, 0, 0, 0, 0}) expected.push_back(b);
    expected.resize(46, 0);
    EXPECT_EQ(Copy(kIslandTemplate, kIslandCodeSize), expected);
    EXPECT_EQ(offsetof(BranchIsland, allocatedHigh), 48u);
}

// The library's file, through the dynamic loader.
std::string LibraryPath(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return {};
    link_map* map = nullptr;
    std::string path;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
    ::dlclose(handle);
    return path;
}

struct Instruction {
    std::vector<uint8_t> bytes;
    std::string text;
};

// For every exported function, the measured length is refused or ends on an instruction
// boundary objdump shows, and no copied instruction depends on its address.
TEST(HookMatcher, AgreesWithObjdumpOnSystemLibraries) {
    QUARN_REQUIRE_TOOL("objdump");
    QUARN_REQUIRE_TOOL("nm");
    int accepted = 0;
    for (const char* soname : {"libc.so.6", "libX11.so.6", "libGLX.so.0", "libEGL.so.1"}) {
        const std::string path = LibraryPath(soname);
        ASSERT_FALSE(path.empty()) << soname;
        const auto symbols = Quarn::Test::RunCommand({"nm", "-D", "--defined-only", path});
        ASSERT_TRUE(symbols.ok()) << symbols.err;
        std::set<uint64_t> entries;
        for (const std::string& line : Quarn::Test::Lines(symbols.out)) {
            std::istringstream in(line);
            std::string address, type;
            in >> address >> type;
            if (type == "T" || type == "W" || type == "i") entries.insert(std::stoull(address, nullptr, 16));
        }
        ASSERT_FALSE(entries.empty()) << soname;
        const auto dump = Quarn::Test::RunCommand({"objdump", "-d", "--insn-width=16", path});
        ASSERT_TRUE(dump.ok()) << dump.err;
        static const std::regex insn(R"(^\s*([0-9a-f]+):\t([0-9a-f ]+)\t(.*)$)");
        std::map<uint64_t, Instruction> code;
        std::istringstream lines(dump.out);
        std::string line;
        std::smatch m;
        while (std::getline(lines, line)) {
            if (!std::regex_match(line, m, insn)) continue;
            std::string hex = m[2];
            hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
            code[std::stoull(m[1], nullptr, 16)] = {Quarn::Test::FromHex(hex), m[3]};
        }
        for (const uint64_t entry : entries) {
            std::vector<uint8_t> bytes;
            std::vector<const Instruction*> run;
            for (uint64_t at = entry; bytes.size() < 32;) {
                auto it = code.find(at);
                if (it == code.end() || it->second.bytes.empty()) break;
                bytes.insert(bytes.end(), it->second.bytes.begin(), it->second.bytes.end());
                run.push_back(&it->second);
                at += it->second.bytes.size();
            }
            const int measured = measureInstructions(bytes.data(), bytes.size());
            if (measured < 0) continue;
            ++accepted;
            size_t covered = 0;
            for (const Instruction* i : run) {
                if (covered >= size_t(measured)) break;
                const std::string mnemonic = i->text.substr(0, i->text.find(' '));
                EXPECT_EQ(i->text.find("%rip"), std::string::npos)
                        << soname << " " << std::hex << entry << ": " << i->text;
                EXPECT_TRUE(mnemonic[0] != 'j' && mnemonic.rfind("call", 0) != 0 && mnemonic.rfind("ret", 0) != 0 &&
                            mnemonic.rfind("loop", 0) != 0 && mnemonic.find("(bad)") == std::string::npos)
                        << soname << " " << std::hex << entry << ": " << i->text;
                covered += i->bytes.size();
            }
            EXPECT_EQ(covered, size_t(measured)) << soname << " cuts an instruction at " << std::hex << entry;
        }
    }
    // The table must be of use on real code, not refuse everything.
    EXPECT_GT(accepted, 100);
}

struct Form {
    const char* name;
    HookTarget fn;
    long offset;
    int eaten;
};

const std::vector<Form> kForms = {
        {"push, mov rbp rsp, push", hk_frame, 1, 5},
        {"libGLX's", hk_glx, 2, 5},
        {"libEGL's", hk_egl, 47, 9},
        {"sub rsp, mov rax rdi", hk_sub, 3, 7},
        {"nops", hk_nops, 4, 5},
        {"mov [rbp-8], rdi", hk_store, 5, 8},
        {"push r15, push r14", hk_rex_push, 6, 5},
        {"test r32", hk_test32, 7, 6},
        {"mov r32, imm32", hk_imm, 8, 5},
        {"push [rdi]", hk_push_mem, 9, 5},
        {"mov rax, fs:0x28", hk_fs, 10, 9},
        {"test r64", hk_test64, 11, 7},
        {"mov rax, r8", hk_rex_mov, 12, 5},
        {"push r15, mov r15 rdi", hk_rex_b, 13, 5},
        {"mov ebp, esi", hk_mov32, 14, 5},
        {"push r13, mov r13d ecx", hk_rex_mov32, 15, 5},
        {"push r13, mov r13 rdi (8b)", hk_rex_load64, 16, 5},
        {"push r12, mov r12d ecx (8b)", hk_rex_load32, 17, 5},
};

TEST(HookEngine, EachFormReachesTheReplacementAndReturnsThroughTheReentryIsland) {
    const uintptr_t page = PageSize();
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        uint8_t* entry = Bytes(form.fn);
        long pair[2] = {100, 0};
        ASSERT_EQ(form.fn(pair), 100 + form.offset);
        const std::vector<uint8_t> before = Copy(entry, 32);
        const vm_prot_t protection = Protection(entry);

        void* trampoline = nullptr;
        ASSERT_EQ(mach_override_ptr(entry, reinterpret_cast<const void*>(&Replacement), &trampoline), 0);
        ASSERT_NE(trampoline, nullptr);
        gTrampoline.store(trampoline);
        EXPECT_EQ(form.fn(pair), 100 + form.offset + 1000);
        EXPECT_EQ(pair[1], 2);
        EXPECT_EQ(reinterpret_cast<HookTarget>(trampoline)(pair), 100 + form.offset);

        // E9, the displacement to the escape island, bytes 5-7 kept.
        EXPECT_EQ(entry[0], 0xE9);
        EXPECT_EQ(Copy(entry + 5, 3), std::vector<uint8_t>(before.begin() + 5, before.begin() + 8));
        const uint8_t* escape = EscapeIsland(entry);
        EXPECT_EQ(uintptr_t(escape) % page, 0u);
        EXPECT_EQ(Copy(escape, 32), std::vector<uint8_t>(32, 0x90));
        EXPECT_EQ(Copy(escape + 32, 6), (std::vector<uint8_t>{0xFF, 0x25, 0, 0, 0, 0}));
        EXPECT_EQ(Target(escape), uint64_t(uintptr_t(&Replacement)));
        // Searched downward from the entry's address with its low 32 bits 0x80000000.
        const uintptr_t start = (uintptr_t(entry) & ~uintptr_t(0xFFFFFFFF)) | 0x80000000;
        EXPECT_LE(uintptr_t(escape), start);
        EXPECT_LT(std::llabs(int64_t(uintptr_t(escape)) - int64_t(uintptr_t(entry) + 5)), int64_t(1) << 31);
        // The re-entry island: the whole instructions, 0x90 after them, back to entry + length.
        const auto* reentry = static_cast<const uint8_t*>(trampoline);
        EXPECT_LT(uintptr_t(reentry), uintptr_t(escape));
        EXPECT_EQ(Copy(reentry, size_t(form.eaten)), std::vector<uint8_t>(before.begin(), before.begin() + form.eaten));
        EXPECT_EQ(Copy(reentry + form.eaten, 32 - form.eaten), std::vector<uint8_t>(32 - form.eaten, 0x90));
        EXPECT_EQ(Target(reentry), uint64_t(uintptr_t(entry) + form.eaten));

        EXPECT_EQ(Protection(entry), protection);
        EXPECT_EQ(Protection(escape), VM_PROT_READ | VM_PROT_EXECUTE);
        EXPECT_EQ(Protection(reentry), VM_PROT_READ | VM_PROT_EXECUTE);
        EXPECT_EQ(WritableAndExecutable(), std::vector<std::string>());

        ASSERT_EQ(mach_reverse_override_ptr(entry, trampoline), 0);
        EXPECT_EQ(Copy(entry, 32), before);
        EXPECT_EQ(form.fn(pair), 100 + form.offset);
        // The re-entry island stays usable; a second reverse changes nothing.
        EXPECT_EQ(reinterpret_cast<HookTarget>(trampoline)(pair), 100 + form.offset);
        EXPECT_EQ(mach_reverse_override_ptr(entry, trampoline), 0);
        EXPECT_EQ(Copy(entry, 32), before);
        EXPECT_EQ(Protection(entry), protection);
        EXPECT_EQ(WritableAndExecutable(), std::vector<std::string>());
    }
}

TEST(HookEngine, WithoutASlotNoReentryIslandIsMade) {
    uint8_t* entry = Bytes(hk_frame);
    const uintptr_t start = (uintptr_t(entry) & ~uintptr_t(0xFFFFFFFF)) | 0x80000000;
    ASSERT_EQ(mach_override_ptr(entry, reinterpret_cast<const void*>(&hk_imm), nullptr), 0);
    long pair[2] = {100, 0};
    EXPECT_EQ(hk_frame(pair), 108);
    // Only the escape island was taken: the next hook's islands follow right below it.
    void* trampoline = nullptr;
    uint8_t* escape = EscapeIsland(entry);
    ASSERT_EQ(mach_override_ptr(Bytes(hk_glx), reinterpret_cast<const void*>(&Replacement), &trampoline), 0);
    EXPECT_EQ(EscapeIsland(Bytes(hk_glx)), escape - PageSize());
    EXPECT_EQ(trampoline, escape - 2 * PageSize());
    EXPECT_LE(uintptr_t(escape), start);
}

TEST(HookEngine, RefusedProloguesChangeNothing) {
    const std::vector<std::pair<const char*, HookTarget>> refused = {
            {"mov rax, [rip+x]", hk_rip_load},
            {"mov [rip+x], rax", hk_rip_store},
            {"short jump", hk_short_jump},
            {"call", hk_call},
            {"push r13; mov [rip+x], r9d", hk_rex_rip},
            {"push r13; mov r13b, cl", hk_rex_mov8},
            {"unaligned entry", hk_unaligned},
    };
    mach_setup_logging(nullptr, &CollectErrors);
    for (const auto& [name, fn] : refused) {
        SCOPED_TRACE(name);
        gErrors.clear();
        const std::vector<uint8_t> before = Copy(Bytes(fn), 32);
        const vm_prot_t protection = Protection(Bytes(fn));
        void* sentinel = reinterpret_cast<void*>(0x1234);
        void* slot = sentinel;
        EXPECT_EQ(unsigned(mach_override_ptr(Bytes(fn), reinterpret_cast<const void*>(&Replacement), &slot)),
                  0xF8000001u);
        EXPECT_EQ(slot, sentinel);
        EXPECT_EQ(Copy(Bytes(fn), 32), before);
        EXPECT_EQ(Protection(Bytes(fn)), protection);
        std::vector<std::string> expected = {"err = f8000001 541\n",
                                             "Failed to change original VM_PROT - err = f8000001 556\n",
                                             "Failed to allocate branch island - err = f8000001 563\n",
                                             "Failed to setup branch island - err = f8000001 581\n"};
        if (fn != hk_unaligned) {
            expected.insert(expected.begin(),
                            "mach_override: some instructions unknown! Need to update mach_override\n");
        }
        EXPECT_EQ(gErrors, expected);
    }
    mach_setup_logging(nullptr, nullptr);
    gErrors.clear();
    EXPECT_EQ(unsigned(mach_override_ptr(nullptr, reinterpret_cast<const void*>(&Replacement), nullptr)), 0xF8000001u);
    EXPECT_TRUE(gErrors.empty());
}

TEST(HookEngine, JumpChainsArePatchedAtTheirFinalTarget) {
    for (HookTarget start : {hk_chain_e9, hk_chain_ff25}) {
        const std::vector<uint8_t> e9 = Copy(Bytes(hk_chain_e9), 16);
        const std::vector<uint8_t> ff25 = Copy(Bytes(hk_chain_ff25), 16);
        const std::vector<uint8_t> target = Copy(Bytes(hk_chain_target), 16);
        void* trampoline = nullptr;
        ASSERT_EQ(mach_override_ptr(Bytes(start), reinterpret_cast<const void*>(&Replacement), &trampoline), 0);
        gTrampoline.store(trampoline);
        EXPECT_EQ(Copy(Bytes(hk_chain_e9), 16), e9);
        EXPECT_EQ(Copy(Bytes(hk_chain_ff25), 16), ff25);
        EXPECT_EQ(Bytes(hk_chain_target)[0], 0xE9);
        EXPECT_EQ(Target(static_cast<uint8_t*>(trampoline)), uint64_t(uintptr_t(hk_chain_target) + 5));
        long pair[2] = {100, 0};
        EXPECT_EQ(start(pair), 1120);
        EXPECT_EQ(hk_chain_target(pair), 1120);
        // The reverse given the address before the jumps restores the target it patched.
        ASSERT_EQ(mach_reverse_override_ptr(Bytes(start), trampoline), 0);
        EXPECT_EQ(Copy(Bytes(hk_chain_target), 16), target);
        EXPECT_EQ(start(pair), 120);
    }
}

std::string gOrder;
std::atomic<void*> gFirst{nullptr};
std::atomic<void*> gSecond{nullptr};
long FirstReplacement(long* pair) {
    gOrder += "1";
    return reinterpret_cast<HookTarget>(gFirst.load())(pair) + 1000;
}
long SecondReplacement(long* pair) {
    gOrder += "2";
    return reinterpret_cast<HookTarget>(gSecond.load())(pair) + 20000;
}

TEST(HookEngine, HookingTwiceChainsBothReplacementsInOrder) {
    uint8_t* entry = Bytes(hk_test64);
    const std::vector<uint8_t> before = Copy(entry, 16);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(mach_override_ptr(entry, reinterpret_cast<const void*>(&FirstReplacement), &first), 0);
    gFirst.store(first);
    uint8_t* firstEscape = EscapeIsland(entry);
    ASSERT_EQ(mach_override_ptr(entry, reinterpret_cast<const void*>(&SecondReplacement), &second), 0);
    gSecond.store(second);
    // The second hook patched the first escape island, whose five no-operations it copied.
    EXPECT_EQ(EscapeIsland(entry), firstEscape);
    EXPECT_EQ(firstEscape[0], 0xE9);
    EXPECT_EQ(Copy(second, 5), std::vector<uint8_t>(5, 0x90));
    EXPECT_EQ(Protection(firstEscape), VM_PROT_READ | VM_PROT_EXECUTE);
    long pair[2] = {100, 0};
    gOrder.clear();
    EXPECT_EQ(hk_test64(pair), 21111);
    EXPECT_EQ(gOrder, "21");
    // The first is under the second, which its reverse would wipe: both stay.
    const std::vector<uint8_t> both = Copy(firstEscape, 16);
    EXPECT_EQ(unsigned(mach_reverse_override_ptr(entry, first)), unsigned(err_entry_hooked_over));
    EXPECT_EQ(Copy(firstEscape, 16), both);
    gOrder.clear();
    EXPECT_EQ(hk_test64(pair), 21111);
    EXPECT_EQ(gOrder, "21");
    // Taken out in reverse order.
    ASSERT_EQ(mach_reverse_override_ptr(entry, second), 0);
    gOrder.clear();
    EXPECT_EQ(hk_test64(pair), 1111);
    EXPECT_EQ(gOrder, "1");
    ASSERT_EQ(mach_reverse_override_ptr(entry, first), 0);
    EXPECT_EQ(Copy(entry, 16), before);
    EXPECT_EQ(hk_test64(pair), 111);
    EXPECT_EQ(WritableAndExecutable(), std::vector<std::string>());
}

// Another tool's jump written over the entry since (to a page of its own that leads on to our
// escape island): the reverse leaves it.
TEST(HookEngine, AnEntryRewrittenByAnotherToolIsLeftAlone) {
    uint8_t* entry = Bytes(hk_test64);
    const std::vector<uint8_t> before = Copy(entry, 16);
    void* first = nullptr;
    ASSERT_EQ(mach_override_ptr(entry, reinterpret_cast<const void*>(&FirstReplacement), &first), 0);
    gFirst.store(first);
    const std::vector<uint8_t> ours = Copy(entry, 8);
    const uintptr_t page = PageSize();
    uintptr_t tool = uintptr_t(EscapeIsland(entry)) - page;
    while (vmAllocateFixed(tool, page) == KERN_NO_SPACE) tool -= page;
    const uint64_t onward = uint64_t(uintptr_t(EscapeIsland(entry)));
    std::memcpy(reinterpret_cast<uint8_t*>(tool), kIslandTemplate, kIslandCodeSize);
    std::memcpy(reinterpret_cast<uint8_t*>(tool) + kIslandTargetOffset, &onward, sizeof onward);
    ASSERT_EQ(vmProtect(tool, page, VM_PROT_READ | VM_PROT_EXECUTE), KERN_SUCCESS);
    auto writeEntry = [&](const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(vmProtect(uintptr_t(entry), 8, VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE), KERN_SUCCESS);
        std::memcpy(entry, bytes.data(), bytes.size());
        ASSERT_EQ(vmProtect(uintptr_t(entry), 8, VM_PROT_READ | VM_PROT_EXECUTE), KERN_SUCCESS);
    };
    std::vector<uint8_t> theirs = ours;
    const int32_t rel = int32_t(int64_t(tool) - int64_t(uintptr_t(entry)) - 5);
    std::memcpy(theirs.data() + 1, &rel, sizeof rel);
    writeEntry(theirs);
    long pair[2] = {100, 0};
    EXPECT_EQ(hk_test64(pair), 1111);
    EXPECT_EQ(unsigned(mach_reverse_override_ptr(entry, first)), unsigned(err_entry_hooked_over));
    EXPECT_EQ(Copy(entry, 8), theirs);
    EXPECT_EQ(hk_test64(pair), 1111);
    // The tool gone again, ours reverses.
    writeEntry(ours);
    EXPECT_EQ(mach_reverse_override_ptr(entry, first), 0);
    EXPECT_EQ(Copy(entry, 16), before);
    EXPECT_EQ(vmDeallocate(tool, page), KERN_SUCCESS);
}

TEST(HookEngine, ReverseRefusesWhatItCannotUse) {
    long pair[2] = {0, 0};
    const std::vector<uint8_t> before = Copy(Bytes(hk_frame), 16);
    EXPECT_EQ(unsigned(mach_reverse_override_ptr(nullptr, pair)), 0xF8000002u);
    EXPECT_EQ(unsigned(mach_reverse_override_ptr(Bytes(hk_frame), nullptr)), 0xF8000002u);
    // Memory that is no re-entry island of ours.
    EXPECT_EQ(unsigned(mach_reverse_override_ptr(Bytes(hk_frame), Bytes(hk_frame))), 0xF8000002u);
    EXPECT_EQ(unsigned(mach_reverse_override_ptr(Bytes(hk_frame), pair)), 0xF8000002u);
    EXPECT_EQ(Copy(Bytes(hk_frame), 16), before);
}

TEST(HookEngine, ATakenFirstCandidateMovesTheIslandOnePageDown) {
    const uintptr_t page = PageSize();
    uint8_t* entry = Bytes(hk_rex_mov);
    // The first free candidate, taken by the test; the page below it must be free.
    uintptr_t taken = (uintptr_t(entry) & ~uintptr_t(0xFFFFFFFF)) | 0x80000000;
    while (vmAllocateFixed(taken, page) == KERN_NO_SPACE) taken -= page;
    unsigned char resident = 0;
    ASSERT_NE(::mincore(reinterpret_cast<void*>(taken - page), page, &resident), 0) << "the page below is taken";
    void* trampoline = nullptr;
    ASSERT_EQ(mach_override_ptr(entry, reinterpret_cast<const void*>(&Replacement), &trampoline), 0);
    EXPECT_EQ(uintptr_t(EscapeIsland(entry)), taken - page);
    EXPECT_EQ(mach_reverse_override_ptr(entry, trampoline), 0);
    EXPECT_EQ(vmDeallocate(taken, page), KERN_SUCCESS);
}

// The slot the engine fills, emptied before each hook as a new installation's is: a call that
// reaches the replacement before the engine filled it finds it empty (and goes on through the
// last hook's re-entry island, which stays).
void* gStressSlot = nullptr;
std::atomic<void*> gStressLast{nullptr};
std::atomic<long> gStressReplaced{0};
std::atomic<long> gStressEmptySlot{0};
long StressReplacement(long* pair) {
    gStressReplaced.fetch_add(1);
    void* next = __atomic_load_n(&gStressSlot, __ATOMIC_ACQUIRE);
    if (next == nullptr) {
        gStressEmptySlot.fetch_add(1);
        next = gStressLast.load();
    }
    return reinterpret_cast<HookTarget>(next)(pair);
}

void StressBody() {
    gStressReplaced.store(0);
    gStressEmptySlot.store(0);
    uint8_t* entry = Bytes(hk_stress);
    const std::vector<uint8_t> before = Copy(entry, 16);
    ASSERT_EQ(mach_override_ptr(entry, reinterpret_cast<const void*>(&StressReplacement), &gStressSlot), 0);
    gStressLast.store(gStressSlot);
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::atomic<long> wrong{0};
    long pair[2] = {100, 0};
    std::thread caller([&] {
        while (!stop.load()) {
            if (hk_stress(pair) != 130) wrong.fetch_add(1);
            calls.fetch_add(1);
        }
    });
    bool ok = true;
    for (int round = 0; round < 1000 && ok; ++round) {
        ok = mach_reverse_override_ptr(entry, gStressLast.load()) == 0;
        // A call begun through the hook just reversed ends before the slot is emptied.
        for (const long begun = calls.load() + 2; ok && calls.load() < begun;) std::this_thread::yield();
        __atomic_store_n(&gStressSlot, nullptr, __ATOMIC_RELEASE);
        ok = ok && mach_override_ptr(entry, reinterpret_cast<const void*>(&StressReplacement), &gStressSlot) == 0;
        if (ok) gStressLast.store(gStressSlot);
    }
    // Let the caller see the last hook at least once.
    const long seen = gStressReplaced.load();
    while (gStressReplaced.load() == seen && ok) std::this_thread::yield();
    stop.store(true);
    caller.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(gStressEmptySlot.load(), 0);
    EXPECT_EQ(__atomic_load_n(&pair[1], __ATOMIC_SEQ_CST), calls.load());
    EXPECT_GT(gStressReplaced.load(), 0);
    EXPECT_LE(gStressReplaced.load(), calls.load());
    EXPECT_EQ(mach_reverse_override_ptr(entry, gStressLast.load()), 0);
    EXPECT_EQ(Copy(entry, 16), before);
    EXPECT_EQ(WritableAndExecutable(), std::vector<std::string>());
}

TEST(HookEngine, HookingAndReversingWhileAnotherThreadCalls) { StressBody(); }

TEST(HookEngine, HookingAndReversingWhileAnotherThreadCallsWithoutRandomisation) {
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("setarch");
        QUARN_RERUN_THROUGH({"setarch", "-R"});
        return;
    }
    StressBody();
}

}  // namespace
