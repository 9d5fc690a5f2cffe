#pragma once

// Routes gRPC's own diagnostics into the program log and keeps the last line
// it logged at error severity. Installed once at start-up, before any IPC
// endpoint exists, and removed at teardown.

#include <vel/services/logging/ILogger.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

struct gpr_log_func_args;

namespace vel::services {

// gRPC 1.51 logs through gpr's log function, which this sink takes over.
class AbslLogSink {
public:
    // One gpr entry: "[grpc] [file:line] text" at the program's level.
    void Send(const gpr_log_func_args& entry);
    void Flush() {}

    std::string lastError() const;

private:
    mutable std::mutex mMutex;
    std::string mLastError;  // guarded by mMutex: gRPC logs from any of its threads
};

}  // namespace vel::services

namespace vel::services::ipc {

// minimum: the lowest program level forwarded; trace: gRPC tracers to turn
// on (GRPC_TRACE's comma list); verbosity: 1 or more forwards debug lines.
void installGrpcLogger(LogSeverity minimum, std::optional<std::string> trace = std::nullopt,
                       std::optional<int> verbosity = std::nullopt);
// gRPC's own output comes back.
void uninstallGrpcLogger();
// The last line gRPC logged at error severity; empty until then.
std::string getLastGrpcError();

// Each line gRPC logs at error severity also goes to the watchers (on gRPC's thread: they must
// not block). The id removes it; 0 when watcher is empty.
using GrpcErrorWatcher = std::function<void(const std::string& line)>;
uint64_t addGrpcErrorWatcher(GrpcErrorWatcher watcher);
void removeGrpcErrorWatcher(uint64_t id);

}  // namespace vel::services::ipc
