// Report files (written report by report, read line by line) and the call-stack wrappers.
#include "MirelockTestKit.h"

#include <quarn/mirelock/MirelockCallstack.h>
#include <quarn/mirelock/ReportFile.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace Quarn::Mirelock {
namespace {

// Writes the report as the manager does: one writer per report, the pieces one by one.
void WriteReport(const std::string& path, bool append, const std::vector<std::string>& pieces) {
    // The writer lives only in this function, so the file is finished and can be read back once
    // the function returns.
    ReportFileWriter writer(path.c_str(), append);
    // ASSERT_TRUE leaves only this function, not the test that called it.
    ASSERT_TRUE(writer.IsOpen());
    uint32_t total = 0;
    for (const std::string& piece : pieces) {
        ASSERT_TRUE(writer.Write(piece.data(), static_cast<int32_t>(piece.size())));
        total += static_cast<uint32_t>(piece.size());
    }
    EXPECT_EQ(writer.GetBytesWritten(), total);
    EXPECT_EQ(writer.GetWritePosition(), nullptr);
}

TEST(ReportFiles, AppendedReportsStayOneALineAndWithoutTheFlagOnlyTheLastRemains) {
    Quarn::Test::TempDir dir("mirelock-files");
    const std::string appended = dir / "appended.xml";
    const std::string replaced = dir / "replaced.xml";
    for (int i = 1; i <= 3; ++i) {
        // Three pieces make up one line; only the last carries the line end, so the pieces must
        // join without anything in between.
        const std::vector<std::string> pieces{"<report>", "<n>" + std::to_string(i) + "</n>", "</report>\r\n"};
        WriteReport(appended, true, pieces);
        WriteReport(replaced, false, pieces);
    }
    EXPECT_EQ(Quarn::Test::ReadFile(appended),
              "<report><n>1</n></report>\r\n<report><n>2</n></report>\r\n<report><n>3</n></report>\r\n");
    EXPECT_EQ(Quarn::Test::ReadFile(replaced), "<report><n>3</n></report>\r\n");
    struct stat info {};
    ASSERT_EQ(stat(appended.c_str(), &info), 0);
    // The mask removes the file type bits. Only the owner may read and write the report; a plain
    // fopen would usually leave it readable for others as well.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The reader gives the lines back with their line ends, then false.
    ReportFileReader reader(appended.c_str());
    ASSERT_TRUE(reader.IsOpen());
    char line[64];
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(reader.ReadLine(line, sizeof line));
        EXPECT_EQ(std::string(line), "<report><n>" + std::to_string(i) + "</n></report>\r\n");
    }
    EXPECT_FALSE(reader.ReadLine(line, sizeof line));
    // Closing twice must do no harm, and a closed reader answers like one at the end of its file.
    reader.Close();
    reader.Close();
    EXPECT_FALSE(reader.ReadLine(line, sizeof line));
}

TEST(ReportFiles, ALongLineComesInPiecesOfTheBufferLessOne) {
    Quarn::Test::TempDir dir("mirelock-files");
    const std::string path = dir / "long.xml";
    // The line is 600002 bytes long with its line end. The first read gives 524287 of them, since
    // one byte of the buffer holds the terminator, and the second gives the remaining 75715.
    const std::string longLine = std::string(600000, 'x') + "\r\n";
    Quarn::Test::WriteFile(path, longLine + "short\r\n");
    ReportFileReader reader(path.c_str());
    std::vector<char> buffer(524288);
    std::vector<std::string> lines;
    while (reader.ReadLine(buffer.data(), static_cast<int32_t>(buffer.size()))) lines.emplace_back(buffer.data());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 524287u);
    // Joined together, the pieces must be the exact line: nothing lost or doubled at the cut.
    EXPECT_EQ(lines[0] + lines[1], longLine);
    EXPECT_EQ(lines[2], "short\r\n");
}

TEST(ReportFiles, WithoutAFileEveryReadAndWriteFails) {
    Quarn::Test::TempDir dir("mirelock-files");
    // The writer does not create missing folders; it stays closed, and each write reports failure.
    ReportFileWriter missingFolder((dir / "no/such/folder.xml").c_str(), true);
    EXPECT_FALSE(missingFolder.IsOpen());
    EXPECT_FALSE(missingFolder.Write("x", 1));
    ReportFileWriter noPath(nullptr, false);
    EXPECT_FALSE(noPath.Write("x", 1));
    ReportFileReader missing((dir / "missing.xml").c_str());
    char line[8];
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_FALSE(missing.ReadLine(line, sizeof line));

    ReportFileWriter writer((dir / "file.xml").c_str(), false);
    // Zero and negative lengths and null data are refused even though this file is open, and none
    // of them may change the byte count.
    EXPECT_FALSE(writer.Write("x", 0));
    EXPECT_FALSE(writer.Write("x", -1));
    EXPECT_FALSE(writer.Write(nullptr, 1));
    EXPECT_EQ(writer.GetBytesWritten(), 0u);
    // /dev/full takes the bytes into the stream's buffer and refuses them once they go out.
    ReportFileWriter full("/dev/full", true);
    ASSERT_TRUE(full.IsOpen());
    // One MiB is far more than a stream normally buffers, so the refusal shows up during Write and
    // not only when the file is closed.
    const std::string big(1 << 20, 'y');
    EXPECT_FALSE(full.Write(big.data(), static_cast<int32_t>(big.size())));
    // The count must not include the bytes that were refused.
    EXPECT_LT(full.GetBytesWritten(), big.size());
}

TEST(MirelockCallstack, StoresTheCallersReturnAddressesUpToTheMaximum) {
    void* addresses[50] = {};
    // Starting at -1 shows that the call really sets the count.
    int32_t count = -1;
    ASSERT_TRUE(GetCallstack(addresses, 50, &count));
    ASSERT_GE(count, 2);
    EXPECT_LE(count, 50);
    // The first address lies in the test binary, like this test's own code.
    Dl_info info{}, self{};
    ASSERT_NE(dladdr(addresses[0], &info), 0);
    // WriteReport is simply a function known to be in this binary. Equal base addresses mean that
    // both addresses belong to the same loaded module.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&WriteReport), &self), 0);
    EXPECT_EQ(info.dli_fbase, self.dli_fbase);

    // The whole maximum is used, not one less.
    void* one[1] = {};
    EXPECT_TRUE(GetCallstack(one, 1, &count));
    EXPECT_EQ(count, 1);
    EXPECT_NE(one[0], nullptr);
    // With no room the call fails and also sets the count to 0, so the 1 from the previous call
    // does not remain.
    EXPECT_FALSE(GetCallstack(addresses, 0, &count));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(GetCallstack(nullptr, 5, &count));
    // The captures above ran before this call, so GetCallstack does not depend on it; the pair
    // only has to run through.
    InitCallstack();
    ShutdownCallstack();
}

}  // namespace
}  // namespace Quarn::Mirelock
