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
};

// 0 and the record, or an errno (ENOENT: no such process, also one that ended meanwhile).
int readProcRecord(int32_t pid, ProcRecord& record);
// Every process in /proc's order; false when /proc cannot be opened.
bool readProcTable(std::vector<ProcRecord>& table);
// The executable's path; "" when it cannot be told.
std::string procExecutablePath(const ProcRecord& record);

}  // namespace vel::platform
