/*
 * Turns a crash or a fatal log into a text report, a hand-over file for the crash reporter and one
 * crash event. The system's constructor joins the handler, its client and the report writer and
 * makes that handler the current one. The handler then tells the client about its stages, and at
 * the end stage the client gathers the paths kept by the system, derives an identifier and a
 * summary from the recorded call stack, serializes them and notifies the listeners. A fatal log
 * takes the same road through a simulated exception. The path strings are read without a lock, so
 * they have to be set before a crash.
 */
#include <vel/services/exception/ExceptionSystem.h>

#include <vel/apps/BuildVersion.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utils/Fnv1a.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/FileName.h>
#include <vel/platform/Folders.h>
#include <vel/services/exception/CrashReporterData.h>
#include <vel/services/logging/Log.h>

#include <quarn/callstack/Callstack.h>
#include <quarn/callstack/ModuleInfo.h>
#include <quarn/io/PathString.h>
#include <quarn/io/TempFile.h>
#include <quarn/thread/Thread.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vel::services::exception {

namespace {

using Quarn::Debug::ExceptionInfo;
using vel::foundation::utils::Singleton;

// Frames are taken from index 0, so a deeper stack loses its outer callers and keeps the place of
// the crash.
constexpr size_t kSummaryFrames = 10;

// The effective id counts, not the real one, because it is the one that owns the files this
// process creates.
bool runsAsSuperuser() { return ::geteuid() == 0; }

// Every thread of the thread library runs its body guarded by the current handler, so an
// exception that escapes it becomes a handled crash.
intptr_t runThreadGuarded(Quarn::Thread::RunnableFunction function, void* context) {
    // Looked up when the thread starts, not when the wrapper is installed. A thread begun after
    // the system's destructor has cleared the current handler runs its body unguarded.
    if (Quarn::Debug::ExceptionHandler* handler = Quarn::Debug::ExceptionHandler::GetCurrent()) {
        return handler->RunGuarded(function, context);
    }
    return function(context);
}

std::string moduleFileName(const void* address, size_t capacity) {
    // Zeroed and one longer than the capacity: a lookup that writes nothing gives an empty string,
    // and a capacity of 511 means a 512-byte buffer.
    std::vector<char> buffer(capacity + 1, '\0');
    Quarn::Callstack::GetModuleFileName(address, buffer.data(), buffer.size());
    return std::string(buffer.data());
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // A write may take less than it was offered, so the rest is offered again from where it
        // stopped.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too; without that the loop could spin without making progress.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A fatal log that led to the report goes at its end, cut to a size the crash service takes.
void appendFatalInfo(const std::string& reportPath, const std::string& context) {
    // Without O_CREAT a missing report stays missing, O_APPEND puts the block behind what the
    // report writer wrote, and O_NOFOLLOW refuses a report name that is a link.
    const int fd = ::open(reportPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    std::string text =
            "\r\n[Non-exception fatal info]\r\nReason: fatal log bridged before process abort\r\nContext:\r\n";
    // The limit covers the context alone; the heading and the marker come on top. A context of
    // 5,000 characters keeps its first 4,096 and gets the marker, one of exactly 4,096 goes in
    // whole.
    if (context.size() > kFatalContextLimit) {
        text.append(context, 0, kFatalContextLimit).append("\n[truncated]");
    } else {
        text += context;
    }
    text += "\r\n";
    writeAll(fd, text);
    ::close(fd);
}

// A root process's hand-over file goes straight into the sticky shared folder, where the owner
// the crash reporter's start gives it (the console user) may remove it; until then only root may
// read it.
std::string handOverFolder(bool superuser) {
    if (!superuser) return vel::PlatformUtils::getLogsFolderPath();
    // The call returns an errno value, 0 for success. After a failure the path is still returned,
    // and creating the temp file in it decides whether the hand-over goes on.
    if (const int error = vel::platform::ensureSharedFolder(); error != 0) {
        VEL_LOG(ERROR, "Failed to make the shared folder [{}]. {}", vel::platform::sharedFolder(),
                std::string(strerror(error)));
    }
    return vel::platform::sharedFolder() + "/";
}

uint8_t crashServiceMode() {
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    // A crash can come before the configuration exists. That counts as production, while a loaded
    // configuration without the key yields the empty default and so 0.
    if (config == nullptr) return 1;
    return config->getLowerCase("app.environment", "") == "production" ? 1 : 0;
}

}  // namespace

ExceptionHandler::ExceptionHandler() : Quarn::Debug::ExceptionHandler(true) {}
ExceptionHandler::~ExceptionHandler() = default;

bool ExceptionReportWriter::WriteModuleList() {
    // The null call asks for the number of modules, the second one fills the list.
    const size_t count = Quarn::Callstack::GetModuleInfo(static_cast<Quarn::Callstack::ModuleInfo*>(nullptr), 0);
    std::vector<Quarn::Callstack::ModuleInfo> modules(count);
    const size_t filled = count == 0 ? 0 : Quarn::Callstack::GetModuleInfo(modules.data(), modules.size());
    if (filled == 0) {
        // An empty list leaves a line saying so in the report, and the method still returns true.
        WriteText("Failed to enumerate modules.\r\n", false);
        return true;
    }
    for (size_t i = 0; i < filled; ++i) {
        const Quarn::Callstack::ModuleInfo& module = modules[i];
        // Placeholders keep the name and path columns from being blank. An empty id gets none and
        // shows as sixteen spaces.
        const char* name = module.mName.empty() ? "***UNKNOWN_NAME***" : module.mName.c_str();
        const char* path = module.mPath.empty() ? "***UNKNOWN_PATH***" : module.mPath.c_str();
        // The I64 prefix marks a 64-bit value for WriteFormatted; standard printf has no such
        // prefix, so the format cannot be moved there as it is.
        WriteFormatted("id %16s base 0x%016I64x size 0x%016I64x %-48s %s\r\n", module.mModuleId.c_str(),
                       module.mBaseAddress, module.mSize, name, path);
    }
    return true;
}

// The system is still being constructed when it passes itself in, so the constructor may keep the
// reference but not call through it.
ExceptionHandlerClient::ExceptionHandlerClient(ExceptionSystem& system) : mExceptionSystem(system) {}

void ExceptionHandlerClient::Notify(Quarn::Debug::ExceptionHandler* handler, int eventId) {
    using Handler = Quarn::Debug::ExceptionHandler;
    switch (eventId) {
    case Handler::kEventExceptionBegin:
        VEL_LOG(ERROR, "Whoops!\n\n\t************  CRASH DETECTED  ************\n");
        VEL_LOG(ERROR, "Gathering information about the crash - this may take some time...");
        break;
    case Handler::kEventExceptionEnd:
        VEL_LOG(INFO, "... crash information gathered - generating report...");
        // The report has to be on disk by this stage: a fatal log's context is appended to it, and
        // appendFatalInfo does not create the file.
        ensureCrashReportGenerated(handler);
        VEL_LOG(INFO, "... report generation complete");
        // The process may end right after this stage: the crash's own lines reach the files first.
        if (vel::ILogger* logger = Singleton<vel::ILogger>::getMutableUnchecked()) logger->flush();
        break;
    case Handler::kEventEnabled: VEL_LOG(INFO, "Crash detection enabled"); break;
    case Handler::kEventDisabled: VEL_LOG(INFO, "Crash detection disabled"); break;
    default: VEL_LOG(DEBUG, "Unhandled notification: id[{}]", eventId); break;
    }
}

void ExceptionHandlerClient::getCategoryIdString(Quarn::Debug::ExceptionHandler* handler, std::string& out) const {
    const ExceptionInfo* info = handler->GetExceptionInfo();
    std::string modules;
    // The recorded count is held to the array's capacity, so a larger count cannot lead past its
    // end.
    const size_t count = std::min<size_t>(info->mCallstackCount, ExceptionInfo::kCallstackCapacity);
    for (size_t i = 0; i < count; ++i) {
        const std::string path = moduleFileName(info->mCallstack[i], 511);
        // File names without their folders keep the hash independent of where the program is
        // installed. They are joined without a separator, once per frame, so two frames in one
        // module add its name twice.
        modules += Quarn::IO::Path::GetFileName(path.c_str());
    }
    VEL_LOG(DEBUG, "callstackModulesList=[{}]", modules);
    const auto hash = static_cast<uint8_t>(vel::foundation::utils::fnv1a64(modules) & 0xff);
    const std::string address = fmt::format("{:#x}", info->mExceptionAddress);
    // The text includes the 0x prefix: 0x7ffd12345678 gives 5678, while 0x1 has three characters
    // and is taken whole.
    const std::string tail = address.size() > 4 ? address.substr(address.size() - 4) : address;
    out = fmt::format("{:02X}-{}", hash, tail);
    VEL_LOG(INFO, "Crash Identifier [{}]", out);
}

std::string ExceptionHandlerClient::getCallstackSummary(const ExceptionInfo& info) {
    // The offset from the module's base stays the same wherever the module is loaded: base
    // 0x400000 and address 0x401f3c print +1f3c. An address in no module has base 0 and is printed
    // as it is.
    auto line = [](uint64_t address) {
        const void* pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
        const uint64_t base = Quarn::Callstack::GetModuleBaseAddress(pointer);
        return fmt::format("{}+{:x}\n", vel::fs::fileName(moduleFileName(pointer, 1023)),
                           base != 0 ? address - base : address);
    };
    std::string summary;
    const size_t count = std::min<size_t>({info.mCallstackCount, ExceptionInfo::kCallstackCapacity, kSummaryFrames});
    for (size_t i = 0; i < count; ++i) {
        summary += line(reinterpret_cast<uintptr_t>(info.mCallstack[i]));
    }
    // Without frames the exception address serves as a single line, provided it lies in a module;
    // otherwise the summary stays empty.
    if (summary.empty() &&
        Quarn::Callstack::GetModuleBaseAddress(reinterpret_cast<const void*>(info.mExceptionAddress)) != 0) {
        summary = line(info.mExceptionAddress);
    }
    return summary;
}

void ExceptionHandlerClient::ensureCrashReportGenerated(Quarn::Debug::ExceptionHandler* handler) {
    // The end stage and reportFatalLog both come here. The flag is taken before the work starts,
    // so a second caller, even on another thread, leaves at once, and an attempt that fails
    // further down is not repeated.
    if (mReportGenerated.exchange(true)) return;

    const std::string folder = handOverFolder(runsAsSuperuser());
    char dataPath[1024] = {};
    // The file is created here and filled below. If that fails the method ends, and no crash event
    // is fired.
    if (!Quarn::IO::CreateTempFile(dataPath, folder.c_str(), "temp", nullptr, static_cast<int32_t>(sizeof dataPath))) {
        return;
    }

    CrashReporterData data;
    data.crashingAppPath = mExceptionSystem.getAppPath();
    char reportPath[1024] = {};
    handler->GetReportPath(reportPath, sizeof reportPath, Quarn::Debug::ExceptionHandler::kReportFileText);
    data.crashReportPath = reportPath;
    data.diagnosticContext = mExceptionSystem.getDiagnosticContext();
    // Done before the listeners are told, so a reporter started by one of them finds the context
    // already in the report.
    if (!data.crashReportPath.empty() && !data.diagnosticContext.empty()) {
        appendFatalInfo(data.crashReportPath, data.diagnosticContext);
    }

    data.configFilePath = mExceptionSystem.getConfigFilePath();
    data.bootStrapLogFilePath = mExceptionSystem.getBootStrapLogFilePath();
    data.crashingAppLogFilePath = mExceptionSystem.getCrashingAppLogFilePath();
    data.crashingAppVerboseLogFilePath = mExceptionSystem.getCrashingAppVerboseLogFilePath();
    data.sku = kCrashServiceSku;
    // The identifier's "OSX on x64" goes out as "OSX_on_x64".
    std::replace(data.sku.begin(), data.sku.end(), ' ', '_');
    data.buildSignature = vel::apps::getBuildVersionString();
    getCategoryIdString(handler, data.categoryIdString);
    data.callstackSummary = getCallstackSummary(*handler->GetExceptionInfo());
    data.mirelockMode = crashServiceMode();
    data.reservedFlag = 0;
    data.appVersion = vel::apps::getBuildVersionString();
    data.shuttingDown = mExceptionSystem.getShuttingDown();

    std::string summary = "AppPath: " + data.crashingAppPath + ", Category: " + data.categoryIdString +
                          ", Signature: " + data.buildSignature + ", AppVersion: " + data.appVersion;
    // The message carries the context uncut, unlike the report, which stops at kFatalContextLimit.
    if (!data.diagnosticContext.empty()) summary += ", DiagnosticContext: " + data.diagnosticContext;

    CrashInformation info;
    info.appVersion = data.appVersion;
    info.categoryId = data.categoryIdString;
    info.crashingAppPath = data.crashingAppPath;
    info.message = "Quarn app crashed: " + summary;

    auto written = serializeCrashReporterData(data, dataPath);
    // A failed write does not stop the event. The listeners still hear of the crash, with an empty
    // crashDataFilePath.
    if (written.isError()) {
        VEL_LOG(ERROR, "{}", written.peekErrorUnchecked());
    } else {
        VEL_LOG(DEBUG, "Serialized data to a temp file [{}] to pass to crash reporter.", std::string(dataPath));
        info.crashDataFilePath = dataPath;
    }

    if (mUserInteractionEnabled) {
        VEL_LOG(DEBUG, "Calling mExceptionSystem->notifyUser() to engage its ExceptionHandler (crashInfo:  {})",
                summary);
        mExceptionSystem.notifyUser(info);
    } else {
        VEL_LOG(DEBUG,
                "Crash reporter not launched and exception system notifyUser() not called because user interaction "
                "disabled (crashInfo:  {})",
                summary);
    }
}

ExceptionSystem::ExceptionSystem(const char* appPath) : mClient(*this), mAppPath(appPath != nullptr ? appPath : "") {
    mHandler.SetAction(3);
    mHandler.SetFlags(~0);
    // The handling is not on yet, so registering logs "Crash detection disabled".
    mHandler.RegisterClient(&mClient, true, 0);
    mHandler.SetMode(1, -1);
    mHandler.SetReportWriter(&mReportWriter);
    mHandler.SetReportDirectory(vel::PlatformUtils::getLogsFolderPath().c_str());
    // The path /opt/Quarn/App leads to a report named App.txt.
    mAppFileName = Quarn::IO::Path::GetFileName(mAppPath.c_str());
    mHandler.SetName((mAppFileName + ".txt").c_str());
    Quarn::Debug::ExceptionHandler::SetCurrent(&mHandler);
    // The destructor leaves this wrapper in place, which works because runThreadGuarded copes with
    // there being no current handler.
    Quarn::Thread::Thread::SetGlobalRunnableFunctionUserWrapper(&runThreadGuarded);
    // Comes last, so that the writer, folder and name are set before a crash can be handled.
    mHandler.Enable(true);
}

ExceptionSystem::~ExceptionSystem() {
    mHandler.RegisterClient(&mClient, false, 0);
    // Another handler may have become current since; that one is left alone.
    if (Quarn::Debug::ExceptionHandler::GetCurrent() == &mHandler) Quarn::Debug::ExceptionHandler::SetCurrent(nullptr);
    // The handler outlives the writer below it; it must not write through it while going.
    mHandler.SetReportWriter(nullptr);
}

void ExceptionSystem::setConfigFilePath(const std::string& path) { mConfigFilePath = path; }
void ExceptionSystem::setBootStrapLogFilePath(const std::string& path) { mBootStrapLogFilePath = path; }

void ExceptionSystem::setCrashingAppLogFilePaths(const std::string& log, const std::string& verboseLog) {
    mCrashingAppLogFilePath = log;
    mCrashingAppVerboseLogFilePath = verboseLog;
}

// Atomic, unlike the path strings, so a crash on another thread can read it while it changes.
void ExceptionSystem::setShuttingDown(bool shuttingDown) { mShuttingDown.store(shuttingDown); }
void ExceptionSystem::setWriteFullCrashDump(bool) {}

bool ExceptionSystem::isEnabled() { return mHandler.IsEnabled(); }

void ExceptionSystem::enable(bool evenUnderDebugger) {
    // The constructor has turned the handling on without asking about a debugger, so returning
    // here would not be enough.
    if (!evenUnderDebugger && Quarn::Debug::IsDebuggerPresent()) {
        mHandler.Enable(false);
        return;
    }
    mHandler.Enable(true);
}

void ExceptionSystem::disable() { mHandler.Enable(false); }

void ExceptionSystem::reportFatalLog(const std::string& context) {
    if (!isEnabled()) return;
    // Stored before the simulation, because the end stage reads it back through
    // getDiagnosticContext.
    mDiagnosticContext = context;
    mHandler.SimulateExceptionHandling(11);
    // Has no effect when the simulated handling reached its end stage, since the flag is taken by
    // then. It covers a simulation that returns without having handed over.
    mClient.ensureCrashReportGenerated(&mHandler);
}

std::string ExceptionSystem::getDumpFilePath() {
    const std::string path;
    VEL_LOG(INFO, "ExceptionSystem::getDumpFilePath() return path: <{}>", path);
    return path;
}

void ExceptionSystem::notifyUser(const CrashInformation& info) { mCrashEvent.notify(info); }

}  // namespace vel::services::exception
