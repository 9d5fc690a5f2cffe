/*
 * Checks the property-list code against Python's plistlib as an independent reader and writer.
 * Files written by Python are loaded, changed and compared in Python again, so a mistake shared by
 * our reader and writer would still show. Further tests cover key paths and write modes, files
 * that do not load, and the texts and side effects of failed writes. The failure tests change
 * process-wide state such as limits and mounts, so they do that in a child process.
 */
#include <vel/foundation/plist/Plist.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <vel/fs/PathStrings.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vel::foundation::plist;
using Quarn::Test::ReadFile;
using Quarn::Test::RunInChild;
using Quarn::Test::RunPython;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

namespace {

// Put before each script; the literals use datetime and plistlib, and the scripts read their
// arguments through sys.
const char kHeader[] = "import datetime, plistlib, sys\n";

// Writes the python literal as a property list (format "xml" or "binary").
void writeWithPython(const std::string& path, const std::string& literal, const char* format = "binary") {
    const auto result = RunPython(std::string(kHeader) + "value = " + literal + R"(
fmt = plistlib.FMT_XML if sys.argv[2] == "xml" else plistlib.FMT_BINARY
with open(sys.argv[1], "wb") as f:
    plistlib.dump(value, f, fmt=fmt)
)",
                                  {path, format});
    // A fatal assertion leaves only this helper. The calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(result.ok()) << result.err;
}

// "True" when the file loads in plistlib equal to the literal and is in the binary format.
std::string pythonCompare(const std::string& path, const std::string& literal) {
    const auto result = RunPython(std::string(kHeader) + "expected = " + literal + R"(
with open(sys.argv[1], "rb") as f:
    data = f.read()
print(data.startswith(b"bplist00") and plistlib.loads(data) == expected)
)",
                                  {path});
    // The error stream is appended, so a Python traceback appears in the failed comparison instead
    // of a bare mismatch.
    return result.out + result.err;
}

const char kRich[] = R"({
    "flag": True, "count": 7, "big": 5000000000, "ratio": 0.25, "name": "Caf\u00e9 \u4e2d",
    "blob": b"\x00\x01\xfe", "when": datetime.datetime(2020, 1, 2, 3, 4, 5), "ref": plistlib.UID(9),
    "list": [1, "two", [3.5, False], {"deep": {"deeper": "yes"}}],
    "nested": {"inner": {"x": -1}, "empty": {}},
})";

// The type is part of the check: any_cast throws when the entry holds another type, and at()
// throws when the key is missing. The reference points into the map, which must outlive it.
template <class T>
const T& held(const ValueMap& map, const std::string& key) {
    return std::any_cast<const T&>(map.at(key));
}

}  // namespace

TEST(PlistFiles, PythonFilesLoadIntoMapsAndOursLoadInPython) {
    TempDir dir;
    // The same expectations run on both formats, so the loader has to give equal values for each.
    for (const char* format : {"xml", "binary"}) {
        SCOPED_TRACE(format);
        const std::string path = dir / (std::string(format) + ".plist");
        // The 23 characters cut for XML are the whole "ref" entry with its comma, which leaves a
        // valid Python literal.
        std::string literal = kRich;
        // XML has no UIDs.
        if (std::string(format) == "xml") literal.replace(literal.find("\"ref\": plistlib.UID(9),"), 23, "");
        writeWithPython(path, literal, format);

        ValueMap map;
        ASSERT_TRUE(readFile(path, map));
        EXPECT_EQ(held<bool>(map, "flag"), true);
        EXPECT_EQ(held<int32_t>(map, "count"), 7);
        EXPECT_EQ(held<int32_t>(map, "big"), 705032704);  // the low 32 bits of 5000000000
        EXPECT_EQ(held<double>(map, "ratio"), 0.25);
        EXPECT_EQ(held<std::string>(map, "name"), "Caf\xC3\xA9 \xE4\xB8\xAD");
        EXPECT_EQ(held<std::vector<uint8_t>>(map, "blob"), (std::vector<uint8_t>{0, 1, 0xFE}));
        // The key is present but its value is empty; a date is not dropped from the map.
        EXPECT_FALSE(map.at("when").has_value());
        // Only the binary pass has this key.
        if (map.count("ref")) {
            EXPECT_FALSE(map.at("ref").has_value());
        }
        const auto& list = held<std::vector<Value>>(map, "list");
        ASSERT_EQ(list.size(), 4u);
        EXPECT_EQ(std::any_cast<const std::string&>(list[1]), "two");
        EXPECT_EQ(std::any_cast<bool>(std::any_cast<const std::vector<Value>&>(list[2])[1]), false);
        const auto& deep = std::any_cast<const ValueMap&>(std::any_cast<const ValueMap&>(list[3]).at("deep"));
        EXPECT_EQ(std::any_cast<const std::string&>(deep.at("deeper")), "yes");
        // The negative number survives the cast through uint32_t: its low 32 bits are all ones,
        // which read back as -1.
        EXPECT_EQ(std::any_cast<int32_t>(held<ValueMap>(held<ValueMap>(map, "nested"), "inner").at("x")), -1);

        // After one change every other entry is what python wrote, dates and wide numbers too.
        PlistFile file(path);
        ASSERT_TRUE(file.setValue("nested/inner/x", Value(int32_t(42)), PlistFile::WriteMode::ExistingOnly));
        std::string changed = literal;
        // Both spellings change the literal only at this entry. The expected text still says
        // 5000000000 and holds the date, although the map above showed 705032704 and an empty
        // value.
        changed.replace(changed.find("\"x\": -1"), 7, "\"x\": 42");
        EXPECT_EQ(pythonCompare(path, changed), "True\n");
    }

    // Our writer's file, from a map of every type the model writes.
    ValueMap map{{"b", true},
                 {"i", int32_t(-3)},
                 {"d", 1.5},
                 {"c", static_cast<const char*>("c\xC3\xA9")},
                 {"s", std::string(40, 's')},
                 {"l", std::vector<Value>{int32_t(1), Value(), std::string("x")}},
                 {"v", std::vector<uint8_t>(300, 9)},
                 {"m", ValueMap{{"k", false}, {"gone", Value()}, {"odd", 1.5f}}}};
    // The empty list element, "gone" and the float "odd" have no list form and are missing from
    // the expected literal. The 40-character string and the 300 bytes are too long for the short
    // length field of the binary format, which ends at 14, and 300 also needs a two-byte count.
    const std::string ours = dir / "ours.plist";
    ASSERT_TRUE(writeFile(ours, map).isOk());
    EXPECT_EQ(pythonCompare(ours, R"({"b": True, "i": -3, "d": 1.5, "c": "c\u00e9", "s": "s" * 40, "l": [1, "x"],
                                      "v": b"\x09" * 300, "m": {"k": False}})"),
              "True\n");
}

// Most refusals use CreateMissing, which shows that the mode decides only about missing keys and
// never loosens the type check. Values are wrapped in std::string because a bare literal would be
// held as const char*, which is refused over an existing string.
TEST(PlistFiles, KeyPathsAndWriteModes) {
    using Mode = PlistFile::WriteMode;
    // One row is one call on a freshly written file. A row that expects false also has a null
    // "after", since a refused change must not touch the file.
    struct Case {
        const char* what;
        const char* before;  // python literal, written as a binary list
        std::function<bool(PlistFile&)> action;
        bool result;
        const char* after;  // python literal; null: the file is unchanged byte for byte
    } cases[] = {
            {"create a/b", R"({"z": 1})",
             [](PlistFile& f) { return f.setValue("a/b", std::string("v"), Mode::CreateMissing); }, true,
             R"({"z": 1, "a": {"b": "v"}})"},
            {"existing-only needs a", R"({"z": 1})",
             [](PlistFile& f) { return f.setValue("a/b", std::string("v"), Mode::ExistingOnly); }, false, nullptr},
            {"existing-only needs the last key", R"({"a": {}})",
             [](PlistFile& f) { return f.setValue("a/b", true, Mode::ExistingOnly); }, false, nullptr},
            {"through a non-dictionary", R"({"a": "text"})",
             [](PlistFile& f) { return f.setValue("a/b", true, Mode::CreateMissing); }, false, nullptr},
            {"integer over a string", R"({"a": "text"})",
             [](PlistFile& f) { return f.setValue("a", int32_t(1), Mode::CreateMissing); }, false, nullptr},
            {"C string over a string", R"({"a": "text"})",
             [](PlistFile& f) { return f.setValue("a", static_cast<const char*>("x"), Mode::CreateMissing); }, false,
             nullptr},
            {"same type replaces", R"({"a": "text", "d": datetime.datetime(2001, 1, 1)})",
             [](PlistFile& f) { return f.setValue("a", std::string("new"), Mode::ExistingOnly); }, true,
             R"({"a": "new", "d": datetime.datetime(2001, 1, 1)})"},
            {"a date key keeps its type", R"({"d": datetime.datetime(2001, 1, 1)})",
             [](PlistFile& f) { return f.setValue("d", std::string("x"), Mode::CreateMissing); }, false, nullptr},
            {"wide integer kept beside a change", R"({"n": 5000000000, "u": 2**64 - 1, "s": "a"})",
             [](PlistFile& f) { return f.setValue("s", std::string("b"), Mode::ExistingOnly); }, true,
             R"({"n": 5000000000, "u": 2**64 - 1, "s": "b"})"},
            {"remove missing", R"({"a": 1})", [](PlistFile& f) { return f.removeValue("b"); }, false, nullptr},
            {"remove existing", R"({"a": 1, "b": {"c": 2, "d": 3}})", [](PlistFile& f) { return f.removeValue("b/c"); },
             true, R"({"a": 1, "b": {"d": 3}})"},
            {"empty key path", R"({"a": 1})", [](PlistFile& f) { return f.setValue("", true, Mode::CreateMissing); },
             false, nullptr},
            {"empty part is a key", R"({"a": {"": {"b": 1}}})",
             [](PlistFile& f) { return f.contains("a//b") && f.setValue("a//b", int32_t(2), Mode::ExistingOnly); },
             true, R"({"a": {"": {"b": 2}}})"},
            {"a value with no list form", R"({"a": 1})",
             [](PlistFile& f) { return f.setValue("b", 1.5f, Mode::CreateMissing); }, false, nullptr},
            {"an empty value under a new key", R"({"a": 1})",
             [](PlistFile& f) { return f.setValue("x/y", Value(), Mode::CreateMissing); }, true,
             R"({"a": 1, "x": {}})"},
    };
    TempDir dir;
    const std::string path = dir / "case.plist";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row rewrites the same path, so no row depends on the one before.
        writeWithPython(path, c.before);
        const std::string before = ReadFile(path);
        PlistFile file(path);
        ASSERT_TRUE(file.isLoaded());
        EXPECT_EQ(c.action(file), c.result);
        if (c.after) {
            EXPECT_EQ(pythonCompare(path, c.after), "True\n");
            // Compares the object in memory with a fresh load, by the number of top-level entries,
            // to show that the root was updated along with the file.
            EXPECT_EQ(file.toMap().size(), PlistFile(path).toMap().size());
        } else {
            // Bytes are compared rather than values, so a rewrite with equal content but another
            // layout would fail too.
            EXPECT_EQ(ReadFile(path), before);
        }
    }
}

TEST(PlistFiles, LoadingAndReaders) {
    TempDir dir;
    // An XML file is read and, once changed, stored in the binary format.
    const std::string xml = dir / "Info.plist";
    writeWithPython(xml, R"({"CFBundleVersion": "1.2.3", "CFBundleIdentifier": "com.example.game", "n": 1})", "xml");
    EXPECT_EQ(readBundleVersion(xml), "1.2.3");
    EXPECT_EQ(readBundleIdentifier(xml), "com.example.game");
    PlistFile file(xml);
    EXPECT_TRUE(file.contains("CFBundleVersion"));
    // The value is a string, and nothing can be found below a non-dictionary.
    EXPECT_FALSE(file.contains("CFBundleVersion/x"));
    // "n" is an integer, so the default comes back rather than "1".
    EXPECT_EQ(getString(findValue(file.root(), "n"), "default"), "default");
    ASSERT_TRUE(file.setValue("n", int32_t(2), PlistFile::WriteMode::ExistingOnly));
    // These eight bytes open every binary list of this format version; the file began as XML.
    EXPECT_EQ(ReadFile(xml).substr(0, 8), "bplist00");

    // Files that do not load: missing, empty, not a list, a root that is not a dictionary.
    WriteFile(dir / "empty", "");
    WriteFile(dir / "junk", "not a plist");
    // This one parses, but its root is an array, so the constructor rejects it.
    writeWithPython(dir / "array", "[1, 2]");
    for (const char* name : {"missing", "empty", "junk", "array"}) {
        SCOPED_TRACE(name);
        PlistFile unloaded(dir / name);
        EXPECT_FALSE(unloaded.isLoaded());
        EXPECT_FALSE(unloaded.contains("a"));
        // CreateMissing creates keys, not files: without a loaded root there is nothing to change.
        EXPECT_FALSE(unloaded.setValue("a", true, PlistFile::WriteMode::CreateMissing));
        EXPECT_TRUE(unloaded.toMap().empty());
        // Filled beforehand to show that a failed read does not clear the caller's map.
        ValueMap kept{{"k", true}};
        EXPECT_FALSE(readFile(dir / name, kept));
        EXPECT_EQ(kept.size(), 1u);
        EXPECT_EQ(readBundleVersion(dir / name), "");
    }
}

TEST(PlistFiles, WriteErrorsNameTheSystemsReason) {
    TempDir dir;
    const auto missingFolder = writeFile(dir / "no/such/folder.plist", ValueMap{{"a", true}});
    ASSERT_TRUE(missingFolder.isError());
    // Only the start is compared, because the note after it depends on the free space of the
    // machine running the test. rfind with position 0 matches at the start or not at all.
    EXPECT_EQ(missingFolder.peekErrorUnchecked().rfind(
                      "write stream open, error: [No such file or directory], debug-info: [", 0),
              0u)
            << missingFolder.peekErrorUnchecked();
}

TEST(PlistFiles, WriteUnderFileSizeLimitKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir / "keep.plist";
    writeWithPython(path, R"({"a": "x" * 100, "mode": 1})");
    // An unusual mode, so that a replacement file created with default permissions would be
    // noticed.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string before = ReadFile(path);
    // The old file fits under the 512-byte limit set below, so only the larger new content can run
    // into it.
    ASSERT_LT(before.size(), 512u);
    // The limit and the signal setting apply to a whole process, and a lowered hard limit cannot
    // be raised again without privilege, so they stay in a child. Each exit code names the step
    // that failed.
    const int status = RunInChild([&] {
        // By default this signal ends the process. Ignored, it lets the write fail with EFBIG,
        // which is the "File too large" expected below.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{512, 512};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        PlistFile file(path);
        if (!file.isLoaded()) return 11;
        // setValue reports only false, so the same failure is repeated through writeFile to check
        // its text.
        if (file.setValue("a", std::string(4096, 'y'), PlistFile::WriteMode::ExistingOnly)) return 12;
        const auto result = writeFile(path, ValueMap{{"a", std::string(4096, 'z')}});
        if (result.isOk()) return 13;
        return result.peekErrorUnchecked().rfind("write, error: [File too large], debug-info: [", 0) == 0 ? 0 : 14;
    });
    // WIFEXITED comes first because the exit code means something only when no signal ended the
    // child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(path), before);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The mode stays across a successful write too.
    PlistFile file(path);
    // "mode" is an ordinary integer entry of the list; the file's permissions are read by stat.
    // This runs in the parent, where the limit was never set.
    ASSERT_TRUE(file.setValue("mode", int32_t(2), PlistFile::WriteMode::ExistingOnly));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Runs in its own mount namespace (started by PlistFiles.LowSpaceNoteInOwnMountNamespace) on a
// 30 MiB tmpfs of its own.
TEST(PlistFilesChild, LowSpaceNote) {
    // Unset in an ordinary run of the whole binary, where mounting over a directory would be
    // wrong.
    const char* base = std::getenv("QUARN_PLIST_CHILD");
    if (base == nullptr) GTEST_SKIP() << "run by PlistFiles.LowSpaceNoteInOwnMountNamespace";
    // 30 MiB is 31457280 bytes, under the threshold of 41943040 even while the volume is empty, so
    // each failed write here carries the note.
    ASSERT_EQ(mount("quarn-plist", base, "tmpfs", 0, "size=30m"), 0) << errno;
    const std::string note = "debug-info: [available disk space < 41943040]";
    const auto missingFolder = writeFile(std::string(base) + "/missing/x.plist", ValueMap{{"a", true}});
    ASSERT_TRUE(missingFolder.isError());
    // The whole text can be compared here, since the volume's size fixes the note.
    EXPECT_EQ(missingFolder.peekErrorUnchecked(), "write stream open, error: [No such file or directory], " + note);
    // 40 << 20 is 41943040 bytes, more than the volume holds, so opening works and writing fails.
    // The small write after it also needs the space taken by the failed one to be free again.
    const auto full = writeFile(std::string(base) + "/full.plist", ValueMap{{"a", std::vector<uint8_t>(40 << 20, 1)}});
    ASSERT_TRUE(full.isError());
    EXPECT_EQ(full.peekErrorUnchecked(), "write, error: [No space left on device], " + note);
    // The note never stops a write.
    EXPECT_TRUE(writeFile(std::string(base) + "/small.plist", ValueMap{{"a", true}}).isOk());
}

// Starts this same binary again with a filter for the child test. The variable passed through env
// is what tells that test to run.
TEST(PlistFiles, LowSpaceNoteInOwnMountNamespace) {
    QUARN_REQUIRE_TOOL("unshare");
    if (getuid() != 0) GTEST_SKIP() << "needs root to mount";
    // Root inside a container may still be denied a namespace, so this is tried rather than
    // assumed.
    if (!Quarn::Test::RunCommand({"unshare", "--mount", "true"}).ok()) GTEST_SKIP() << "no mount namespaces here";
    TempDir dir;
    // Private propagation keeps the child's mount out of the parent's namespace. The mount goes
    // away with the child, and TempDir then removes a plain directory.
    const auto child = Quarn::Test::RunCommand({"unshare", "--mount", "--propagation", "private", "env",
                                                "QUARN_PLIST_CHILD=" + dir.path(), vel::fs::getExecutablePath(),
                                                "--gtest_filter=PlistFilesChild.LowSpaceNote"});
    EXPECT_TRUE(child.ok()) << child.out << child.err;
    // A skipped test also exits with zero, so the output has to be searched to know that the child
    // test really ran.
    EXPECT_EQ(child.out.find("SKIPPED"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("[  PASSED  ]"), std::string::npos) << child.out;
}
