#pragma once

// The process table from /proc.

#include <cstdint>
#include <string>
#include <vector>

namespace vel::platform {

struct ProcRecord {
    int32_t pid = 0;
    char state = 0;  // 'Z' for a zombie, 'T' stopped
    int32_t ppid = 0;
    uint32_t uid = 0;  // effective user id
    // Field 22 of stat: clock ticks after boot. With the pid it names one process for good.
    uint64_t startTime = 0;
};

// 0 and the record, or an errno (ENOENT: no such process, also one that ended meanwhile).
int readProcRecord(int32_t pid, ProcRecord& record);

// A whole file through read(2): false, with the error in *error, when it cannot be opened or
// read (a process that ends after its file was opened fails the read with ESRCH).
bool readProcFile(const std::string& path, std::string& out, int* error = nullptr);
// Every process in /proc's order; false when /proc cannot be opened.
bool readProcTable(std::vector<ProcRecord>& table);
// The executable's path; "" when it cannot be told.
std::string procExecutablePath(const ProcRecord& record);

}  // namespace vel::platform
