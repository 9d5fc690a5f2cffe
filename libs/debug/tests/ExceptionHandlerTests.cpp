#include <quarn/debug/ExceptionHandler.h>

#include <quarn/test/TestKit.h>
#include <quarn/thread/Thread.h>
#include <vel/platform/mach/MachThread.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Quarn::Debug::ExceptionHandler;
using Quarn::Debug::ExceptionHandlerClient;
using Quarn::Debug::MachExceptionHandler;
using Quarn::Debug::ReportWriter;
using Quarn::Test::TempDir;

std::vector<std::pair<std::string, int>> gCalls;

class NamedClient : public ExceptionHandlerClient {
public:
    explicit NamedClient(std::string name) : mName(std::move(name)) {}
    void Notify(ExceptionHandler*, int id) override { gCalls.emplace_back(mName, id); }

private:
    std::string mName;
};

uint64_t Priorities(int32_t low, int32_t high) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | static_cast<uint32_t>(low);
}

std::vector<std::string> Order(int id) {
    std::vector<std::string> names;
    for (const auto& [name, event] : gCalls) {
        if (event == id) names.push_back(name);
    }
    return names;
}

TEST(ExceptionHandlerClients, OrderedByPriorityEachListByItsHalf) {
    NamedClient a("a"), b("b"), c("c"), stranger("x");  // outlive the handler, which tells them when it goes
    ExceptionHandler handler(true);
    gCalls.clear();
    handler.RegisterClient(&a, true, Priorities(5, 1));
    handler.RegisterClient(&b, true, Priorities(9, 2));
    handler.RegisterClient(&c, true, Priorities(5, 3));
    handler.RegisterClient(&a, true, Priorities(100, 100));  // already there: nothing changes
    // Registered while disabled: each heard kEventDisabled once, at once.
    EXPECT_EQ(Order(ExceptionHandler::kEventDisabled), (std::vector<std::string>{"a", "b", "c"}));
    gCalls.clear();
    handler.NotifyClients(ExceptionHandler::kEventExceptionBegin);
    handler.NotifyClients(ExceptionHandler::kEventExceptionEnd);
    EXPECT_EQ(Order(ExceptionHandler::kEventExceptionBegin), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(Order(ExceptionHandler::kEventExceptionEnd), (std::vector<std::string>{"c", "b", "a"}));

    handler.RegisterClient(&stranger, false, 0);  // not registered: nothing happens
    handler.RegisterClient(&b, false, 0);
    gCalls.clear();
    handler.NotifyClients(ExceptionHandler::kEventExceptionEnd);
    EXPECT_EQ(Order(ExceptionHandler::kEventExceptionEnd), (std::vector<std::string>{"c", "a"}));

    ASSERT_TRUE(handler.SetType(MachExceptionHandler::kTypeThrownExceptions));
    ASSERT_TRUE(handler.Enable(true));
    gCalls.clear();
    handler.RegisterClient(&b, true, 0);
    EXPECT_EQ(gCalls, (std::vector<std::pair<std::string, int>>{{"b", ExceptionHandler::kEventEnabled}}));
    gCalls.clear();
}

// A writer whose computer name is known.
class HostWriter : public ReportWriter {
public:
    size_t GetComputerName(char* out, size_t capacity) override {
        std::strncpy(out, "host", capacity);
        return 4;
    }
};

TEST(ExceptionHandlerPaths, ReportAndDumpPaths) {
    ExceptionHandler handler(false);
    HostWriter writer;
    handler.SetReportWriter(&writer);
    struct Case {
        const char* directory;
        const char* name;
        const char* text;
        const char* dump;
    };
    const Case cases[] = {
            {"/tmp/logs/", "crash.txt", "/tmp/logs/crash.txt", "/tmp/logs/crash.mdmp"},
            {"/tmp/logs", "crash.txt", "/tmp/logs/crash.txt", "/tmp/logs/crash.mdmp"},  // the "/" is added
            {"/tmp/logs/", "/var/x.log", "/var/x.log", "/var/x.mdmp"},
            {"/tmp/logs/", "sub/a b.txt", "/tmp/logs/sub/a b.txt", "/tmp/logs/sub/a b.mdmp"},
    };
    for (const Case& c : cases) {
        handler.SetReportDirectory(c.directory);
        handler.SetName(c.name);
        char path[1024];
        EXPECT_EQ(handler.BuildReportPath(path, sizeof path, ExceptionHandler::kReportFileText), std::strlen(c.text));
        EXPECT_STREQ(path, c.text);
        handler.BuildReportPath(path, sizeof path, ExceptionHandler::kReportFileDump);
        EXPECT_STREQ(path, c.dump);
    }
    // Without a name: prefix, computer name, date and time of the record.
    handler.SetName("");
    tm& time = handler.GetExceptionInfo()->mTime;
    time = tm{};
    time.tm_year = 124;
    time.tm_mon = 4;
    time.tm_mday = 1;
    time.tm_hour = 13;
    time.tm_min = 45;
    time.tm_sec = 7;
    char path[1024];
    handler.BuildReportPath(path, sizeof path, ExceptionHandler::kReportFileText);
    EXPECT_STREQ(path, "/tmp/logs/xcpt host 24-05-01 13.45.07.txt");
    handler.BuildReportPath(path, sizeof path, ExceptionHandler::kReportFileDump);
    EXPECT_STREQ(path, "/tmp/logs/xcpt host 24-05-01 13.45.07.mdmp");
    // GetReportPath builds once and then keeps the path.
    EXPECT_GT(handler.GetReportPath(path, sizeof path, ExceptionHandler::kReportFileText), 0u);
    EXPECT_STREQ(path, "/tmp/logs/xcpt host 24-05-01 13.45.07.txt");
    time.tm_sec = 8;
    handler.GetReportPath(path, sizeof path, ExceptionHandler::kReportFileDump);
    EXPECT_STREQ(path, "/tmp/logs/xcpt host 24-05-01 13.45.07.mdmp");
    EXPECT_EQ(handler.GetReportPath(path, sizeof path, 3), 0u);

    // Invalid UTF-8 leaves the name empty; wide forms convert.
    handler.SetName("\xff\xfe.txt");
    handler.BuildReportPath(path, sizeof path, ExceptionHandler::kReportFileText);
    EXPECT_STREQ(path, "/tmp/logs/xcpt host 24-05-01 13.45.08.txt");
    handler.SetName(U"caf\u00e9.txt");
    handler.SetReportDirectory(L"/tmp/w\u00fcrde");
    handler.BuildReportPath(path, sizeof path, ExceptionHandler::kReportFileText);
    EXPECT_STREQ(path, "/tmp/w\xc3\xbcrde/caf\xc3\xa9.txt");
}

TEST(ExceptionHandlerPaths, ReportDirectoryDefaultsToTheExecutableFolder) {
    ExceptionHandler handler(true);
    char self[1024] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string folder(self);
    folder.resize(folder.rfind('/') + 1);
    handler.SetName("r.txt");
    char path[1024];
    handler.BuildReportPath(path, sizeof path, ExceptionHandler::kReportFileText);
    EXPECT_EQ(std::string(path), folder + "r.txt");
}

// A client that writes into the "Extra" section.
class ExtraClient : public ExceptionHandlerClient {
public:
    void Notify(ExceptionHandler* handler, int id) override {
        if (id == ExceptionHandler::kEventWriteExtra && text != nullptr)
            handler->GetReportWriter()->WriteText(text, true);
    }
    const char* text = nullptr;
};

TEST(ExceptionHandlerReport, FlagsChooseTheSectionsAndExtraIsNoneWithoutAWriter) {
    TempDir folder("debug-report");
    ExtraClient client;
    ExceptionHandler handler(true);
    handler.SetReportDirectory(folder.path().c_str());
    handler.SetName("r.txt");
    const std::string path = folder / "r.txt";
    handler.SetFlags(0);
    handler.WriteExceptionReport();
    EXPECT_EQ(Quarn::Test::ReadFile(path), "");

    handler.SetFlags(ExceptionHandler::kReportFlagExtra);
    handler.WriteExceptionReport();
    EXPECT_EQ(Quarn::Test::ReadFile(path), "[Extra]\r\n(none)\r\n\r\n");

    client.text = "from the client";
    handler.RegisterClient(&client, true, 0);
    handler.WriteExceptionReport();
    EXPECT_EQ(Quarn::Test::ReadFile(path), "[Extra]\r\nfrom the client\r\n\r\n");

    handler.SetFlags(ExceptionHandler::kReportFlagRegisters | ExceptionHandler::kReportFlagModules);
    handler.WriteExceptionReport();
    const std::string text = Quarn::Test::ReadFile(path);
    EXPECT_EQ(text.find("[Registers]\r\nrax: "), 0u);
    EXPECT_NE(text.find("\r\n\r\n[Modules]\r\ntype: "), std::string::npos);
    EXPECT_EQ(text.find("[Extra]"), std::string::npos);

    handler.SetAction(0);
    std::remove(path.c_str());
    handler.WriteExceptionReport();
    struct stat st {};
    EXPECT_NE(stat(path.c_str(), &st), 0) << "no report without the report action";
    handler.RegisterClient(&client, false, 0);
}

TEST(ExceptionHandlerReport, AReportThatCannotBeOpenedIsSkippedAndTheStagesStillRun) {
    NamedClient client("c");
    ExceptionHandler handler(true);
    handler.SetReportDirectory("/nonexistent-folder/");
    handler.SetName("r.txt");
    handler.RegisterClient(&client, true, 0);
    gCalls.clear();
    EXPECT_EQ(handler.SimulateExceptionHandling(3), 0);
    EXPECT_EQ(Order(ExceptionHandler::kEventExceptionBegin), std::vector<std::string>{"c"});
    EXPECT_EQ(Order(ExceptionHandler::kEventExceptionEnd), std::vector<std::string>{"c"});
    handler.RegisterClient(&client, false, 0);
    gCalls.clear();
}

std::string ReportLine(const std::string& text, const std::string& key) {
    const size_t at = text.find("\r\n" + key + ": ");
    if (at == std::string::npos) return {};
    const size_t start = at + 2 + key.size() + 2;
    return text.substr(start, text.find("\r\n", start) - start);
}

// Simulated and thrown exceptions are handled on the calling thread.
TEST(ExceptionHandlerReport, SimulatedAndThrownExceptionsAreReportedOnTheCallingThread) {
    TempDir folder("debug-report");
    ExceptionHandler handler(true);
    handler.SetReportDirectory(folder.path().c_str());
    handler.SetName("r.txt");
    const std::string path = folder / "r.txt";
    const std::string self = "sys id: " + std::to_string(vel::platform::mach::currentThreadPort()) + ",";

    EXPECT_EQ(handler.SimulateExceptionHandling(11), 0);
    std::string text = Quarn::Test::ReadFile(path);
    EXPECT_EQ(ReportLine(text, "Type"), "Simulated exception 11");
    EXPECT_NE(ReportLine(text, "Thread").find(self), std::string::npos) << text;
    EXPECT_EQ(handler.GetExceptionInfo()->mType, 11u);

    // Guarded calls catch only with the thrown-exception type enabled.
    EXPECT_THROW(handler.RunGuarded([](void*) { throw std::runtime_error("direct"); }, nullptr), std::runtime_error);
    ASSERT_TRUE(handler.SetType(MachExceptionHandler::kTypeThrownExceptions));
    ASSERT_TRUE(handler.Enable(true));
    EXPECT_TRUE(handler.RunGuarded([](void*) { throw std::runtime_error("boom"); }, nullptr));
    text = Quarn::Test::ReadFile(path);
    EXPECT_EQ(ReportLine(text, "Type"), "boom");
    EXPECT_NE(ReportLine(text, "Thread").find(self), std::string::npos);
    EXPECT_GT(handler.GetExceptionInfo()->mCallstackCount, 0u);

    EXPECT_EQ(handler.RunGuarded([](void*) -> intptr_t { throw 42; }, nullptr), 0);
    EXPECT_EQ(ReportLine(Quarn::Test::ReadFile(path), "Type"), "generic");
    EXPECT_EQ(handler.RunGuarded([](void* value) -> intptr_t { return reinterpret_cast<intptr_t>(value); },
                                 reinterpret_cast<void*>(intptr_t(77))),
              77);
    struct Runnable : Quarn::Thread::IRunnable {
        intptr_t Run(void*) override { throw std::logic_error("runnable"); }
    } runnable;
    EXPECT_EQ(handler.RunGuarded(&runnable, nullptr), 0);
    EXPECT_EQ(ReportLine(Quarn::Test::ReadFile(path), "Type"), "runnable");

    // Forward mode hands a new exception to the caller after the report.
    handler.SetMode(MachExceptionHandler::kModeForward, -1);
    EXPECT_THROW(handler.RunGuarded([](void*) { throw std::runtime_error("passed on"); }, nullptr), std::exception);
    EXPECT_EQ(ReportLine(Quarn::Test::ReadFile(path), "Type"), "passed on");
}

struct sigaction CurrentAction(int signal) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action;
}

bool SameAction(const struct sigaction& a, const struct sigaction& b) {
    constexpr int kRestorer = 0x04000000;  // the C library adds its own return trampoline
    return (a.sa_flags & ~kRestorer) == (b.sa_flags & ~kRestorer) &&
           reinterpret_cast<void*>(a.sa_sigaction) == reinterpret_cast<void*>(b.sa_sigaction);
}

TEST(ExceptionHandlerPlatform, EnablingRegistersTheSignalsAndDisablingGivesBackThePreviousActions) {
    const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    struct sigaction before[5];
    for (int i = 0; i < 5; ++i) before[i] = CurrentAction(signals[i]);
    const struct sigaction trapBefore = CurrentAction(SIGTRAP);
    {
        ExceptionHandler handler(true);
        EXPECT_TRUE(handler.IsInitialized());
        EXPECT_FALSE(handler.IsEnabled());
        EXPECT_EQ(handler.GetMode(nullptr), MachExceptionHandler::kModeDefault);
        ASSERT_TRUE(handler.Enable(true));
        EXPECT_TRUE(handler.IsEnabled());
        for (int i = 0; i < 5; ++i) {
            const struct sigaction now = CurrentAction(signals[i]);
            EXPECT_FALSE(SameAction(now, before[i])) << signals[i];
            EXPECT_TRUE(now.sa_flags & SA_ONSTACK);
        }
        EXPECT_TRUE(SameAction(CurrentAction(SIGTRAP), trapBefore)) << "SIGTRAP is not taken";
        stack_t stack{};
        ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
        EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0) << "the enabling thread has an alternate stack";

        // Type changes re-register (true) unless the type stays (false).
        EXPECT_TRUE(handler.SetType(2));
        EXPECT_TRUE(handler.IsEnabled());
        EXPECT_FALSE(handler.SetType(3));
        ASSERT_TRUE(handler.Enable(false));
        EXPECT_FALSE(handler.IsEnabled());
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(SameAction(CurrentAction(signals[i]), before[i])) << signals[i];

        // Type 0 cannot be enabled; type 1 enables without touching the signals.
        ASSERT_TRUE(handler.SetType(MachExceptionHandler::kTypeNone));
        EXPECT_FALSE(handler.Enable(true));
        ASSERT_TRUE(handler.SetType(MachExceptionHandler::kTypeThrownExceptions));
        EXPECT_TRUE(handler.Enable(true));
        EXPECT_TRUE(handler.IsEnabled());
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(SameAction(CurrentAction(signals[i]), before[i]));

        ASSERT_TRUE(handler.SetType(3));  // installed with type 1: withdrawn, then registered for signals
        EXPECT_TRUE(handler.IsEnabled());
        EXPECT_FALSE(SameAction(CurrentAction(SIGSEGV), before[0]));
    }
    // Destruction withdraws.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(SameAction(CurrentAction(signals[i]), before[i])) << signals[i];
}

TEST(ExceptionHandlerPlatform, ModesAndTheExitSwitch) {
    ExceptionHandler handler(false);
    int code = 0;
    EXPECT_EQ(handler.GetMode(&code), MachExceptionHandler::kModeDefault);
    EXPECT_EQ(code, -1);
    handler.SetExitOnException(true);
    EXPECT_TRUE(handler.GetExitOnException());
    EXPECT_EQ(handler.GetMode(&code), MachExceptionHandler::kModeExit);
    handler.SetMode(2, 7);
    EXPECT_EQ(handler.GetMode(&code), 2);
    EXPECT_EQ(code, 7);
    handler.SetExitOnException(false);
    EXPECT_EQ(handler.GetMode(&code), MachExceptionHandler::kModeDefault);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(handler.GetAction(), ~0);  // all bits by default; the report switch only adds the folder
    EXPECT_EQ(handler.GetCallstackRepFlags(), 11);
}

TEST(ExceptionHandlerPlatform, ThreadNamesOfTheThreadLibraryByKernelId) {
    static std::atomic<uint32_t> tid{0};
    static std::atomic<bool> release{false};
    tid.store(0);
    release.store(false);
    Quarn::Thread::ThreadParameters parameters;
    parameters.mpName = "a thread name longer than the system keeps";
    Quarn::Thread::Thread thread;
    thread.Begin(
            [](void*) -> intptr_t {
                tid.store(vel::platform::mach::currentThreadPort());
                while (!release.load()) std::this_thread::yield();
                return 0;
            },
            nullptr, &parameters);
    while (tid.load() == 0) std::this_thread::yield();
    char name[64];
    EXPECT_TRUE(MachExceptionHandler::FindThreadName(tid.load(), name, sizeof name));
    EXPECT_STREQ(name, "a thread name longer than the system keeps");
    EXPECT_TRUE(MachExceptionHandler::FindThreadName(tid.load(), name, 7));
    EXPECT_STREQ(name, "a thre");
    EXPECT_FALSE(MachExceptionHandler::FindThreadName(1, name, sizeof name));
    EXPECT_STREQ(name, "");
    release.store(true);
    thread.WaitForEnd();
}

// An exception that leaves a guarded call ends it, so the platform handler can go; without one
// the handler answers its defaults and runs guarded calls directly.
TEST(ExceptionHandlerPlatform, WithoutAPlatformHandler) {
    ExceptionHandler handler(false);
    EXPECT_THROW(handler.RunGuarded([](void*) { throw std::runtime_error("escapes"); }, nullptr), std::runtime_error);
    ASSERT_TRUE(handler.DestroyPlatformHandler());
    EXPECT_FALSE(handler.IsInitialized());
    EXPECT_FALSE(handler.Enable(true));
    EXPECT_FALSE(handler.IsEnabled());
    EXPECT_FALSE(handler.SetType(MachExceptionHandler::kTypeThrownExceptions));
    EXPECT_EQ(handler.GetMode(nullptr), MachExceptionHandler::kModeDefault);
    EXPECT_EQ(handler.GetExceptionInfo(), nullptr);
    EXPECT_EQ(handler.RunGuarded([](void*) -> intptr_t { return 5; }, nullptr), 5);
    EXPECT_EQ(handler.SimulateExceptionHandling(1), MachExceptionHandler::kBusy);
    ASSERT_TRUE(handler.CreatePlatformHandler());
    EXPECT_TRUE(handler.IsInitialized());
}

TEST(ExceptionHandlerDump, DumpFileOperationsActOnTheDumpPath) {
    TempDir folder("debug-dump");
    ExceptionHandler handler(false);
    handler.SetReportDirectory(folder.path().c_str());
    handler.SetName("r.txt");
    EXPECT_EQ(handler.ReadDumpFile(nullptr, 1), -1);
    EXPECT_FALSE(handler.OpenDumpFile());
    Quarn::Test::WriteFile(folder / "r.mdmp", "dump");
    Quarn::Test::WriteFile(folder / "r.txt", "text");
    ASSERT_TRUE(handler.OpenDumpFile());
    EXPECT_FALSE(handler.OpenDumpFile());
    char buffer[4];
    EXPECT_EQ(handler.ReadDumpFile(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "dump");
    EXPECT_EQ(handler.ReadDumpFile(buffer, 1), -1);
    handler.CloseDumpFile();
    EXPECT_TRUE(handler.DeleteReportFiles(0));
    EXPECT_TRUE(handler.DeleteReportFiles(3));
    EXPECT_FALSE(handler.DeleteReportFiles(1)) << "already gone";
}

}  // namespace
