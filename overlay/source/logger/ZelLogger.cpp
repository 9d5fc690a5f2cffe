#include <logger/ZelLogger.h>

#include <common/ScopedLocks.h>
#include <common/ZelFork.h>

#include <quarn/stdc/Printf.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

Quarn::Thread::NoDestructor<Quarn::Thread::Futex> gZelLoggerAsyncMutex;
Quarn::Thread::NoDestructor<Quarn::Thread::Futex> gZelLoggerThreadMutex;

using Ambrel::FutexLock;
using Ambrel::Mac::LogError;

namespace {

constexpr const char kInfo[] = "INFO";
constexpr const char kWarn[] = "WARN";
// Bytes of a message's text, and of a written line, that are kept.
constexpr size_t kTextLimit = sizeof(AsyncLogMessage::text) - 1;
constexpr const char kOverflowNote[] = "AsyncMsgQueue Overflow: dropping oldest messages\n";
constexpr const char kColumnHeader[] = "TYPE\tTIME\t\tTID\tFILE\t\t\t\tMESSAGE\n\n";

std::atomic<ZelLogger*> sInstalled{nullptr};

// The loggers whose worker runs, for a forked child to forget, linked through their own
// mNextWithWorker: any number of them, and nothing allocated under the lock the fork handlers
// take. Guarded by gZelLoggerAsyncMutex.
ZelLogger* sWithWorker = nullptr;

}  // namespace

void ZelLogger::noteWorker(bool running) {
    ZelLogger** link = &sWithWorker;
    while (*link != nullptr && *link != this) link = &(*link)->mNextWithWorker;
    if (running && *link == nullptr) {
        mNextWithWorker = sWithWorker;
        sWithWorker = this;
    } else if (!running && *link == this) {
        *link = mNextWithWorker;
        mNextWithWorker = nullptr;
    }
}

namespace {

[[maybe_unused]] const bool kForkHandlers = [] {
    return AmbrelZel::RegisterForkHandlers(AmbrelZel::ForkRank::Logger,
                                           {&ZelLogger::forkPrepare, &ZelLogger::forkParent, &ZelLogger::forkChild});
}();

ZelLogger& defaultLogger() {
    static Quarn::Thread::NoDestructor<ZelLogger> logger;
    return *logger;
}

const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

// Every occurrence of the user's name in the text becomes as many 'X's.
void maskUser(char* text, size_t length) {
    const char* user = std::getenv("USER");
    if (user == nullptr || *user == '\0') return;
    const size_t userLength = std::strlen(user);
    for (size_t at = 0; at + userLength <= length;) {
        if (std::memcmp(text + at, user, userLength) == 0) {
            std::memset(text + at, 'X', userLength);
            at += userLength;
        } else {
            ++at;
        }
    }
}

}  // namespace

ZelLogger* ZelLogger::instance() {
    if (ZelLogger* installed = sInstalled.load(std::memory_order_acquire)) return installed;
    return &defaultLogger();
}

bool ZelLogger::hasInstance() { return sInstalled.load(std::memory_order_acquire) != nullptr; }

void ZelLogger::setInstance(ZelLogger* logger) {
    ZelLogger* previous = sInstalled.exchange(logger, std::memory_order_acq_rel);
    if (previous != logger) delete previous;
}

ZelLogger::ZelLogger() = default;

void ZelLogger::forkPrepare() {
    gZelLoggerThreadMutex->Lock();
    gZelLoggerAsyncMutex->Lock();
}

void ZelLogger::forkParent() {
    gZelLoggerAsyncMutex->Unlock();
    gZelLoggerThreadMutex->Unlock();
}

void ZelLogger::forkChild() {
    // The workers exist in the parent only: not joined (that would wait for ever), not woken
    // (their semaphore's lock may be held by them), and nothing more is queued for them.
    for (ZelLogger* logger = std::exchange(sWithWorker, nullptr); logger != nullptr;) {
        logger->mWorker = nullptr;
        logger->mWorkerRunning.store(false);
        logger->mQueueReady.store(false);
        logger->mWakeSemaphore.AbandonAfterFork();
        logger = std::exchange(logger->mNextWithWorker, nullptr);
    }
    forkParent();
}

ZelLogger::ZelLogger(const char* appName) : mStartTime(::time(nullptr)) {
    Quarn::StdC::Snprintf(mAppName, sizeof mAppName, "%s", appName != nullptr ? appName : "Zel");
    mRing = new (std::nothrow) AsyncLogMessage[kRingSize]();
    mQueueReady.store(mRing != nullptr);
    if (mRing == nullptr) LogError("Zel logger: unable to allocate queue; logging disabled\n");
}

ZelLogger::~ZelLogger() {
    // A worker still running would go on using this object.
    stopAsyncMode();
    if (mWorker != nullptr) return;
    delete[] mRing;
    if (mFile >= 0) ::close(mFile);
}

void ZelLogger::enableLogging(bool on) { mLogging.store(on); }

void ZelLogger::info(const char* file, int line, bool force, const char* text) {
    writeMessage(kInfo, file, line, force, text);
}

void ZelLogger::warn(const char* file, int line, bool force, const char* text) {
    writeMessage(kWarn, file, line, force, text);
}

void ZelLogger::infoWithArgs(const char* file, int line, bool force, const char* format, va_list arguments) {
    writeLog(kInfo, file, line, force, format, arguments);
}

void ZelLogger::warnWithArgs(const char* file, int line, bool force, const char* format, va_list arguments) {
    writeLog(kWarn, file, line, force, format, arguments);
}

void ZelLogger::writeFormattedLog(const char* type, const char* file, int line, bool force, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    writeLog(type, file, line, force, format, arguments);
    va_end(arguments);
}

bool ZelLogger::prepareMessage(AsyncLogMessage& message, const char* type, const char* file, int line) {
    timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        LogError("Zel logger: unable to retrieve message time\n");
        return false;
    }
    message.type = type;
    message.time = now.tv_sec;
    message.threadId = static_cast<uint32_t>(::gettid());
    message.file = file;
    message.line = line;
    return true;
}

void ZelLogger::writeMessage(const char* type, const char* file, int line, bool force, const char* text) {
    if (!accepts(force)) return;
    AsyncLogMessage message;
    if (!prepareMessage(message, type, file, line)) return;
    if (text == nullptr) {
        LogError("Zel logger: null message text\n");
        return;
    }
    const size_t length = ::strnlen(text, kTextLimit);
    std::memcpy(message.text, text, length);
    message.text[length] = '\0';
    pushAsyncMsg(message);
}

void ZelLogger::writeLog(const char* type, const char* file, int line, bool force, const char* format,
                         va_list arguments) {
    if (!accepts(force)) return;
    AsyncLogMessage message;
    if (!prepareMessage(message, type, file, line)) return;
    if (format == nullptr || Quarn::StdC::Vsnprintf(message.text, sizeof message.text, format, arguments) < 0) {
        LogError("Zel logger: unable to format message\n");
        return;
    }
    pushAsyncMsg(message);
}

void ZelLogger::pushAsyncMsg(const AsyncLogMessage& message) {
    FutexLock lock(*gZelLoggerAsyncMutex);
    if (!mQueueReady.load() || mRing == nullptr) return;
    AsyncLogMessage& entry = mRing[mWriteIndex];
    if (entry.type != nullptr && mWriteIndex == mReadIndex) {
        // Full: the oldest message goes.
        mReadIndex = (mReadIndex + 1) % kRingSize;
        if (!mOverflowReported) {
            mOverflowReported = true;
            mOverflowNotePending = true;
        }
    }
    entry = message;
    mWriteIndex = (mWriteIndex + 1) % kRingSize;
    if (mWorkerRunning.load() && !mWorkerSignalled) {
        mWakeSemaphore.Signal();
        mWorkerSignalled = true;
    }
}

bool ZelLogger::popAsyncMsg(AsyncLogMessage& message) {
    FutexLock lock(*gZelLoggerAsyncMutex);
    if (mRing == nullptr) return false;
    AsyncLogMessage& entry = mRing[mReadIndex];
    if (mReadIndex == mWriteIndex && entry.type == nullptr) return false;
    message = entry;
    entry.type = nullptr;
    mReadIndex = (mReadIndex + 1) % kRingSize;
    return true;
}

void ZelLogger::startAsyncMode() {
    FutexLock threadLock(*gZelLoggerThreadMutex);
    FutexLock lock(*gZelLoggerAsyncMutex);
    if (mWorker != nullptr || mRing == nullptr) return;
    if (mWakeSemaphore.IsValid()) {
        mWorkerRunning.store(true);
        auto* worker = new (std::nothrow) Quarn::Thread::Thread;
        if (worker == nullptr || worker->Begin(&ZelLogger::asyncRunEntry, this) == Quarn::Thread::kThreadIdInvalid) {
            const int error = worker == nullptr ? ENOMEM : errno;
            delete worker;
            LogError("Zel logger: unable to start worker (err=%d); logging disabled", error);
            mWorkerRunning.store(false);
        } else {
            mWorker = worker;
            noteWorker(true);
        }
    } else {
        LogError("Zel logger: unable to create wake semaphore; logging disabled");
    }
    mQueueReady.store(mWorkerRunning.load());
}

void ZelLogger::stopAsyncMode() {
    FutexLock threadLock(*gZelLoggerThreadMutex);
    Quarn::Thread::Thread* worker = nullptr;
    {
        FutexLock lock(*gZelLoggerAsyncMutex);
        mQueueReady.store(false);
        mWorkerRunning.store(false);
        worker = mWorker;
        if (worker != nullptr) noteWorker(false);
    }
    if (worker == nullptr) return;
    mWakeSemaphore.Signal();
    if (worker->WaitForEnd() != Quarn::Thread::Thread::kStatusEnded) {
        LogError("Zel logger: unable to join worker (err=%d)", errno);
        return;
    }
    {
        FutexLock lock(*gZelLoggerAsyncMutex);
        mWorker = nullptr;
    }
    delete worker;
}

intptr_t ZelLogger::asyncRunEntry(void* self) {
    static_cast<ZelLogger*>(self)->asyncRun();
    return 0;
}

void ZelLogger::asyncRun() {
    for (;;) {
        const bool running = mWorkerRunning.load();
        drainQueue();
        if (!running) return;
        mWakeSemaphore.Wait(kWorkerWaitMs);
        FutexLock lock(*gZelLoggerAsyncMutex);
        mWorkerSignalled = false;
    }
}

void ZelLogger::drainQueue() {
    bool note = false;
    {
        FutexLock lock(*gZelLoggerAsyncMutex);
        note = mOverflowNotePending;
        mOverflowNotePending = false;
    }
    if (note) {
        char text[sizeof kOverflowNote];
        std::memcpy(text, kOverflowNote, sizeof text);
        writeToFile(text, sizeof text - 1);
    }
    AsyncLogMessage message;
    for (int taken = 0; taken < kRingSize && popAsyncMsg(message); ++taken) writeAsyncMsg(message);
}

void ZelLogger::writeAsyncMsg(const AsyncLogMessage& message) {
    char clock[16] = "";
    const time_t seconds = static_cast<time_t>(message.time);
    struct tm local;
    if (::localtime_r(&seconds, &local) != nullptr) {
        Quarn::StdC::Snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    } else {
        LogError("Zel logger: unable to retrieve local time");
    }
    char line[kTextLimit + 1];
    if (Quarn::StdC::Snprintf(line, sizeof line, "%s\t%s\t%u\t%s:%d\t\t%s\n", message.type, clock, message.threadId,
                              message.file != nullptr ? baseName(message.file) : "NULL", message.line,
                              message.text) < 0) {
        LogError("Zel logger: unable to format log line\n");
        return;
    }
    writeToFile(line, std::strlen(line));
}

void ZelLogger::writeToFile(char* text, size_t length) {
    if (text == nullptr || length == 0) return;
    if (mFile == kFileUnopened) checkLogFile();
    if (mFile < 0) return;
    maskUser(text, length);
    while (length > 0) {
        const ssize_t written = ::write(mFile, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            LogError("Zel logger: log-file write failed or was incomplete (err=%d)", written < 0 ? errno : 0);
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void ZelLogger::checkLogFile() {
    mFile = kFileFailed;
    mLogFilePath[0] = '\0';
    char home[PATH_MAX];
    if (Ambrel::Mac::GetHomeDirectory(home, sizeof home) != 0) {
        LogError("Zel logger: unable to retrieve home directory");
        return;
    }
    char executable[PATH_MAX];
    const bool haveExecutable = Ambrel::Mac::GetModuleFileName(nullptr, executable, sizeof executable);
    if (!haveExecutable) executable[0] = '\0';
    const std::string folder = Ambrel::Mac::MakeLogFolder(home);
    char path[sizeof mLogFilePath];
    const int length = Quarn::StdC::Snprintf(path, sizeof path, "%s/%s_Log.%s_%i.txt", folder.c_str(), mAppName,
                                             haveExecutable ? baseName(executable) : "NULL", ::getpid());
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        LogError("Zel logger: unable to create log file (err=%d)", ENAMETOOLONG);
        return;
    }
    // Private: a game's log names the user's folders and what the overlay did.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        LogError("Zel logger: unable to create log file (err=%d)", errno);
        return;
    }
    mFile = fd;
    std::memcpy(mLogFilePath, path, static_cast<size_t>(length) + 1);
    writeHeader(executable);
}

void ZelLogger::writeHeader(const char* executable) {
    char text[PATH_MAX + 64];
    auto put = [&](const char* format, auto... arguments) {
        const int length = Quarn::StdC::Snprintf(text, sizeof text, format, arguments...);
        if (length > 0) writeToFile(text, std::strlen(text));
    };
    put("%s", "Process Information\n");
    put("PID: %d\n", static_cast<int>(::getpid()));
    put("EXE: %s\n", executable);
    char started[128] = "";
    struct tm local;
    if (::localtime_r(&mStartTime, &local) != nullptr) ::strftime(started, sizeof started, "%c", &local);
    put("STARTED: %s", started);
    put("%s", kColumnHeader);
}
