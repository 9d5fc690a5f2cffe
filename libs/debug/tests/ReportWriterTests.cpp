#include <quarn/debug/ReportWriter.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>
#include <quarn/thread/Thread.h>
#include <vel/platform/mach/MachThread.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()

namespace {

using Quarn::Debug::RegisterContext;
using Quarn::Debug::ReportWriter;
using Quarn::Test::TempDir;

const void* At(uint64_t address) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(address)); }

// A writer on a file of a temporary folder; Text() closes it and gives what was written.
class WriterFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(writer.OpenReport(path.c_str())); }
    std::string Text() {
        writer.CloseReport();
        return Quarn::Test::ReadFile(path);
    }

    TempDir folder{"debug-writer"};
    std::string path = folder / "report.txt";
    ReportWriter writer;
};

TEST_F(WriterFile, SectionsAndKeyValueLines) {
    EXPECT_TRUE(writer.BeginSection("Outer"));
    EXPECT_FALSE(writer.BeginSection("Inner"));  // nested: no header
    writer.WriteKeyValue("Key", "value");
    writer.WriteKeyValueFormatted("Wide", "%I64d (0x%I64x)", int64_t(1) << 40, int64_t(1) << 40);
    writer.EndSection("Inner");
    writer.EndSection("Outer");
    writer.WriteText("line", true);
    writer.WriteText("bare", false);
    EXPECT_EQ(Text(), "[Outer]\r\nKey: value\r\nWide: 1099511627776 (0x10000000000)\r\n\r\n\r\nline\r\nbare");
}

TEST_F(WriterFile, FormattedOutputThatIsEmptyOrTooLongIsReplaced) {
    const std::string longText(1024, 'x');
    writer.WriteFormatted("%s", "");
    writer.WriteNewLine();
    writer.WriteFormatted("%s", longText.c_str());
    writer.WriteNewLine();
    writer.WriteKeyValueFormatted("Key", "%s", longText.c_str());
    writer.WriteNewLine();
    writer.WriteFormatted("%s", std::string(1023, 'y').c_str());  // just fits
    EXPECT_EQ(Text(), "<buffer too small>\r\n<buffer too small>\r\n<buffer too small>\r\n" + std::string(1023, 'y'));
}

TEST(ReportWriter, WritesWithoutAnOpenFileFailAndOpeningTwiceIsRefused) {
    ReportWriter writer;
    EXPECT_FALSE(writer.WriteText("x", true));
    EXPECT_FALSE(writer.WriteKeyValue("k", "v"));
    EXPECT_FALSE(writer.Flush());
    EXPECT_EQ(writer.GetPosition(), 0);
    EXPECT_EQ(writer.Read(nullptr, 1), -1);
    TempDir folder("debug-writer");
    const std::string path = folder / "r.txt";
    ASSERT_TRUE(writer.OpenReport(path.c_str()));
    EXPECT_FALSE(writer.OpenReport(path.c_str()));
    writer.WriteText("abc", false);
    EXPECT_EQ(writer.GetPosition(), 3);
    writer.CloseReport();
    ASSERT_TRUE(writer.OpenReportForReading());
    char buffer[8] = {};
    EXPECT_EQ(writer.Read(buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "abc");
    writer.CloseReportForReading();
    EXPECT_FALSE(writer.OpenReport((folder.path() + "/missing/r.txt").c_str()));
}

std::string Spaces(size_t n) { return std::string(n, ' '); }
std::string Repeat(const std::string& piece, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += piece;
    return text;
}

TEST_F(WriterFile, MemoryDumpShowsTheLayoutWithoutReadingIt) {
    // Positions 3 to 6 of one line, the mark on 4 and the position after it. Nothing is mapped
    // there: reading it would fault.
    writer.WriteMemory(At(0x7fff00001003), 4, At(0x7fff00001004));
    // Addresses within 64 KiB of 0, either side, are not dumped.
    writer.WriteMemory(At(0x1003), 4, At(0x1004));
    writer.WriteMemory(At(0x10), 64, At(0x10), "rax ");
    writer.WriteMemory(At(0xFFFFFFFFFFFFFFF8), 16, At(0));
    // Two lines under a prefix; the later line is indented by its width.
    writer.WriteMemory(At(0x7fff00000008), 16, At(0x7fff00000010), "rbx ");
    const std::string expected =
            "00007fff00001000 |" + Spaces(9) + " ?\?<?\?>?\? ??" + Spaces(27) + " | " + Spaces(3) + "????" + Spaces(9) +
            " |\r\n" + "0000000000001003 | Address appears to be invalid.\r\n" +
            "rax 0000000000000010 | Address appears to be invalid.\r\n" +
            "fffffffffffffff8 | Address appears to be invalid.\r\n" + "rbx 00007fff00000000 |" + Spaces(24) +
            Repeat(" ??", 8) + " | " + Spaces(8) + Repeat("?", 8) + " |\r\n" + "    00007fff00000010 |<?\?>??" +
            Repeat(" ??", 6) + Spaces(24) + " | " + Repeat("?", 8) + Spaces(8) + " |\r\n";
    EXPECT_EQ(Text(), expected);
}

// A range that would run past the top of the address space is pulled down; the dump ends with
// an empty line after the last line address.
TEST_F(WriterFile, MemoryDumpAtTheTopOfTheAddressSpace) {
    writer.WriteMemory(At(0xFFFFFFFFFFFEFFF8), 0x10010, At(0xFFFFFFFFFFFEFFF8));
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 0x10010u / 16 + 1 + 1);  // every line address up to ...fff0, then the empty line
    EXPECT_EQ(lines.front(), "fffffffffffeffe0 |" + Spaces(45) + " ??" + " | " + Spaces(15) + "? |\r");
    EXPECT_EQ(lines[1].substr(18 + 8 * 3, 6), "<?\?>??");  // the mark on position 8
    EXPECT_EQ(lines[lines.size() - 2],
              "fffffffffffffff0 |" + Repeat(" ??", 15) + Spaces(3) + " | " + Repeat("?", 15) + "  |\r");
    EXPECT_EQ(lines.back(), "\r");
}

TEST_F(WriterFile, StackMemoryIsAlignedAroundTheAddress) {
    writer.WriteStackMemory(At(0x7fff00001008), 32);
    const std::string text = Text();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << text;  // 0x...0fe0 up to 0x...1020, aligned down
    EXPECT_EQ(lines.front().substr(0, 16), "00007fff00000fe0");
    EXPECT_EQ(lines.back().substr(0, 16), "00007fff00001020");
    EXPECT_NE(lines[2].find("<?\?>"), std::string::npos);
}

TEST_F(WriterFile, RegistersAndTheirMemory) {
    RegisterContext context{};
    context.Rax = 0x1122334455667788;
    context.R8 = 8;
    context.R15 = 0x7fff00000000;
    writer.WriteRegisters(&context);
    EXPECT_FALSE(writer.WriteRegisterMemory(nullptr));
    const std::string text = Text();
    EXPECT_EQ(text.find("rax: 1122334455667788\r\nrbx: 0000000000000000\r\n"), 0u) << text;
    EXPECT_NE(text.find("\r\nr8 : 0000000000000008\r\nr9 : 0000000000000000\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nr15: 00007fff00000000\r\n"
                        "Unable to display register memory; no thread context is available.\r\n"),
              std::string::npos);
}

TEST(ReportWriter, ProcessListNeedsItsOptionAndListsIdsWithTheirPaths) {
    TempDir folder("debug-writer");
    const std::string path = folder / "report.txt";
    ReportWriter writer;
    ASSERT_TRUE(writer.OpenReport(path.c_str()));
    EXPECT_FALSE(writer.WriteProcessList());
    const std::string disabled = Quarn::Test::ReadFile(path);
    EXPECT_EQ(disabled,
              "kOptionReportProcessList is currently disabled. Use ReportWriter::SetOption to enable it.\r\n");
    writer.SetOption(ReportWriter::kOptionReportProcessList, 1);
    EXPECT_EQ(writer.GetOption(ReportWriter::kOptionReportProcessList), 1);
    EXPECT_EQ(writer.GetOption(7), 0);
    EXPECT_TRUE(writer.WriteProcessList());
    writer.CloseReport();
    const std::string text = Quarn::Test::ReadFile(path).substr(disabled.size());
    // Process 1 never ends, so its line can be checked against /proc.
    char init[1024] = {};
    const bool initKnown = readlink("/proc/1/exe", init, sizeof init - 1) > 0;
    std::istringstream lines(text);
    size_t listed = 0;
    long previous = 0;
    bool sawInit = false;
    for (std::string line; std::getline(lines, line); ++listed) {
        ASSERT_GE(line.size(), 9u) << line;
        EXPECT_EQ(line.back(), '\r');
        EXPECT_EQ(line[6], ' ') << "the id in six columns: " << line;
        const long pid = std::stol(line.substr(0, 6));
        EXPECT_GT(pid, previous);
        previous = pid;
        if (pid == 1) {
            sawInit = true;
            EXPECT_EQ(line.substr(7, line.size() - 8), init);
        }
    }
    EXPECT_GT(listed, 0u);
    EXPECT_LE(listed, 256u);
    EXPECT_EQ(sawInit, initKnown);
}

TEST_F(WriterFile, CallStackLinesNameModuleAndOffset) {
    void* addresses[] = {reinterpret_cast<void*>(&getpid), reinterpret_cast<void*>(uintptr_t(0x10))};
    writer.WriteCallstackAddresses(addresses, 2, 0, false, nullptr);
    const std::string text = Text();
    EXPECT_NE(text.find(" + 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("libc.so"), std::string::npos) << text;
    EXPECT_NE(text.find("0x10 <Unknown address>\r\n"), std::string::npos) << text;
}

TEST_F(WriterFile, OpenFilesNameEachDescriptorWithItsSize) {
    const std::string data = folder / "data.bin";
    Quarn::Test::WriteFile(data, std::string(12345, 'z'));
    const int fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    writer.WriteOpenFileList();
    close(fd);
    const std::string text = Text();
    EXPECT_NE(text.find("Size:     12345 Path: " + data + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Path: " + path + "\r\n"), std::string::npos) << "the report itself";
    EXPECT_EQ(text.find("/proc/"), std::string::npos) << "the listing's own descriptor";
}

TEST_F(WriterFile, SystemAndApplicationInfo) {
    writer.SetOption(ReportWriter::kOptionReportComputerName, 1);
    writer.WriteSystemInfo();
    writer.WriteApplicationInfo();
    const std::string text = Text();
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    utsname name{};
    uname(&name);
    char self[1024] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const long long pid = getpid();
    char processLine[128];
    std::snprintf(processLine, sizeof processLine, "Process id: : %lld (0x%llx)\r\n", pid, pid);
    for (const std::string& line :
         {std::string("Computer name: ") + host + "\r\nDebugger present: no\r\n", std::string("App path: ") + self,
          std::string("Addressing: 64 bit\r\n"), std::string(processLine),
          std::string("sysctl/CTL_KERN/KERN_OSTYPE: ") + name.sysname + "\r\n",
          std::string("sysctl/CTL_KERN/KERN_OSRELEASE: ") + name.release + "\r\n",
          std::string("sysctl/CTL_HW/HW_MACHINE: ") + name.machine + "\r\n", std::string("System memory: ")}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("KERN_OSREV:"), std::string::npos);
}

extern "C" __attribute__((noinline)) void parked_in_report_test(std::atomic<bool>* release) {
    while (!release->load()) {
        timespec t{0, 1000000};
        nanosleep(&t, nullptr);
    }
    asm volatile("");
}

// The list marks the exception thread (and gives it no stack) and the writing thread.
TEST_F(WriterFile, ThreadListMarksTheExceptionAndTheWritingThread) {
    static std::atomic<bool> release{false};
    static std::atomic<uint32_t> tid{0};
    release.store(false);
    tid.store(0);
    Quarn::Thread::ThreadParameters parameters;
    parameters.mpName = "reportParked";
    Quarn::Thread::Thread thread;
    thread.Begin(
            [](void*) -> intptr_t {
                tid.store(vel::platform::mach::currentThreadPort());
                parked_in_report_test(&release);
                return 0;
            },
            nullptr, &parameters);
    while (tid.load() == 0) {
        timespec t{0, 1000000};
        nanosleep(&t, nullptr);
    }
    timespec t{0, 20000000};
    nanosleep(&t, nullptr);
    const uint32_t parked = tid.load();
    const pthread_t handle = Quarn::Thread::GetThreadId(static_cast<Quarn::Thread::SysThreadId>(parked));
    writer.WriteThreadList();
    writer.SetExceptionThread(&handle, &parked);
    writer.WriteThreadList();
    release.store(true);
    thread.WaitForEnd();
    const std::string text = Text();
    const std::string self = std::to_string(vel::platform::mach::currentThreadPort());
    EXPECT_NE(text.find("kernel thread id: " + self + ", name: "), std::string::npos);
    EXPECT_NE(text.find(" (exception handling thread), state: running"), std::string::npos) << text;
    const std::string parkedLine =
            "kernel thread id: " + std::to_string(parked) + ", name: reportParked, state: ";  // it wakes every 1 ms
    const size_t first = text.find(parkedLine);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Callstack:\r\n", first), text.find("\r\n", first) + 2) << "walked in the first list";
    const size_t second = text.find(parkedLine, first + 1);
    ASSERT_NE(second, std::string::npos);
    const size_t lineStart = text.rfind("Thread: ", second);
    EXPECT_NE(text.substr(lineStart, second - lineStart).find(" (exception thread)"), std::string::npos);
    const size_t next = text.find("\r\n", second) + 2;
    EXPECT_TRUE(text.compare(next, 8, "Thread: ") == 0 || next == text.size()) << "no stack for the exception thread";
}

}  // namespace
