/*
 * Writes a plain-text diagnostic report about a process to one file: system facts, threads,
 * modules, registers, memory layout and callstacks. Output passes through Write, which needs
 * mpFile open, so opening a report comes first. Formatting helpers build their text in
 * mFormatBuffer, while the section writers collect names and host values in mScratchBuffer; both
 * buffers belong to the object and hold a result only until the next use. Exception details have
 * to be set before the thread list or a callstack is written, because those writers consult them.
 * Reading a report back reuses the same file pointer, so the writing side must be closed first.
 */
#include <quarn/debug/ReportWriter.h>

#include <quarn/callstack/ModuleInfo.h>
#include <quarn/debug/ExceptionHandler.h>
#include <quarn/stdc/Printf.h>
#include <quarn/stdc/Process.h>
#include <quarn/stdc/TimeFormat.h>
#include <quarn/thread/ThreadBase.h>
#include <vel/platform/hostinfo/HostInfo.h>
#include <vel/platform/mach/MachThread.h>

#include <unistd.h>

#include <cstring>

namespace Quarn::Debug {

namespace {

constexpr const char* kLineEnd = "\r\n";
constexpr const char* kTooSmall = "<buffer too small>";
constexpr const char* kUnavailable = "(info currently unavailable for this platform or process)\r\n";

// Two levels are needed so that the argument is expanded before it is quoted. With a single level,
// kLanguage would contain the word __cplusplus and not its value.
#define QUARN_STRINGIFY2(x) #x
#define QUARN_STRINGIFY(x)  QUARN_STRINGIFY2(x)
constexpr const char* kLanguage = "C++ " QUARN_STRINGIFY(__cplusplus);
constexpr const char* kCompiler = "GCC " __VERSION__;

// Copies as much of the text as fits, ends it with a terminator and returns the characters stored.
// With capacity 4, ".txt" becomes ".tx" and the result is 3. A null or zero-sized buffer is left
// alone and gives 0.
size_t CopyText(char* out, size_t capacity, const char* text) {
    if (out == nullptr || capacity == 0) return 0;
    size_t n = std::strlen(text);
    if (n >= capacity) n = capacity - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return n;
}

// The result may point at the caller's now, so that variable has to live as long as the returned
// pointer is used. It is filled only when no time is passed in.
const tm* TimeOrNow(const tm* time, tm& now) {
    if (time != nullptr) return time;
    const time_t seconds = ::time(nullptr);
    localtime_r(&seconds, &now);
    return &now;
}

}  // namespace

// The entries follow the order of the values array in RegisterValue, since a single index selects
// both name and value. Two-character names carry a trailing space so that the colons line up.
const char* const ReportWriter::kRegisterKeys[16] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rsp", "rbp",
                                                     "r8 ", "r9 ", "r10", "r11", "r12", "r13", "r14", "r15"};
// Same order as kRegisterKeys, each four characters wide, so the dumps of WriteRegisterMemory
// start in the same column.
const char* const ReportWriter::kRegisterPrefixes[16] = {"rax ", "rbx ", "rcx ", "rdx ", "rsi ", "rdi ",
                                                         "rsp ", "rbp ", "r8  ", "r9  ", "r10 ", "r11 ",
                                                         "r12 ", "r13 ", "r14 ", "r15 "};

// Precondition: index is 0 to 15, as in the loops of WriteRegisters and WriteRegisterMemory; it is
// not checked here. Reordering this array means reordering both name tables as well.
uint64_t ReportWriter::RegisterValue(const RegisterContext& c, int index) {
    const uint64_t values[16] = {c.Rax, c.Rbx, c.Rcx, c.Rdx, c.Rsi, c.Rdi, c.Rsp, c.Rbp,
                                 c.R8,  c.R9,  c.R10, c.R11, c.R12, c.R13, c.R14, c.R15};
    return values[index];
}

// A null allocator selects the callstack library's own one, which WriteModuleList then uses for
// its records.
ReportWriter::ReportWriter(Quarn::Allocator::ICoreAllocator* allocator)
    : mpAllocator(allocator != nullptr ? allocator : Quarn::Callstack::GetAllocator()) {}

ReportWriter::~ReportWriter() { CloseReport(); }

Quarn::Allocator::ICoreAllocator* ReportWriter::GetAllocator() { return mpAllocator; }

void ReportWriter::SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) { mpAllocator = allocator; }

// An index out of range reads as 0, the same answer as a disabled option, and SetOption ignores
// such an index.
int ReportWriter::GetOption(int index) { return index >= 0 && index < kOptionCount ? mOptions[index] : 0; }

void ReportWriter::SetOption(int index, int value) {
    if (index >= 0 && index < kOptionCount) mOptions[index] = value;
}

// A system thread id of 0 means that no exception thread is known; WriteThreadList tests for it
// before it compares ids.
void ReportWriter::SetExceptionThread(const pthread_t* thread, const uint32_t* sysThreadId) {
    mExceptionThread = thread != nullptr ? *thread : pthread_t{};
    mExceptionSysThreadId = sysThreadId != nullptr ? *sysThreadId : 0;
}

// Copies the addresses, so the caller's array may go away afterwards. A null array counts as
// empty, and entries past kCallstackCapacity are dropped. A non-zero count makes WriteCallstack
// prefer this stored stack to the context it is given.
void ReportWriter::SetExceptionCallstack(void* const* addresses, size_t count) {
    if (addresses == nullptr) count = 0;
    if (count > kCallstackCapacity) count = kCallstackCapacity;
    for (size_t i = 0; i < count; ++i) mExceptionCallstack[i] = addresses[i];
    mExceptionCallstackCount = count;
}

size_t ReportWriter::GetFileNameExtension(char* out, size_t capacity) { return CopyText(out, capacity, ".txt"); }

// Fails if a file is already open, for writing or reading. A null path reuses the one already in
// mReportPath, and a path too long for that buffer is cut.
bool ReportWriter::OpenReport(const char* path) {
    if (mpFile != nullptr) return false;
    if (path != nullptr) CopyText(mReportPath, sizeof mReportPath, path);
    // An existing file is emptied. Binary mode leaves the explicit \r\n endings as they are, and
    // "e" closes the descriptor on exec so that a child program does not inherit it.
    mpFile = std::fopen(mReportPath, "wbe");
    return mpFile != nullptr;
}

// Clearing mpFile makes a second call harmless, which matters because the destructor calls this
// too, even after an explicit close.
bool ReportWriter::CloseReport() {
    if (mpFile != nullptr) {
        std::fclose(mpFile);
        mpFile = nullptr;
    }
    return true;
}

bool ReportWriter::BeginReport(const char*) { return true; }

bool ReportWriter::EndReport() { return true; }

// Only the outermost section gets a heading. With one section open, a nested call raises the depth
// from 1 to 2, writes nothing and returns false, so false does not necessarily mean a failed
// write.
bool ReportWriter::BeginSection(const char* name) {
    if (mSectionDepth++ == 0) return WriteFormatted("[%s]\r\n", name);
    return false;
}

// Must be paired with BeginSection, including calls that returned false, or the depth never
// returns to 0 and later headings are lost. The blank line is written at any depth.
bool ReportWriter::EndSection(const char*) {
    --mSectionDepth;
    return WriteNewLine();
}

bool ReportWriter::WriteText(const char* text, bool lineEnd) {
    const bool written = Write(text, static_cast<size_t>(-1));
    if (written && lineEnd) return Write(kLineEnd, 2);
    return written;
}

// Formats into mFormatBuffer, so no argument may point into that buffer. Callers pass strings held
// in mScratchBuffer or on the stack.
bool ReportWriter::WriteFormattedV(const char* format, va_list arguments) {
    const int length = Quarn::StdC::Vsnprintf(mFormatBuffer, sizeof mFormatBuffer, format, arguments);
    // The length excludes the terminator, so a text of exactly sizeof mFormatBuffer - 1 characters
    // still fits. A longer, failed or empty result is replaced by the marker.
    if (length <= 0 || length > static_cast<int>(sizeof mFormatBuffer) - 1)
        return Write(kTooSmall, static_cast<size_t>(-1));
    return Write(mFormatBuffer, static_cast<size_t>(length));
}

bool ReportWriter::WriteFormatted(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool written = WriteFormattedV(format, arguments);
    va_end(arguments);
    return written;
}

// Uses Write for the parts and no formatting, because WriteKeyValueFormatted passes mFormatBuffer
// itself as the value and formatting here would overwrite it. The chain stops at the first part
// that fails.
bool ReportWriter::WriteKeyValue(const char* key, const char* value) {
    return Write(key, static_cast<size_t>(-1)) && Write(": ", 2) && Write(value, static_cast<size_t>(-1)) &&
           Write(kLineEnd, 2);
}

bool ReportWriter::WriteKeyValueFormatted(const char* key, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = Quarn::StdC::Vsnprintf(mFormatBuffer, sizeof mFormatBuffer, format, arguments);
    va_end(arguments);
    if (length <= 0 || length > static_cast<int>(sizeof mFormatBuffer) - 1)
        return Write(kTooSmall, static_cast<size_t>(-1));
    return WriteKeyValue(key, mFormatBuffer);
}

bool ReportWriter::WriteNewLine() { return Write(kLineEnd, 2); }

bool ReportWriter::Flush() {
    if (mpFile == nullptr) return false;
    std::fflush(mpFile);
    return true;
}

// Takes raw bytes, or a terminated string when length is the largest size_t. Returns false without
// a file or data, and also when fewer bytes are accepted than asked for.
bool ReportWriter::Write(const void* data, size_t length) {
    if (mpFile == nullptr || data == nullptr) return false;
    if (length == static_cast<size_t>(-1)) length = std::strlen(static_cast<const char*>(data));
    const bool written = std::fwrite(data, 1, length, mpFile) == length;
    // Flushing after each write hands the text to the system at once, so what has been reported so
    // far survives if the process dies during a later section.
    std::fflush(mpFile);
    return written;
}

// Gives 0 when no file is open, which looks the same as the start of a file.
int64_t ReportWriter::GetPosition() { return mpFile != nullptr ? static_cast<int64_t>(std::ftell(mpFile)) : 0; }

bool ReportWriter::SetPosition(int64_t offset) {
    return mpFile != nullptr && std::fseek(mpFile, static_cast<long>(offset), SEEK_SET) == 0;
}

// Opens the path kept from OpenReport, so it works only after CloseReport has released the file
// pointer.
bool ReportWriter::OpenReportForReading() {
    if (mpFile != nullptr) return false;
    mpFile = std::fopen(mReportPath, "rbe");
    return mpFile != nullptr;
}

// Returns the bytes read, possibly fewer than asked for, 0 at the end of the file, and -1 without
// a file or on an error that yielded no bytes.
int64_t ReportWriter::Read(void* buffer, size_t length) {
    if (mpFile == nullptr) return -1;
    const size_t got = std::fread(buffer, 1, length, mpFile);
    if (got == 0 && std::ferror(mpFile)) return -1;
    return static_cast<int64_t>(got);
}

bool ReportWriter::CloseReportForReading() { return CloseReport(); }

// A null time means the current local time. For five past nine and seven seconds the text is
// 09.05.07.
size_t ReportWriter::FormatTime(char* out, size_t capacity, const tm* time) {
    tm now{};
    return Quarn::StdC::Strftime(out, capacity, "%H.%M.%S", TimeOrNow(time, now), nullptr);
}

size_t ReportWriter::FormatDate(char* out, size_t capacity, const tm* time, bool fourDigitYear) {
    tm now{};
    return Quarn::StdC::Strftime(out, capacity, fourDigitYear ? "%Y-%m-%d" : "%y-%m-%d", TimeOrNow(time, now), nullptr);
}

size_t ReportWriter::GetComputerName(char* out, size_t capacity) {
    if (out == nullptr || capacity == 0) return 0;
    if (gethostname(out, capacity) != 0) out[0] = '\0';
    // gethostname may leave a cut name without a terminator, so the last byte is set in any case
    // before strlen runs.
    out[capacity - 1] = '\0';
    return std::strlen(out);
}

// Returns 0 for an unknown module although out then holds "<unknown>", so callers must test the
// result and not the text. The two int outputs, where given, are set to 0.
size_t ReportWriter::GetModuleNameForAddress(const void* address, char* out, size_t capacity, int* a, int* b) {
    if (a != nullptr) *a = 0;
    if (b != nullptr) *b = 0;
    const size_t length = Quarn::Callstack::GetModuleFileName(address, out, capacity);
    if (length == 0) {
        CopyText(out, capacity, "<unknown>");
        return 0;
    }
    return length < capacity ? length : capacity - 1;
}

// Overwrites mScratchBuffer with the module name, so out must be a different buffer. The I64 size
// prefix is not standard C, which ties these formats to the Quarn formatter.
bool ReportWriter::FormatAddress(const void* address, char* out, size_t capacity) {
    const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
    if (GetModuleNameForAddress(address, mScratchBuffer, sizeof mScratchBuffer, nullptr, nullptr) != 0)
        Quarn::StdC::Snprintf(out, capacity, "0x%016I64x \"%s\"", value, mScratchBuffer);
    else Quarn::StdC::Snprintf(out, capacity, "0x%016I64x <unknown module>", value);
    return true;
}

size_t ReportWriter::GetAdditionalInfo(char* out) {
    if (out != nullptr) out[0] = '\0';
    return 0;
}

bool ReportWriter::WriteSystemInfo() {
    // The computer name is written only when its option is set; otherwise the host name is not
    // even queried.
    if (mOptions[kOptionReportComputerName] != 0) {
        GetComputerName(mScratchBuffer, sizeof mScratchBuffer);
        WriteKeyValue("Computer name", mScratchBuffer);
    }
    WriteKeyValue("Debugger present", IsDebuggerPresent() ? "yes" : "no");
    return true;
}

bool ReportWriter::WriteApplicationInfo() {
    char path[1024];
    Quarn::StdC::GetCurrentProcessPath(path, sizeof path);
    WriteKeyValue("App path", path);
    WriteKeyValue("Language", kLanguage);
    WriteKeyValue("Compiler", kCompiler);
    WriteKeyValue("Addressing", "64 bit");
    const auto pid = static_cast<int64_t>(getpid());
    WriteKeyValueFormatted("Process id: ", "%I64d (0x%I64x)", pid, pid);

    namespace host = vel::platform::hostinfo;
    // The system values the other platform reads through sysctl, under their keys there.
    if (host::osType(mScratchBuffer, sizeof mScratchBuffer))
        WriteKeyValueFormatted("sysctl/CTL_KERN/KERN_OSTYPE", "%s", mScratchBuffer);
    if (host::machine(mScratchBuffer, sizeof mScratchBuffer))
        WriteKeyValueFormatted("sysctl/CTL_HW/HW_MACHINE", "%s", mScratchBuffer);
    if (host::model(mScratchBuffer, sizeof mScratchBuffer))
        WriteKeyValueFormatted("sysctl/CTL_HW/HW_MODEL", "%s", mScratchBuffer);
    if (const int cpus = host::cpuCount(); cpus > 0) WriteKeyValueFormatted("sysctl/CTL_HW/HW_NCPU", "%d", cpus);
    if (host::osRelease(mScratchBuffer, sizeof mScratchBuffer))
        WriteKeyValueFormatted("sysctl/CTL_KERN/KERN_OSRELEASE", "%s", mScratchBuffer);
    if (host::thermalZone0(mScratchBuffer, sizeof mScratchBuffer))
        WriteKeyValueFormatted("hw.acpi.thermal.tz0.temperature", "%s", mScratchBuffer);
    if (host::cpuBrand(mScratchBuffer, sizeof mScratchBuffer))
        WriteKeyValueFormatted("machdep.cpu.brand_string", "%s", mScratchBuffer);
    if (const uint64_t memory = host::physicalMemory(); memory != 0) {
        // Shifting by 20 turns bytes into whole mebibytes: 17179869184 bytes give 16384, printed
        // as "16384 Mib (16.00 Gib)".
        const auto mib = static_cast<int64_t>(memory >> 20);
        WriteKeyValueFormatted("System memory", "%I64d Mib (%.2f Gib)", mib, static_cast<double>(mib) / 1024.0);
    }
    return true;
}

bool ReportWriter::WriteOpenFileList() {
    // The lambda captures nothing, so the writer travels through the context pointer and is cast
    // back inside. A negative result means that the listing failed, while 0 just means that no
    // files were listed.
    const int listed = vel::platform::hostinfo::forEachOpenFile(
            [](int, const char* path, uint64_t size, void* context) {
                static_cast<ReportWriter*>(context)->WriteFormatted("Size: %9llu Path: %s\r\n",
                                                                    static_cast<unsigned long long>(size), path);
            },
            this);
    if (listed < 0)
        WriteText("(Unable to gather file information, possibly due to rights needed for executing lsof.)", false);
    return true;
}

bool ReportWriter::WriteThreadList() {
    namespace host = vel::platform::hostinfo;
    constexpr size_t kMaxThreads = 256;
    pid_t threads[kMaxThreads];
    size_t count = host::listThreads(threads, kMaxThreads);
    if (count == 0) {
        WriteText(kUnavailable, false);
        return false;
    }
    // The count is limited to the array size so that the loop cannot run past threads.
    if (count > kMaxThreads) count = kMaxThreads;
    const auto self = static_cast<uint32_t>(vel::platform::mach::currentThreadPort());
    for (size_t i = 0; i < count; ++i) {
        const auto id = static_cast<uint32_t>(threads[i]);
        pthread_t handle{};
        // The stored handle takes priority for the exception thread, then the calling thread's
        // own; other ids are looked up through the thread library.
        if (id == mExceptionSysThreadId && mExceptionSysThreadId != 0) handle = mExceptionThread;
        else if (id == self) handle = pthread_self();
        else handle = Quarn::Thread::GetThreadId(static_cast<Quarn::Thread::SysThreadId>(id));
        host::ThreadInfo info;
        const bool known = host::readThreadInfo(threads[i], info);
        // The fields of info are used only when known is true, here and in the arguments below;
        // otherwise fixed fallbacks are printed.
        const char* state = known && info.stateText() != nullptr ? info.stateText() : "unknown";
        const bool isException = mExceptionSysThreadId != 0 && id == mExceptionSysThreadId;
        WriteKeyValueFormatted("Thread",
                               "pthread id: %llx%s, kernel thread id: %d, name: %s%s, state: %s, suspend count: %d, "
                               "kernel priority: %d",
                               static_cast<unsigned long long>(handle), isException ? " (exception thread)" : "",
                               static_cast<int>(id), known && info.name[0] != '\0' ? info.name : "(unavailable)",
                               id == self ? " (exception handling thread)" : "", state, 0, known ? info.priority : 0);
        // The exception thread is listed but its stack is not written here. A handler thread that
        // differs from it is still written, and is flagged as the calling thread so that it does
        // not suspend itself.
        if (!isException) WriteThreadCallstack(handle, id, id == self, nullptr);
    }
    return true;
}

bool ReportWriter::WriteProcessList() {
    if (mOptions[kOptionReportProcessList] == 0) {
        WriteText("kOptionReportProcessList is currently disabled. Use ReportWriter::SetOption to enable it.\r\n",
                  false);
        return false;
    }
    pid_t processes[256];
    const size_t count = vel::platform::hostinfo::listProcesses(processes, 256);
    if (count == 0) {
        WriteText(kUnavailable, false);
        return false;
    }
    char path[1024];
    for (size_t i = 0; i < count; ++i) {
        // Processes whose path cannot be obtained are skipped, so the list may be shorter than
        // count.
        if (vel::platform::hostinfo::processPath(processes[i], path, sizeof path) != 0)
            WriteFormatted("%6d %s\r\n", static_cast<int>(processes[i]), path);
    }
    return true;
}

bool ReportWriter::WriteMemory(const void* address, size_t length, const void* marked) {
    return WriteMemory(address, length, marked, nullptr);
}

bool ReportWriter::WriteMemory(const void* address, size_t length, const void* marked, const char* prefix) {
    const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
    const auto signedValue = static_cast<int64_t>(value);
    // Seen as a signed number, the lowest and highest 64 KiB of the address space count as
    // invalid, which covers null and small negative values. Those get one line and no layout.
    if (signedValue >= -65536 && signedValue <= 65535) {
        if (prefix != nullptr) WriteText(prefix, false);
        WriteFormatted("%016lx | Address appears to be invalid.\r\n", static_cast<unsigned long>(value));
        return true;
    }
    // The layout of the range; the memory itself is never read, so a wild address is harmless.
    const uint64_t start = value < ~static_cast<uint64_t>(length) ? value : ~static_cast<uint64_t>(length);
    const uint64_t end = start + length;
    uint64_t line = start & ~uint64_t(15);
    if (length == 0 || end <= line) return true;
    const auto mark = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(marked));
    const size_t prefixLength = prefix != nullptr ? std::strlen(prefix) : 0;
    bool first = true;
    for (;;) {
        if (first) {
            if (prefix != nullptr) WriteText(prefix, false);
        } else {
            // Later lines are indented by the prefix's width, which keeps the address column
            // straight.
            for (size_t i = 0; i < prefixLength; ++i) Write(" ", 1);
        }
        first = false;
        // Room for 16 cells of three characters, the separator, 16 text characters and the
        // terminator; a wider line needs a larger array.
        char text[16 * 3 + 3 + 16 + 1];
        size_t at = 0;
        // By index: line + 16 wraps to 0 on the last line of the address space.
        for (uint64_t i = 0; i < 16; ++i) {
            const uint64_t p = line + i;
            if (p < start || p >= end) {
                std::memcpy(text + at, "   ", 3);
            } else {
                text[at] = p == mark ? '<' : (p == mark + 1 ? '>' : ' ');
                text[at + 1] = '?';
                text[at + 2] = '?';
            }
            at += 3;
        }
        std::memcpy(text + at, " | ", 3);
        at += 3;
        for (uint64_t i = 0; i < 16; ++i) text[at++] = (line + i < start || line + i >= end) ? ' ' : '?';
        text[at] = '\0';
        WriteFormatted("%016lx |%s |\r\n", static_cast<unsigned long>(line), text);
        // On the last line of the address space, adding 16 would give 0, which is below end, and
        // the loop would start again from the bottom. It therefore has to stop before the
        // addition.
        if (line >= 0xFFFFFFFFFFFFFFF0ull) {
            WriteNewLine();
            break;
        }
        line += 16;
        if (line >= end) break;
    }
    return true;
}

// Shows length bytes on both sides of the address, widened to 16-byte boundaries, with the address
// marked. Address 0x27008 and length 0x100 give the range 0x26F00 to 0x27110.
bool ReportWriter::WriteStackMemory(const void* address, size_t length) {
    const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
    const uint64_t from = (value - length) & ~uint64_t(15);
    const uint64_t to = (value + length + 15) & ~uint64_t(15);
    WriteMemory(reinterpret_cast<const void*>(static_cast<uintptr_t>(from)), static_cast<size_t>(to - from), address);
    return true;
}

bool ReportWriter::WriteModuleList() {
    // The records take their memory from mpAllocator, so this section allocates, and it returns
    // false when no module was found.
    Quarn::Callstack::ModuleInfoAppleVector records(
            Quarn::Callstack::CallstackAllocator(mpAllocator, "QuarnCallstack/QuarnCallstack/ReportWriter"));
    Quarn::Callstack::GetModuleInfoApple(records, nullptr);
    for (const Quarn::Callstack::ModuleInfoApple& record : records) {
        WriteFormatted("type: %s base: 0x%016I64x size: 0x%016I64x permissions: %s module: %s\r\n", record.mSegmentName,
                       record.mBaseAddress, record.mSize, record.mPermissions, record.mPath.c_str());
    }
    return !records.empty();
}

bool ReportWriter::WriteRegisters(const RegisterContext* context) {
    if (context == nullptr) return false;
    for (int i = 0; i < 16; ++i)
        WriteKeyValueFormatted(kRegisterKeys[i], "%016llx",
                               static_cast<unsigned long long>(RegisterValue(*context, i)));
    return true;
}

// Treats each register's value as an address and lays out the 32 bytes from there, with the first
// byte marked. An aligned value takes two lines, an unaligned one three.
bool ReportWriter::WriteRegisterMemory(const RegisterContext* context) {
    if (context == nullptr) {
        WriteText("Unable to display register memory; no thread context is available.\r\n", false);
        return false;
    }
    for (int i = 0; i < 16; ++i) {
        const auto value = reinterpret_cast<const void*>(static_cast<uintptr_t>(RegisterValue(*context, i)));
        WriteMemory(value, 32, value, kRegisterPrefixes[i]);
    }
    return true;
}

// The calling thread is walked directly, since suspending itself would leave nobody to resume it.
// Another thread is suspended, its context taken and its stack walked; false means that one of
// these steps failed or the stack was empty.
bool ReportWriter::WriteThreadCallstack(pthread_t, uint32_t sysThreadId, bool isCallingThread,
                                        Quarn::Callstack::AddressRepCache* cache) {
    namespace mach = vel::platform::mach;
    if (isCallingThread) {
        WriteText("Callstack:\r\n", false);
        if (mExceptionCallstackCount != 0)
            return WriteCallstackAddresses(mExceptionCallstack, mExceptionCallstackCount, 0, false, cache);
        // This thread's own walk: a context taken by a call that has returned names a dead frame.
        void* addresses[kCallstackCapacity];
        const size_t count = Quarn::Callstack::GetCallstack(addresses, kCallstackCapacity, nullptr);
        return WriteCallstackAddresses(addresses, count, 0, false, cache);
    }
    // Stopped for as long as its stack is walked, and no longer.
    if (!mach::suspendThread(sysThreadId)) return false;
    // From here to resumeThread there must be no early return, or the other thread would stay
    // stopped. That is why the outcome is kept in written.
    Quarn::Callstack::CallstackContext context{};
    bool written = false;
    if (Quarn::Callstack::GetCallstackContextFromMachThread(context, sysThreadId)) {
        WriteText("Callstack:\r\n", false);
        written = WriteCallstackFromContext(context, 0, false, cache);
    }
    mach::resumeThread(sysThreadId);
    return written;
}

// A stored exception callstack wins over the context, which may then be null. Without either,
// nothing is written and the result is false.
bool ReportWriter::WriteCallstack(const RegisterContext* context, int repFlags, bool flag,
                                  Quarn::Callstack::AddressRepCache* cache) {
    if (mExceptionCallstackCount != 0)
        return WriteCallstackAddresses(mExceptionCallstack, mExceptionCallstackCount, repFlags, flag, cache);
    if (context == nullptr) return false;
    Quarn::Callstack::CallstackContext walk{};
    Quarn::Callstack::GetCallstackContextFromRegisters(walk, *context);
    return WriteCallstackFromContext(walk, repFlags, flag, cache);
}

bool ReportWriter::WriteCallstackFromContext(const Quarn::Callstack::CallstackContext& context, int repFlags, bool flag,
                                             Quarn::Callstack::AddressRepCache* cache) {
    void* addresses[kCallstackCapacity];
    const size_t count = Quarn::Callstack::GetCallstack(addresses, kCallstackCapacity, &context);
    if (count == 0) {
        WriteText("Callstack not available\r\n", false);
        return false;
    }
    return WriteCallstackAddresses(addresses, count, repFlags, flag, cache);
}

bool ReportWriter::WriteCallstackAddresses(void* const* addresses, size_t count, int, bool,
                                           Quarn::Callstack::AddressRepCache*) {
    // Code addresses are named by module and offset only: no symbol look-up in a crashed process.
    for (size_t i = 0; i < count; ++i) {
        const void* address = addresses[i];
        if (Quarn::Callstack::GetModuleFileName(address, mScratchBuffer, sizeof mScratchBuffer) == 0)
            CopyText(mScratchBuffer, sizeof mScratchBuffer, "<Unknown name>");
        // The offset is the address minus the module base: 0x401234 in a module at 0x400000 is
        // shown as 0x400000 + 0x1234, which stays comparable between runs that load the module
        // elsewhere. A base of 0 means unknown, and only the raw address is printed.
        const uint64_t base = Quarn::Callstack::GetModuleBaseAddress(address);
        const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
        if (base != 0)
            WriteFormatted("%s %#p + %#p\r\n", mScratchBuffer, reinterpret_cast<void*>(base),
                           reinterpret_cast<void*>(value - base));
        else WriteFormatted("%#p <Unknown address>\r\n", address);
    }
    return true;
}

}  // namespace Quarn::Debug
