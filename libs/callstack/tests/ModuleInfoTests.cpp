/*
 * Checks module records against independent witnesses: /proc/self/maps for address ranges and
 * segment rights, and ldd for the path of libc. AllModules takes a snapshot of the records,
 * ReadMaps parses the kernel's list by path, and RealPath brings both sides to resolved paths so
 * that they can be joined. Further tests pin down the results for unknown addresses, short
 * buffers, record equality and file-name matching. Records and maps are read one after the other,
 * so the comparison relies on no module being loaded or unloaded in between.
 */
#include <quarn/callstack/ModuleInfo.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Quarn::Callstack;

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()

namespace {

// Only its address is used, as a code address inside the test program itself, which must therefore
// lead to /proc/self/exe.
__attribute__((noinline)) int SomeFunction() { return 7; }

// When realpath fails, as it does for a name with no file behind it, the input comes back
// unchanged; such a path then simply finds no entry in the maps.
std::string RealPath(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

struct Mapping {
    // The range is half-open: start is the first byte and end is one past the last.
    uint64_t start;
    uint64_t end;
    std::string rights;  // "r-x" and so on
};

// /proc/self/maps by resolved path.
std::map<std::string, std::vector<Mapping>> ReadMaps() {
    std::map<std::string, std::vector<Mapping>> maps;
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        // The path is read to the end of the line rather than as a word, because it may contain
        // spaces. An anonymous mapping leaves it empty, and names such as [heap] do not begin with
        // a slash, so the next line drops both.
        std::getline(fields >> std::ws, path);
        if (path.empty() || path[0] != '/') continue;
        const size_t dash = range.find('-');
        // The rights field has four characters, for example r-xp. The last one tells private from
        // shared mappings and is cut off, so that rights compare as three letters.
        maps[path].push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                              std::stoull(range.substr(dash + 1), nullptr, 16), perms.substr(0, 3)});
    }
    return maps;
}

std::vector<ModuleInfo> AllModules() {
    // A null array with size 0 yields the number of records, which sizes the vector; the second
    // call must then report the same number.
    std::vector<ModuleInfo> records(GetModuleInfo(nullptr, 0));
    EXPECT_EQ(GetModuleInfo(records.data(), records.size()), records.size());
    return records;
}

TEST(ModuleOracle, RecordsAgreeWithProcMaps) {
    const std::vector<ModuleInfo> records = AllModules();
    const auto maps = ReadMaps();
    ASSERT_GE(records.size(), 3u);
    size_t checked = 0;
    for (const ModuleInfo& record : records) {
        EXPECT_EQ(record.mModuleHandle, record.mBaseAddress);
        EXPECT_STREQ(record.mName.c_str(), std::strrchr(record.mPath.c_str(), '/') != nullptr
                                                   ? std::strrchr(record.mPath.c_str(), '/') + 1
                                                   : record.mPath.c_str());
        // The kernel lists resolved paths, while a record may name its library through a symbolic
        // link, so the lookup resolves the record's path first.
        const auto found = maps.find(RealPath(record.mPath.c_str()));
        if (found == maps.end()) continue;  // the vDSO
        uint64_t lowest = UINT64_MAX;
        for (const Mapping& m : found->second) {
            lowest = std::min(lowest, m.start);
            // A mapping may end below base plus size but not beyond it. The base is held to more:
            // it must equal the lowest start exactly.
            EXPECT_LE(m.end, record.mBaseAddress + record.mSize) << record.mPath.c_str();
        }
        EXPECT_EQ(record.mBaseAddress, lowest) << record.mPath.c_str();
        ++checked;
    }
    EXPECT_GE(checked + 1, records.size());  // all but the vDSO

    // The main program comes first, under its resolved path.
    EXPECT_EQ(RealPath(records[0].mPath.c_str()), RealPath("/proc/self/exe"));
    EXPECT_EQ(GetMainModuleHandle(), records[0].mModuleHandle);
    // The invalid handle stands for the main program here, while another number passes through
    // unchanged, even one like 1234 that was not taken from a record.
    EXPECT_EQ(ResolveModuleHandle(kModuleHandleInvalid), records[0].mModuleHandle);
    EXPECT_EQ(ResolveModuleHandle(1234), 1234u);
    EXPECT_EQ(GetModuleHandle(L""), records[0].mModuleHandle);
    EXPECT_EQ(GetModuleHandle(""), records[0].mModuleHandle);
}

TEST(ModuleOracle, LibcIsTheOneLddNames) {
    QUARN_REQUIRE_TOOL("ldd");
    const Quarn::Test::CommandResult ldd = Quarn::Test::RunCommand({"ldd", RealPath("/proc/self/exe")});
    ASSERT_TRUE(ldd.ok()) << ldd.err;
    std::istringstream lines(ldd.out);
    std::string line, libc;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, arrow, path;
        words >> name >> arrow >> path;
        // The ldd line has the form "libc.so.6 => path (address)", so the path is the third word.
        if (name == "libc.so.6") libc = path;
    }
    ASSERT_FALSE(libc.empty()) << ldd.out;

    const void* inLibc = reinterpret_cast<const void*>(&getpid);
    char path[PATH_MAX];
    // The result counts the characters without the terminator, hence the comparison with the plain
    // string length.
    EXPECT_EQ(GetModuleFileName(inLibc, path, sizeof path), libc.size());
    EXPECT_EQ(std::string(path), libc);

    const std::vector<ModuleInfo> records = AllModules();
    ModuleInfo found;
    ASSERT_TRUE(FindModuleInfoByAddress(reinterpret_cast<uint64_t>(inLibc), found, records.data(), records.size()));
    EXPECT_EQ(std::string(found.mPath.c_str()), libc);
    // The module is reached by a search of the snapshot, by direct queries on the address and by a
    // query on the handle; the answers must agree.
    EXPECT_EQ(found.mBaseAddress, GetModuleBaseAddress(inLibc));
    EXPECT_EQ(GetModuleHandleFromAddress(inLibc), found.mModuleHandle);
    ModuleInfo byHandle;
    ASSERT_TRUE(GetModuleInfo(found.mModuleHandle, byHandle));
    EXPECT_TRUE(byHandle == found);

    // The end of a module is outside it; its last byte inside.
    ModuleInfo none;
    EXPECT_FALSE(FindModuleInfoByAddress(found.mBaseAddress + found.mSize, none, &found, 1));
    EXPECT_TRUE(FindModuleInfoByAddress(found.mBaseAddress + found.mSize - 1, none, &found, 1));
    EXPECT_FALSE(FindModuleInfoByAddress(found.mBaseAddress, none, &found, 0));

    // A map file named after the library, in another folder and case.
    EXPECT_EQ(GetModuleHandle("/elsewhere/LIBC.SO.map"), found.mModuleHandle);
    // Without its last extension LIBC.SO.map gives LIBC.SO, and libc.so.6 gives libc.so, which
    // agree once case is ignored. The narrow and wide overloads must answer alike.
    EXPECT_EQ(GetModuleHandle(L"/elsewhere/LIBC.SO.map"), found.mModuleHandle);
    EXPECT_EQ(GetModuleHandle("/elsewhere/no-such-module.map"), 0u);
    ASSERT_TRUE(FindModuleInfoByName("LIBC.so", none, records.data(), records.size()));
    EXPECT_EQ(none.mModuleHandle, found.mModuleHandle);
    ASSERT_TRUE(FindModuleInfoByHandle(found.mModuleHandle, none, records.data(), records.size()));
    EXPECT_TRUE(none == found);
}

TEST(ModuleOracle, SegmentRightsMatchTheMaps) {
    ModuleInfoAppleVector segments;
    const size_t count = GetModuleInfoApple(segments, nullptr);
    ASSERT_EQ(count, segments.size());
    const auto maps = ReadMaps();
    std::map<std::string, std::set<std::string>> ours;
    for (const ModuleInfoApple& s : segments) {
        const std::string rights(s.mPermissions);
        // Three letters, one separator and three letters again; both halves must carry the same
        // rights.
        ASSERT_EQ(rights.size(), 7u);
        EXPECT_EQ(rights.substr(0, 3), rights.substr(4));
        const std::string name = s.mSegmentName;
        // The name follows from the rights, with x looked at before w: r-x gives __TEXT, rw- gives
        // __DATA and r-- gives __RODATA.
        EXPECT_EQ(name, rights[2] == 'x' ? "__TEXT" : rights[1] == 'w' ? "__DATA" : "__RODATA");
        ours[RealPath(s.mPath.c_str())].insert(rights.substr(0, 3));
        ModuleInfo module;
        ASSERT_TRUE(GetModuleInfo(s.mModuleHandle, module));
        // Size and base describe the whole module, not the single segment, so segments of one
        // module share them.
        EXPECT_EQ(s.mSize, module.mSize);
        EXPECT_EQ(s.mBaseAddress, module.mBaseAddress);
    }
    size_t checked = 0;
    for (const auto& [path, rights] : ours) {
        const auto found = maps.find(path);
        if (found == maps.end()) continue;
        std::set<std::string> theirs;
        for (const Mapping& m : found->second) theirs.insert(m.rights);
        // Relocation-read-only parts of a writable segment are mapped read-only.
        for (const std::string& r : rights) EXPECT_TRUE(theirs.count(r) || (r == "rw-" && theirs.count("r--"))) << path;
        // The reverse direction: rights the kernel shows must come from a reported segment, except
        // r--, which may be the read-only part of a writable one.
        for (const std::string& r : theirs) EXPECT_TRUE(rights.count(r) || r == "r--") << path << " " << r;
        ++checked;
    }
    EXPECT_GE(checked, 3u);

    // A filter is a name prefix; records already in the vector are kept and counted.
    const size_t before = segments.size();
    // The call returns the new size of the vector, not the number added, so the earlier size is
    // subtracted.
    const size_t text = GetModuleInfoApple(segments, "__TEXT") - before;
    EXPECT_GT(text, 0u);
    for (size_t i = before; i < segments.size(); ++i) EXPECT_STREQ(segments[i].mSegmentName, "__TEXT");
    ModuleInfoAppleVector prefixed;
    // Segment names here all begin with two underscores, so this filter must yield as many records
    // as no filter did.
    EXPECT_EQ(GetModuleInfoApple(prefixed, "__"), before);
    ModuleInfoAppleVector none;
    // The filter must be a prefix of the name, not the other way round: __TEXT does not match the
    // longer __TEXTUAL.
    EXPECT_EQ(GetModuleInfoApple(none, "__TEXTUAL"), 0u);
}

TEST(ModuleInfo, HandleListsAndUnknownAddresses) {
    const size_t total = GetModuleHandleList(nullptr, 0);
    ASSERT_GE(total, 3u);
    ModuleHandle handles[3] = {};
    // With room for three the result is three, even if more modules are loaded; GetModuleFileName
    // below instead reports the full length whatever the buffer holds.
    EXPECT_EQ(GetModuleHandleList(handles, 3), 3u);
    EXPECT_EQ(handles[0], GetMainModuleHandle());

    // Filled with x so that an empty string afterwards proves the call wrote the terminator even
    // though it found nothing.
    char path[8] = "xxxxxxx";
    EXPECT_EQ(GetModuleBaseAddress(nullptr), 0u);
    EXPECT_EQ(GetModuleHandleFromAddress(nullptr), kModuleHandleInvalid);
    EXPECT_EQ(GetModuleFileName(nullptr, path, sizeof path), 0u);
    EXPECT_STREQ(path, "");
    std::strcpy(path, "xxxxxxx");
    EXPECT_EQ(GetModuleFileName(reinterpret_cast<void*>(16), path, sizeof path), 0u);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(GetModuleBaseAddress(reinterpret_cast<void*>(16)), 0u);
    EXPECT_EQ(GetModuleHandleFromAddress(reinterpret_cast<void*>(16)), kModuleHandleInvalid);

    // A small buffer holds the start of the path; the result is the whole length.
    const void* here = reinterpret_cast<const void*>(&SomeFunction);
    char full[PATH_MAX];
    const size_t length = GetModuleFileName(here, full, sizeof full);
    // The path must be longer than the small buffer, or the next call would not cut anything.
    ASSERT_GT(length, sizeof path);
    EXPECT_EQ(GetModuleFileName(here, path, sizeof path), length);
    // Eight bytes hold seven characters of the path and the terminator.
    EXPECT_EQ(std::string(path), std::string(full, sizeof path - 1));
    EXPECT_EQ(RealPath(full), RealPath("/proc/self/exe"));
}

TEST(ModuleInfo, RecordsCompareByBaseSizeAndNamesIgnoringCase) {
    ModuleInfo a;
    EXPECT_EQ(a.mModuleHandle, kModuleHandleInvalid);
    EXPECT_EQ(a.mBaseAddress, 0u);
    a.mPath.assign("/usr/lib/LibFoo.so");
    a.mName.assign("LibFoo.so");
    a.mModuleId.assign("id");
    a.mBaseAddress = 0x1000;
    a.mSize = 0x2000;
    a.mModuleHandle = 0x1000;
    ModuleInfo b = a;
    b.mPath.assign("/USR/LIB/libfoo.so");
    b.mName.assign("libfoo.SO");
    b.mModuleHandle = 5;
    // Equality ignores the handle, 5 against 0x1000, and the letter case of path and name; a
    // different name or size breaks it.
    EXPECT_TRUE(a == b);
    b.mName.assign("libfoo.so.1");
    EXPECT_FALSE(a == b);
    b = a;
    b.mSize = 0x3000;
    EXPECT_FALSE(a == b);

    a.Clear();
    EXPECT_EQ(a.mModuleHandle, kModuleHandleInvalid);
    EXPECT_TRUE(a.mPath.empty());
    EXPECT_EQ(a.mSize, 0u);
    // Clear leaves the module id in place, so a reused record still carries the former one.
    EXPECT_STREQ(a.mModuleId.c_str(), "id");
}

TEST(ModuleInfo, FileNameHelpers) {
    struct Case {
        const char* path;
        const char* name;
        const char* stem;
    };
    // Only the last extension is cut, so libfoo.so.6 keeps .so, and a dot in a folder name such as
    // a.b does not count as one.
    const Case cases[] = {
            {"/usr/lib/libfoo.so.6", "libfoo.so.6", "libfoo.so"},
            {"libfoo", "libfoo", "libfoo"},
            {"/a.b/c", "c", "c"},
            {"/dir/", "", ""},
            {"", "", ""},
    };
    for (const Case& c : cases) {
        char buffer[64];
        // A null buffer of size 0 asks for the length alone.
        EXPECT_EQ(GetFileName(nullptr, 0, c.path), std::strlen(c.name)) << c.path;
        EXPECT_EQ(GetFileName(buffer, sizeof buffer, c.path), std::strlen(c.name)) << c.path;
        EXPECT_STREQ(buffer, c.name);
        EXPECT_EQ(GetFileNameWithoutExtension(buffer, sizeof buffer, c.path), std::strlen(c.stem)) << c.path;
        EXPECT_STREQ(buffer, c.stem);
    }
    char small[4] = "xyz";
    // abcd needs five bytes with its terminator. A name that does not fit yields 0 and an empty
    // string instead of a cut name.
    EXPECT_EQ(GetFileName(small, sizeof small, "/x/abcd"), 0u);
    EXPECT_STREQ(small, "");
    // The stem has to fit, not the full name: abc takes four bytes, although abc.def would take
    // eight.
    EXPECT_EQ(GetFileNameWithoutExtension(small, sizeof small, "/x/abc.def"), 3u);
    EXPECT_STREQ(small, "abc") << "fits exactly";

    EXPECT_TRUE(FileNamesMatch(L"/a/LibFoo.map", L"/b/c/libfoo.so"));
    EXPECT_TRUE(FileNamesMatch(L"\u00C9T\u00C9.pdb", L"/x/\u00E9t\u00E9.exe"));
    EXPECT_FALSE(FileNamesMatch(L"/a/libfoo.map", L"/a/libfoo2.map"));
    // U+0100 and U+0101 are upper and lower case of one letter, yet they must not match, while the
    // accented pair U+00C9 and U+00E9 above does.
    EXPECT_FALSE(FileNamesMatch(L"/a/\u0100.map", L"/a/\u0101.map"));
}

}  // namespace
