#pragma once
// The records a report starts from: the common part BugData and one record per kind.
// Records are plain data: texts are the caller's pointers (kept alive until the report
// has run) or fixed texts inside the record; server and session records share their
// context text by reference.
#include <quarn/mirelock/FixedText.h>

#include <cstdint>
#include <memory>

namespace Quarn::Mirelock {

// A text held by reference count; the last holder frees it.
using SharedText = std::shared_ptr<const char>;
// A shared copy of text; null for a null text.
SharedText MakeSharedText(const char* text);

// The screenshot a report may carry; the pixels stay the caller's.
struct ScreenshotImage {
    int32_t mWidth = 0;
    int32_t mHeight = 0;
    int32_t mRowPitch = 0;     // bytes from one row to the next
    int32_t mPixelStride = 0;  // bytes from one pixel to the next
    // How a pixel's bytes give channels c0 (low) to c2 (high):
    // 0 bytes 0-2 as c0 c1 c2; 1 bytes 1-3 as c0 c1 c2; 2 bytes 0-2 as c2 c1 c0;
    // 3 a little-endian word of three 10-bit fields (c0 bits 20-29, c1 10-19,
    // c2 0-9); any other format reads as 0.
    int32_t mPixelFormat = 1;
    // 1, 2, 3 shrink by 2, 4, 8 in each direction; other values keep the size.
    int32_t mDownsampleLevel = 0;
    const uint8_t* mpPixels = nullptr;  // row 0; null without a screenshot
};

// One thread of a crash report.
class ThreadInfo {
public:
    static constexpr int32_t kMaxAddresses = 20;

    uint64_t GetId() const { return mId; }
    void SetId(uint64_t id) { mId = id; }  // 0 means no thread
    const char* GetName() const { return mName.Get(); }
    void SetName(const char* name) { mName.Set(name); }  // at most 15 characters
    void* GetPc() const { return mpPc; }
    void SetPc(void* pc) { mpPc = pc; }
    bool GetCrashed() const { return mCrashed; }
    void SetCrashed(bool crashed) { mCrashed = crashed; }
    int32_t GetAddressCount() const { return mAddressCount; }
    void* GetAddress(int32_t index) const;
    // A 21st address changes nothing.
    void AddAddress(void* address);

private:
    uint64_t mId = 0;
    FixedText<16> mName;
    void* mpPc = nullptr;
    bool mCrashed = false;
    void* mAddresses[kMaxAddresses] = {};
    int32_t mAddressCount = 0;
};

class BugData {
public:
    static constexpr size_t kSessionIdCapacity = 33;

    BugData() = default;
    // Copies at most 32 characters of the session id.
    BugData(const char* buildSignature, const char* sku, const char* sessionId);
    virtual ~BugData() = default;
    BugData(const BugData&) = default;
    BugData& operator=(const BugData&) = default;

    const char* mBuildSignature = nullptr;
    const char* mSku = nullptr;
    const char* mTitleIdType = nullptr;
    FixedText<kSessionIdCapacity> mSessionId;
    ScreenshotImage mScreenshot;
    const uint8_t* mpMemoryDump = nullptr;
    uint32_t mMemoryDumpSize = 0;
    int32_t mSequenceNumber = 0;
};

constexpr int32_t kMaxStackAddresses = 50;

class CrashData : public BugData {
public:
    static constexpr int32_t kMaxThreads = 20;

    CrashData() = default;
    CrashData(const char* buildSignature, const char* sku, const char* sessionId)
        : BugData(buildSignature, sku, sessionId) {}
    void Reset();
    // Stores a copy when its id is not 0 and fewer than 20 threads are held.
    void AddThread(const ThreadInfo& thread);

    void* mpContext = nullptr;  // for the stack capture; written nowhere
    int32_t mCode = 0;          // written nowhere
    void* mStack[kMaxStackAddresses] = {};
    int32_t mStackCount = 0;
    void* mAbsoluteStack[kMaxStackAddresses] = {};
    int32_t mAbsoluteStackCount = 0;
    const char* mContextData = nullptr;
    const char* mCategoryId = nullptr;
    ThreadInfo mThreads[kMaxThreads];
    int32_t mThreadCount = 0;
};

// Severity values of an assert.
constexpr int32_t kSeverityFatal = 1;
constexpr int32_t kSeverityWarning = 2;
constexpr int32_t kSeverityError = 3;
constexpr int32_t kSeverityFailure = 4;

class AssertData : public BugData {
public:
    AssertData() = default;
    AssertData(const char* buildSignature, const char* sku, const char* sessionId)
        : BugData(buildSignature, sku, sessionId) {}
    void Reset();

    void* mStack[kMaxStackAddresses] = {};
    int32_t mStackCount = 0;
    void* mAbsoluteStack[kMaxStackAddresses] = {};
    int32_t mAbsoluteStackCount = 0;
    const char* mCategoryId = nullptr;
    const char* mCondition = nullptr;
    const char* mMessage = nullptr;
    const char* mFile = nullptr;
    const char* mFunction = nullptr;
    int32_t mLine = -1;
    int32_t mSeverity = 0;
    const char* mContextData = nullptr;
};

class DesyncData : public BugData {
public:
    DesyncData() { ClearMemoryDump(); }
    DesyncData(const char* buildSignature, const char* sku, const char* sessionId)
        : BugData(buildSignature, sku, sessionId) {
        ClearMemoryDump();
    }
    void Reset();

    const char* mDesyncData = nullptr;
    const char* mCategoryId = nullptr;
    const char* mDesyncId = nullptr;
    int32_t mGroup = 0;

private:
    void ClearMemoryDump() {
        mpMemoryDump = nullptr;
        mMemoryDumpSize = 0;
    }
};

// Server error kinds; -1 takes the error text.
constexpr int32_t kServerErrorText = -1;
constexpr int32_t kServerConnectionFailure = 0;
constexpr int32_t kServerDisconnect = 1;

class ServerData : public BugData {
public:
    ServerData() = default;
    ServerData(const char* buildSignature, const char* sku, const char* sessionId)
        : BugData(buildSignature, sku, sessionId) {}
    void Reset();

    const char* mCategoryId = nullptr;
    const char* mServerName = nullptr;
    const char* mServerType = nullptr;
    const char* mErrorText = nullptr;
    SharedText mContextData;
    int32_t mErrorKind = kServerErrorText;
};

// Session types.
constexpr int32_t kSessionBoot = 0;
constexpr int32_t kSessionGameStart = 1;
constexpr int32_t kSessionLogin = 2;

class SessionData : public BugData {
public:
    SessionData() = default;
    SessionData(const char* buildSignature, const char* sku, const char* sessionId)
        : BugData(buildSignature, sku, sessionId) {}
    void Reset();

    int32_t mSessionType = -1;
    const char* mServerType = nullptr;
    const char* mServerName = nullptr;
    SharedText mContextData;
};

}  // namespace Quarn::Mirelock
