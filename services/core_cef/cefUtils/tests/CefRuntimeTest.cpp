#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/services/cefUtils/CefRuntime.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using vel::foundation::AssertLevel;
using vel::foundation::WorkItem;
using vel::foundation::WorkQueueHandle;
using namespace vel::services::cefUtils;

constexpr const char kNotSet[] = "Failed to initialize CEF. Runtime parameters were not set";
constexpr const char kMainThreadCondition[] = "foundation::isCurrentThreadQueue(foundation::getMainQueue())";

// The test thread serves "main", as the Qt main thread does in the launch helper.
class CefRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        vel::foundation::testing::initWorkQueueSystemForTests(
                {{"main", {}}, {"inline", [](WorkItem&& item) { item.execute(); }}}, "inline");
        vel::foundation::setCurrentThreadQueue(vel::foundation::getMainQueue());
        detail::clearStoredParameters();
        asserts.clear();
    }
    void TearDown() override {
        detail::clearStoredParameters();
        vel::foundation::termWorkQueueSystem();
    }

    vel::foundation::testing::AssertRecorder asserts;
};

TEST_F(CefRuntime, WithoutStoredParametersTheRuntimeIsNotReady) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        asserts.clear();
        auto ready = ensureWebRuntimeReady();
        ASSERT_TRUE(ready.isError());
        EXPECT_EQ(ready.peekErrorUnchecked().code, CefInitErrorCode::RuntimeUnavailable);
        EXPECT_EQ(static_cast<int>(ready.peekErrorUnchecked().code), 0);
        EXPECT_EQ(ready.peekErrorUnchecked().message, kNotSet);
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u) << "attempt " << attempt;
        EXPECT_EQ(reports[0].level, AssertLevel::Error);
        EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
        EXPECT_EQ(reports[0].function, "ensureWebRuntimeReady");
        EXPECT_EQ(reports[0].message, kNotSet);
    }
    EXPECT_TRUE(isColdStart());
}

TEST_F(CefRuntime, DeferredParametersMakeItReady) {
    static char name[] = "helper";
    static char* argv[] = {name, nullptr};
    const CefInitParams params(1, argv, true, "/opt/quarn/QuarnCefSubProcess");
    EXPECT_EQ(params.argc, 1);
    EXPECT_EQ(params.argv, argv);
    EXPECT_EQ(params.subProcessPath, "/opt/quarn/QuarnCefSubProcess");
    EXPECT_EQ(params.bundlePath, vel::PlatformUtils::getMainBundlePath());
    EXPECT_EQ(params.frameworkPath, vel::PlatformUtils::getFrameworksPath() + "/Chromium Embedded Framework.framework");

    auto immediate = init(params, CefInitOptions{true});
    ASSERT_TRUE(immediate.isError()) << "no browser runtime is linked";
    EXPECT_EQ(immediate.peekErrorUnchecked().code, CefInitErrorCode::InitializeFailed);
    EXPECT_EQ(immediate.peekErrorUnchecked().message, "Failed to initialize CEF");
    EXPECT_FALSE(isInMemoryProfile());
    EXPECT_TRUE(ensureWebRuntimeReady().isError()) << "the immediate call stored nothing";

    asserts.clear();
    EXPECT_TRUE(init(params, CefInitOptions{false}).isOk());
    EXPECT_TRUE(isInMemoryProfile());
    EXPECT_TRUE(ensureWebRuntimeReady().isOk());
    EXPECT_TRUE(ensureWebRuntimeReady().isOk());
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(CefRuntime, OffTheMainThreadItIsAFatalReport) {
    EXPECT_TRUE(init(CefInitParams(), CefInitOptions{}).isOk());
    bool ok = false;
    std::thread worker([&] { ok = ensureWebRuntimeReady().isOk(); });
    worker.join();
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, kMainThreadCondition);
    EXPECT_EQ(reports[0].message, "CEF web runtime must be initialized on the main thread");
    // The handler returns: the check after it still runs.
    EXPECT_TRUE(ok);
}

}  // namespace
