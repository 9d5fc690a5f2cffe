/*
 * Holds the process-wide table of tool paths behind a mutex and quotes values for the shell.
 * Callers get copies, so a command already built keeps its old paths.
 */
#include <vel/platform/launchd/Tools.h>

#include <mutex>

namespace vel::platform::launchd {

namespace {
std::mutex& tableMutex() {
    static std::mutex mutex;
    return mutex;
}
ToolTable& table() {
    static ToolTable current;
    return current;
}
}  // namespace

ToolTable tools() {
    std::lock_guard lock(tableMutex());
    return table();
}

void setTools(ToolTable replacement) {
    std::lock_guard lock(tableMutex());
    table() = std::move(replacement);
}

void resetTools() { setTools(ToolTable{}); }

std::string shellQuote(std::string_view value) {
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '\'';
    for (const char c : value) {
        // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

}  // namespace vel::platform::launchd
