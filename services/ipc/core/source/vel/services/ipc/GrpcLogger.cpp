/*
 * Takes over gpr's process-wide log function and passes each entry through one static sink to the
 * program log. Lines of error severity are also kept as the last error and handed to the
 * registered watchers. The sink and the watcher table each have their own mutex, and neither is
 * held while a watcher runs. Installing sets gpr's threshold before the function, then turns on
 * the requested tracers.
 */
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/Environment.h>
#include <vel/services/ipc/GrpcLogger.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace vel::services {
namespace {

struct Watchers {
    // Guards nextId and byId. Ids start at 1, which leaves 0 free to mean that nothing was
    // registered.
    std::mutex mutex;
    uint64_t nextId = 1;
    std::map<uint64_t, std::shared_ptr<const ipc::GrpcErrorWatcher>> byId;
};

Watchers& watchers() {
    static Watchers instance;
    return instance;
}

// gpr has no warning level: DEBUG and INFO lines come as INFO.
LogSeverity toSeverity(int severity) {
    switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
    case GPR_LOG_SEVERITY_INFO: return LogSeverity::INFO;
    case GPR_LOG_SEVERITY_ERROR: return LogSeverity::ERROR;
    default: break;
    }
    // An unknown severity is reported, yet its line is still logged, as INFO.
    const std::string text = fmt::format("Unhandled severity [{}]", severity);
    foundation::detail::assertFailed(foundation::AssertLevel::Error, "kUnconditionalAssert", "", __LINE__, "toSeverity",
                                     0, text);
    return LogSeverity::INFO;
}

// The part after the last slash: "src/core/a.cc" gives "a.cc", and a path without a slash comes
// back whole. The view points into file, so it must not outlive it.
std::string_view baseName(const char* file) {
    if (file == nullptr) return {};
    std::string_view path(file);
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void AbslLogSink::Send(const gpr_log_func_args& entry) {
    std::string_view text = entry.message != nullptr ? std::string_view(entry.message) : std::string_view();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const std::string line = fmt::format("[grpc] [{}:{}] {}", baseName(entry.file), entry.line, text);
    // gRPC passes any number here, so it is read as the integer it is, not as the enumeration.
    int severity = 0;
    static_assert(sizeof severity == sizeof entry.severity);
    std::memcpy(&severity, &entry.severity, sizeof severity);
    const LogSeverity level = toSeverity(severity);
    // Without an enabled logger the line is not logged, but the error steps below still run.
    if (ILogger* logger = foundation::utils::Singleton<ILogger>::getMutableUnchecked();
        logger != nullptr && logger->isEnabled()) {
        logger->log(level, "?", line);
    }
    // Tests the raw number, so an unknown severity never replaces the last error.
    if (severity == GPR_LOG_SEVERITY_ERROR) {
        {
            std::lock_guard lock(mMutex);
            mLastError = line;
        }
        // The watchers are copied under the lock and called after it is released, so one may add
        // or remove watchers without deadlock. The shared pointers keep a watcher alive if it is
        // removed meanwhile.
        std::vector<std::shared_ptr<const ipc::GrpcErrorWatcher>> called;
        {
            std::lock_guard lock(watchers().mutex);
            for (const auto& [id, watcher] : watchers().byId) called.push_back(watcher);
        }
        for (const auto& watcher : called) (*watcher)(line);
    }
}

std::string AbslLogSink::lastError() const {
    std::lock_guard lock(mMutex);
    return mLastError;
}

}  // namespace vel::services

namespace vel::services::ipc {
namespace {

services::AbslLogSink& sink() {
    static services::AbslLogSink instance;
    return instance;
}

// gpr takes a plain function pointer, which is why the sink is reached through a static.
void forward(gpr_log_func_args* args) {
    if (args != nullptr) sink().Send(*args);
}

// A verbosity of 1 or more overrides severity. Otherwise WARN maps to ERROR, as gpr has nothing
// between INFO and ERROR and a lower threshold would let INFO lines through.
gpr_log_severity minimumOf(LogSeverity severity, const std::optional<int>& verbosity) {
    if (verbosity && *verbosity >= 1) return GPR_LOG_SEVERITY_DEBUG;
    switch (severity) {
    case LogSeverity::FATAL:
    case LogSeverity::ERROR:
    case LogSeverity::WARN: return GPR_LOG_SEVERITY_ERROR;
    default: return GPR_LOG_SEVERITY_INFO;
    }
}

}  // namespace

void installGrpcLogger(LogSeverity minimum, std::optional<std::string> trace, std::optional<int> verbosity) {
    gpr_set_log_verbosity(minimumOf(minimum, verbosity));
    gpr_set_log_function(&forward);
    if (trace) {
        VEL_LOG(INFO, "GRPC trace enabled [{}]", *trace);
        (void)foundation::setEnvironmentVariable("GRPC_TRACE", trace->c_str());
        // gRPC may have read its configuration already: turn the tracers on directly too.
        std::string_view names(*trace);
        // Walks the comma list and skips empty names: "http,,api" enables http, then api. Without
        // a comma, substr(0, npos) takes all that is left and the loop ends.
        while (!names.empty()) {
            const size_t comma = names.find(',');
            const std::string name(names.substr(0, comma));
            if (!name.empty()) grpc_tracer_set_enabled(name.c_str(), 1);
            names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
        }
    }
    if (verbosity) VEL_LOG(INFO, "GRPC verbose enabled [{}]", *verbosity);
}

void uninstallGrpcLogger() { gpr_set_log_function(nullptr); }

std::string getLastGrpcError() { return sink().lastError(); }

uint64_t addGrpcErrorWatcher(GrpcErrorWatcher watcher) {
    // Calling an empty std::function would throw from within gRPC's logging.
    if (!watcher) return 0;
    std::lock_guard lock(watchers().mutex);
    const uint64_t id = watchers().nextId++;
    watchers().byId.emplace(id, std::make_shared<const GrpcErrorWatcher>(std::move(watcher)));
    return id;
}

// An id that is not registered, 0 included, removes nothing.
void removeGrpcErrorWatcher(uint64_t id) {
    std::lock_guard lock(watchers().mutex);
    watchers().byId.erase(id);
}

}  // namespace vel::services::ipc
