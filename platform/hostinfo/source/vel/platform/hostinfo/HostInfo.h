// Process and host queries of the crash report (in place of task_threads, thread_info,
// proc_listpids, proc_pidpath, sysctl, host_info and lsof). Every call reads /proc, /sys,
// uname or sysinfo as they are now, into the caller's buffers: no allocation, no lock, so a
// crashed process can still ask.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vel::platform::hostinfo {

// True when a tracer (a debugger) is attached: "TracerPid:" of /proc/self/status is not 0.
bool isDebuggerPresent();

// The kernel thread ids of this process (/proc/self/task), in the kernel's order; returns the
// number found, which may exceed capacity (only capacity are stored).
size_t listThreads(pid_t* threads, size_t capacity);

struct ThreadInfo {
    char name[32] = {};             // comm
    char state = '?';               // R, S, D, T, Z, ... of the stat line
    int priority = 0;               // the kernel's priority (stat field 18)
    const char* stateText() const;  // "running", "waiting", "uninterruptible", "stopped", "halted"; else null
};
// False when the thread does not exist (any more).
bool readThreadInfo(pid_t thread, ThreadInfo& info);

// Process ids of the machine (/proc), at most capacity stored; returns the number stored.
size_t listProcesses(pid_t* processes, size_t capacity);
// The executable path of a process (/proc/<pid>/exe), terminated; its length, 0 when unknown.
size_t processPath(pid_t process, char* buffer, size_t capacity);

// Calls visit for every open descriptor of this process but the one the listing uses: its
// target (the link in /proc/self/fd) and its size (fstat; 0 for what has none). Returns the
// number visited, or -1 when the folder cannot be read.
using OpenFileVisitor = void (*)(int fd, const char* path, uint64_t size, void* context);
int forEachOpenFile(OpenFileVisitor visit, void* context);

// Host values; each false (buffer emptied) when the source is missing.
bool osType(char* buffer, size_t capacity);        // uname sysname
bool osRelease(char* buffer, size_t capacity);     // uname release
bool machine(char* buffer, size_t capacity);       // uname machine
bool model(char* buffer, size_t capacity);         // /sys/devices/virtual/dmi/id/product_name
bool cpuBrand(char* buffer, size_t capacity);      // "model name" of /proc/cpuinfo
bool thermalZone0(char* buffer, size_t capacity);  // /sys/class/thermal/thermal_zone0/temp
int cpuCount();                                    // configured processors, 0 when unknown
uint64_t physicalMemory();                         // sysinfo total RAM in bytes, 0 when unknown

}  // namespace vel::platform::hostinfo
