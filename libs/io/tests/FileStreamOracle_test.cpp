// FileStream's Open against python's os.open, strace and an unprivileged user.
#include <quarn/io/FileStream.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Quarn::IO;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

namespace {

using Quarn::Test::SelfPath;

// Started again with QUARN_IO_OPEN_CHILD naming a file of "access disposition path" lines, this
// binary opens each path with a FileStream, prints "ok" or "err <state>" a line, and exits.
[[maybe_unused]] const bool gOpenChild = [] {
    const char* cases = std::getenv("QUARN_IO_OPEN_CHILD");
    if (!cases) return false;
    Quarn::Test::InstallDefaultTestAllocator();
    std::ifstream in(cases);
    uint32_t access, disposition;
    std::string path;
    while (in >> access >> disposition && std::getline(in >> std::ws, path)) {
        FileStream s(path.c_str());
        if (s.Open(access, disposition, 0, 0)) std::printf("ok\n");
        else std::printf("err %d\n", s.GetState());
    }
    std::fflush(stdout);
    std::_Exit(0);
}();

// The same opens with os.open and the open flags each access and disposition stand for.
const char* const kPythonOpen = R"(
import os, sys
access = {1: os.O_RDONLY, 2: os.O_WRONLY, 3: os.O_RDWR}
disposition = {1: os.O_CREAT | os.O_EXCL, 2: os.O_CREAT | os.O_TRUNC, 3: 0, 4: os.O_CREAT, 5: os.O_TRUNC}
for line in sys.stdin:
    a, d, path = line.rstrip('\n').split(' ', 2)
    a, d = int(a), int(d)
    if d == 6:
        d = 4 if a & 2 else 3
    try:
        os.close(os.open(path, access.get(a, os.O_RDONLY) | disposition.get(d, 0) | os.O_CLOEXEC, 0o666))
        print('ok')
    except OSError as e:
        print('err', e.errno)
)";

struct Case {
    uint32_t access, disposition;
    std::string ours, theirs;
};

std::string Lines(const std::vector<Case>& cases, bool theirs) {
    std::string text;
    for (const auto& c : cases)
        text += std::to_string(c.access) + " " + std::to_string(c.disposition) + " " + (theirs ? c.theirs : c.ours) +
                "\n";
    return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Missing and existing files: the outcome, the state (errno), and what is left on disk agree with
// os.open for every access and disposition.
TEST(FileStreamOracle, OpenMatchesPythonOsOpen) {
    QUARN_REQUIRE_TOOL("python3");
    TempDir dir;
    std::vector<Case> cases;
    for (uint32_t access : {1u, 2u, 3u})
        for (uint32_t disposition = 1; disposition <= 7; ++disposition)
            for (bool existing : {false, true}) {
                std::string name = std::to_string(access) + "_" + std::to_string(disposition) + (existing ? "e" : "m");
                Case c{access, disposition, dir / ("ours" + name), dir / ("theirs" + name)};
                if (existing) {
                    WriteFile(c.ours, "content");
                    WriteFile(c.theirs, "content");
                }
                cases.push_back(c);
            }
    auto py = Quarn::Test::RunPython(kPythonOpen, {}, Lines(cases, true));
    ASSERT_TRUE(py.ok()) << py.err;
    auto expected = SplitLines(py.out);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.ours);
        FileStream s(c.ours.c_str());
        std::string ours = s.Open(c.access, c.disposition, 0, 0) ? "ok" : "err " + std::to_string(s.GetState());
        EXPECT_EQ(ours, expected[i]);
        EXPECT_EQ(Exists(c.ours), Exists(c.theirs));
        if (Exists(c.ours)) {
            EXPECT_EQ(ReadFile(c.ours), ReadFile(c.theirs));
        }
    }
}

// Folders and paths ending in '/' are refused before any open: the state stays -2 and strace sees
// no openat of them (while it does see the open of a plain file in the same run).
TEST(FileStreamOracle, FoldersAndTrailingSlashesAreNeverOpened) {
    QUARN_REQUIRE_TOOL("strace");
    TempDir dir;
    const std::string folder = dir / "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string plain = dir / "plain";
    WriteFile(plain, "x");
    std::vector<Case> cases;
    for (uint32_t access : {1u, 2u, 3u})
        for (uint32_t disposition = 1; disposition <= 7; ++disposition)
            for (const std::string& path : {folder, folder + "/", dir / "missing/", plain + "/"})
                cases.push_back({access, disposition, path, path});
    cases.push_back({1, 3, plain, plain});
    const std::string caseFile = dir / "cases";
    WriteFile(caseFile, Lines(cases, false));
    const std::string trace = dir / "trace";
    auto run = RunCommand({"strace", "-f", "-qq", "-s", "4096", "-e", "trace=openat", "-o", trace, "env",
                           "QUARN_IO_OPEN_CHILD=" + caseFile, SelfPath()});
    ASSERT_TRUE(run.ok()) << run.err;
    auto results = SplitLines(run.out);
    ASSERT_EQ(results.size(), cases.size());
    for (size_t i = 0; i + 1 < cases.size(); ++i) EXPECT_EQ(results[i], "err -2") << cases[i].ours;
    EXPECT_EQ(results.back(), "ok");

    const std::string opens = ReadFile(trace);
    EXPECT_NE(opens.find("\"" + plain + "\""), std::string::npos) << "strace saw no open at all";
    for (const std::string& path : {folder, folder + "/", dir / "missing/", plain + "/"})
        EXPECT_EQ(opens.find("\"" + path + "\""), std::string::npos) << path;
}

// As user 65534: a root-only file cannot be read and a root-only folder takes no new file; the
// state is EACCES, as python's errno is for the same user.
TEST(FileStreamOracle, UnprivilegedOpenMatchesPython) {
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);

    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string secret = dir / "secret";
    WriteFile(secret, "s");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string locked = dir / "locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    std::vector<Case> cases;
    for (uint32_t access : {1u, 2u, 3u}) cases.push_back({access, 3, secret, secret});
    for (uint32_t disposition : {1u, 2u, 4u, 6u}) cases.push_back({2, disposition, locked + "/new", locked + "/new"});
    const std::string caseFile = dir / "cases";
    WriteFile(caseFile, Lines(cases, false));
    ASSERT_EQ(::chmod(caseFile.c_str(), 0644), 0);

    auto run = nobody.Run({"env", "QUARN_IO_OPEN_CHILD=" + caseFile, nobody.program()});
    ASSERT_TRUE(run.ok()) << run.err;
    auto py = nobody.Run({Quarn::Test::kPython, "-c", kPythonOpen}, Lines(cases, true));
    ASSERT_TRUE(py.ok()) << py.err;
    EXPECT_EQ(run.out, py.out);
    for (const auto& line : SplitLines(run.out)) EXPECT_EQ(line, "err " + std::to_string(EACCES));
    EXPECT_FALSE(Exists(locked + "/new"));
}

// A copy is a closed stream with the source's path and usage hints; so is a stream assigned to.
TEST(FileStreamOracle, CopiesAreClosedWithPathAndHints) {
    TempDir dir;
    const std::string path = dir / "file";
    WriteFile(path, "data");
    FileStream source(path.c_str());
    ASSERT_TRUE(source.Open(kAccessRead, FileStream::kCDOpenExisting, 0, FileStream::kUsageHintConcurrent));

    FileStream copy(source);
    const std::string other = dir / "other";
    FileStream assigned(other.c_str());
    ASSERT_TRUE(assigned.Open(kAccessWrite, FileStream::kCDCreateAlways, 0, 0));
    assigned = source;
    for (FileStream* s : {&copy, &assigned}) {
        EXPECT_EQ(s->GetFileDescriptor(), -1);
        EXPECT_EQ(s->GetState(), FileStream::kStateNotOpen);
        EXPECT_EQ(s->GetAccessFlags(), 0u);
        EXPECT_EQ(s->GetUsageHints(), FileStream::kUsageHintConcurrent);
        char back[1024];
        EXPECT_EQ(s->GetPath(back, sizeof back), int(path.size()));
        EXPECT_EQ(std::string(back), path);
        ASSERT_TRUE(s->Open(kAccessRead, FileStream::kCDOpenExisting));
        char data[8];
        EXPECT_EQ(s->Read(data, sizeof data), 4u);
    }
    EXPECT_EQ(source.GetState(), 0);  // the source is untouched
    FileStream& alias = source;
    source = alias;
    EXPECT_EQ(source.GetState(), 0);

    // 32-bit and wide paths name the same file.
    std::u32string path32(path.begin(), path.end());
    std::wstring pathw(path.begin(), path.end());
    FileStream s32(path32.c_str()), sw(pathw.c_str());
    EXPECT_TRUE(s32.Open(kAccessRead, FileStream::kCDOpenExisting));
    EXPECT_TRUE(sw.Open(kAccessRead, FileStream::kCDOpenExisting));
}
