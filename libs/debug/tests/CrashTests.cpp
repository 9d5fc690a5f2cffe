// Crashes of a helper program with the handler installed, checked against the program's exit,
// its report, and outside tools that look at the same process (gdb, addr2line, /proc).
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Quarn::Test::CommandResult;
using Quarn::Test::TempDir;

// The sanitizer runtimes can install handlers of their own for these signals. With those off, the
// handler under test or the signal's default action decides how the helper ends.
constexpr const char* kSignalOptions = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0";

// Keeps what the caller's environment already sets and puts the fixed options last, since the
// later of two settings of one flag wins. With ASAN_OPTIONS=verbosity=1 the result starts
// "ASAN_OPTIONS=verbosity=1:handle_segv=0". An unset and an empty variable are treated alike, so
// no stray colon leads the list.
std::string SanitizerOption(const char* name) {
    const char* existing = std::getenv(name);
    std::string value = existing != nullptr && existing[0] != '\0' ? std::string(existing) + ":" : std::string();
    return std::string(name) + "=" + value + kSignalOptions;
}

// The command line that runs argv with the sanitizers leaving the fault signals alone.
std::vector<std::string> WithSignalOptions(std::vector<std::string> argv) {
    // Going through env changes the variables for the child only; the test process keeps its own
    // environment.
    std::vector<std::string> command = {"env", SanitizerOption("ASAN_OPTIONS"), SanitizerOption("TSAN_OPTIONS")};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// The prefix is a wrapper command placed between env and the helper. With {"timeout", "10"} the
// child runs as: env, the two options, timeout 10, the helper, scenario, folder, mode.
CommandResult RunHelper(const std::string& scenario, const TempDir& folder, int mode,
                        std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {CRASH_HELPER, scenario, folder.path(), std::to_string(mode)});
    return Quarn::Test::RunCommand(WithSignalOptions(argv));
}

// Any stat failure counts as absent, not only a missing file.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Keeps blank lines but adds none for a final line end: "a\r\n\r\nb\r\n" gives "a", "" and "b".
// Tests that compare whole sections rely on those blank lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The report's sections in order, each with its body lines.
struct Report {
    // Keeps file order and repeats, which the map loses by sorting and merging names. Comparing it
    // with the expected list therefore also finds a doubled or misplaced section.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> sections;
    std::string text;

    explicit Report(const std::string& path) : text(Quarn::Test::ReadFile(path)) {
        std::string current;
        for (const std::string& line : Lines(text)) {
            // "[Modules]" has 9 characters, and substr(1, 7) leaves "Modules". A body line that is
            // bracketed from end to end would also be taken for a header.
            if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
                current = line.substr(1, line.size() - 2);
                order.push_back(current);
                // Creates the entry at once, so a section without body lines still exists. Lines
                // ahead of the first header belong to no section and are dropped.
                sections[current];
            } else if (!current.empty()) {
                sections[current].push_back(line);
            }
        }
    }
    // A missing section reads as an empty one, because the map inserts it; that is also why this
    // cannot be const. References already handed out survive such insertions.
    const std::vector<std::string>& operator[](const std::string& name) { return sections[name]; }
    // Gives the rest of the first line that starts with the key, or an empty string. For "Type"
    // the text begins at 4 + 2 = 6, behind the colon and space. Further lines of a longer value
    // are not included.
    std::string Value(const std::string& section, const std::string& key) {
        for (const std::string& line : sections[section]) {
            if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
        }
        return {};
    }
};

// "module 0xbase + 0xoffset" lines of a call stack.
struct Frame {
    std::string module;
    uint64_t base = 0;
    uint64_t offset = 0;
};

// Parses a line such as "/tmp/a b 0x5000 + 0x1234" from the right, so spaces in the module path do
// no harm. Lines without an offset are skipped.
std::vector<Frame> Frames(const std::vector<std::string>& lines) {
    std::vector<Frame> frames;
    for (const std::string& line : lines) {
        const size_t plus = line.rfind(" + 0x");
        if (plus == std::string::npos) continue;
        // Starting at plus - 1 leaves out the space that belongs to " + " and finds the one in
        // front of the base.
        const size_t space = line.rfind(' ', plus - 1);
        Frame frame;
        frame.module = line.substr(0, space);
        frame.base = std::stoull(line.substr(space + 1, plus - space - 1), nullptr, 16);
        // Skips the three characters " + " and lands on "0x1234"; stoull accepts the prefix in
        // base 16.
        frame.offset = std::stoull(line.substr(plus + 3), nullptr, 16);
        frames.push_back(frame);
    }
    return frames;
}

// A return address points behind its call, which can already be the next function when the call
// comes last. Looking up one byte less, 0x114f for 0x1150, stays inside the call. The offset
// counts from the module's base, so it suits files linked at address 0. With -f the function name
// is the first output line.
std::string FunctionAt(const Frame& frame, bool returnAddress) {
    std::ostringstream offset;
    offset << std::hex << "0x" << (returnAddress ? frame.offset - 1 : frame.offset);
    CommandResult r = Quarn::Test::RunCommand({"addr2line", "-f", "-e", frame.module, offset.str()});
    return Lines(r.out).empty() ? std::string() : Lines(r.out)[0];
}

// Compared as a whole, so a missing, additional or moved section fails the test.
const std::vector<std::string> kSectionOrder = {
        "Build info",      "This Report", "System info",      "Application info", "Exception info",
        "Call stack",      "Stack data",  "Instruction data", "Thread list",      "Registers",
        "Register memory", "Modules",     "Open files",       "Process list",     "Extra"};

TEST(CrashOracle, ExitModeEndsAt255AfterBothStagesAndTheStackResolvesWithAddr2line) {
    QUARN_REQUIRE_TOOL("addr2line");
    TempDir folder("debug-crash");
    CommandResult r = RunHelper("chain", folder, 1);
    // Exit code -1, the platform handler's initial one, reaches the parent as 255, because only
    // its low eight bits are passed on. The test stops here on a mismatch, as the report may then
    // not exist.
    ASSERT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(Quarn::Test::ReadFile(folder / "events"), "begin\nend\n");
    EXPECT_FALSE(Exists(folder / "atexit")) << "exit() ran the atexit handlers of a crashed process";

    Report report(folder / "report.txt");
    EXPECT_EQ(report.order, kSectionOrder);
    // The empty string is the blank line that closes the section.
    EXPECT_EQ(report["Extra"], (std::vector<std::string>{"(none)", ""}));
    EXPECT_NE(report.Value("Exception info", "Type").find("Mach exception type: 1 (EXC_BAD_ACCESS)"),
              std::string::npos);

    const std::vector<Frame> frames = Frames(report["Call stack"]);
    ASSERT_GE(frames.size(), 4u) << report.text;
    const char* const expected[] = {"f3", "f2", "f1", "main"};
    // Frame 0 holds the faulting instruction itself, so it is looked up unchanged; the frames
    // above it hold return addresses.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(FunctionAt(frames[i], i > 0), expected[i]) << "frame " << i;
    // The instruction address is the first frame.
    std::ostringstream rip;
    rip << "0x" << std::hex;
    // The width applies only to the next output, so it is set after "0x" has been written. The
    // result has 2 + 16 = 18 characters, the part of the report's value compared below.
    rip.width(16);
    rip.fill('0');
    rip << frames[0].base + frames[0].offset;
    EXPECT_EQ(report.Value("Exception info", "Instruction address").substr(0, 18), rip.str());
}

TEST(CrashOracle, ATracerIsReportedAsADebugger) {
    QUARN_REQUIRE_TOOL("strace");
    TempDir plain("debug-plain");
    // The untraced run is the control: without it, a report that said "yes" regardless would pass.
    ASSERT_EQ(RunHelper("chain", plain, 1).status, 255);
    EXPECT_EQ(Report(plain / "report.txt").Value("System info", "Debugger present"), "no");
    TempDir traced("debug-traced");
    // strace ends with the status of the program it runs, so 255 still comes from the helper. -f
    // makes it follow the helper's threads too, and its own output is thrown away.
    CommandResult r = RunHelper("chain", traced, 1, {"strace", "-f", "-o", "/dev/null"});
    ASSERT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(Report(traced / "report.txt").Value("System info", "Debugger present"), "yes");
}

// gdb's registers and frames of the same child, with the address space laid out alike.
TEST(CrashOracle, RegistersAndFramesMatchGdbWithAslrOff) {
    QUARN_REQUIRE_TOOL("gdb");
    QUARN_REQUIRE_TOOL("setarch");
    TempDir gdbFolder("debug-gdb");
    // gdb stops at the signal before the helper receives it, so it shows the registers of the
    // fault itself. -nx keeps a user's gdb start-up files from changing the output. The address
    // layout is fixed in both runs; otherwise their addresses could not be compared.
    CommandResult g = Quarn::Test::RunCommand(
            WithSignalOptions({"setarch", "-R", "gdb", "-nx", "-batch", "-ex", "run", "-ex", "info registers rip rax",
                               "-ex", "bt", "--args", CRASH_HELPER, "chain", gdbFolder.path(), "1"}));
    std::map<std::string, uint64_t> registers;
    std::vector<uint64_t> pcs;
    for (const std::string& line : Lines(g.out)) {
        std::istringstream in(line);
        std::string name, value;
        in >> name >> value;
        if ((name == "rip" || name == "rax") && value.rfind("0x", 0) == 0)
            registers[name] = std::stoull(value, nullptr, 16);
        // Backtrace lines read "#1 0x... in f2 ()". Frame #0 is left out because gdb may print it
        // without an address; the rip register stands in for it.
        if (name.size() > 1 && name[0] == '#' && name != "#0" && value.rfind("0x", 0) == 0)
            pcs.push_back(std::stoull(value, nullptr, 16));
    }
    ASSERT_EQ(registers.size(), 2u) << g.out << g.err;
    ASSERT_GE(pcs.size(), 3u) << g.out;

    TempDir folder("debug-noaslr");
    CommandResult r = RunHelper("chain", folder, 1, {"setarch", "-R"});
    ASSERT_EQ(r.status, 255) << r.err;
    Report report(folder / "report.txt");
    EXPECT_EQ(std::stoull(report.Value("Registers", "rax"), nullptr, 16), registers["rax"]);
    // Agreement with gdb alone would not show that the intended value was in the register. All
    // eight bytes of this pattern differ, so a cut or swapped copy would be noticed.
    EXPECT_EQ(registers["rax"], 0x1122334455667788u);
    // Drops "0x" and takes the 16 digits behind it.
    EXPECT_EQ(std::stoull(report.Value("Exception info", "Instruction address").substr(2, 16), nullptr, 16),
              registers["rip"]);
    const std::vector<Frame> frames = Frames(report["Call stack"]);
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].base + frames[0].offset, registers["rip"]);
    // pcs starts at gdb's frame #1, hence the shift by one. Both sides are return addresses, so
    // nothing is subtracted.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i + 1].base + frames[i + 1].offset, pcs[i]) << "frame " << i + 1;
}

// What each kind of crash and each mode ends in.
TEST(Crash, KindsAndModes) {
    struct Case {
        const char* scenario;
        int mode;
        int status;
        const char* type;  // in the report's Type, or null: no report
        const char* cpu;   // in the report's Type too, or null
    };
    // The int3 case expects no report because breakpoints are outside the exception mask: 0x40E is
    // 2 + 4 + 8 + 1024, the bits of types 1, 2, 3 and 10, while a breakpoint is type 6. It dies of
    // its signal instead, with status 128 + 5 = 133. In mode 3 a fault is reported first and then
    // still ends the process by its own signal.
    const Case cases[] = {
            {"divzero", 1, 255, "(EXC_ARITHMETIC)", "exception id: 0 (integer divide by zero)"},
            {"ud2", 1, 255, "(EXC_BAD_INSTRUCTION)", "exception id: 6 (invalid instruction)"},
            {"gpf", 1, 255, "codes: 13 (unknown)", "exception id: 13 (general protection fault)"},
            {"bus", 1, 255, "codes: 2 (unknown)", "exception id: 14 (page fault)"},
            {"abort", 1, 255, "(EXC_CRASH)", nullptr},
            {"recurse-main", 1, 255, "(EXC_BAD_ACCESS)", "exception id: 14 (page fault)"},
            {"recurse-thread", 1, 255, "(EXC_BAD_ACCESS)", "exception id: 14 (page fault)"},
            {"int3", 1, 128 + SIGTRAP, nullptr, nullptr},
            {"chain", 3, 128 + SIGSEGV, "(EXC_BAD_ACCESS)", nullptr},
            {"abort", 3, 128 + SIGABRT, "(EXC_CRASH)", nullptr},
            {"earlier", 2, 42, "(EXC_BAD_ACCESS)", nullptr},
            {"simulate", 1, 255, "Simulated exception 11", nullptr},
            {"guarded", 1, 255, "boom", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " mode " + std::to_string(c.mode));
        TempDir folder("debug-kind");
        CommandResult r = RunHelper(c.scenario, folder, c.mode);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_FALSE(Exists(folder / "atexit"));
        // Checks both directions: a report where a type is expected, and none where it is null.
        EXPECT_EQ(Exists(folder / "report.txt"), c.type != nullptr);
        if (c.type == nullptr) continue;
        const std::string text = Quarn::Test::ReadFile(folder / "report.txt");
        const size_t type = text.find("Type: ");
        ASSERT_NE(type, std::string::npos);
        // The description can span several lines, so it is cut from the raw text; Report::Value
        // would return only the first. Were the closing key missing, the length would be huge and
        // substr would run to the end of the text.
        const std::string description = text.substr(type, text.find("Instruction address", type) - type);
        EXPECT_NE(description.find(c.type), std::string::npos) << description;
        if (c.cpu != nullptr) {
            EXPECT_NE(description.find(c.cpu), std::string::npos) << description;
        }
        EXPECT_EQ(Quarn::Test::ReadFile(folder / "events"), "begin\nend\n");
        // Mode 2 is kModeForward, which hands the fault on to the handler installed earlier.
        if (c.mode == 2) {
            EXPECT_TRUE(Exists(folder / "earlier")) << "the earlier handler did not run";
        }
    }
}

// Mode 3 withdraws the handling after the first crash, and so does a client's disable during
// the handling; mode 0 only declines and stays. The earlier SIGSEGV handler takes the declined
// fault back to main, which then divides by zero.
TEST(Crash, WithdrawnAfterTheFirstHandlingOrStillInstalled) {
    struct Case {
        const char* scenario;
        int mode;
        const char* events;
    };
    // Two begin and end pairs mean the division by zero was still handled; one pair means handling
    // had been withdrawn by then.
    const Case cases[] = {
            {"twice", 0, "begin\nend\nbegin\nend\n"},
            {"twice", 3, "begin\nend\n"},
            {"twice-disable", 0, "begin\nend\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " mode " + std::to_string(c.mode));
        TempDir folder("debug-twice");
        CommandResult r = RunHelper(c.scenario, folder, c.mode);
        // The same for all cases: the second crash is either declined or no longer caught, so
        // SIGFPE ends the process with 128 + 8 = 136.
        EXPECT_EQ(r.status, 128 + SIGFPE) << r.err;
        EXPECT_EQ(Quarn::Test::ReadFile(folder / "events"), c.events);
    }
}

// fork copies only the calling thread, so the handler thread does not exist in the child and
// cannot serve its fault. The child has to die of the signal instead of waiting for an answer.
TEST(Crash, AForkedChildThatFaultsDiesAtOnceWithoutAReport) {
    TempDir folder("debug-fork");
    CommandResult r = RunHelper("fork", folder, 1);
    ASSERT_EQ(r.status, 0) << r.err;
    // The file holds a raw wait status, not an exit code, so it is taken apart with the wait
    // macros.
    const int status = std::stoi(Quarn::Test::ReadFile(folder / "child"));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_FALSE(Exists(folder / "report.txt"));
    EXPECT_EQ(Quarn::Test::ReadFile(folder / "events"), "");
}

TEST(Crash, AClientFaultingInsideTheBeginStageDoesNotHang) {
    TempDir folder("debug-client");
    // timeout turns a hang into status 124 after ten seconds instead of blocking the whole test
    // run.
    CommandResult r = RunHelper("client-fault", folder, 1, {"timeout", "10"});
    EXPECT_EQ(r.status, 128 + SIGSEGV) << "124 means it hung; " << r.err;
    // A begin without an end: the second fault cuts the handling off inside the first stage.
    EXPECT_EQ(Quarn::Test::ReadFile(folder / "events"), "begin\n");
}

TEST(Crash, ASimulationDuringARealHandlingIsBusyAndWritesNothing) {
    TempDir folder("debug-busy");
    CommandResult r = RunHelper("busy", folder, 1);
    ASSERT_EQ(r.status, 255) << r.err;
    // -1 is MachExceptionHandler::kBusy.
    EXPECT_EQ(Quarn::Test::ReadFile(folder / "busy"), "-1");
    Report report(folder / "report.txt");
    // The record still describes the real fault, and the single pair of events below shows that
    // the refused simulation notified nobody.
    EXPECT_EQ(report.Value("Exception info", "Type"), "Mach exception type: 1 (EXC_BAD_ACCESS)");
    EXPECT_EQ(Quarn::Test::ReadFile(folder / "events"), "begin\nend\n");
}

// The thread list and open files of the report against /proc of the same process, read while
// its threads are parked.
TEST(CrashOracle, ThreadListAndOpenFilesMatchProc) {
    QUARN_REQUIRE_TOOL("addr2line");
    TempDir folder("debug-threads");
    CommandResult r;
    // The helper blocks until the "go" file appears, so it runs on a second thread while this one
    // inspects it. r is written by that thread and must not be read before the join.
    std::thread runner([&] { r = RunHelper("threads", folder, 1); });
    const std::string ready = folder / "ready";
    // Waits in steps of one millisecond, 60000 times at most, so for about a minute.
    for (int i = 0; i < 60000 && !Exists(ready); ++i) {
        timespec t{0, 1000000};
        nanosleep(&t, nullptr);
    }
    std::string pid;
    // The file can exist a moment before the process id is in it, so it is read again until it has
    // content.
    for (int i = 0; i < 1000 && pid.empty(); ++i) pid = Quarn::Test::ReadFile(ready);
    CommandResult tasks = Quarn::Test::RunCommand({"ls", "/proc/" + pid + "/task"});
    CommandResult fds = Quarn::Test::RunCommand({"ls", "-l", "/proc/" + pid + "/fd"});
    // Released only after both listings are taken; otherwise the threads and descriptors could
    // already be gone.
    Quarn::Test::WriteFile(folder / "go", "");
    runner.join();
    // The assertions wait until after the join, because returning early would destroy a joinable
    // std::thread and terminate the test program.
    ASSERT_EQ(r.status, 255) << r.err;
    ASSERT_TRUE(tasks.ok() && fds.ok());

    Report report(folder / "report.txt");
    const std::vector<std::string>& list = report["Thread list"];
    std::set<std::string> listed;
    std::map<std::string, std::string> names;
    std::map<std::string, std::vector<std::string>> stacks;
    std::string current;
    for (const std::string& line : list) {
        if (line.rfind("Thread: ", 0) == 0) {
            // 18 is the length of "kernel thread id: "; the id runs from there to the next comma.
            // The name is cut out the same way, behind the 6 characters of "name: ".
            const size_t at = line.find("kernel thread id: ") + 18;
            current = line.substr(at, line.find(',', at) - at);
            listed.insert(current);
            const size_t name = line.find("name: ") + 6;
            names[current] = line.substr(name, line.find(',', name) - name);
            // The mark is joined to the name with a bar, so that one map carries both.
            if (line.find(" (exception thread)") != std::string::npos) names[current] += "|exception";
        } else if (!current.empty()) {
            stacks[current].push_back(line);
        }
    }
    std::set<std::string> expectedTasks;
    for (const std::string& task : Lines(tasks.out)) expectedTasks.insert(task);
    // Equality works both ways: no thread of the process may be missing, and no id may be listed
    // that /proc does not show.
    EXPECT_EQ(listed, expectedTasks);

    // The process id is also the kernel id of the main thread, the one that crashes here. Only the
    // mark is compared, whatever the thread's name is.
    EXPECT_EQ(names[pid].substr(names[pid].find('|')), "|exception");
    EXPECT_TRUE(stacks[pid].empty()) << "the faulting thread has no stack of its own in the list";
    // Thread name to the function it is parked in. Each thread found is erased, so whatever
    // remains at the end was missing from the report.
    std::map<std::string, std::string> parkedIn = {{"parkA", "park_a"}, {"parkB", "park_b"}, {"parkC", "park_c"}};
    for (const auto& [tid, name] : names) {
        auto expected = parkedIn.find(name);
        if (expected == parkedIn.end()) continue;
        std::vector<std::string> functions;
        // Every address is looked up as a return address. The parking function is a caller further
        // up the stack, so this is right for the frame being searched for.
        for (const Frame& frame : Frames(stacks[tid])) functions.push_back(FunctionAt(frame, true));
        EXPECT_FALSE(functions.empty()) << name;
#ifndef QUARN_TSAN
        // Under ThreadSanitizer the sleep's interceptor keeps no frame record: the walk ends there.
        EXPECT_NE(std::find(functions.begin(), functions.end(), expected->second), functions.end())
                << name << " stack: " << ::testing::PrintToString(functions);
#endif
        parkedIn.erase(expected);
    }
    EXPECT_TRUE(parkedIn.empty()) << "threads missing from the list";

    // "N -> target" of ls -l against "Size: ... Path: target"; the report itself comes on top.
    std::multiset<std::string> expectedFiles = {folder / "report.txt"};
    // The "total" line of ls has no arrow and is passed over. A multiset is used because several
    // descriptors can share one target, and each has to be listed.
    for (const std::string& line : Lines(fds.out)) {
        const size_t arrow = line.find(" -> ");
        if (arrow != std::string::npos) expectedFiles.insert(line.substr(arrow + 4));
    }
    std::multiset<std::string> files;
    for (const std::string& line : report["Open files"]) {
        const size_t path = line.find(" Path: ");
        // 7 is the length of " Path: ".
        if (line.rfind("Size: ", 0) == 0 && path != std::string::npos) files.insert(line.substr(path + 7));
    }
    EXPECT_EQ(files, expectedFiles);
}

}  // namespace
