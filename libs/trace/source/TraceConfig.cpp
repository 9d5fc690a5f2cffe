#include <quarn/io/FileOperations.h>
#include <quarn/io/IniFile.h>
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>
#include <quarn/trace/Server.h>
#include <quarn/trace/TraceConfig.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace Quarn::Trace {

namespace {

constexpr size_t kUtf8Capacity = 1024;

// Whether the key is there; its value goes to value.
bool ReadValue(IO::IniFile& ini, const wchar_t* section, const wchar_t* key, std::wstring& value) {
    quarnstl::basic_string<wchar_t> text;
    bool present = ini.ReadEntry(section, key, text) >= 0;
    value.assign(present ? text.c_str() : L"", present ? text.size() : 0);
    return present;
}

// The value of a key, empty when it is missing.
std::wstring ReadValue(IO::IniFile& ini, const wchar_t* section, const wchar_t* key) {
    std::wstring value;
    ReadValue(ini, section, key, value);
    return value;
}

std::wstring ValueOr(std::wstring value, const wchar_t* fallback) { return value.empty() ? fallback : value; }

bool Is(const std::wstring& value, const wchar_t* keyword) { return StdC::Stricmp(value.c_str(), keyword) == 0; }

std::string ToUtf8(const wchar_t* text, size_t length = size_t(-1)) {
    char buffer[kUtf8Capacity];
    if (StdC::Strlcpy(buffer, text, kUtf8Capacity, length) < 0) return {};
    return buffer;
}

// A configuration value must not choose which file a root process deletes or truncates: only a
// plain name in the current folder is used.
bool IsPlainFileName(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find(L'/') == std::wstring::npos;
}

ILogReporter* MakeReporter(IO::IniFile& ini, const wchar_t* section, const std::string& name, ICoreAllocator* allocator,
                           const char** lineEnd) {
    std::wstring type = ValueOr(ReadValue(ini, section, L"Type"), L"debugger");
    *lineEnd = "\n";
    if (Is(type, L"debugger"))
        return new (allocator, "QuarnTrace/LogReporterDebugger", 0) LogReporterDebugger(name.c_str());
    if (Is(type, L"stdio"))
        return new (allocator, "QuarnTrace/LogReporterStdio", 0) LogReporterStdio("LogReporterStdio", stdout);
    if (Is(type, L"dialog"))
        return new (allocator, "QuarnTrace/LogReporterDialog", 0)
                LogReporterDialog(name.c_str(), TraceHelper::kOutputLog);
    if (!Is(type, L"file")) return nullptr;

    // Only a missing name falls back to the section's; an empty one is no plain file name.
    std::wstring fileName;
    if (!ReadValue(ini, section, L"Filename", fileName)) fileName = std::wstring(section) + L".log";
    if (!IsPlainFileName(fileName)) return nullptr;
    std::string path = ToUtf8(fileName.c_str());
    if (path.empty()) return nullptr;
    IO::File::Remove(path.c_str());
    *lineEnd = "\r\n";
    return new (allocator, "QuarnTrace/LogReporterFile", 0) LogReporterFile(name.c_str(), path.c_str());
}

// Items "group:level" separated by ','; leading and repeated ':' are skipped, anything after the
// level is ignored, and an item without both parts is unused. Spaces belong to the names.
void ApplyFilterItems(LogFilterGroupLevels& filter, const std::wstring& value) {
    size_t at = 0;
    while (at <= value.size()) {
        size_t end = value.find(L',', at);
        if (end == std::wstring::npos) end = value.size();
        std::wstring item = value.substr(at, end - at);
        at = end + 1;

        size_t groupStart = item.find_first_not_of(L':');
        if (groupStart == std::wstring::npos) continue;
        size_t groupEnd = item.find(L':', groupStart);
        if (groupEnd == std::wstring::npos) continue;
        size_t levelStart = item.find_first_not_of(L':', groupEnd);
        if (levelStart == std::wstring::npos) continue;
        size_t levelEnd = item.find(L':', levelStart);
        if (levelEnd == std::wstring::npos) levelEnd = item.size();

        std::string group = ToUtf8(item.c_str() + groupStart, groupEnd - groupStart);
        std::wstring level = item.substr(levelStart, levelEnd - levelStart);
        if (!group.empty()) filter.SetGroupLevel(group.c_str(), ParseLevel(level.c_str()));
    }
}

ILogFormatter* MakeFormatter(const std::wstring& kind, const char* lineEnd, ICoreAllocator* allocator) {
    if (Is(kind, L"prefixed"))
        return new (allocator, "QuarnTrace/PrefixedFormatter", 0) LogFormatterPrefixed("prefixed", lineEnd);
    if (Is(kind, L"simple")) return new (allocator, "QuarnTrace/SimpleFormatter", 0) LogFormatterSimple("simple");
    auto* fancy = new (allocator, "QuarnTrace/FancyFormatter", 0) LogFormatterFancy("fancy");
    if (fancy) {
        fancy->SetFlags(LogFormatterFancy::kFancyGroup | LogFormatterFancy::kFancyLevelName);
        fancy->SetLocationThreshold(kLocationLevel);
    }
    return fancy;
}

}  // namespace

bool ConfigureSection(const wchar_t* sectionName, const wchar_t*, void* context) {
    auto* config = static_cast<ConfigureContext*>(context);
    IServer* server = GetServer();
    if (!config || !config->mpIniFile || !sectionName || !server) return true;
    IO::IniFile& ini = *config->mpIniFile;
    ICoreAllocator* allocator = config->mpAllocator ? config->mpAllocator : Trace::GetAllocator();

    std::string name = ToUtf8(sectionName);
    ILogReporter* reporter = nullptr;
    const char* lineEnd = "\n";
    if (!server->GetReporter(name.c_str(), &reporter, 0) || !reporter) {
        reporter = MakeReporter(ini, sectionName, name, allocator, &lineEnd);
        if (!reporter) return true;
        reporter->AddRef();
        server->AddReporter(reporter, false);
    }

    if (auto* filter = new (allocator, "QuarnTrace/FilterGroupLevels", 0) LogFilterGroupLevels()) {
        filter->SetGroupLevel(nullptr, ParseLevel(ValueOr(ReadValue(ini, sectionName, L"Level"), L"none").c_str()));
        std::wstring items = ReadValue(ini, sectionName, L"Filter");
        if (!items.empty()) ApplyFilterItems(*filter, items);
        reporter->SetFilter(filter);
    }
    std::wstring kind = ValueOr(ReadValue(ini, sectionName, L"Formatter"), L"fancy");
    if (ILogFormatter* formatter = MakeFormatter(kind, lineEnd, allocator)) reporter->SetFormatter(formatter);

    reporter->Release();
    return true;
}

bool ConfigureFromIni(IO::IniFile& iniFile, const wchar_t* sectionName, ICoreAllocator* allocator) {
    const wchar_t* path = iniFile.GetPath();
    if (!path || !IO::File::Exists(path)) return false;
    if (IsShutDown()) return false;
    ITracer* tracer = GetTracer();
    IServer* server = tracer ? static_cast<IServer*>(tracer->AsInterface(kIIDServer)) : nullptr;
    if (!server) return false;

    ConfigureContext context{&iniFile, allocator ? allocator : Trace::GetAllocator()};
    if (sectionName) {
        if (!iniFile.SectionExists(sectionName)) return false;
        ConfigureSection(sectionName, nullptr, &context);
    } else {
        iniFile.EnumSections(ConfigureSection, &context);
    }
    server->RefreshHelpers();
    return true;
}

}  // namespace Quarn::Trace
