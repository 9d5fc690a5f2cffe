#include <quarn/stdc/String.h>
#include <quarn/trace/LogFilter.h>

namespace Quarn::Trace {

bool LogFilterGroupLevels::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return StdC::Stricmp(a.c_str(), b.c_str()) < 0;
}

LogFilterGroupLevels::LogFilterGroupLevels(ICoreAllocator* allocator) : LogFilterGroupLevels("", allocator) {}

LogFilterGroupLevels::LogFilterGroupLevels(const char* name, ICoreAllocator* allocator)
    : mpAllocator(allocator ? allocator : Trace::GetAllocator()), mName(name ? name : "") {}

void* LogFilterGroupLevels::AsInterface(uint32_t id) {
    if (id == kIIDLogFilter || id == kIIDUnknown32) return static_cast<ILogFilter*>(this);
    if (id == kCID) return this;
    return nullptr;
}

bool LogFilterGroupLevels::IsFiltered(const TraceHelper* helper) {
    if (!helper) return true;
    return helper->GetLevel() < GetGroupLevel(helper->GetGroupName());
}

bool LogFilterGroupLevels::IsRecordFiltered(const LogRecord* record) {
    return !record || IsFiltered(record->GetHelper());
}

ILogFilter* LogFilterGroupLevels::Clone() {
    auto* copy = new (mpAllocator, "QuarnTrace/LogFilterGroupLevels/LogFilterGroupLevels", 0)
            LogFilterGroupLevels(static_cast<ICoreAllocator*>(nullptr));
    if (!copy) return nullptr;
    copy->mName = mName;
    copy->mnDefaultLevel = mnDefaultLevel;
    copy->mGroups = mGroups;
    return copy;
}

void LogFilterGroupLevels::SetGroupLevel(const char* groupName, int32_t level) {
    if (!groupName || !*groupName) {
        mnDefaultLevel = level;
        return;
    }
    mGroups[groupName] = level;
}

bool LogFilterGroupLevels::RemoveGroup(const char* groupName) {
    if (!groupName || !*groupName) {
        mGroups.clear();
        return false;
    }
    return mGroups.erase(groupName) != 0;
}

int32_t LogFilterGroupLevels::GetGroupLevel(const char* groupName) const {
    if (!groupName || !*groupName) return mnDefaultLevel;
    auto it = mGroups.find(groupName);
    return it == mGroups.end() ? mnDefaultLevel : it->second;
}

void LogFilterGroupLevels::GetGroupNames(std::vector<const char*>& names) const {
    for (const auto& [name, level] : mGroups) names.push_back(name.c_str());
}

void LogFilterGroupLevels::Reset() {
    mnDefaultLevel = kLevelAll;
    mGroups.clear();
}

}  // namespace Quarn::Trace
