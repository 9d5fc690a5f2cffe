// Crashes of a program set up as the application core, checked against what it hands over, its
// report and log files, and outside tools (python3, addr2line, stat, setpriv).
#include <vel/services/exception/CrashReporterData.h>
#include <vel/services/exception/ExceptionSystem.h>
#include <vel/platform/Folders.h>

#include <quarn/test/TestAllocator.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()

namespace {

using Quarn::Test::CommandResult;
using Quarn::Test::TempDir;
using vel::services::exception::CrashReporterData;

// The sanitizers would otherwise take these signals for themselves, and the program would end with
// their report instead of going through its own crash handling.
constexpr const char* kSignalOptions = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0";

std::string sanitizerOption(const char* name) {
    const char* existing = std::getenv(name);
    // Options already in the environment are kept and ours follow behind a colon, where they win
    // over an earlier setting of the same name. An empty variable counts as unset, which avoids a
    // leading colon.
    const std::string value = existing != nullptr && existing[0] != '\0' ? std::string(existing) + ":" : std::string();
    return std::string(name) + "=" + value + kSignalOptions;
}

// The folders of one run: its home, data home and machine root under the test's folder.
struct CrashRun {
    explicit CrashRun(const std::string& prefix) : dir(prefix) { std::filesystem::create_directories(dir / "home"); }
    std::string shared() const { return dir / "machine/var/lib/shared/"; }
    // Root logs under the machine root, other users under their data home; both are redirected
    // into the test's folder by the variables set below.
    std::string logs(bool root) const {
        return root ? dir / "machine/var/lib/Quarnworks/Quarn app/Logs/" : dir / "data/Quarnworks/Quarn app/Logs/";
    }
    // As the user, when one is named, with its copy of the helper.
    CommandResult operator()(const std::string& scenario, const Quarn::Test::AnotherUser* user = nullptr) const {
        // Going through env sets the variables for the helper alone and leaves the test's own
        // environment as it is.
        const std::vector<std::string> command{"env",
                                               sanitizerOption("ASAN_OPTIONS"),
                                               sanitizerOption("TSAN_OPTIONS"),
                                               "HOME=" + dir / "home",
                                               "XDG_DATA_HOME=" + dir / "data",
                                               "QUARN_MACHINE_ROOT=" + dir / "machine",
                                               user != nullptr ? user->program() : std::string(CRASH_HELPER),
                                               scenario,
                                               dir.path()};
        return user != nullptr ? user->Run(command) : Quarn::Test::RunCommand(command);
    }
    // Each CrashInformation the listener saw.
    std::vector<std::map<std::string, std::string>> infos() const {
        // The file holds key=value lines, and a line "--" closes a record. There is always one
        // open record at the back, so a single crash gives two entries before the last is dropped,
        // and a missing file ends up as an empty list.
        std::vector<std::map<std::string, std::string>> all(1);
        std::ifstream in(dir / "info");
        for (std::string line; std::getline(in, line);) {
            if (line == "--") {
                all.emplace_back();
            } else if (const size_t eq = line.find('='); eq != std::string::npos) {
                // Split at the first equals sign, so a value may contain more of them.
                all.back()[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        // The entry opened by the last "--" has no record behind it.
        all.pop_back();
        return all;
    }
    TempDir dir;
};

std::string functionAt(const std::string& module, uint64_t offset) {
    std::ostringstream hex;
    hex << "0x" << std::hex << offset;
    // With -f the function's name comes on the first line and the source position on the second;
    // only the name is kept. It is the symbol as stored, so a C++ function comes out mangled.
    CommandResult r = Quarn::Test::RunCommand({"addr2line", "-f", "-e", module, hex.str()});
    return r.out.substr(0, r.out.find('\n'));
}

// A file that cannot be read fails the test without stopping it, and the fields read up to that
// point are returned.
CrashReporterData handedOver(const std::string& path) {
    CrashReporterData data;
    auto read = vel::services::exception::deserializeCrashReporterData(data, path.c_str());
    EXPECT_TRUE(read.isOk()) << (read.isError() ? read.peekErrorUnchecked() : "");
    return data;
}

TEST(ExceptionCrashOracle, ACrashHandsOverOneFileWithItsIdentifierAndSummary) {
    QUARN_REQUIRE_TOOL("addr2line");
    // The helper runs as the same user as the test, so this decides which folders to expect.
    const bool root = ::geteuid() == 0;
    CrashRun run("exception-crash");
    CommandResult r = run("crash");
    ASSERT_EQ(r.status, 255) << r.err;
    const auto infos = run.infos();
    // The map below is indexed by key, and a missing key would read as an empty text, so the
    // number of records is settled first.
    ASSERT_EQ(infos.size(), 1u);
    auto info = infos[0];

    const std::string logs = run.logs(root);
    const std::string dataPath = info["crashDataFilePath"];
    EXPECT_EQ(std::filesystem::path(dataPath).parent_path().string() + "/", root ? run.shared() : logs);
    EXPECT_EQ(std::filesystem::path(dataPath).filename().string().substr(0, 4), "temp");
    const CrashReporterData data = handedOver(dataPath);
    EXPECT_EQ(data.crashingAppPath, CRASH_HELPER);
    EXPECT_EQ(data.crashReportPath, logs + "exception_crash_helper.txt");
    EXPECT_EQ(data.configFilePath, "configFilePath_unknown");
    EXPECT_EQ(data.bootStrapLogFilePath, "bootStrapLogFilePath_unknown");
    EXPECT_EQ(data.crashingAppLogFilePath, logs + "CrashApp.log");
    EXPECT_EQ(data.crashingAppVerboseLogFilePath, logs + "CrashAppVerbose.log");
    EXPECT_EQ(data.sku, "quarn.vaxo.korvo.OSX_on_x64");
    EXPECT_EQ(data.buildSignature, info["appVersion"]);
    EXPECT_EQ(data.appVersion, info["appVersion"]);
    EXPECT_EQ(data.categoryIdString, info["categoryId"]);
    EXPECT_EQ(data.mirelockMode, 1);  // no configuration loaded
    EXPECT_FALSE(data.shuttingDown);
    EXPECT_EQ(data.diagnosticContext, "");
    EXPECT_EQ(info["crashingAppPath"], CRASH_HELPER);
    // The whole message is compared, which also shows that no DiagnosticContext part is added when
    // there was no fatal log.
    EXPECT_EQ(info["message"], "Quarn app crashed: AppPath: " + std::string(CRASH_HELPER) +
                                       ", Category: " + data.categoryIdString + ", Signature: " + data.appVersion +
                                       ", AppVersion: " + data.appVersion);

    // Ten lines of the fourteen frames in the program, each naming its function.
    const auto summary = Quarn::Test::Lines(data.callstackSummary);
    ASSERT_EQ(summary.size(), 10u) << data.callstackSummary;
    for (size_t i = 0; i < summary.size(); ++i) {
        const size_t plus = summary[i].rfind('+');
        ASSERT_NE(plus, std::string::npos);
        EXPECT_EQ(summary[i].substr(0, plus), "exception_crash_helper");
        const uint64_t offset = std::stoull(summary[i].substr(plus + 1), nullptr, 16);
        // Frame 0 is the faulting instruction itself. The others are return addresses, which point
        // behind the call and may already belong to the next line or function, so one is taken off
        // to land inside the call. Frame 0 must be d1 and frame 9 d10.
        EXPECT_EQ(functionAt(CRASH_HELPER, i == 0 ? offset : offset - 1), "d" + std::to_string(i + 1)) << i;
    }

    // The identifier: python's FNV-1a over the logged module list, and the faulting address's tail.
    const std::string verbose = Quarn::Test::ReadFile(logs + "CrashAppVerbose.log");
    std::smatch modules;
    // The module list is logged at debug level, which is why it is looked for in the verbose log.
    ASSERT_TRUE(std::regex_search(verbose, modules, std::regex(R"(callstackModulesList=\[([^\]]*)\])"))) << verbose;
    // The name appears twice in a row because each frame adds its module's name, with nothing in
    // between.
    EXPECT_NE(modules[1].str().find("exception_crash_helperexception_crash_helper"), std::string::npos);
    CommandResult hash = Quarn::Test::RunPython(R"(
import sys
h = 0xcbf29ce484222325
for b in sys.argv[1].encode():
    h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
print("%02X" % (h & 0xff))
)",
                                                {modules[1].str()});
    ASSERT_TRUE(hash.ok()) << hash.err;
    const std::string report = Quarn::Test::ReadFile(data.crashReportPath);
    std::smatch address;
    ASSERT_TRUE(std::regex_search(report, address, std::regex(R"(Instruction address: 0x([0-9a-fA-F]{16}))")));
    // The report prints sixteen digits, so the last four start at position 12. They are put in
    // lower case to match the identifier: 0000000000401F3C gives 1f3c.
    std::string tail = address[1].str().substr(12);
    std::transform(tail.begin(), tail.end(), tail.begin(), ::tolower);
    EXPECT_EQ(data.categoryIdString, hash.out.substr(0, 2) + "-" + tail);

    const std::string log = Quarn::Test::ReadFile(logs + "CrashApp.log");
    EXPECT_NE(log.find("Crash Identifier [" + data.categoryIdString + "]"), std::string::npos) << log;
    // Logged after the hand-over and just before the flush, so finding it shows that the crash's
    // own lines reached the file before the process ended.
    EXPECT_NE(log.find("... report generation complete"), std::string::npos) << log;
    EXPECT_NE(log.find("CRASH DETECTED"), std::string::npos);
}

TEST(ExceptionCrashOracle, AFatalLogEndsTheReportWithItsContextAndHandlingTwiceHandsOverOnce) {
    const bool root = ::geteuid() == 0;
    CrashRun fatal("exception-fatal");
    CommandResult r = fatal("fatal");
    ASSERT_EQ(r.status, 255) << r.err;
    EXPECT_FALSE(std::filesystem::exists(fatal.dir / "returned"));
    const auto infos = fatal.infos();
    ASSERT_EQ(infos.size(), 1u);
    auto info = infos[0];
    // At 5,000 characters the context exceeds both limits, and the change from a to b at 4,000
    // lets the report's cut show: it keeps 96 of the b's.
    const std::string context = std::string(4000, 'a') + std::string(1000, 'b');
    // The message in the event has the whole context, the hand-over file its first 1,023 bytes and
    // the report its first 4,096.
    EXPECT_NE(info["message"].find(", DiagnosticContext: " + context), std::string::npos);
    const CrashReporterData data = handedOver(info["crashDataFilePath"]);
    EXPECT_EQ(data.diagnosticContext, context.substr(0, 1023));
    EXPECT_EQ(data.mirelockMode, 0);  // "Staging"
    const std::string report = Quarn::Test::ReadFile(fatal.logs(root) + "exception_crash_helper.txt");
    const std::string block =
            "\r\n[Non-exception fatal info]\r\nReason: fatal log bridged before process abort\r\n"
            "Context:\r\n" +
            context.substr(0, 4096) + "\n[truncated]\r\n";
    // Without this check a shorter report would make the subtraction below wrap around, and substr
    // would throw.
    ASSERT_GE(report.size(), block.size());
    // Comparing the tail, not searching for the block, proves that nothing follows it in the
    // report.
    EXPECT_EQ(report.substr(report.size() - block.size()), block);

    CrashRun twice("exception-twice");
    r = twice("twice");
    // Unlike the other scenarios this one ends normally, so both handlings have run when the
    // results are counted.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(twice.infos().size(), 1u);
    size_t handOvers = 0;
    // The event count alone would miss a second file left without an event, so the files are
    // counted as well.
    for (const auto& entry : std::filesystem::directory_iterator(root ? twice.shared() : twice.logs(false))) {
        if (entry.path().filename().string().rfind("temp", 0) == 0) ++handOvers;
    }
    EXPECT_EQ(handOvers, 1u);
}

// Set while root gives a test's folder to user 65534: the moment root changes a mode by the name
// of a folder of that user's, the user moves the folder aside and makes its name a link to this one.
std::string gSwapTo;

void SwapTheUsersFolder(const char* path) {
    // The swap happens only while gSwapTo is set, for root, on a real folder owned by 65534 whose
    // name begins with exception-user. Since lstat does not follow links, a name already replaced
    // by one no longer counts as a folder, and the swap is not repeated.
    struct stat info {};
    if (gSwapTo.empty() || ::geteuid() != 0 || ::lstat(path, &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != 65534 || std::filesystem::path(path).filename().string().rfind("exception-user", 0) != 0)
        return;
    // The link is made only once the folder has moved, as its name is still taken before that.
    if (::rename(path, (std::string(path) + ".aside").c_str()) == 0) ::symlink(gSwapTo.c_str(), path);
}

}  // namespace

// Both the ways a mode changes by name; each goes on to libc's own.
extern "C" int fchmodat(int folder, const char* path, mode_t mode, int flags) noexcept {
    // A path relative to some other open folder is passed on without a swap.
    if (folder == AT_FDCWD) SwapTheUsersFolder(path);
    using Real = int (*)(int, const char*, mode_t, int);
    // RTLD_NEXT looks behind this definition and finds libc's; an ordinary lookup could return
    // this very function and recurse. The static keeps the address after the first call.
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fchmodat"));
    return real(folder, path, mode, flags);
}

extern "C" int chmod(const char* path, mode_t mode) noexcept {
    // The swap comes before the real call, so that call already meets the link in place of the
    // folder.
    SwapTheUsersFolder(path);
    using Real = int (*)(const char*, mode_t);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "chmod"));
    return real(path, mode);
}

namespace {

// Root hands over directly in the shared folder (made sticky when missing), for root alone until
// the reporter's start gives the file to the console user; any other user in its own logs folder.
TEST(ExceptionCrashOracle, PrivilegeDecidesTheFolderAndTheFileMode) {
    Quarn::Test::AnotherUser nobody(CRASH_HELPER);
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    CrashRun asRoot("exception-root");
    ASSERT_EQ(asRoot("crash").status, 255);
    const std::string rootFile = asRoot.infos().at(0)["crashDataFilePath"];
    EXPECT_EQ(std::filesystem::path(rootFile).parent_path().string() + "/", asRoot.shared());
    // The file is for root alone at this point; it was made by the crashing process, and no
    // reporter has been started.
    EXPECT_EQ(Quarn::Test::RunCommand({"stat", "-c", "%a %U", rootFile}).out, "600 root\n");
    // The leading 1 is the sticky bit: everyone may create files in the folder, but a file can be
    // removed only by its owner, the folder's owner or root.
    EXPECT_EQ(Quarn::Test::RunCommand({"stat", "-c", "%a", asRoot.shared()}).out, "1777\n");

    CrashRun asUser("exception-user");
    TempDir outside("exception-outside");
    // A known mode that differs from the 0777 used below, so a change that came through the link
    // would show.
    ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
    // From here until it is cleared, a mode change by name on the user's folder triggers the swap.
    gSwapTo = outside.path();
    // Given away while still root's alone, and links never followed: no other user has planted
    // a name in it yet. Once the folder is that user's, the user may move it in the sticky folder
    // it lies in: its mode and owner change through a descriptor opened before.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(asUser.dir.path())) {
        // The iterator lists what is inside but not the folder itself, so the contents change
        // hands first and the folder follows below.
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    // Opened while the folder is still root's. The descriptor stays with this folder even if its
    // name later leads elsewhere.
    const int given = ::open(asUser.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(given, 0);
    // The result is kept, not asserted on the spot, so that the descriptor is closed and the swap
    // switched off even when a step fails.
    const bool changed = ::fchown(given, 65534, 65534) == 0 && ::fchmod(given, 0777) == 0;
    ::close(given);
    gSwapTo.clear();
    ASSERT_TRUE(changed);
    // A chmod by name after the change of owner would have followed the link and left 777 here.
    EXPECT_EQ(Quarn::Test::RunCommand({"stat", "-c", "%a", outside.path()}).out, "755\n");
    CommandResult r = asUser("crash", &nobody);
    ASSERT_EQ(r.status, 255) << r.err;
    const std::string userFile = asUser.infos().at(0)["crashDataFilePath"];
    EXPECT_EQ(std::filesystem::path(userFile).parent_path().string() + "/", asUser.logs(false));
    // The owner is printed as a number, because the name of user 65534 differs between systems.
    EXPECT_EQ(Quarn::Test::RunCommand({"stat", "-c", "%a %u", userFile}).out, "600 65534\n");
    EXPECT_EQ(handedOver(userFile).crashReportPath, asUser.logs(false) + "exception_crash_helper.txt");
}

// A root program's crash reaches the console user's reporter: the hand-over file becomes that
// user's, and the reporter, started as that user in that user's environment, reads and removes
// it. With no console user nothing starts and the file goes.
TEST(ExceptionCrashOracle, PrivilegeHandsARootCrashToTheConsoleUsersReporter) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir reporter("exception-reporter");
    const std::string install = reporter / "install";
    const std::string out = reporter / "out";
    ASSERT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", install, out}).ok());
    // The reporter runs as another user, who has to pass through this folder to reach the program
    // and the output folder.
    ASSERT_EQ(::chmod(reporter.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(install.c_str(), 0755), 0);
    // Open to all, since the stub creates its output here as user 65534.
    ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
    const std::string stub = install + "/QuarnCrashReporter";
    // The stub notes who it runs as, its environment and the file's mode and owner, then reads and
    // removes the file it was given. It writes under a temporary name and renames at the end, so
    // the waiting test cannot see half of the output.
    Quarn::Test::WriteFile(stub,
                           "#!/bin/sh\n{ echo \"uid $(id -u)\"; echo \"home $HOME\"; echo \"display ${DISPLAY-}\"\n"
                           "  echo \"xdg ${XDG_CONFIG_HOME-}${XDG_DATA_HOME-}${XDG_CACHE_HOME-}\"\n"
                           "  stat -c '%a %u' \"$1\"; test -r \"$1\" && rm \"$1\" && echo removed; } > \"" +
                                   out + "/run.tmp\"\nmv \"" + out + "/run.tmp\" \"" + out + "/run\"\n");
    ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);

    for (const bool consoleUser : {true, false}) {
        SCOPED_TRACE(consoleUser ? "a console user" : "no console user");
        // Output of the first round would otherwise look like a reporter started in the second,
        // where none may run.
        std::filesystem::remove(out + "/run");
        CrashRun run(consoleUser ? "exception-console" : "exception-noconsole");
        // The console user reaches the shared folder.
        ASSERT_EQ(::chmod(run.dir.path().c_str(), 0755), 0);
        // The crashing program gets XDG folders of its own on purpose: the stub prints the ones it
        // sees, and an empty line there shows that they were not passed on.
        std::vector<std::string> command{"env",
                                         sanitizerOption("ASAN_OPTIONS"),
                                         sanitizerOption("TSAN_OPTIONS"),
                                         "HOME=" + run.dir / "home",
                                         "XDG_DATA_HOME=" + run.dir / "data",
                                         "XDG_CONFIG_HOME=" + run.dir / "config",
                                         "QUARN_MACHINE_ROOT=" + run.dir / "machine",
                                         "QUARN_INSTALL_DIR=" + install};
        // These two variables tell the helper which console user to act for; without them it has
        // none.
        if (consoleUser) command.insert(command.end(), {"CONSOLE_UID=65534", "CONSOLE_DISPLAY=:42"});
        command.insert(command.end(), {CRASH_HELPER, "report", run.dir.path()});
        ASSERT_EQ(Quarn::Test::RunCommand(command).status, 255);
        const std::string handOver = run.infos().at(0)["crashDataFilePath"];
        EXPECT_EQ(std::filesystem::path(handOver).parent_path().string() + "/", run.shared());
        if (!consoleUser) {
            // With nobody to take the file, it must be gone by the time the crashed program has
            // ended.
            EXPECT_FALSE(std::filesystem::exists(handOver));
            EXPECT_FALSE(std::filesystem::exists(out + "/run"));
            continue;
        }
        std::string said;
        // The reporter is a process of its own and may still be at work after the crashed program
        // has ended, hence the wait of up to a minute.
        ASSERT_TRUE(Quarn::Test::WaitUntil(
                [&] {
                    said = std::filesystem::exists(out + "/run") ? Quarn::Test::ReadFile(out + "/run") : "";
                    return !said.empty();
                },
                std::chrono::seconds(60)));
        // Read in order: the user's id and home, not root's, the display that was handed in, no
        // XDG folders, and a file now owned by that user and still closed to others.
        EXPECT_EQ(said,
                  "uid 65534\nhome " + vel::platform::homeOfUser(65534) + "\ndisplay :42\nxdg \n600 65534\nremoved\n");
        EXPECT_FALSE(std::filesystem::exists(handOver));
    }
}

TEST(ExceptionReportWriter, ModuleListNamesEveryExecutableMapping) {
    TempDir dir;
    vel::services::exception::ExceptionReportWriter writer;
    ASSERT_TRUE(writer.OpenReport((dir / "modules").c_str()));
    // Called on its own with an open report, so the list can be checked without a crash.
    EXPECT_TRUE(writer.WriteModuleList());
    writer.CloseReport();

    struct Module {
        uint64_t base, size;
        std::string name, path;
    };
    std::map<std::string, Module> listed;
    // "id ", the empty id in sixteen columns, " base ...", the name padded to 48 columns (a longer
    // one, such as some of Abseil's libraries, takes what it needs).
    const std::regex line(R"(id {18}base 0x([0-9a-f]{16}) size 0x([0-9a-f]{16}) (.{48}|\S{49,}) (.+)\r)");
    for (const std::string& text : Quarn::Test::Lines(Quarn::Test::ReadFile(dir / "modules"))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        std::string name = m[3].str();
        // Takes off the padding of the 48-column name. A name of blanks only would become empty,
        // as npos plus one is 0.
        name.erase(name.find_last_not_of(' ') + 1);
        // The loader names a library as it was found (a link, /lib); the maps by its real path.
        std::error_code error;
        // With an error code, a path that does not exist on disk does not throw; the module is
        // then listed under its path as printed.
        const std::string real = std::filesystem::canonical(m[4].str(), error).string();
        listed[error ? m[4].str() : real] = {std::stoull(m[1].str(), nullptr, 16), std::stoull(m[2].str(), nullptr, 16),
                                             name, m[4].str()};
    }
    std::ifstream maps("/proc/self/maps");
    size_t checked = 0;
    for (std::string text; std::getline(maps, text);) {
        std::istringstream in(text);
        std::string range, perms, offset, device, inode, path;
        in >> range >> perms >> offset >> device >> inode >> path;
        // Looks at executable mappings of files only; anonymous memory and entries in brackets
        // such as the vdso have no path starting with a slash.
        if (perms.find('x') == std::string::npos || path.empty() || path[0] != '/') continue;
        SCOPED_TRACE(text);
        ASSERT_EQ(listed.count(path), 1u);
        const Module& module = listed[path];
        const uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        // The module's range starts at its lowest mapping, so an executable mapping usually lies
        // somewhere inside it and not at the base.
        EXPECT_LE(module.base, start);
        EXPECT_LT(start, module.base + module.size);
        // Compared with the path in the list, not the one from maps, since a link and its target
        // can have different file names.
        EXPECT_EQ(module.name, std::filesystem::path(module.path).filename().string());
        ++checked;
    }
    // At least the program and one library must have been compared; a loop that skipped everything
    // would otherwise pass.
    EXPECT_GT(checked, 1u);
}

}  // namespace

namespace {

using Quarn::Debug::ExceptionInfo;
using vel::services::exception::ExceptionHandlerClient;

// Returns a record the test fills in itself, so the identifier can be checked for chosen addresses
// without a crash.
class RecordedHandler : public vel::services::exception::ExceptionHandler {
public:
    ExceptionInfo* GetExceptionInfo() override { return &info; }
    ExceptionInfo info;
};

// Kept as a real function with its own symbol, so that its address can be looked up by name.
__attribute__((noinline)) void somewhereInTheTests() { asm volatile(""); }

TEST(ExceptionIdentifier, SummaryTakesTenFramesOrTheExceptionAddress) {
    const auto here = reinterpret_cast<uintptr_t>(&somewhereInTheTests);
    const std::string self = std::filesystem::path(Quarn::Test::SelfPath()).filename().string();
    ExceptionInfo info;
    info.mCallstackCount = 14;
    // The addresses need not be real frames. They have to lie in this program, and each differs
    // from the next by one so that a line can be traced back to its index.
    for (size_t i = 0; i < 14; ++i) info.mCallstack[i] = reinterpret_cast<void*>(here + i);
    const auto summary = Quarn::Test::Lines(ExceptionHandlerClient::getCallstackSummary(info));
    ASSERT_EQ(summary.size(), 10u);
    EXPECT_EQ(summary[0].substr(0, self.size() + 1), self + "+");
    const uint64_t offset = std::stoull(summary[3].substr(self.size() + 1), nullptr, 16);
    EXPECT_NE(functionAt(Quarn::Test::SelfPath(), offset - 3).find("somewhereInTheTests"), std::string::npos);

    // With no frames recorded, the exception address alone decides: one line when it lies in this
    // program, nothing when it lies in no module.
    ExceptionInfo none;
    none.mExceptionAddress = here;
    EXPECT_EQ(Quarn::Test::Lines(ExceptionHandlerClient::getCallstackSummary(none)).size(), 1u);
    none.mExceptionAddress = 0x10;  // in no module
    EXPECT_EQ(ExceptionHandlerClient::getCallstackSummary(none), "");
}

// The identifier's tail is the address text's last four characters, or all of a shorter one.
TEST(ExceptionIdentifier, TailOfTheExceptionAddress) {
    // Runs in a child because the system sets the current handler and the thread wrapper for the
    // whole process, and the wrapper stays behind. The number of failed cases comes back as the
    // exit status.
    const int status = Quarn::Test::RunInChild([] {
        vel::services::exception::ExceptionSystem system("/opt/Quarn/App");
        // The test needs only the client; the identifier is derived from the handler passed in,
        // not from the system's own.
        system.disable();
        RecordedHandler handler;
        // 0x1f3c is six characters with its prefix and loses the first two, while 0x1 and 0x0 are
        // shorter than four and stay whole, prefix included.
        const struct {
            uint64_t address;
            const char* tail;
        } cases[] = {{0x1f3c, "-1f3c"}, {0x1, "-0x1"}, {0x7ffd12345678, "-5678"}, {0, "-0x0"}};
        int failed = 0;
        for (const auto& c : cases) {
            handler.info.mExceptionAddress = c.address;
            std::string id;
            system.getClient().getCategoryIdString(&handler, id);
            // No frames: the hash of the empty module list, FNV-1a's offset basis, low byte 0x25.
            if (id != std::string("25") + c.tail) ++failed;
        }
        return failed;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
