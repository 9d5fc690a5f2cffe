// Formatters turn a log record into the text a reporter writes. Each owns its output, valid until
// its next call.
#pragma once

#include <quarn/stdc/Stopwatch.h>
#include <quarn/trace/Trace.h>

#include <string>

namespace Quarn::Trace {

class ILogFormatter : public IUnknown32 {
public:
    static constexpr uint32_t kIID = kIIDLogFormatter;
    virtual const char* FormatRecord(const LogRecord* record) = 0;
    virtual void SetName(const char* name) = 0;
    virtual const char* GetName() const = 0;
    // A new formatter (count 0), or null.
    virtual ILogFormatter* Clone() = 0;
};

// The text with a guaranteed line end, plus the location line from level 100.
class LogFormatterSimple : public ILogFormatter, public ZoneObject {
public:
    static constexpr uint32_t kCID = kCIDLogFormatterSimple;

    explicit LogFormatterSimple(ICoreAllocator* allocator = nullptr) : LogFormatterSimple("", allocator) {}
    explicit LogFormatterSimple(const char* name, ICoreAllocator* allocator = nullptr);

    int32_t AddRef() override { return mnRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t Release() override { return Internal::ReleaseAtOne(mnRefCount, this); }
    void* AsInterface(uint32_t id) override;

    const char* FormatRecord(const LogRecord* record) override;
    void SetName(const char* name) override { mName = name ? name : ""; }
    const char* GetName() const override { return mName.c_str(); }
    // Prefixed formatters have no clone of their own: theirs is a simple formatter.
    ILogFormatter* Clone() override;

protected:
    ICoreAllocator* mpAllocator;
    std::atomic<int32_t> mnRefCount{0};
    std::string mName;
    std::string mOutput;
};

// "[group] text" with the message's own line end replaced by a chosen one; no location line.
class LogFormatterPrefixed : public LogFormatterSimple {
public:
    // The line end is not copied; null appends nothing.
    LogFormatterPrefixed(const char* name, const char* lineEnd, ICoreAllocator* allocator = nullptr)
        : LogFormatterSimple(name, allocator), mpLineEnd(lineEnd) {}

    const char* FormatRecord(const LogRecord* record) override;

private:
    std::string mOutput2;
    const char* mpLineEnd;
};

// Optional time stamps, group and level name in front of the text.
class LogFormatterFancy : public ILogFormatter, public ZoneObject {
public:
    static constexpr uint32_t kCID = kCIDLogFormatterFancy;

    enum Flags : uint16_t {
        kFancyElapsed = 1,       // time on the stopwatch
        kFancyDelta = 2,         // time on the stopwatch, which then restarts
        kFancyMilliseconds = 4,  // milliseconds to the time of bits 0 and 1
        kFancyDate = 8,          // local date and time of day
        kFancyGroup = 16,
        kFancyLevelName = 32,
    };

    explicit LogFormatterFancy(ICoreAllocator* allocator = nullptr) : LogFormatterFancy("", allocator) {}
    explicit LogFormatterFancy(const char* name, ICoreAllocator* allocator = nullptr);

    int32_t AddRef() override { return mnRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t Release() override { return Internal::ReleaseAtOne(mnRefCount, this); }
    void* AsInterface(uint32_t id) override;

    // With no flags and a level below the threshold, the record's own text, unchanged.
    const char* FormatRecord(const LogRecord* record) override;
    void SetName(const char* name) override { mName = name ? name : ""; }
    const char* GetName() const override { return mName.c_str(); }
    ILogFormatter* Clone() override;

    void SetFlags(uint16_t flags) { mnFlags = flags; }
    uint16_t GetFlags() const { return mnFlags; }
    void SetLocationThreshold(int32_t level) { mnLocationThreshold = level; }
    int32_t GetLocationThreshold() const { return mnLocationThreshold; }

protected:
    ICoreAllocator* mpAllocator;
    std::atomic<int32_t> mnRefCount{0};
    std::string mName;
    uint16_t mnFlags = 0;
    int32_t mnLocationThreshold = kLocationLevel;
    StdC::Stopwatch mStopwatch{StdC::Stopwatch::kUnitsMilliseconds, true};
    std::string mOutput;
};

}  // namespace Quarn::Trace
