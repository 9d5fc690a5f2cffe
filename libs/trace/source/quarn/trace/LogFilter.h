// Filters decide which call sites' messages a reporter takes.
#pragma once

#include <quarn/trace/Trace.h>

#include <map>
#include <string>
#include <vector>

namespace Quarn::Trace {

class ILogFilter : public IUnknown32 {
public:
    static constexpr uint32_t kIID = kIIDLogFilter;
    // True when messages of that call site are to be dropped.
    virtual bool IsFiltered(const TraceHelper* helper) = 0;
    virtual bool IsRecordFiltered(const LogRecord* record) = 0;
    virtual void SetName(const char* name) = 0;
    virtual const char* GetName() const = 0;
    // A new filter (count 0) with the same content, or null.
    virtual ILogFilter* Clone() = 0;
};

// A level threshold per group (names compared ignoring ASCII case) and a default threshold for
// every other group; a message passes when its level is at least the threshold.
class LogFilterGroupLevels : public ILogFilter, public ZoneObject {
public:
    static constexpr uint32_t kCID = kCIDLogFilterGroupLevels;

    explicit LogFilterGroupLevels(ICoreAllocator* allocator = nullptr);
    explicit LogFilterGroupLevels(const char* name, ICoreAllocator* allocator = nullptr);
    LogFilterGroupLevels(const LogFilterGroupLevels&) = delete;
    LogFilterGroupLevels& operator=(const LogFilterGroupLevels&) = delete;

    int32_t AddRef() override { return mnRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t Release() override { return Internal::ReleaseAtOne(mnRefCount, this); }
    void* AsInterface(uint32_t id) override;

    bool IsFiltered(const TraceHelper* helper) override;
    bool IsRecordFiltered(const LogRecord* record) override;
    void SetName(const char* name) override { mName = name ? name : ""; }
    const char* GetName() const override { return mName.c_str(); }
    ILogFilter* Clone() override;

    // A null or empty group name sets the default level.
    void SetGroupLevel(const char* groupName, int32_t level);
    // A null or empty name empties the table and answers false.
    bool RemoveGroup(const char* groupName);
    int32_t GetGroupLevel(const char* groupName) const;
    // Appends the filter's own name copies, in table order; valid while the group stays.
    void GetGroupNames(std::vector<const char*>& names) const;
    void Reset();
    void SetAllocator(ICoreAllocator* allocator) { mpAllocator = allocator ? allocator : Trace::GetAllocator(); }
    int32_t GetDefaultLevel() const { return mnDefaultLevel; }

private:
    struct NoCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    ICoreAllocator* mpAllocator;
    std::atomic<int32_t> mnRefCount{0};
    std::string mName;
    int32_t mnDefaultLevel = kLevelAll;
    std::map<std::string, int32_t, NoCaseLess> mGroups;
};

}  // namespace Quarn::Trace
