#pragma once
// The machine a report comes from: device, hardware and operating system, written as
// one JSON object into the systemconfig element of crash, assert and desync reports.
// The host fills it; the library only copies the values (codes and units are the
// host's).
#include <quarn/mirelock/FixedText.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::Mirelock {

// At most 255 characters; longer texts are cut when set.
using SystemText = FixedText<256>;

struct SystemCpu {
    SystemText mId;
    SystemText mBrand;
    int32_t mFrequency = 0;
    int32_t mCores = 0;

    bool IsPresent() const;
};

struct SystemGpu {
    SystemText mId;
    SystemText mName;
    SystemText mVendor;
    SystemText mVendorId;
    SystemText mDirectXVersion;
    int32_t mVideoMemoryDedicated = 0;
    int32_t mVideoMemorySystem = 0;
    int32_t mVideoMemoryShared = 0;
    SystemText mDriverVersion;
    SystemText mDriverVendor;

    bool IsPresent() const;
};

struct SystemMemoryPair {
    int32_t mPhysical = 0;
    int32_t mVirtual = 0;

    bool IsPresent() const { return mPhysical != 0 || mVirtual != 0; }
};

struct SystemMemory {
    SystemMemoryPair mAvailable;
    SystemMemoryPair mTotal;

    bool IsPresent() const { return mAvailable.IsPresent() || mTotal.IsPresent(); }
};

struct SystemHardware {
    SystemCpu mCpu;
    SystemGpu mGpu;
    SystemMemory mMemory;

    bool IsPresent() const { return mCpu.IsPresent() || mGpu.IsPresent() || mMemory.IsPresent(); }
};

struct SystemOperatingSystem {
    static constexpr int32_t kOther = 6;  // OS type and graphics API: named by the "other" text

    SystemText mCommandLine;
    int32_t mOsType = 0;
    SystemText mOsTypeOther;
    SystemText mOsVersion;
    int32_t mGraphicsApi = 0;
    SystemText mGraphicsApiOther;
    SystemText mGraphicsApiVersion;
    SystemText mClientVersion;
    SystemText mLocale;
    SystemText mLanguage;
    SystemText mDistribution;

    bool IsPresent() const;
};

class SystemConfig {
public:
    // The buffer the systemconfig element builds the object in.
    static constexpr size_t kJsonBufferSize = 10248;
    // Each piece of the object is formatted into this many bytes first.
    static constexpr size_t kPieceBufferSize = 288;

    int32_t GetDeviceType() const { return mDeviceType; }
    void SetDeviceType(int32_t value) { mDeviceType = value; }
    const char* GetManufacturer() const { return mManufacturer.Get(); }
    void SetManufacturer(const char* text) { mManufacturer.Set(text); }
    const char* GetModel() const { return mModel.Get(); }
    void SetModel(const char* text) { mModel.Set(text); }
    const char* GetDeviceSku() const { return mDeviceSku.Get(); }
    void SetDeviceSku(const char* text) { mDeviceSku.Set(text); }
    const char* GetFirmwareVersion() const { return mFirmwareVersion.Get(); }
    void SetFirmwareVersion(const char* text) { mFirmwareVersion.Set(text); }
    int32_t GetMainControlDevice() const { return mMainControlDevice; }
    void SetMainControlDevice(int32_t value) { mMainControlDevice = value; }

    const SystemHardware& GetHardware() const { return mHardware; }
    void SetHardware(const SystemHardware& hardware) { mHardware = hardware; }
    const SystemOperatingSystem& GetOperatingSystem() const { return mOperatingSystem; }
    void SetOperatingSystem(const SystemOperatingSystem& system) { mOperatingSystem = system; }
    SystemHardware& Hardware() { return mHardware; }
    SystemOperatingSystem& OperatingSystem() { return mOperatingSystem; }

    // Appends the JSON object to the text in buffer (terminated, capacity bytes) and
    // returns the new length. The buffer never overflows: a piece that does not fit
    // whole is left out. With production set the device sku is written empty. Texts
    // are JSON-escaped; a piece longer than its piece buffer loses characters of its
    // text, never its closing quote.
    size_t WriteJson(char* buffer, size_t capacity, bool production) const;

private:
    int32_t mDeviceType = 0;
    SystemText mManufacturer;
    SystemText mModel;
    SystemText mDeviceSku;
    SystemText mFirmwareVersion;
    int32_t mMainControlDevice = 0;
    SystemHardware mHardware;
    SystemOperatingSystem mOperatingSystem;
};

}  // namespace Quarn::Mirelock
