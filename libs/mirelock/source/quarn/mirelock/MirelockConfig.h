#pragma once
// The record a host fills and hands to the report manager: the allocator, the report
// switches and limits, the identity texts of every XML report and JSON event, the
// uploaders' settings and the system description. Plain data, copied whole.
#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/mirelock/FixedText.h>
#include <quarn/mirelock/SystemConfig.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::Mirelock {

// What an uploader tells the host about one post: when it has finished, and also for a
// post it meant to make but could not. Valid during the call.
struct UploadResult {
    static constexpr size_t kBodySize = 512;

    uint8_t json = 0;              // 0 the XML report's post, 1 the JSON event's
    int32_t httpStatus = 0;        // the response's status; 0 when none came
    uint8_t body[kBodySize] = {};  // zero-filled
    int32_t type = 0;              // the report kind's code (1 session, 2 crash, 7, 8, 9, 10)
    // True only when the request completed with a status from 200 to 299.
    bool succeeded = false;
};
using UploadCallback = void (*)(const UploadResult* result, void* userData);

// mMode values.
constexpr int32_t kModeTest = 1;
constexpr int32_t kModeProduction = 2;

struct MirelockConfig {
    static constexpr size_t kIdentifierCapacity = 256;  // the hashed device and user ids
    static constexpr size_t kModuleInfoCapacity = 30720;
    static constexpr uint8_t kMinCategoryFrames = 1;
    static constexpr uint8_t kMaxCategoryFrames = 5;

    MirelockConfig() = default;

    // Every allocation of the manager, its uploaders and buffers; the host sets it.
    Quarn::Allocator::ICoreAllocator* mpAllocator = nullptr;
    int32_t mMode = kModeProduction;
    bool mReportScreenshot = true;
    bool mAssertScreenshot = false;
    int32_t mStartDownsampleLevel = 0;
    bool mAssertsInProduction = false;
    bool mMemoryDump = true;
    // Writes the absolutestack element; the stack list then holds module offsets.
    bool mAbsoluteStack = true;
    bool mWriteXmlFile = false;
    bool mWriteJsonFile = false;
    bool mUpload = true;
    bool mAppendToFiles = false;
    // Texts the host keeps alive for the manager's life.
    const char* mXmlFilePath = nullptr;
    const char* mJsonFilePath = nullptr;
    const char* mSku = nullptr;
    const char* mTitleIdType = nullptr;
    const char* mBuildSignature = nullptr;
    bool mSendJson = false;
    bool mSendXml = true;
    bool mAsyncAssert = false;
    // The JSON event's texts; didm, pidm, exp_info and subs are raw JSON.
    FixedText<64> mEtPrefix{"client"};
    FixedText<64> mRel{"prod"};
    FixedText<32> mPlat;
    FixedText<32> mMac;
    FixedText<8> mLoc;
    FixedText<32> mPidt;
    FixedText<64> mPid;
    FixedText<128> mLev;
    FixedText<64> mLevName;
    FixedText<16> mDob;
    FixedText<1024> mCustom;  // one JSON object, or empty
    FixedText<1024> mDidm;
    FixedText<256> mPidm;
    FixedText<128> mExpInfo;
    FixedText<1024> mSubs;
    FixedText<64> mGameMode;
    FixedText<64> mModeType;
    FixedText<64> mGameType;
    FixedText<64> mMap;
    FixedText<128> mMid;
    FixedText<128> mGoid;
    bool mIsSess = true;
    bool mIsPlayer = true;
    bool mIsMlu = false;
    int64_t mGid = 0;
    bool mOverwriteOldest = false;
    int32_t mUploadsPerMinute = 10;
    void* mpCallbackUserData = nullptr;
    UploadCallback mUploadCallback = nullptr;

    // The user agreed to identifying data: screenshots, context data, the hashed user
    // id and the pid texts.
    void SetOptIn(bool optIn) { mOptIn = optIn; }
    bool GetOptIn() const { return mOptIn; }
    // Copied cut to 255 characters; a null text changes nothing.
    void SetHashedDeviceId(const char* text) { mHashedDeviceId.Set(text); }
    const char* GetHashedDeviceId() const { return mHashedDeviceId.Get(); }
    void SetHashedUserId(const char* text) { mHashedUserId.Set(text); }
    const char* GetHashedUserId() const { return mHashedUserId.Get(); }
    // Up to 30719 characters; a null text changes nothing.
    void SetModuleInfo(const char* text) { mModuleInfo.Set(text); }
    const char* GetModuleInfo() const { return mModuleInfo.Get(); }

    void SetCrashReports(bool on) { mCrashReports = on; }
    bool GetCrashReports() const { return mCrashReports; }
    void SetDesyncReports(bool on) { mDesyncReports = on; }
    bool GetDesyncReports() const { return mDesyncReports; }
    void SetAssertReports(bool on) { mAssertReports = on; }
    bool GetAssertReports() const { return mAssertReports; }
    void SetServerReports(bool on) { mServerReports = on; }
    bool GetServerReports() const { return mServerReports; }
    void SetSessionReports(bool on) { mSessionReports = on; }
    bool GetSessionReports() const { return mSessionReports; }
    void SetAllReports(bool on);

    // Stack frames (1 to 5) that make a crash category id when none is given; 0 is
    // stored as 1 and anything above 5 as 5.
    void SetCategoryFrames(uint8_t frames);
    uint8_t GetCategoryFrames() const { return mCategoryFrames; }

    void SetSystemConfig(const SystemConfig& config) { mSystemConfig = config; }
    const SystemConfig& GetSystemConfig() const { return mSystemConfig; }
    void GetSystemConfig(SystemConfig& out) const { out = mSystemConfig; }

private:
    bool mOptIn = false;
    FixedText<kIdentifierCapacity> mHashedDeviceId;
    FixedText<kIdentifierCapacity> mHashedUserId;
    FixedText<kModuleInfoCapacity> mModuleInfo;
    bool mCrashReports = true;
    bool mDesyncReports = true;
    bool mAssertReports = true;
    bool mServerReports = true;
    bool mSessionReports = true;
    uint8_t mCategoryFrames = kMinCategoryFrames;
    SystemConfig mSystemConfig;
};

}  // namespace Quarn::Mirelock
