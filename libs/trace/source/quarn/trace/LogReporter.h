// Reporters: the destinations of a trace server. Each filters, formats and writes records.
#pragma once

#include <quarn/io/FileStream.h>
#include <quarn/trace/LogFilter.h>
#include <quarn/trace/LogFormatter.h>

#include <cstdio>
#include <string>

namespace Quarn::IO {
class IStream;
}

namespace Quarn::Trace {

class ILogReporter : public IUnknown32 {
public:
    static constexpr uint32_t kIID = kIIDLogReporter;
    // True when this reporter does not want messages of that call site.
    virtual bool IsFiltered(const TraceHelper* helper) = 0;
    virtual bool IsRecordFiltered(const LogRecord* record) = 0;
    // 0, or the alert answer of an alert reporter.
    virtual int32_t Report(const LogRecord* record) = 0;
    virtual const char* GetName() const = 0;
    // Renames the filter and the formatter too.
    virtual void SetName(const char* name) = 0;
    virtual bool GetEnabled() const = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual void SetAutoFlush(bool autoFlush) = 0;
    virtual bool GetAutoFlush() const = 0;
    // The reporter holds one reference; the earlier one is released.
    virtual void SetFilter(ILogFilter* filter) = 0;
    virtual ILogFilter* GetFilter() const = 0;
    virtual void SetFormatter(ILogFormatter* formatter) = 0;
    virtual ILogFormatter* GetFormatter() const = 0;
};

// Without both a filter and a formatter a reporter takes no records.
class LogReporter : public ILogReporter, public ZoneObject {
public:
    explicit LogReporter(ICoreAllocator* allocator = nullptr) : LogReporter("", allocator) {}
    explicit LogReporter(const char* name, ICoreAllocator* allocator = nullptr);
    LogReporter(const LogReporter&) = delete;
    LogReporter& operator=(const LogReporter&) = delete;
    ~LogReporter() override;

    int32_t AddRef() override { return mnRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t Release() override { return Internal::ReleaseAtOne(mnRefCount, this); }
    void* AsInterface(uint32_t id) override;

    bool IsFiltered(const TraceHelper* helper) override;
    bool IsRecordFiltered(const LogRecord* record) override;
    const char* GetName() const override { return mName.c_str(); }
    void SetName(const char* name) override;
    bool GetEnabled() const override { return mbEnabled; }
    void SetEnabled(bool enabled) override { mbEnabled = enabled; }
    void SetAutoFlush(bool autoFlush) override { mbAutoFlush = autoFlush; }
    bool GetAutoFlush() const override { return mbAutoFlush; }
    void SetFilter(ILogFilter* filter) override;
    ILogFilter* GetFilter() const override { return mpFilter; }
    void SetFormatter(ILogFormatter* formatter) override;
    ILogFormatter* GetFormatter() const override { return mpFormatter; }

protected:
    // The output flag a call site must carry for this reporter to want it.
    virtual uint32_t GetOutputKind() const { return TraceHelper::kOutputLog; }
    // The formatted text, or null without a formatter.
    const char* Format(const LogRecord* record) const;
    bool Wants(const TraceHelper* helper) const;

    ILogFilter* mpFilter = nullptr;
    ILogFormatter* mpFormatter = nullptr;
    bool mbEnabled = true;
    bool mbAutoFlush = false;
    std::atomic<int32_t> mnRefCount{0};
    ICoreAllocator* mpAllocator;
    std::string mName;
};

// Takes records and writes nothing: there is no debugger output channel here.
class LogReporterDebugger : public LogReporter {
public:
    static constexpr uint32_t kCID = kCIDLogReporterDebugger;
    explicit LogReporterDebugger(const char* name) : LogReporter(name) {}
    void* AsInterface(uint32_t id) override;
    int32_t Report(const LogRecord*) override { return 0; }
};

// Formats and shows nothing: there is no title bar here.
class LogReporterTitleBar : public LogReporter {
public:
    explicit LogReporterTitleBar(const char* name) : LogReporter(name) {}
    int32_t Report(const LogRecord* record) override;
};

class LogReporterStdio : public LogReporter {
public:
    static constexpr uint32_t kCID = kCIDLogReporterStdio;
    // The stream is not owned.
    LogReporterStdio(const char* name, FILE* file) : LogReporter(name), mpFile(file) {}
    void* AsInterface(uint32_t id) override;
    int32_t Report(const LogRecord* record) override;

private:
    FILE* mpFile;
};

// Raises an alert through the process-wide alert callback for call sites whose output flags meet
// its alert mask.
class LogReporterDialog : public LogReporter {
public:
    static constexpr uint32_t kCID = kCIDLogReporterDialog;
    LogReporterDialog(const char* name, uint32_t alertMask) : LogReporter(name), mnAlertMask(alertMask) {}
    void* AsInterface(uint32_t id) override;
    int32_t Report(const LogRecord* record) override;

protected:
    uint32_t GetOutputKind() const override { return mnAlertMask; }

private:
    uint32_t mnAlertMask;
};

class LogReporterStream : public LogReporter {
public:
    static constexpr uint32_t kCID = kCIDLogReporterStream;
    // Holds a reference to the stream.
    LogReporterStream(const char* name, IO::IStream* stream);
    ~LogReporterStream() override;
    void* AsInterface(uint32_t id) override;
    int32_t Report(const LogRecord* record) override;

private:
    IO::IStream* mpStream;
};

// Writes to one file, created (or truncated) at the first record unless opened earlier. The file
// is never opened through a symbolic link.
class LogReporterFile : public LogReporter {
public:
    static constexpr uint32_t kCID = kCIDLogReporterFile;
    LogReporterFile(const char* name, const char* path, bool openNow = false);
    LogReporterFile(const char* name, const char16_t* path, bool openNow = false);
    LogReporterFile(const char* name, const char32_t* path, bool openNow = false);
    LogReporterFile(const char* name, const wchar_t* path, bool openNow = false);
    void* AsInterface(uint32_t id) override;
    int32_t Report(const LogRecord* record) override;

    // Null does nothing.
    void SetPath(const char* path);
    void SetPath(const char16_t* path);
    void SetPath(const char32_t* path);
    void SetPath(const wchar_t* path);
    // True at once when the file is open already.
    bool Open(uint32_t access, uint32_t creationDisposition, uint32_t sharing);

private:
    template <typename T>
    void Init(const T* path, bool openNow);

    IO::FileStream mFile;
    bool mbOpenAttempted = false;
};

}  // namespace Quarn::Trace
