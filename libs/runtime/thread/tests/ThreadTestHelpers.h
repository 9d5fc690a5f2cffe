// Helpers of the thread library's tests: assertion capture and child runs of
// this test binary (under another user, a faked clock or a narrowed processor set).
#pragma once

#include <quarn/thread/Runnable.h>
#include <quarn/thread/ThreadBase.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace QuarnThreadTest {

// Collects the texts of the thread library's assertion hook while alive.
class AssertionCapture {
public:
    AssertionCapture();
    ~AssertionCapture();
    std::vector<std::string> Texts();

private:
    static void Hook(const char* text, void* context);
    std::mutex mMutex;
    std::vector<std::string> mTexts;
};

struct ChildResult {
    int exitCode = -1;   // -1 when the child did not exit normally
    std::string output;  // stdout and stderr together
};

// Runs argv[0] (a path) with the extra environment entries; waits for it.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});

// The path of this test binary.
std::string SelfPath();

// The calling thread's kernel id, and the OS name of a thread of this process.
Quarn::Thread::SysThreadId KernelTid();
std::string ReadComm(Quarn::Thread::SysThreadId tid);

// Arguments that run one child test of this binary ("Child.<name>").
std::vector<std::string> ChildTestArguments(const std::string& name);
// The environment entry that registers the child tests.
std::string ChildEnvironment();

// Registers a test that exists only in child runs of the binary.
struct ChildTestRegistration {
    ChildTestRegistration(const char* name, std::function<void()> body);
};

#define QUARN_CHILD_TEST(name)                                                                            \
    static void QuarnChildTest_##name();                                                                  \
    static ::QuarnThreadTest::ChildTestRegistration sQuarnChildTest_##name(#name, QuarnChildTest_##name); \
    static void QuarnChildTest_##name()

// Checks that a child test passed, with its output in the failure message.
void ExpectChildPassed(const ChildResult& result);

}  // namespace QuarnThreadTest

namespace QuarnThreadTest {

// Pass-through run wrappers installed process-wide (once) that count the
// threads of this library that are running their body now, and the most at once.
void InstallCountingWrappers();
int LiveWrappedThreads();
int MostWrappedThreads();
void ResetMostWrappedThreads();
intptr_t CountingFunctionWrapper(Quarn::Thread::RunnableFunction function, void* context);

}  // namespace QuarnThreadTest
