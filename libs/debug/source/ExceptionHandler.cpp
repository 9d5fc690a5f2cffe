/*
 * Front end of crash reporting: it keeps the settings, the clients, the report writer and the file
 * names, and leaves the catching to a platform handler built in its own storage. When an exception
 * is handled, the platform handler calls back here: clients hear the begin event,
 * WriteExceptionReport drives the writer section by section, and clients hear the end event. Calls
 * that depend on the platform handler test for its absence and give a neutral answer then. The
 * client lists are read and changed under a reader-writer mutex; the other settings are stored
 * without a lock here.
 */
#include <quarn/debug/ExceptionHandler.h>

#include <quarn/stdc/Printf.h>
#include <quarn/stdc/Process.h>
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>
#include <quarn/thread/ThreadBase.h>

#include <cstring>
#include <ctime>

namespace Quarn::Debug {

namespace {

// The process-wide handler, not owned. SetCurrent sets it, and a handler that is still current
// takes itself out in its destructor.
std::atomic<ExceptionHandler*> gCurrentHandler{nullptr};

constexpr const char* kClientListName = "QuarnCallstack/QuarnCallstack/ExceptionHandler";

// Marks a guarded call for its scope, also when an exception leaves it.
class GuardedCallScope {
public:
    // While the flag is set, DestroyPlatformHandler refuses and the destructor leaves out the
    // disabled event.
    explicit GuardedCallScope(std::atomic<bool>& flag) : mFlag(flag) { mFlag.store(true); }
    ~GuardedCallScope() { mFlag.store(false); }
    GuardedCallScope(const GuardedCallScope&) = delete;
    GuardedCallScope& operator=(const GuardedCallScope&) = delete;

private:
    std::atomic<bool>& mFlag;
};

// Holds a lock of the reader-writer mutex for a scope.
class RWLocked {
public:
    RWLocked(Quarn::Thread::RWMutex& mutex, Quarn::Thread::RWMutex::LockType type) : mMutex(mutex) {
        mMutex.Lock(type);
    }
    ~RWLocked() { mMutex.Unlock(); }
    RWLocked(const RWLocked&) = delete;
    RWLocked& operator=(const RWLocked&) = delete;

private:
    Quarn::Thread::RWMutex& mMutex;
};

// Serves char, char32_t and wchar_t text, where the copy has to change the encoding. The field is
// emptied first, so null text clears the old value instead of keeping it. The capacity must be at
// least 1.
template <typename Source>
void ConvertInto(char16_t* field, size_t capacity, const Source* text) {
    field[0] = u'\0';
    if (text == nullptr) return;
    if (Quarn::StdC::Strlcpy(field, text, capacity) < 0) field[0] = u'\0';  // invalid text: empty
}

// Overload resolution prefers this non-template for char16_t text. Both sides have the same
// encoding, so there is no conversion that could fail and the result needs no check; long text is
// cut to the capacity.
void ConvertInto(char16_t* field, size_t capacity, const char16_t* text) {
    field[0] = u'\0';
    if (text != nullptr) Quarn::StdC::Strlcpy(field, text, capacity);
}

// Counts code units, not characters: a surrogate pair counts as two. The text must be terminated.
size_t Utf16Length(const char16_t* text) {
    size_t n = 0;
    while (text[n] != u'\0') ++n;
    return n;
}

// Lets BuildReportPath join directory and name without a separator. "/tmp" has length 4, so the
// slash goes to index 4 and the terminator to 5. An empty field also gets a slash and then reads
// "/".
void EnsureTrailingSlash(char16_t* field, size_t capacity) {
    const size_t n = Utf16Length(field);
    if (n > 0 && field[n - 1] == u'/') return;
    // Slash and terminator both need room: a field that is already full stays as it is.
    if (n + 1 < capacity) {
        field[n] = u'/';
        field[n + 1] = u'\0';
    }
}

// Appends text to out (capacity, length used); cut at the capacity.
void Append(char* out, size_t capacity, size_t& used, const char* text) {
    while (*text != '\0' && used + 1 < capacity) out[used++] = *text++;
    // Runs also when nothing was copied, so out is terminated in each case. With a capacity of 16,
    // used stops at 15. On entry used must be below the capacity.
    out[used] = '\0';
}

// The name cut at its last '.' with ".mdmp" appended.
void DumpName(char* name, size_t capacity) {
    // "crash.txt" and "crash" both become "crash.mdmp", and "a.b.txt" becomes "a.b.mdmp", as just
    // the part after the last dot is replaced.
    if (char* dot = std::strrchr(name, '.')) *dot = '\0';
    size_t used = std::strlen(name);
    Append(name, capacity, used, ".mdmp");
}

}  // namespace

// Members are initialised in the order of their declaration, and later initialisers read
// mpAllocator, so the class has to declare it ahead of them.
ExceptionHandler::ExceptionHandler(bool enableReportAction)
    : mpAllocator(Quarn::Callstack::GetAllocator()),
      mDefaultWriter(mpAllocator),
      mpWriter(&mDefaultWriter),
      mDefaultCache(mpAllocator),
      mpCache(&mDefaultCache),
      mClients(Quarn::Callstack::CallstackAllocator(mpAllocator, kClientListName)),
      mEndClients(Quarn::Callstack::CallstackAllocator(mpAllocator, kClientListName)),
      mBuildInfo(Quarn::Callstack::CallstackAllocator(mpAllocator, kClientListName)) {
    Quarn::StdC::Strlcpy(mNamePrefix, "xcpt", sizeof mNamePrefix);
    // All bits set includes kActionWriteReport, so this call also fills an empty report directory
    // with that of the process.
    if (enableReportAction) SetAction(~0);
    // No client can be registered yet, so the enabled event sent in there reaches nobody;
    // RegisterClient tells each new client the state instead.
    CreatePlatformHandler();
    SetAllocator(mpAllocator);
}

ExceptionHandler::~ExceptionHandler() {
    // The platform handler lives inside this object: it goes with it, guarded call or not.
    if (mpPlatform != nullptr) {
        // Sent while the platform handler still exists, so that a client can query it from its
        // Notify.
        if (!mInGuardedCall.load()) NotifyClients(kEventDisabled);
        // The object was built by placement new in a member array: its destructor is called by
        // hand, and delete would try to free memory that was not allocated on its own.
        mpPlatform->~MachExceptionHandler();
        mpPlatform = nullptr;
    }
    CloseDumpFile();
    ExceptionHandler* self = this;
    // Clears the global pointer just when it still names this object; a handler made current later
    // stays. The exchange writes to its first argument on a mismatch, hence the local copy of
    // this.
    gCurrentHandler.compare_exchange_strong(self, nullptr);
}

// Builds the handler in mPlatformStorage, without the heap, and does nothing when there is one
// already. Clients get the enabled event for the creation; Enable sends its own.
bool ExceptionHandler::CreatePlatformHandler() {
    if (mpPlatform != nullptr) return true;
    mpPlatform = new (mPlatformStorage) MachExceptionHandler(this);
    NotifyClients(kEventEnabled);
    return true;
}

bool ExceptionHandler::DestroyPlatformHandler() {
    if (mpPlatform == nullptr) return true;
    // During a guarded call the platform handler's RunGuarded is still on the stack and would
    // return into a destroyed object.
    if (mInGuardedCall.load()) return false;
    NotifyClients(kEventDisabled);
    mpPlatform->~MachExceptionHandler();
    mpPlatform = nullptr;
    return true;
}

ExceptionHandler* ExceptionHandler::GetCurrent() { return gCurrentHandler.load(); }

// Takes no ownership, and null clears the pointer. Constructing a handler does not make it
// current; this call does.
void ExceptionHandler::SetCurrent(ExceptionHandler* handler) { gCurrentHandler.store(handler); }

// Tells whether the platform handler exists, which stays true while catching is switched off.
// IsEnabled answers the other question.
bool ExceptionHandler::IsInitialized() { return mpPlatform != nullptr; }

Quarn::Allocator::ICoreAllocator* ExceptionHandler::GetAllocator() { return mpAllocator; }

// The default writer and cache get the allocator even while others are in use, so that going back
// to them later finds them set. The client lists and the build info are not touched here and keep
// the allocator they were constructed with.
void ExceptionHandler::SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) {
    mpAllocator = allocator;
    mDefaultWriter.SetAllocator(allocator);
    if (mpWriter != nullptr) mpWriter->SetAllocator(allocator);
    mDefaultCache.SetAllocator(allocator);
    if (mpCache != nullptr && mpCache != &mDefaultCache) mpCache->SetAllocator(allocator);
}

bool ExceptionHandler::SetType(int type) { return mpPlatform != nullptr && mpPlatform->SetType(type); }

// Success can also mean that the wish was merely noted, when an exception is being handled at that
// moment. The event goes out in that case too, and again when the state was already the wanted
// one.
bool ExceptionHandler::Enable(bool enable) {
    if (mpPlatform == nullptr || !mpPlatform->SetEnabled(enable, MachExceptionHandler::kCallerOwner)) return false;
    NotifyClients(enable ? kEventEnabled : kEventDisabled);
    return true;
}

bool ExceptionHandler::IsEnabled() { return mpPlatform != nullptr && mpPlatform->IsEnabled(); }

void ExceptionHandler::SetBuildInfo(const char* text) {
    if (text == nullptr) mBuildInfo.clear();
    else mBuildInfo.assign(text);
}

const char* ExceptionHandler::GetBuildInfo() { return mBuildInfo.c_str(); }

// Mode and exit code live in the platform handler: without one the call has no effect, and they do
// not outlast DestroyPlatformHandler.
void ExceptionHandler::SetMode(int mode, int exitCode) {
    if (mpPlatform != nullptr) mpPlatform->SetMode(mode, exitCode);
}

int ExceptionHandler::GetMode(int* exitCode) {
    // The exit code is left unwritten on this path, so a caller should initialise its variable.
    if (mpPlatform == nullptr) return MachExceptionHandler::kModeDefault;
    return mpPlatform->GetMode(exitCode);
}

void ExceptionHandler::SetExitOnException(bool exit) {
    // An exit code of -1 reaches the parent process as 255, since just the low eight bits are
    // passed on. Passing false also replaces a forward mode with the default one.
    SetMode(exit ? MachExceptionHandler::kModeExit : MachExceptionHandler::kModeDefault, -1);
}

bool ExceptionHandler::GetExitOnException() { return GetMode(nullptr) == MachExceptionHandler::kModeExit; }

// The name is kept as UTF-16 whatever the overload. Null or empty means that BuildReportPath makes
// up a name itself. A path already held in mReportPath stays until the next report rebuilds it.
void ExceptionHandler::SetName(const char* name) { ConvertInto(mReportName, kPathCapacity, name); }
void ExceptionHandler::SetName(const char16_t* name) { ConvertInto(mReportName, kPathCapacity, name); }
void ExceptionHandler::SetName(const char32_t* name) { ConvertInto(mReportName, kPathCapacity, name); }
void ExceptionHandler::SetName(const wchar_t* name) { ConvertInto(mReportName, kPathCapacity, name); }

void ExceptionHandler::SetReportDirectory(const char* directory) {
    ConvertInto(mReportDirectory, kPathCapacity, directory);
    EnsureTrailingSlash(mReportDirectory, kPathCapacity);
}
void ExceptionHandler::SetReportDirectory(const char16_t* directory) {
    ConvertInto(mReportDirectory, kPathCapacity, directory);
    EnsureTrailingSlash(mReportDirectory, kPathCapacity);
}
void ExceptionHandler::SetReportDirectory(const char32_t* directory) {
    ConvertInto(mReportDirectory, kPathCapacity, directory);
    EnsureTrailingSlash(mReportDirectory, kPathCapacity);
}
void ExceptionHandler::SetReportDirectory(const wchar_t* directory) {
    ConvertInto(mReportDirectory, kPathCapacity, directory);
    EnsureTrailingSlash(mReportDirectory, kPathCapacity);
}

const char16_t* ExceptionHandler::GetReportDirectory() { return mReportDirectory; }

size_t ExceptionHandler::GetReportPath(char* out, size_t capacity, int kind) {
    if (kind != kReportFileText && kind != kReportFileDump) return 0;
    // The path is built once and kept, because a made-up name contains the time and a second build
    // could give another name.
    if (mReportPath[0] == '\0') BuildReportPath(mReportPath, sizeof mReportPath, kReportFileText);
    char path[kPathCapacity];
    Quarn::StdC::Strlcpy(path, mReportPath, sizeof path);
    // The dump path is derived from the text path, so both files of a report share one name and
    // differ in the extension.
    if (kind == kReportFileDump) DumpName(path, sizeof path);
    if (out == nullptr || capacity == 0) return 0;
    Quarn::StdC::Strlcpy(out, path, capacity);
    // The length of what was written, which is shorter than the path when out was too small.
    return std::strlen(out);
}

size_t ExceptionHandler::BuildReportPath(char* out, size_t capacity, int kind) {
    // UTF-8 needs at most three bytes for one UTF-16 unit, so a full directory field fits.
    char directory[kPathCapacity * 3];
    if (Quarn::StdC::Strlcpy(directory, mReportDirectory, sizeof directory) < 0) directory[0] = '\0';
    char result[kPathCapacity * 4];
    size_t used = 0;
    result[0] = '\0';
    if (mReportName[0] != u'\0') {
        char name[kPathCapacity * 3];
        if (Quarn::StdC::Strlcpy(name, mReportName, sizeof name) < 0) name[0] = '\0';
        if (kind == kReportFileDump) DumpName(name, sizeof name);
        // A name that starts with '/' is a full path and takes no directory in front.
        if (name[0] != '/') Append(result, sizeof result, used, directory);
        Append(result, sizeof result, used, name);
    } else {
        char extension[16];
        if (kind == kReportFileDump) Quarn::StdC::Strlcpy(extension, ".mdmp", sizeof extension);
        else mpWriter->GetFileNameExtension(extension, sizeof extension);
        // Room for the name without its extension: ".mdmp" has 5 characters, which leaves 59. An
        // extension that fits its array has at most 15, so the difference cannot wrap.
        const size_t budget = 64 - std::strlen(extension);
        char file[128];
        size_t fileUsed = 0;
        file[0] = '\0';
        // Each part only when it is not empty and shorter than what is left, then a space.
        auto take = [&](const char* part) {
            const size_t length = std::strlen(part);
            // The strict comparison keeps room for the space. With 59 left, a part may have 58
            // characters; "host" takes 5 with its space and leaves 54. So fileUsed cannot pass the
            // budget and the subtraction does not wrap.
            if (length == 0 || length >= budget - fileUsed) return;
            Append(file, sizeof file, fileUsed, part);
            Append(file, sizeof file, fileUsed, " ");
        };
        char computer[32];
        mpWriter->GetComputerName(computer, sizeof computer);
        take(computer);
        // The prefix goes in front of what is there.
        char prefix[16];
        Quarn::StdC::Strlcpy(prefix, mNamePrefix, sizeof prefix);
        // Tested after the computer name has taken its room, although the prefix ends up first:
        // "host " becomes "xcpt host ". When it does not fit it is left out whole.
        if (const size_t length = std::strlen(prefix); length != 0 && length < budget - fileUsed) {
            char rest[128];
            Quarn::StdC::Strlcpy(rest, file, sizeof rest);
            fileUsed = 0;
            file[0] = '\0';
            Append(file, sizeof file, fileUsed, prefix);
            Append(file, sizeof file, fileUsed, " ");
            Append(file, sizeof file, fileUsed, rest);
        }
        tm now{};
        const tm* time = &now;
        if (mpPlatform != nullptr) {
            // The recorded time of the exception, so that the file name agrees with the date in
            // the report and not with the moment of writing.
            time = &mpPlatform->GetExceptionInfo().mTime;
        } else {
            const time_t seconds = ::time(nullptr);
            localtime_r(&seconds, &now);
        }
        char date[32];
        // A failed format leaves an empty string, which take then skips.
        if (mpWriter->FormatDate(date, sizeof date, time, false) == 0) date[0] = '\0';
        take(date);
        char clock[32];
        if (mpWriter->FormatTime(clock, sizeof clock, time) == 0) clock[0] = '\0';
        take(clock);
        // Each part brought a space after it; the last one would otherwise stand between the name
        // and the extension.
        if (fileUsed > 0 && file[fileUsed - 1] == ' ') file[--fileUsed] = '\0';
        Append(file, sizeof file, fileUsed, extension);
        Append(result, sizeof result, used, directory);
        Append(result, sizeof result, used, file);
    }
    // Done on the finished path, so it covers the directory and a name from SetName as well as the
    // spaces put in above.
    for (size_t i = 0; i < used; ++i) {
        if (result[i] == ' ') result[i] = mPathSpaceReplacement;
    }
    // Without a buffer the result is the full length; with one it is the length that fitted.
    if (out == nullptr || capacity == 0) return used;
    Quarn::StdC::Strlcpy(out, result, capacity);
    return std::strlen(out);
}

// Bit 1 selects the text report and bit 2 the dump, so 3 deletes both. A file that does not exist
// counts as a failure, and with no bit set the answer is true.
bool ExceptionHandler::DeleteReportFiles(int which) {
    bool ok = true;
    char path[kPathCapacity];
    if (which & 1) {
        GetReportPath(path, sizeof path, kReportFileText);
        // remove stands on the left of && so that it runs whatever ok holds.
        ok = std::remove(path) == 0 && ok;
    }
    if (which & 2) {
        GetReportPath(path, sizeof path, kReportFileDump);
        ok = std::remove(path) == 0 && ok;
    }
    return ok;
}

ReportWriter* ExceptionHandler::GetReportWriter() { return mpWriter; }

// Null brings back the default writer. The writer is not owned and must outlive its use here; it
// does not receive the allocator until the next SetAllocator.
void ExceptionHandler::SetReportWriter(ReportWriter* writer) {
    mpWriter = writer != nullptr ? writer : &mDefaultWriter;
}

Quarn::Callstack::AddressRepCache* ExceptionHandler::GetAddressRepCache() { return mpCache; }

void ExceptionHandler::SetAddressRepCache(Quarn::Callstack::AddressRepCache* cache) {
    mpCache = cache != nullptr ? cache : &mDefaultCache;
}

bool ExceptionHandler::RunGuarded(void (*function)(void*), void* context) {
    // Without a platform handler the function runs bare: an exception goes straight to the caller,
    // and the answer is false.
    if (mpPlatform == nullptr) {
        function(context);
        return false;
    }
    bool occurred = false;
    GuardedCallScope scope(mInGuardedCall);
    // The kind tells the platform handler which signature to cast the pointer back to, so the two
    // must match.
    mpPlatform->RunGuarded(MachExceptionHandler::kGuardedFunction, reinterpret_cast<void*>(function), context,
                           &occurred);
    return occurred;
}

// An exception that was caught gives 0, the same as a function that returned 0.
intptr_t ExceptionHandler::RunGuarded(intptr_t (*function)(void*), void* context) {
    if (mpPlatform == nullptr) return function(context);
    bool occurred = false;
    GuardedCallScope scope(mInGuardedCall);
    return mpPlatform->RunGuarded(MachExceptionHandler::kGuardedIntFunction, reinterpret_cast<void*>(function), context,
                                  &occurred);
}

intptr_t ExceptionHandler::RunGuarded(Quarn::Thread::IRunnable* runnable, void* context) {
    if (mpPlatform == nullptr) return runnable->Run(context);
    bool occurred = false;
    GuardedCallScope scope(mInGuardedCall);
    return mpPlatform->RunGuarded(MachExceptionHandler::kGuardedRunnable, runnable, context, &occurred);
}

// Points at the platform handler's own record: the next exception overwrites it, and it ends with
// DestroyPlatformHandler.
ExceptionInfo* ExceptionHandler::GetExceptionInfo() {
    return mpPlatform != nullptr ? &mpPlatform->GetExceptionInfo() : nullptr;
}

void ExceptionHandler::SetAction(int bits) {
    // Done when the action is set, so that the directory need not be looked up at the time of a
    // crash. A directory set earlier is kept.
    if ((bits & kActionWriteReport) && mReportDirectory[0] == u'\0') {
        char directory[kPathCapacity];
        if (Quarn::StdC::GetCurrentProcessDirectory(directory, sizeof directory) > 0) SetReportDirectory(directory);
    }
    mAction = bits;
}

int ExceptionHandler::GetAction() { return mAction; }
void ExceptionHandler::SetFlags(int flags) { mFlags = flags; }
int ExceptionHandler::GetFlags() { return mFlags; }
int ExceptionHandler::GetCallstackRepFlags() { return mCallstackRepFlags; }
void ExceptionHandler::SetCallstackRepFlags(int flags) { mCallstackRepFlags = flags; }
int ExceptionHandler::GetReservedValue() { return mReservedValue; }
void ExceptionHandler::SetReservedValue(int value) { mReservedValue = value; }

bool ExceptionHandler::OpenDumpFile() {
    if (mpDumpFile != nullptr) return false;
    char path[kPathCapacity];
    GetReportPath(path, sizeof path, kReportFileDump);
    // The "e" asks for close-on-exec, so a program started by this process does not inherit the
    // file.
    mpDumpFile = std::fopen(path, "rbe");
    return mpDumpFile != nullptr;
}

// All or nothing: asking for 100 bytes when 60 are left gives -1, although the 60 are in the
// buffer and the position has moved past them.
int64_t ExceptionHandler::ReadDumpFile(void* buffer, size_t length) {
    if (mpDumpFile == nullptr) return -1;
    const size_t got = std::fread(buffer, 1, length, mpDumpFile);
    if (got != length || std::ferror(mpDumpFile)) return -1;
    return static_cast<int64_t>(length);
}

void ExceptionHandler::CloseDumpFile() {
    if (mpDumpFile != nullptr) {
        std::fclose(mpDumpFile);
        mpDumpFile = nullptr;
    }
}

int ExceptionHandler::SimulateExceptionHandling(int kind) {
    // The same answer as when another exception is being handled, so a caller cannot tell the two
    // apart by it.
    if (mpPlatform == nullptr) return MachExceptionHandler::kBusy;
    return mpPlatform->SimulateException(kind);
}

void ExceptionHandler::WriteExceptionReport() {
    if ((mAction & kActionWriteReport) == 0) return;
    // Rebuilt for each report, so a made-up name carries the time of this exception. GetReportPath
    // gives the same path afterwards.
    BuildReportPath(mReportPath, sizeof mReportPath, kReportFileText);
    ReportWriter& writer = *mpWriter;
    const RegisterContext* context = nullptr;
    if (mpPlatform != nullptr) {
        ExceptionInfo& info = mpPlatform->GetExceptionInfo();
        writer.SetExceptionThread(&info.mThread, &info.mSysThreadId);
        // At most 32 frames are handed over: 40 recorded frames give 32.
        const size_t count = info.mCallstackCount < 32 ? static_cast<size_t>(info.mCallstackCount) : 32;
        writer.SetExceptionCallstack(info.mCallstack, count);
        context = &info.mContext;
    } else {
        writer.SetExceptionThread(nullptr, nullptr);
        writer.SetExceptionCallstack(nullptr, 0);
    }
    // Without a file nothing is written, but the platform handler still sends the end event.
    if (!writer.OpenReport(mReportPath)) return;
    writer.BeginReport("Exception Report");
    if (mFlags & kReportFlagHeader) WriteHeader();
    const uint64_t rsp = context != nullptr ? context->Rsp : 0;
    const uint64_t rip = context != nullptr ? context->Rip : 0;
    auto address = [](uint64_t value) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(value)); };
    if (mFlags & kReportFlagCallstack) {
        writer.BeginSection("Call stack");
        writer.WriteCallstack(context, mCallstackRepFlags, false, mpCache);
        writer.EndSection("Call stack");
        writer.BeginSection("Stack data");
        writer.WriteStackMemory(address(rsp), 512);
        writer.EndSection("Stack data");
        writer.BeginSection("Instruction data");
        // Shows 256 bytes with the instruction in the middle: for rip 0x1000 the range is 0xF80 to
        // 0x107F.
        writer.WriteMemory(address(rip - 128), 256, address(rip));
        writer.EndSection("Instruction data");
        writer.BeginSection("Thread list");
        writer.WriteThreadList();
        writer.EndSection("Thread list");
    }
    if (mFlags & kReportFlagRegisters) {
        writer.BeginSection("Registers");
        writer.WriteRegisters(context);
        writer.EndSection("Registers");
    }
    if (mFlags & kReportFlagRegisterMemory) {
        writer.BeginSection("Register memory");
        writer.WriteRegisterMemory(context);
        writer.EndSection("Register memory");
    }
    if (mFlags & kReportFlagModules) {
        writer.BeginSection("Modules");
        writer.WriteModuleList();
        writer.EndSection("Modules");
    }
    if (mFlags & kReportFlagOpenFiles) {
        writer.BeginSection("Open files");
        writer.WriteOpenFileList();
        writer.EndSection("Open files");
    }
    if (mFlags & kReportFlagProcessList) {
        writer.BeginSection("Process list");
        writer.WriteProcessList();
        writer.EndSection("Process list");
    }
    if (mFlags & kReportFlagExtra) {
        writer.BeginSection("Extra");
        // Comparing positions shows whether a client wrote anything, without asking the clients.
        const int64_t before = writer.GetPosition();
        NotifyClients(kEventWriteExtra);
        NotifyClients(kEventWriteExtraEnd);
        if (writer.GetPosition() == before) writer.WriteText("(none)\r\n", false);
        writer.EndSection("Extra");
    }
    writer.EndReport();
    writer.CloseReport();
}

void ExceptionHandler::WriteHeader() {
    ReportWriter& writer = *mpWriter;
    writer.BeginSection("Build info");
    if (!mBuildInfo.empty()) writer.WriteText(mBuildInfo.c_str(), true);
    writer.EndSection("Build info");

    writer.BeginSection("This Report");
    writer.WriteKeyValue("Report Path", mReportPath);
    writer.WriteKeyValue("QuarnCallstack version", kCallstackVersion);
    writer.WriteKeyValue("ExceptionHandler version", kExceptionHandlerVersion);
    writer.EndSection("This Report");

    writer.BeginSection("System info");
    writer.WriteSystemInfo();
    writer.EndSection("System info");

    writer.BeginSection("Application info");
    writer.WriteApplicationInfo();
    writer.EndSection("Application info");

    writer.BeginSection("Exception info");
    // Stands in when there is no platform handler, so that the code below needs no second path.
    ExceptionInfo empty;
    const ExceptionInfo& info = mpPlatform != nullptr ? mpPlatform->GetExceptionInfo() : empty;
    char text[64];
    writer.FormatDate(text, sizeof text, &info.mTime, true);
    writer.WriteKeyValue("Date", text);
    writer.FormatTime(text, sizeof text, &info.mTime);
    writer.WriteKeyValue("Time", text);
    const Quarn::Thread::detail::ThreadIdToStringBuffer id(info.mThread);
    const Quarn::Thread::detail::SysThreadIdToStringBuffer sysId(info.mSysThreadId);
    writer.WriteKeyValueFormatted("Thread", "id: %s, sys id: %s, name: %s", id.c_str(), sysId.c_str(),
                                  info.mThreadName[0] != '\0' ? info.mThreadName : "(unavailable)");
    char type[512];
    // Cuts the description to 511 characters.
    Quarn::StdC::Strlcpy(type, info.mDescription.c_str(), sizeof type);
    writer.WriteKeyValue("Type", type);
    char instruction[1024];
    writer.FormatAddress(reinterpret_cast<const void*>(static_cast<uintptr_t>(info.mExceptionAddress)), instruction,
                         sizeof instruction);
    writer.WriteKeyValue("Instruction address", instruction);
    writer.EndSection("Exception info");
}

// Keeps the list sorted from high to low priority, with equal ones in order of arrival: 3 put into
// 5, 3, 1 goes to index 2. The caller holds the write lock.
void ExceptionHandler::Insert(ClientList& list, ExceptionHandlerClient* client, int32_t priority) {
    size_t at = 0;
    while (at < list.size() && list[at].priority >= priority) ++at;
    list.push_back(ClientEntry{client, priority});
    // Moves entries from the back, so none is overwritten before it was copied.
    for (size_t i = list.size() - 1; i > at; --i) list[i] = list[i - 1];
    list[at] = ClientEntry{client, priority};
}

// Shifts the rest down to keep the order. One match is enough, since RegisterClient takes no
// client twice; an absent client changes nothing.
void ExceptionHandler::Erase(ClientList& list, ExceptionHandlerClient* client) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].client == client) {
            for (size_t j = i + 1; j < list.size(); ++j) list[j - 1] = list[j];
            list.pop_back();
            return;
        }
    }
}

void ExceptionHandler::RegisterClient(ExceptionHandlerClient* client, bool add, uint64_t priorities) {
    if (client == nullptr) return;
    bool added = false;
    {
        RWLocked lock(mClientMutex, Quarn::Thread::RWMutex::kLockTypeWrite);
        bool present = false;
        for (const ClientEntry& entry : mClients) present = present || entry.client == client;
        if (add) {
            if (!present) {
                // The low 32 bits are the priority for most events and the high 32 bits that for
                // the end event: 0x0000000200000005 gives 5 and 2. The casts keep negative values,
                // so low bits 0xFFFFFFFF give -1.
                Insert(mClients, client, static_cast<int32_t>(static_cast<uint32_t>(priorities)));
                Insert(mEndClients, client, static_cast<int32_t>(static_cast<uint32_t>(priorities >> 32)));
                added = true;
            }
        } else {
            Erase(mClients, client);
            Erase(mEndClients, client);
        }
    }
    // Called after the lock is released, so the client may register or unregister from its Notify.
    // Adding a client that is already present sends nothing and keeps its old priorities.
    if (added) client->Notify(this, IsEnabled() ? kEventEnabled : kEventDisabled);
}

void ExceptionHandler::NotifyClients(int eventId) {
    // A copy, so that a client may register or unregister clients from its Notify; kept on the
    // stack, since this runs in a crashed process too.
    constexpr size_t kMaxClients = 64;
    ExceptionHandlerClient* clients[kMaxClients];
    size_t count = 0;
    {
        RWLocked lock(mClientMutex, Quarn::Thread::RWMutex::kLockTypeRead);
        const ClientList& list = eventId == kEventExceptionEnd ? mEndClients : mClients;
        for (const ClientEntry& entry : list) {
            // The list is sorted, so with more than 64 clients those of lowest priority are left
            // out.
            if (count < kMaxClients) clients[count++] = entry.client;
        }
    }
    // A client removed after the copy was taken still gets this event, so it must stay alive until
    // the round is over.
    for (size_t i = 0; i < count; ++i) clients[i]->Notify(this, eventId);
}

size_t ExceptionHandler::GetExceptionCallstack(void** addresses, size_t capacity) {
    return mpPlatform != nullptr ? mpPlatform->GetCallstack(addresses, capacity) : 0;
}

const RegisterContext* ExceptionHandler::GetExceptionContext() {
    return mpPlatform != nullptr ? &mpPlatform->GetRegisterContext() : nullptr;
}

// Each output may be null and is then skipped. Without a platform handler the id is 0 and the name
// empty.
void ExceptionHandler::GetExceptionThread(uint32_t* sysThreadId, char* name, size_t nameCapacity, pthread_t* thread) {
    if (sysThreadId != nullptr) *sysThreadId = mpPlatform != nullptr ? mpPlatform->GetSysThreadId() : 0;
    if (name != nullptr && nameCapacity != 0)
        Quarn::StdC::Strlcpy(name, mpPlatform != nullptr ? mpPlatform->GetThreadName() : "", nameCapacity);
    if (thread != nullptr) *thread = mpPlatform != nullptr ? mpPlatform->GetThread() : pthread_t{};
}

}  // namespace Quarn::Debug
