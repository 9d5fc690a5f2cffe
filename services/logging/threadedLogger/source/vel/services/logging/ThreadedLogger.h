#pragma once

// The process's logger. log() copies the record into a bounded queue and returns; the writer
// thread "logger" formats, redacts and writes each record into "<name>Verbose.log" and, for FATAL
// to INFO, into "<name>.log"; each file moves to one ".bak" generation when it outgrows its limit.
// The logger cannot log its own failures: it reports them as "diags.logs.erro" telemetry.
// A writer that wrote in the last kIdleFlushAfter takes the queue every kDozeWindow, so a busy
// process does not wake it for each line; a record at WARN or above, a queue of kWakeAtRecords,
// flush() and the end wake it at once, and the first record after it slept wakes it too.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/logging/ILogger.h>

#include <quarn/thread/Thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vel::services::logging {

struct LogFileParams {
    std::string directory;
    std::string fileName;  // without extension
    uint32_t maxSize = 4'194'304;
    uint32_t maxVerboseSize = 12'582'912;
};

// VERBOSE in developer mode, else INFO.
LogSeverity getDefaultLogSeverity();

class ThreadedLogger : public ILogger {
public:
    static constexpr size_t kMaxQueuedRecords = 1025;
    static constexpr uint64_t kFlushEveryLines = 512;
    static constexpr size_t kWakeAtRecords = 128;
    static constexpr std::chrono::milliseconds kDozeWindow{10};
    // Without a record for this long the writer flushes both files and sleeps until woken.
    static constexpr std::chrono::seconds kIdleFlushAfter{2};

    // clock must outlive the logger.
    explicit ThreadedLogger(IClock& clock);
    // Drains the queue, ends the writer and closes both files with "goodbye".
    ~ThreadedLogger() override;
    ThreadedLogger(const ThreadedLogger&) = delete;
    ThreadedLogger& operator=(const ThreadedLogger&) = delete;

    // Once: opens both files and starts the writer.
    Result<void, std::string> openLogFiles(const LogFileParams& params);
    std::string getLogFilePath() const;
    std::string getVerboseLogFilePath() const;

    void setRedactionValues(const std::pair<std::string, std::string>& values) override;
    void onSystemSleep() override;
    void onSystemWake() override;
    bool isEnabled() const override;
    void log(LogSeverity severity, std::string_view function, std::string_view message) override;
    // Off the writer thread it first waits (a second at most) until the records queued before the
    // call are written, so a crash path that flushes and then faults keeps its last lines.
    void flush() override;

    // Until stopEchoingErrors, each line at ERROR or FATAL also goes at once to the stream as
    // "<prefix>: <severity>: <message>": the lines a failed start-up refers to, where the one who
    // started the program sees them. The message is masked as the main log's line is.
    void echoErrorsTo(std::FILE* stream, std::string prefix);
    // Ends the echo; the first message it echoed, masked (what came after mostly follows from it), empty
    // when none.
    std::string stopEchoingErrors();

private:
    struct LogRecord {
        std::string message;
        std::string function;
        uint32_t threadId = 0;
        LogSeverity severity = LogSeverity::INFO;
        uint64_t timestamp = 0;  // microseconds since the epoch
    };

    struct FileState {
        std::FILE* stream = nullptr;
        std::string baseName;
        uint32_t lineNumber = 1;
        uint32_t size = 0;
        uint32_t maxSize = 4'194'304;
        bool enabled = false;
        bool obfuscate = true;
        bool isVerbose = false;
    };

    class LogFile {
    public:
        ~LogFile();
        Result<void, std::string> open(const std::string& baseName, uint32_t maxSize, bool verbose);
        // Writer thread only. The message is already redacted for this file.
        void write(const std::string& line);
        void flushStream();
        bool obfuscates();
        uint32_t nextLineNumber();

    private:
        void rotate(FileState& file);
        foundation::LockedValue<FileState, std::recursive_mutex> mState;
    };

    static intptr_t writerEntry(void* self);
    void writerLoop();
    bool drainBatch();
    void writeRecord(LogFile& file, const LogRecord& record);
    bool onWriterThread() const;

    IClock& mClock;
    LogFile mMainFile;
    LogFile mVerboseFile;
    std::string mBasePath;  // set once by openLogFiles, before the writer starts

    foundation::LockedValue<std::pair<std::string, std::string>> mRedaction;
    std::atomic<uint64_t> mRequestedRedactionVersion{0};
    // Writer thread only.
    std::pair<std::string, std::string> mWriterRedaction;
    uint64_t mAppliedRedactionVersion = 0;

    std::atomic<uint64_t> mPendingLines{0};
    foundation::LockedValue<std::vector<LogRecord>> mQueue;
    // Records accepted into the queue and records the writer has finished with; a flush off the
    // writer waits on mProgress until the second reaches what the first was at its call.
    std::atomic<uint64_t> mQueuedCount{0};
    uint64_t mWrittenCount = 0;  // guarded by mProgressMutex
    std::mutex mProgressMutex;
    std::condition_variable mProgress;

    Quarn::Thread::Thread mWriter;
    std::atomic<bool> mWriterRunning{false};
    std::mutex mWakeMutex;
    std::condition_variable mWake;
    std::atomic<bool> mWriterAsleep{false};  // in its untimed wait: every record wakes it
    std::atomic<bool> mEnabled{true};

    std::atomic<bool> mEchoing{false};
    std::mutex mEchoMutex;
    std::FILE* mEchoStream = nullptr;  // the rest guarded by mEchoMutex
    std::string mEchoPrefix;
    std::string mFirstEchoed;
};

}  // namespace vel::services::logging
