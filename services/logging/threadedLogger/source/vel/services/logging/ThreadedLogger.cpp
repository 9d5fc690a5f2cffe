/*
 * Moves log records from the calling threads to two files through one writer thread. log() stamps
 * a record and appends it to mQueue; drainBatch() swaps the whole queue out and passes its records
 * to writeRecord(), which masks and formats them for LogFile::write(). The queue, the redaction
 * values and each file have their own lock, while mWakeMutex guards the writer's sleep and
 * mProgressMutex the count a flush waits on. Records logged before openLogFiles() stay queued
 * until it starts the writer. The destructor clears mEnabled, wakes the writer and waits for it
 * before the files close.
 */
#include <vel/services/logging/ThreadedLogger.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/redaction/Redaction.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

namespace vel::services::logging {

namespace {

// The logger whose writerLoop() runs on this thread, null on other threads. flush() compares it
// with its own logger so that the writer does not wait for itself.
thread_local const void* tWriterOf = nullptr;

void reportToTelemetry(const std::string& message) {
    if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(foundation::TelemetryEvent("diags.logs.erro").setParam("emsg", message));
    }
}

// Without a configuration store the fallback holds, so files can be opened before one exists.
bool readBool(const char* key, bool fallback) {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<bool>(key, fallback) : fallback;
}

std::string withExtension(const std::string& baseName, const char* extension) {
    return fs::Path(baseName).replace_extension(extension).string();
}

// 1 is the error flag, 2 end of file, 3 both; this is the rdState number in the error texts.
int streamState(std::FILE* stream) { return (std::ferror(stream) ? 1 : 0) | (std::feof(stream) ? 2 : 0); }

int32_t processId() {
    static const int32_t pid = foundation::process::getCurrentProcessId();
    return pid;
}

// 64-bit FNV-1a of second then first, each byte sign-extended before the exclusive-or.
uint64_t redactionVersion(const std::pair<std::string, std::string>& values) {
    // The hash serves as a change mark for the writer. Two empty texts still give the start value,
    // not 0, so even a first call with empty values differs from the initial
    // mAppliedRedactionVersion.
    uint64_t hash = 14695981039346656037ULL;
    for (const std::string* text : {&values.second, &values.first}) {
        for (const char c : *text) {
            hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
            hash *= 1099511628211ULL;
        }
    }
    return hash;
}

// What a line shows of a message: the identity values go only while obfuscating; token shapes are
// masked in every line. The files and the echo both go through here.
std::string maskedMessage(std::string_view message, bool obfuscate,
                          const std::pair<std::string, std::string>& redaction) {
    return obfuscate ? foundation::obfuscateTokens(message, redaction.first, redaction.second)
                     : foundation::obfuscateTokenPatterns(message);
}

}  // namespace

LogSeverity getDefaultLogSeverity() { return vel::gDeveloperMode ? LogSeverity::VERBOSE : LogSeverity::INFO; }

// ---- one file

ThreadedLogger::LogFile::~LogFile() {
    auto file = mState.lock();
    if (file->stream == nullptr) {
        return;
    }
    // A stream with its error flag set is closed without a "goodbye"; a file that never opened
    // returned above.
    if (!std::ferror(file->stream)) {
        std::fputs("goodbye\n", file->stream);
        std::fflush(file->stream);
    }
    std::fclose(file->stream);
    file->stream = nullptr;
}

Result<void, std::string> ThreadedLogger::LogFile::open(const std::string& baseName, uint32_t maxSize, bool verbose) {
    // The setting is read before the file's lock: a setting's listeners may log.
    const bool obfuscate = !readBool("logging.disableObfuscator", false);
    auto file = mState.lock();
    file->baseName = baseName;
    file->isVerbose = verbose;
    file->maxSize = maxSize;
    file->obfuscate = obfuscate;
    const std::string path = withExtension(baseName, "log");
    if (file->stream == nullptr) {
        // "a" keeps what earlier runs wrote, and "e" closes the descriptor in programs this
        // process executes.
        file->stream = std::fopen(path.c_str(), "ae");
    }
    // On this and the next error return enabled stays false, so write() drops the file's lines.
    if (file->stream == nullptr || std::ferror(file->stream)) {
        return makeError(fmt::format("Could not open log file (logging disabled): path=[{}] errno[{}]", path, errno));
    }
    // Every run of the process begins after an empty line.
    std::fputc('\n', file->stream);
    std::fflush(file->stream);
    const long position = std::ftell(file->stream);
    if (position < 0) {
        return makeError(fmt::format("Could not obtain offset path=[{}] rdState=[{}] errno=[{}]", path,
                                     streamState(file->stream), errno));
    }
    // A newline that did not fit on a full disk is no reason to give the file up.
    std::clearerr(file->stream);
    // The offset includes the text of earlier runs, so a file that was nearly full rotates early
    // in this run.
    file->size = static_cast<uint32_t>(position);
    file->enabled = true;
    return makeOk();
}

// Called by write() with the file's lock held. lineNumber is left alone, so the numbering runs on
// from the backup into the new file.
void ThreadedLogger::LogFile::rotate(FileState& file) {
    // Closing first pushes the buffered lines into the old file, so they move to the backup with
    // it.
    std::fclose(file.stream);
    file.stream = nullptr;
    const std::string logPath = withExtension(file.baseName, "log");
    const std::string backupPath = withExtension(file.baseName, "bak");
    (void)fs::remove(backupPath);
    const auto renamed = fs::rename(logPath, backupPath);
    if (renamed.isError()) {
        const int32_t code = renamed.peekErrorUnchecked();
        reportToTelemetry(fmt::format("Failed to rename log file err=[{}] strerr=[{}]", code,
                                      PlatformUtils::getErrorAsStringEnUs(code)));
        // The stream is already closed and null here; clearing enabled makes write() return before
        // it would rotate or write again.
        file.enabled = false;
        return;
    }
    file.stream = std::fopen(logPath.c_str(), "ae");
    if (file.stream != nullptr) {
        std::clearerr(file.stream);
    }
}

void ThreadedLogger::LogFile::write(const std::string& line) {
    auto file = mState.lock();
    if (!file->enabled) {
        return;
    }
    // Checked before the write, so a file passes its limit by one line at most: with maxSize 4096,
    // a size of 4096 still takes a line, and 4097 rotates first.
    if (file->size > file->maxSize) {
        rotate(*file);
    }
    if (file->stream == nullptr) {
        return;
    }
    // Cleared so that a value found after the write was set by the write and not by an earlier
    // call.
    errno = 0;
    std::fwrite(line.data(), 1, line.size(), file->stream);
    std::fputc('\n', file->stream);
    // Advanced before the outcome is known, so a line lost to a full disk leaves a gap in the
    // numbers.
    ++file->lineNumber;
    const int writeErrno = errno;
    // ftell counts bytes still in the stream's buffer, so the size is right without a flush for
    // each line.
    const long position = std::ftell(file->stream);
    if (!std::ferror(file->stream) && position >= 0) {
        file->size = static_cast<uint32_t>(position);
        return;
    }
    // ftell may set errno as well; the write's own error takes precedence.
    const int error = writeErrno != 0 ? writeErrno : errno;
    if (error == ENOSPC) {
        // Later lines go on once there is space again.
        std::clearerr(file->stream);
        // The real offset is unknown here. Zero keeps the next write from rotating, and the first
        // line that succeeds sets the size again.
        file->size = 0;
        return;
    }
    // Other errors, such as EFBIG, turn this file off for good. write() then returns early, so the
    // failure is reported once and the other file goes on.
    reportToTelemetry(fmt::format("Failed to get stream offset after write: rdState=[{}] errno=[{}]",
                                  streamState(file->stream), error));
    file->enabled = false;
}

void ThreadedLogger::LogFile::flushStream() {
    auto file = mState.lock();
    if (file->stream == nullptr) {
        return;
    }
    errno = 0;
    // Another error stays in the stream's error flag, where the next write() finds it and deals
    // with it.
    if (std::fflush(file->stream) != 0 && errno == ENOSPC) {
        // As after a line: the file goes on once there is space again.
        std::clearerr(file->stream);
        file->size = 0;
    }
}

bool ThreadedLogger::LogFile::obfuscates() { return mState.lock()->obfuscate; }

uint32_t ThreadedLogger::LogFile::nextLineNumber() { return mState.lock()->lineNumber; }

// ---- the logger

ThreadedLogger::ThreadedLogger(IClock& clock) : mClock(clock) {}

ThreadedLogger::~ThreadedLogger() {
    mEnabled.store(false);
    { std::lock_guard lock(mWakeMutex); }
    // The mutex taken and released just before closes a gap: the writer checks for work under it,
    // so it has either seen the new state or is already waiting when this notify comes.
    // setRedactionValues(), log() and flush() do the same.
    mWake.notify_all();
    // If the writer never started there is nothing to wait for, and the queued records are
    // discarded.
    if (mWriterRunning.load()) {
        mWriter.WaitForEnd();
    }
    // Members go in reverse order: the verbose file, then the main file.
}

Result<void, std::string> ThreadedLogger::openLogFiles(const LogFileParams& params) {
    if (params.directory.empty() || params.fileName.empty()) {
        mEnabled.store(false);
        return makeError(fmt::format("Invalid log paths dir=[{}] filename=[{}]", params.directory, params.fileName));
    }
    const std::string directory = fs::normalizePath(params.directory, true);
    // Joined without a separator, so the normalised directory has to end in '/': ".../logs/" and
    // "App" give ".../logs/App".
    mBasePath = fmt::format("{}{}", directory, params.fileName);
    const auto created = fs::createDirectories(directory);
    if (created.isError()) {
        mEnabled.store(false);
        return makeError(
                fmt::format("Could not create directory=[{}] err=[{}]", directory, created.peekErrorUnchecked()));
    }
    // The main file must open. The verbose file's result is ignored, since a closed LogFile simply
    // drops its lines.
    auto opened = mMainFile.open(mBasePath, params.maxSize, false);
    if (opened.isError()) {
        mEnabled.store(false);
        return opened;
    }
    (void)mVerboseFile.open(fmt::format("{}Verbose", mBasePath), params.maxVerboseSize, true);

    Quarn::Thread::ThreadParameters parameters;
    parameters.mpName = "logger";
    // Started last, because the writer uses both files at once: records queued so far give it work
    // on its first turn.
    if (mWriter.Begin(&ThreadedLogger::writerEntry, this, &parameters) == Quarn::Thread::kThreadIdInvalid) {
        mEnabled.store(false);
        return makeError(std::string("Failed to create thread 'logger'"));
    }
    mWriterRunning.store(true);
    return makeOk();
}

std::string ThreadedLogger::getLogFilePath() const { return fmt::format("{}.log", mBasePath); }

std::string ThreadedLogger::getVerboseLogFilePath() const { return fmt::format("{}Verbose.log", mBasePath); }

void ThreadedLogger::setRedactionValues(const std::pair<std::string, std::string>& values) {
    {
        auto redaction = mRedaction.lock();
        *redaction = values;
        // Stored while the values are locked, so a writer that reads this number and then takes
        // the lock finds values at least as new.
        mRequestedRedactionVersion.store(redactionVersion(values));
    }
    { std::lock_guard lock(mWakeMutex); }
    mWake.notify_one();
}

void ThreadedLogger::onSystemSleep() { flush(); }

void ThreadedLogger::onSystemWake() {}

bool ThreadedLogger::isEnabled() const { return mEnabled.load(std::memory_order_relaxed); }

void ThreadedLogger::log(LogSeverity severity, std::string_view function, std::string_view message) {
    if (function.empty() || message.empty()) {
        foundation::detail::assertFailed(foundation::AssertLevel::Error, "kUnconditionalAssert", "", __LINE__, "log", 0,
                                         fmt::format("Attempted to log empty info {} {}", message, function));
        return;
    }
    // The atomic spares other lines the mutex. The stream is tested again under mEchoMutex, as the
    // echo may have been stopped in between.
    if (severity <= LogSeverity::ERROR && mEchoing.load()) {
        // Masked as the main log's line is, with the values set by now; each lock on its own.
        const bool obfuscate = mMainFile.obfuscates();
        const std::pair<std::string, std::string> redaction = *mRedaction.lock();
        const std::string masked = maskedMessage(message, obfuscate, redaction);
        std::lock_guard lock(mEchoMutex);
        if (mEchoStream != nullptr) {
            std::fprintf(mEchoStream, "%s: %s: %.*s\n", mEchoPrefix.c_str(), logSeverityName(severity),
                         static_cast<int>(masked.size()), masked.data());
            std::fflush(mEchoStream);
            if (mFirstEchoed.empty()) mFirstEchoed = masked;
        }
    }
    // Thread and time are taken here, on the calling thread; on the writer they would describe the
    // writer and the moment of writing.
    const uint32_t threadId = foundation::process::getCurrentThreadId();
    const auto now = mClock.now().time_since_epoch().count();
    size_t queued = 0;
    {
        auto queue = mQueue.lock();
        // A full queue drops the new record without a word and keeps the older ones. It is not
        // counted either, so no flush waits for it.
        if (queue->size() >= kMaxQueuedRecords) {
            return;
        }
        queue->push_back(
                LogRecord{std::string(message), std::string(function), threadId, severity, static_cast<uint64_t>(now)});
        mQueuedCount.fetch_add(1);
        queued = queue->size();
    }
    // A writer that wrote lately comes for the record within kDozeWindow; one that sleeps is
    // woken. Read after the record was queued: a writer that goes to sleep checks the queue after
    // it says so, so one of the two sees the other.
    if (severity > LogSeverity::WARN && queued < kWakeAtRecords && !mWriterAsleep.load()) {
        return;
    }
    { std::lock_guard lock(mWakeMutex); }
    mWake.notify_one();
}

void ThreadedLogger::echoErrorsTo(std::FILE* stream, std::string prefix) {
    std::lock_guard lock(mEchoMutex);
    mEchoStream = stream;
    mEchoPrefix = std::move(prefix);
    mFirstEchoed.clear();
    mEchoing.store(stream != nullptr);
}

std::string ThreadedLogger::stopEchoingErrors() {
    // Waits for a line being echoed at this moment, so once this returns the caller may close the
    // stream.
    std::lock_guard lock(mEchoMutex);
    mEchoing.store(false);
    mEchoStream = nullptr;
    return std::exchange(mFirstEchoed, {});
}

bool ThreadedLogger::onWriterThread() const { return tWriterOf == this; }

void ThreadedLogger::flush() {
    // mWrittenCount advances on the writer thread alone, so a wait there would last the full
    // second.
    if (!onWriterThread() && mWriterRunning.load()) {
        // Records queued after this point are not waited for, so steady logging by other threads
        // cannot hold the caller. After a timeout the lines written so far are still flushed.
        const uint64_t target = mQueuedCount.load();
        { std::lock_guard lock(mWakeMutex); }
        mWake.notify_one();
        std::unique_lock lock(mProgressMutex);
        mProgress.wait_for(lock, std::chrono::seconds(1), [&] { return mWrittenCount >= target; });
    }
    mPendingLines.store(0);
    mMainFile.flushStream();
    mVerboseFile.flushStream();
}

intptr_t ThreadedLogger::writerEntry(void* self) {
    PlatformUtils::setCurrentThreadName("logger");
    static_cast<ThreadedLogger*>(self)->writerLoop();
    return 0;
}

void ThreadedLogger::writerLoop() {
    using Clock = std::chrono::steady_clock;
    tWriterOf = this;
    // Runs with mWakeMutex held and takes the queue's lock inside it. log() releases the queue's
    // lock before it touches mWakeMutex, so the two never nest the other way round.
    const auto hasWork = [this] { return !mEnabled.load() || !mQueue.lock()->empty(); };
    // Any written batch starts the doze. Once two seconds pass without one, the writer flushes,
    // clears this flag and, on its next idle turn, takes the untimed wait below.
    bool dozing = false;
    Clock::time_point lastWrite = Clock::now();
    while (mEnabled.load()) {
        bool idleFlush = false;
        {
            std::unique_lock lock(mWakeMutex);
            if (!hasWork()) {
                if (dozing) {
                    // Records below WARN do not wake a dozing writer: it comes for them.
                    mWake.wait_for(lock, kDozeWindow);
                    if (!hasWork() && Clock::now() - lastWrite >= kIdleFlushAfter) {
                        idleFlush = true;
                        dozing = false;
                    }
                } else {
                    // The flag goes up before the queue is checked again. In the other order, a
                    // record queued between the two steps would find the flag down, skip the
                    // notify and lie there until a later wake.
                    mWriterAsleep.store(true);
                    if (!hasWork()) mWake.wait(lock);
                    mWriterAsleep.store(false);
                }
            }
        }
        // Outside the wake lock, which loggers take while they may hold the files' locks.
        if (idleFlush) {
            flush();
        }
        bool wroteAny = false;
        while (drainBatch()) {
            wroteAny = true;
        }
        if (wroteAny) {
            dozing = true;
            lastWrite = Clock::now();
        }
    }
    // Takes the records that were still queued when mEnabled was cleared.
    while (drainBatch()) {}
    // The destructor closes the files; whatever is still buffered goes out with "goodbye".
}

bool ThreadedLogger::drainBatch() {
    const uint64_t requested = mRequestedRedactionVersion.load();
    if (requested != mAppliedRedactionVersion) {
        mWriterRedaction = *mRedaction.lock();
        mAppliedRedactionVersion = requested;
    }
    std::vector<LogRecord> batch;
    batch.reserve(2);
    {
        auto queue = mQueue.lock();
        // Loggers are held up for a swap, not for the file writes; the queue goes on with this
        // batch's small storage.
        batch.swap(*queue);
    }
    for (const LogRecord& record : batch) {
        writeRecord(mVerboseFile, record);
        // The cast turns negative values into huge ones: -1 becomes 4294967295, so it goes to the
        // verbose file alone although it prints as FATAL.
        if (static_cast<uint32_t>(record.severity) <= 3) {
            writeRecord(mMainFile, record);
        }
    }
    if (batch.empty()) {
        return false;
    }
    {
        std::lock_guard lock(mProgressMutex);
        // Counted after both files had their turn, and also when a disabled file dropped the line;
        // otherwise flush() would wait out its second.
        mWrittenCount += batch.size();
    }
    mProgress.notify_all();
    // fetch_add returns the old value: 511 pending and a batch of 1 make 512, which is above 511
    // and flushes. That flush sets the counter back to 0.
    if (mPendingLines.fetch_add(batch.size()) + batch.size() > kFlushEveryLines - 1) {
        flush();
    }
    return true;
}

// Runs anew for each file, since the masking setting and the line number belong to the file. The
// number read here is the one write() then advances, which holds because one thread does both.
void ThreadedLogger::writeRecord(LogFile& file, const LogRecord& record) {
    const std::string message = maskedMessage(record.message, file.obfuscates(), mWriterRedaction);
    const std::string_view function = foundation::shortFunctionName(record.function);
    const SystemTimePoint time{std::chrono::microseconds(record.timestamp)};
    const std::string timeText = foundation::formatDateTime(
            time, false, "{year}-{month:02}-{day:02}T{hour:02}:{min:02}:{sec:02}.{ms:03}{zone}");
    const std::string line =
            fmt::format("{:>6}\t[{}]\tPID:{:>6}\tTID:{:>6}\t{:<8}\t({})\t{}", file.nextLineNumber(), timeText,
                        processId(), record.threadId, logSeverityName(record.severity), function, message);
    file.write(line);
}

}  // namespace vel::services::logging
