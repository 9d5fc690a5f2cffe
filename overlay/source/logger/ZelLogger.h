#pragma once

// The overlay's log. Any thread hands a message (type "INFO" or "WARN", the source file and line
// of the call, a force flag and the text) to ZelLogger::instance(); a logger built with an
// application name copies it into a ring of 1024 entries and its worker thread writes it to
// $XDG_DATA_HOME/Ambrel/Logs/<app>_Log.<exe>_<pid>.txt. The caller never allocates, never
// waits for the disk and takes only gZelLoggerAsyncMutex for the copy. The logger's own failures
// go to the system log.
//
// Nothing in the library installs a logger: by default instance() is a logger without a ring,
// which drops every message. A host that wants the file builds a named logger, installs it with
// setInstance and starts its worker; messages logged before the start wait in the ring.

#include <mac/MacUtils.h>

#include <quarn/thread/Futex.h>
#include <quarn/thread/NoDestructor.h>
#include <quarn/thread/Thread.h>

#include <stdarg.h>

#include <atomic>
#include <cstdint>
#include <ctime>

// One ring entry; a null type marks a free one.
struct AsyncLogMessage {
    const char* type = nullptr;  // "INFO" or "WARN", a constant text
    int64_t time = 0;            // seconds since the epoch
    uint32_t threadId = 0;       // the kernel thread id of the caller
    int32_t line = 0;
    const char* file = nullptr;  // the caller's constant source path
    char text[512] = {};         // terminated
};

// The ring, its indexes and the flags. Neither lock, nor the default logger, is ever destroyed: any
// thread may log while another runs the exit handlers.
extern Quarn::Thread::NoDestructor<Quarn::Thread::Futex> gZelLoggerAsyncMutex;
// Serialises starting and stopping the worker.
extern Quarn::Thread::NoDestructor<Quarn::Thread::Futex> gZelLoggerThreadMutex;

class ZelLogger {
public:
    static constexpr int kRingSize = 1024;
    // The worker wakes at the latest after this long.
    static constexpr uint32_t kWorkerWaitMs = 2000;

    // The installed logger, else the process-wide default one (no ring: it drops everything).
    static ZelLogger* instance();
    // Destroys the installed logger, then installs this one (null allowed). The caller makes sure
    // no other thread is inside the old one.
    static void setInstance(ZelLogger* logger);
    // A logger was installed.
    static bool hasInstance();
    // Around a fork of the game (pthread_atfork): the locks are taken before it and given back
    // after; the child forgets the workers, which run in the parent only.
    static void forkPrepare();
    static void forkParent();
    static void forkChild();

    // Without a ring: drops every message.
    ZelLogger();
    // Named ("Zel" for null); the ring is allocated here.
    explicit ZelLogger(const char* appName);
    // Stops the worker first, then frees the ring and closes the file.
    virtual ~ZelLogger();
    ZelLogger(const ZelLogger&) = delete;
    ZelLogger& operator=(const ZelLogger&) = delete;

    void startAsyncMode();
    // The worker's last drain writes what was queued before the stop; later messages are dropped.
    void stopAsyncMode();
    // Whether messages without force are taken.
    void enableLogging(bool on);

    void info(const char* file, int line, bool force, const char* text);
    void warn(const char* file, int line, bool force, const char* text);
    void infoWithArgs(const char* file, int line, bool force, const char* format, va_list arguments)
            __attribute__((format(printf, 5, 0)));
    void warnWithArgs(const char* file, int line, bool force, const char* format, va_list arguments)
            __attribute__((format(printf, 5, 0)));
    void writeFormattedLog(const char* type, const char* file, int line, bool force, const char* format, ...)
            __attribute__((format(printf, 6, 7)));
    void debug(const char*, int, const char*) {}

    // The file's path once the worker opened it (empty before, and after a failure). Worker only.
    const char* logFilePath() const { return mLogFilePath; }

private:
    static constexpr int kFileUnopened = -2;
    static constexpr int kFileFailed = -1;

    // Fills type, time, thread, file and line; false (reported) when the time cannot be read.
    bool prepareMessage(AsyncLogMessage& message, const char* type, const char* file, int line);
    bool accepts(bool force) const { return mQueueReady.load() && (mLogging.load() || force); }
    void writeMessage(const char* type, const char* file, int line, bool force, const char* text);
    void writeLog(const char* type, const char* file, int line, bool force, const char* format, va_list arguments)
            __attribute__((format(printf, 6, 0)));
    void pushAsyncMsg(const AsyncLogMessage& message);
    bool popAsyncMsg(AsyncLogMessage& message);

    // Under gZelLoggerAsyncMutex: this logger among those with a worker, or no longer.
    void noteWorker(bool running);
    // Worker thread only, below.
    static intptr_t asyncRunEntry(void* self);
    void asyncRun();
    void drainQueue();
    void writeAsyncMsg(const AsyncLogMessage& message);
    // Masks USER in the text (in place) and writes it; opens the file first when needed.
    void writeToFile(char* text, size_t length);
    void checkLogFile();
    void writeHeader(const char* executable);

    char mLogFilePath[4096] = {};  // worker only
    char mAppName[32] = {};
    Quarn::Thread::Thread* mWorker = nullptr;  // guarded by gZelLoggerAsyncMutex
    // The next logger with a worker, for a forked child; guarded by gZelLoggerAsyncMutex.
    ZelLogger* mNextWithWorker = nullptr;
    Ambrel::Mac::Semaphore mWakeSemaphore{0};
    int mFile = kFileUnopened;  // worker only (and the destructor, once no worker exists)
    time_t mStartTime = 0;
    int32_t mReadIndex = 0;            // guarded by gZelLoggerAsyncMutex
    int32_t mWriteIndex = 0;           // guarded by gZelLoggerAsyncMutex
    AsyncLogMessage* mRing = nullptr;  // entries guarded by gZelLoggerAsyncMutex
    std::atomic<bool> mLogging{false};
    std::atomic<bool> mQueueReady{false};
    std::atomic<bool> mWorkerRunning{false};
    bool mWorkerSignalled = false;      // guarded by gZelLoggerAsyncMutex
    bool mOverflowReported = false;     // guarded by gZelLoggerAsyncMutex
    bool mOverflowNotePending = false;  // guarded by gZelLoggerAsyncMutex
};
