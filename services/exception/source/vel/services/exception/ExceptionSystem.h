#pragma once

// The process's crash handling: one ExceptionSystem per process, created by the application core
// before anything else and destroyed after everything else (Singleton<ExceptionSystem>). It owns
// the debug library's handler, the client that follows the handler's stages and the report
// writer. When a crash is handled the client logs it, lets the report be written, derives the
// crash identifier, writes the crash hand-over file and fires the crash event, all on the thread
// that handles the crash.

#include <vel/foundation/event/Event.h>

#include <quarn/debug/ExceptionHandler.h>
#include <quarn/debug/ReportWriter.h>

#include <atomic>
#include <cstddef>
#include <string>

namespace vel::services::exception {

// The crash service's product identifier. It names the original platform on purpose: the crash
// service files reports by it.
inline constexpr const char* kCrashServiceSku = "quarn.vaxo.korvo.OSX on x64";
// The diagnostic context appended to a report is cut to this many characters.
inline constexpr size_t kFatalContextLimit = 4096;

struct CrashInformation {
    std::string appVersion;
    std::string categoryId;
    std::string crashingAppPath;
    std::string message;
    std::string crashDataFilePath;  // empty when the hand-over file was not written
};

class ExceptionHandler : public Quarn::Debug::ExceptionHandler {
public:
    ExceptionHandler();
    ~ExceptionHandler() override;
};

// Module list lines in the form the crash service parses, with an id column.
class ExceptionReportWriter : public Quarn::Debug::ReportWriter {
public:
    bool WriteModuleList() override;
};

class ExceptionSystem;

class ExceptionHandlerClient : public Quarn::Debug::ExceptionHandlerClient {
public:
    explicit ExceptionHandlerClient(ExceptionSystem& system);
    void Notify(Quarn::Debug::ExceptionHandler* handler, int eventId) override;

    // At most once per process: the hand-over file and the crash event.
    void ensureCrashReportGenerated(Quarn::Debug::ExceptionHandler* handler);
    // "{:02X}-{}": the low byte of the FNV-1a hash of the call stack's module names, and the last
    // four characters of the exception address.
    void getCategoryIdString(Quarn::Debug::ExceptionHandler* handler, std::string& out) const;
    // One "name+offset\n" line per frame, ten at most.
    static std::string getCallstackSummary(const Quarn::Debug::ExceptionInfo& info);

private:
    std::atomic<bool> mReportGenerated{false};
    bool mUserInteractionEnabled = true;
    ExceptionSystem& mExceptionSystem;
};

class alignas(64) ExceptionSystem {
public:
    using CrashEvent = vel::foundation::Event<const CrashInformation&>;

    // Installs the crash handling at once: report "<app file name>.txt" in the logs folder, the
    // process ends with status 255 after the first handled crash.
    explicit ExceptionSystem(const char* appPath);
    // Unregisters the client first, so the withdrawal logs nothing.
    ~ExceptionSystem();
    ExceptionSystem(const ExceptionSystem&) = delete;
    ExceptionSystem& operator=(const ExceptionSystem&) = delete;

    void setConfigFilePath(const std::string& path);
    void setBootStrapLogFilePath(const std::string& path);
    void setCrashingAppLogFilePaths(const std::string& log, const std::string& verboseLog);
    void setShuttingDown(bool shuttingDown);
    // Accepted; this platform writes no dump.
    void setWriteFullCrashDump(bool write);

    bool isEnabled();
    // With evenUnderDebugger false and a debugger attached, disables instead.
    void enable(bool evenUnderDebugger);
    void disable();
    // A fatal log about to abort the process: a simulated exception with the context in the
    // report and the hand-over file. Does nothing while the handling is disabled.
    void reportFatalLog(const std::string& context);
    std::string getDumpFilePath();

    // Calls the crash event's listeners on this thread.
    void notifyUser(const CrashInformation& info);
    CrashEvent& getCrashEvent() { return mCrashEvent; }

    ExceptionHandler& getExceptionHandler() { return mHandler; }
    ExceptionHandlerClient& getClient() { return mClient; }

    // Read on the crash-handling thread; set at start-up before any crash.
    const std::string& getAppPath() const { return mAppPath; }
    const std::string& getAppFileName() const { return mAppFileName; }
    const std::string& getConfigFilePath() const { return mConfigFilePath; }
    const std::string& getBootStrapLogFilePath() const { return mBootStrapLogFilePath; }
    const std::string& getCrashingAppLogFilePath() const { return mCrashingAppLogFilePath; }
    const std::string& getCrashingAppVerboseLogFilePath() const { return mCrashingAppVerboseLogFilePath; }
    const std::string& getDiagnosticContext() const { return mDiagnosticContext; }
    bool getShuttingDown() const { return mShuttingDown.load(); }

    static void* operator new(size_t size) { return ::operator new(size, std::align_val_t(64)); }
    static void operator delete(void* block) { ::operator delete(block, std::align_val_t(64)); }

private:
    CrashEvent mCrashEvent;
    ExceptionHandler mHandler;
    ExceptionHandlerClient mClient;
    ExceptionReportWriter mReportWriter;
    std::string mUnused;
    std::string mAppPath;
    std::string mAppFileName;
    std::string mConfigFilePath = "configFilePath_unknown";
    std::string mBootStrapLogFilePath = "bootStrapLogFilePath_unknown";
    std::string mCrashingAppLogFilePath = "crashingAppLogFilePath_unknown";
    std::string mCrashingAppVerboseLogFilePath;
    std::string mLocale = "locale_unknown";
    std::string mDiagnosticContext;
    std::atomic<bool> mShuttingDown{false};
};

}  // namespace vel::services::exception
