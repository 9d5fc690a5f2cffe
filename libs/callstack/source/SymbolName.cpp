/*
 * Turns mangled names and backtrace lines into readable function names. ParseBacktraceSymbol takes
 * symbol and offset from one of two line layouts and passes the symbol to Demangle, which hands
 * back undecodable names as text. No state is kept between calls.
 */
#include <quarn/callstack/SymbolName.h>

#include <quarn/stdc/Scanf.h>
#include <quarn/stdc/String.h>

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

namespace Quarn::Callstack {

namespace {

size_t CopyCut(char* buffer, size_t capacity, const char* text) {
    if (buffer == nullptr || capacity == 0) return 0;
    size_t length = std::strlen(text);
    // One byte is kept for the terminator: capacity 8 holds 7 characters.
    if (length > capacity - 1) length = capacity - 1;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return length;
}

// What the runtime's demangler is asked about: mangled names and the block
// forms; it would read anything else as a type name ("i" as "int").
bool LooksMangled(const char* name) {
    return std::strncmp(name, "_Z", 2) == 0 || std::strncmp(name, "___Z", 4) == 0 ||
           std::strncmp(name, "____Z", 5) == 0;
}

}  // namespace

size_t Demangle(const char* name, char* buffer, size_t capacity) {
    if (name == nullptr) {
        if (buffer != nullptr && capacity != 0) buffer[0] = '\0';
        return 0;
    }
    // Drops the extra leading underscore, so "__Z3foov" becomes "_Z3foov"; it stays dropped even
    // if demangling fails.
    if (std::strncmp(name, "__Z", 3) == 0) ++name;
    if (LooksMangled(name)) {
        int status = -1;
        char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        if (status == 0 && readable != nullptr) {
            const size_t length = CopyCut(buffer, capacity, readable);
            std::free(readable);
            return length;
        }
        std::free(readable);
    }
    return CopyCut(buffer, capacity, name);
}

void ParseBacktraceSymbol(const char* line, int* pOffset, FixedString& name) {
    if (line == nullptr) line = "";
    char symbol[512];
    unsigned long long offset = 0;
    std::memset(symbol, 0, sizeof symbol);
    // Skipped fields don't count, so 2 means symbol and offset were both read: "3 app 0x1000
    // _Z3foov + 52" gives 52.
    bool parsed = Quarn::StdC::Sscanf(line, "%*s %*s %*s %511[^+] + %llu", symbol, &offset) == 2;
    if (!parsed) {
        std::memset(symbol, 0, sizeof symbol);
        offset = 0;
        // Here the offset is hexadecimal: "./app(_Z3foov+0x1c)" gives 28.
        parsed = Quarn::StdC::Sscanf(line, "%*[^(] ( %511[^+] + %llx", symbol, &offset) == 2;
    }
    const char* trimmed = Quarn::StdC::StrTrim(symbol);
    const char* dash = std::strchr(trimmed, '-');
    if (parsed && dash == nullptr) {
        char readable[1024];
        Demangle(trimmed, readable, sizeof readable);
        name.assign(readable);
    } else if (parsed && dash[1] == '[') {
        name.assign(trimmed);
    } else {
        name.assign(line);
    }
    if (pOffset != nullptr) *pOffset = !parsed ? 0 : offset <= 0x7FFFFFFF ? static_cast<int>(offset) : -1;
}

bool IsLabelName(const char* name) { return name != nullptr && std::strncmp(name, "Label_", 6) == 0; }

// Plain ASCII ranges, so the locale has no effect and negative values give false.
bool IsIdentifierChar(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace Quarn::Callstack
