#include <quarn/io/Stream.h>
#include <quarn/stdc/Printf.h>
#include <quarn/stdc/StringConvert.h>
#include <quarn/trace/LogReporter.h>

#include <cstring>

namespace Quarn::Trace {

// ---- base

LogReporter::LogReporter(const char* name, ICoreAllocator* allocator)
    : mpAllocator(allocator ? allocator : Trace::GetAllocator()), mName(name ? name : "") {}

LogReporter::~LogReporter() {
    if (mpFilter) mpFilter->Release();
    if (mpFormatter) mpFormatter->Release();
}

void* LogReporter::AsInterface(uint32_t id) {
    if (id == kIIDLogReporter || id == kIIDUnknown32) return static_cast<ILogReporter*>(this);
    return nullptr;
}

bool LogReporter::Wants(const TraceHelper* helper) const {
    return helper && (helper->GetOutputFlags() & GetOutputKind()) && mbEnabled && mpFilter && mpFormatter;
}

bool LogReporter::IsFiltered(const TraceHelper* helper) { return !Wants(helper) || mpFilter->IsFiltered(helper); }

bool LogReporter::IsRecordFiltered(const LogRecord* record) {
    return !record || !Wants(record->GetHelper()) || mpFilter->IsRecordFiltered(record);
}

void LogReporter::SetName(const char* name) {
    mName = name ? name : "";
    if (mpFilter) mpFilter->SetName(mName.c_str());
    if (mpFormatter) mpFormatter->SetName(mName.c_str());
}

void LogReporter::SetFilter(ILogFilter* filter) {
    if (filter == mpFilter) return;
    if (filter) filter->AddRef();
    ILogFilter* old = mpFilter;
    mpFilter = filter;
    if (old) old->Release();
}

void LogReporter::SetFormatter(ILogFormatter* formatter) {
    if (formatter == mpFormatter) return;
    if (formatter) formatter->AddRef();
    ILogFormatter* old = mpFormatter;
    mpFormatter = formatter;
    if (old) old->Release();
}

const char* LogReporter::Format(const LogRecord* record) const {
    return mpFormatter ? mpFormatter->FormatRecord(record) : nullptr;
}

namespace {
template <uint32_t kClassId>
void* ClassView(LogReporter* self, uint32_t id) {
    if (id == kClassId) return self;
    return self->LogReporter::AsInterface(id);
}
}  // namespace

// ---- debugger and title bar

void* LogReporterDebugger::AsInterface(uint32_t id) { return ClassView<kCID>(this, id); }

int32_t LogReporterTitleBar::Report(const LogRecord* record) {
    Format(record);
    return 0;
}

// ---- stdio

void* LogReporterStdio::AsInterface(uint32_t id) { return ClassView<kCID>(this, id); }

int32_t LogReporterStdio::Report(const LogRecord* record) {
    const char* text = Format(record);
    if (text && mpFile) {
        StdC::Fprintf(mpFile, "%s", text);
        if (mbAutoFlush) std::fflush(stdout);
    }
    return 0;
}

// ---- dialog

void* LogReporterDialog::AsInterface(uint32_t id) { return ClassView<kCID>(this, id); }

int32_t LogReporterDialog::Report(const LogRecord* record) {
    const char* text = Format(record);
    if (!text) return 0;
    const char* title = record && record->GetLevelName() ? record->GetLevelName() : "Alert";
    void* context = nullptr;
    AlertCallback callback = GetAlertCallback(&context);
    return callback ? callback(title, text, context) : 0;
}

// ---- stream

LogReporterStream::LogReporterStream(const char* name, IO::IStream* stream) : LogReporter(name), mpStream(stream) {
    if (mpStream) mpStream->AddRef();
}

LogReporterStream::~LogReporterStream() {
    if (mpStream) mpStream->Release();
}

void* LogReporterStream::AsInterface(uint32_t id) { return ClassView<kCID>(this, id); }

int32_t LogReporterStream::Report(const LogRecord* record) {
    const char* text = Format(record);
    if (text && mpStream) {
        mpStream->Write(text, std::strlen(text));
        if (mbAutoFlush) mpStream->Flush();
    }
    return 0;
}

// ---- file

namespace {
constexpr size_t kPathBytes = 1024;

// Wider paths become UTF-8 of at most 1024 bytes.
template <typename T>
void SetFilePath(IO::FileStream& file, const T* path) {
    if (!path) return;
    if constexpr (std::is_same_v<T, char>) {
        file.SetPath(path);
    } else {
        char utf8[kPathBytes];
        if (StdC::Strlcpy(utf8, path, kPathBytes) < 0) utf8[0] = 0;
        file.SetPath(utf8);
    }
}
}  // namespace

template <typename T>
void LogReporterFile::Init(const T* path, bool openNow) {
    SetFilePath(mFile, path);
    if (openNow) Open(IO::FileStream::kAccessFlagWrite, IO::FileStream::kCDCreateAlways, 1);
}

LogReporterFile::LogReporterFile(const char* name, const char* path, bool openNow) : LogReporter(name) {
    Init(path, openNow);
}
LogReporterFile::LogReporterFile(const char* name, const char16_t* path, bool openNow) : LogReporter(name) {
    Init(path, openNow);
}
LogReporterFile::LogReporterFile(const char* name, const char32_t* path, bool openNow) : LogReporter(name) {
    Init(path, openNow);
}
LogReporterFile::LogReporterFile(const char* name, const wchar_t* path, bool openNow) : LogReporter(name) {
    Init(path, openNow);
}

void* LogReporterFile::AsInterface(uint32_t id) { return ClassView<kCID>(this, id); }

void LogReporterFile::SetPath(const char* path) { SetFilePath(mFile, path); }
void LogReporterFile::SetPath(const char16_t* path) { SetFilePath(mFile, path); }
void LogReporterFile::SetPath(const char32_t* path) { SetFilePath(mFile, path); }
void LogReporterFile::SetPath(const wchar_t* path) { SetFilePath(mFile, path); }

bool LogReporterFile::Open(uint32_t access, uint32_t creationDisposition, uint32_t sharing) {
    mbOpenAttempted = true;
    if (mFile.GetAccessFlags() != 0) return true;
    return mFile.Open(access, creationDisposition, sharing, IO::FileStream::kUsageHintNoFollow);
}

int32_t LogReporterFile::Report(const LogRecord* record) {
    const char* text = Format(record);
    if (!mbOpenAttempted) Open(IO::FileStream::kAccessFlagWrite, IO::FileStream::kCDCreateAlways, 1);
    if (text && mFile.GetAccessFlags() != 0) {
        mFile.Write(text, std::strlen(text));
        if (mbAutoFlush) mFile.Flush();
    }
    return 0;
}

}  // namespace Quarn::Trace
