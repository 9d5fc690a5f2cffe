#include <quarn/stdc/Printf.h>
#include <quarn/trace/LogFormatter.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

namespace Quarn::Trace {

namespace {

// Measures, then formats into the room made at the end of the text.
__attribute__((format(printf, 2, 3))) void AppendFormat(std::string& text, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int n = StdC::Vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (n >= 1) {
        size_t at = text.size();
        text.resize(at + size_t(n) + 1);
        StdC::Vsnprintf(&text[at], size_t(n) + 1, format, again);
        text.resize(at + size_t(n));
    }
    va_end(again);
}

void AppendLocation(std::string& text, const TraceHelper* helper) {
    const TraceLocation* at = helper->GetLocation();
    AppendFormat(text, "%s(%d): %s\n", at->mpFile ? at->mpFile : "", at->mnLine, at->mpFunction ? at->mpFunction : "");
}

void EnsureLineFeed(std::string& text) {
    if (text.empty() || text.back() != '\n') text += '\n';
}

const char* TextOf(const LogRecord* record) { return record && record->GetText() ? record->GetText() : ""; }

const char* GroupOf(const TraceHelper* helper) {
    return helper && helper->GetGroupName() ? helper->GetGroupName() : "";
}

}  // namespace

// ---- simple

LogFormatterSimple::LogFormatterSimple(const char* name, ICoreAllocator* allocator)
    : mpAllocator(allocator ? allocator : Trace::GetAllocator()), mName(name ? name : "") {}

void* LogFormatterSimple::AsInterface(uint32_t id) {
    if (id == kIIDLogFormatter || id == kIIDUnknown32) return static_cast<ILogFormatter*>(this);
    if (id == kCID) return this;
    return nullptr;
}

const char* LogFormatterSimple::FormatRecord(const LogRecord* record) {
    mOutput = TextOf(record);
    EnsureLineFeed(mOutput);
    const TraceHelper* helper = record ? record->GetHelper() : nullptr;
    if (helper && helper->GetLevel() >= kLocationLevel) AppendLocation(mOutput, helper);
    return mOutput.c_str();
}

ILogFormatter* LogFormatterSimple::Clone() {
    return new (mpAllocator, "QuarnTrace/LogFormatterSimple", 0) LogFormatterSimple(mName.c_str(), mpAllocator);
}

// ---- prefixed

const char* LogFormatterPrefixed::FormatRecord(const LogRecord* record) {
    mOutput2.clear();
    AppendFormat(mOutput2, "[%s] %s", GroupOf(record ? record->GetHelper() : nullptr), TextOf(record));
    if (!mOutput2.empty() && mOutput2.back() == '\n') mOutput2.pop_back();
    if (mpLineEnd) mOutput2 += mpLineEnd;
    return mOutput2.c_str();
}

// ---- fancy

LogFormatterFancy::LogFormatterFancy(const char* name, ICoreAllocator* allocator)
    : mpAllocator(allocator ? allocator : Trace::GetAllocator()), mName(name ? name : "") {}

void* LogFormatterFancy::AsInterface(uint32_t id) {
    if (id == kIIDLogFormatter || id == kIIDUnknown32) return static_cast<ILogFormatter*>(this);
    if (id == kCID) return this;
    return nullptr;
}

const char* LogFormatterFancy::FormatRecord(const LogRecord* record) {
    const TraceHelper* helper = record ? record->GetHelper() : nullptr;
    int32_t level = helper ? helper->GetLevel() : 0;
    if (mnFlags == 0 && level < mnLocationThreshold) return TextOf(record);

    mOutput.clear();
    char scratch[32];
    if (mnFlags & (kFancyElapsed | kFancyDelta)) {
        uint64_t ms = mStopwatch.GetElapsedTime();
        // A duration, broken down as a UTC time: hours wrap after a day.
        time_t seconds = time_t(ms / 1000);
        struct tm parts {};
        gmtime_r(&seconds, &parts);
        if (mnFlags & kFancyMilliseconds) {
            std::strftime(scratch, sizeof scratch, "%H:%M:%S", &parts);
            mOutput += scratch;
            AppendFormat(mOutput, ":%03llu ", static_cast<unsigned long long>(ms % 1000));
        } else {
            std::strftime(scratch, sizeof scratch, "%H:%M:%S ", &parts);
            mOutput += scratch;
        }
        if (mnFlags & kFancyDelta) mStopwatch.Restart();
    }
    if (mnFlags & kFancyDate) {
        time_t now = std::time(nullptr);
        struct tm parts {};
        localtime_r(&now, &parts);
        std::strftime(scratch, sizeof scratch, "%b %d %H:%M:%S ", &parts);
        mOutput += scratch;
    }
    if (mnFlags & kFancyGroup) {
        mOutput += GroupOf(helper);
        mOutput += ' ';
    }
    if (mnFlags & kFancyLevelName) {
        mOutput += record && record->GetLevelName() ? record->GetLevelName() : "";
        mOutput += ' ';
    }
    mOutput += TextOf(record);
    EnsureLineFeed(mOutput);
    if (helper && level >= mnLocationThreshold) AppendLocation(mOutput, helper);
    return mOutput.c_str();
}

ILogFormatter* LogFormatterFancy::Clone() {
    auto* copy = new (mpAllocator, "QuarnTrace/LogFormatterFancy", 0) LogFormatterFancy(mName.c_str(), mpAllocator);
    if (copy) {
        copy->mnFlags = mnFlags;
        copy->mnLocationThreshold = mnLocationThreshold;
    }
    return copy;
}

}  // namespace Quarn::Trace
