// What the report manager's tests share: a manager on the counting test allocator posting
// to the crash-service stand-in (XML only unless a test asks for more), the callback's
// results gathered from any thread, the tick held by the test, and the markers that tell
// which report a posted body is.
#pragma once

#include "MirelockTestKit.h"

#include <quarn/mirelock/MirelockMgr.h>
#include <quarn/mirelock/MirelockSources.h>
#include <quarn/mirelock/ReportUploader.h>
#include <quarn/mirelock/ServiceUrls.h>
#include <quarn/test/CrashService.h>
#include <quarn/test/TestAllocator.h>

#include <netsdk/core/NetConn.h>
#include <netsdk/core/Tolm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Quarn::Mirelock::Kit {

// The tick the manager reads while a test holds it.
inline std::atomic<uint32_t> gHeldTick{0};
inline uint32_t HeldTick() { return gHeldTick.load(); }

inline void ClearServiceUrls() {
    for (int32_t mode : {0, 1, 2}) {
        SetReportServiceUrl(mode, nullptr);
        SetTelemetryServiceUrl(mode, nullptr);
    }
}

inline bool NetworkOpen() { return NetConnStatus(TolmFourCc("open"), 0, nullptr, 0) == 1; }

// What the callback was told, from whichever thread told it.
class Results {
public:
    static void Record(const UploadResult* result, void* user) {
        auto* self = static_cast<Results*>(user);
        const std::lock_guard<std::mutex> lock(self->mMutex);
        self->mResults.push_back(*result);
    }
    std::vector<UploadResult> All() const {
        const std::lock_guard<std::mutex> lock(mMutex);
        return mResults;
    }
    // Results told as failed: not succeeded, no status.
    size_t Failed(int32_t type = 0) const {
        size_t count = 0;
        for (const UploadResult& r : All()) count += !r.succeeded && r.httpStatus == 0 && (type == 0 || r.type == type);
        return count;
    }
    size_t Succeeded() const {
        size_t count = 0;
        for (const UploadResult& r : All()) count += r.succeeded;
        return count;
    }
    size_t Size() const { return All().size(); }

private:
    mutable std::mutex mMutex;
    std::vector<UploadResult> mResults;
};

// "[<word>-<n>]": the marker a test puts into a report's context to find it again.
inline std::string Marker(const std::string& word, int n) { return "[" + word + "-" + std::to_string(n) + "]"; }
// The first marker in a posted body, or "" without one.
inline std::string MarkerIn(const std::string& body) {
    static const std::regex marker("\\[[a-z]+-[0-9]+(-[0-9]+)?\\]");
    std::smatch match;
    return std::regex_search(body, match, marker) ? match.str() : std::string();
}

// The text of the first element of that name ("" without one).
inline std::string Element(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const size_t start = xml.find(open);
    if (start == std::string::npos) return {};
    const size_t end = xml.find("</" + name + ">", start);
    return end == std::string::npos ? std::string() : xml.substr(start + open.size(), end - start - open.size());
}

// The addresses of a stack element's " 0x" groups.
inline std::vector<uintptr_t> StackAddresses(const std::string& xml, const std::string& name = "stack") {
    std::vector<uintptr_t> addresses;
    const std::string text = Element(xml, name);
    for (size_t at = text.find(" 0x"); at != std::string::npos; at = text.find(" 0x", at + 3))
        addresses.push_back(static_cast<uintptr_t>(std::stoull(text.substr(at + 3), nullptr, 16)));
    return addresses;
}

class ManagerOracleBase : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_GT(service.port(), 0);
        ClearServiceUrls();
        ASSERT_TRUE(SetReportServiceUrl(kModeTest, service.url().c_str()));
        ASSERT_TRUE(SetTelemetryServiceUrl(kModeTest, service.url("/telemetry").c_str()));
        // The host's own start: the asynchronous kinds post only while the layer runs.
        ASSERT_EQ(NetConnStartup("-noupnp -servicename=MirelockManagerTests"), 0);
        // A fresh id for each test's first manager.
        MirelockMgrBase::SetSessionId("");
        config.mpAllocator = &allocator;
        config.SetOptIn(true);
        config.mUploadCallback = &Results::Record;
        config.mpCallbackUserData = &results;
    }
    void TearDown() override {
        manager.reset();
        SetTickSource(nullptr);
        SetMacTextSource(nullptr);
        SetRandomSource(nullptr);
        ClearServiceUrls();
        for (int i = 0; i < 10 && NetworkOpen(); ++i) NetConnShutdown(kNetConnShutdownWait);
        EXPECT_EQ(allocator.Outstanding(), 0);
    }

    template <typename Manager = MirelockMgr>
    Manager& Make() {
        auto made = std::make_unique<Manager>(config);
        Manager& reference = *made;
        manager = std::move(made);
        return reference;
    }
    // Update until it answers false; false when that takes longer than generous bounds.
    bool Drain(MirelockMgrBase& mgr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (mgr.Update()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The stand-in's requests once it has recorded at least count: it records each before it
    // answers, but hands the record over a pipe, so a test reads it after waiting.
    std::vector<Quarn::Test::CrashService::Request> RequestsAfter(size_t count) {
        EXPECT_TRUE(service.WaitForRequests(count)) << count;
        return service.Requests();
    }

    Quarn::Test::CrashService service;
    Quarn::Test::TestAllocator allocator;
    Results results;
    MirelockConfig config = MakeConfig();
    std::unique_ptr<MirelockMgr> manager;
};

}  // namespace Quarn::Mirelock::Kit
