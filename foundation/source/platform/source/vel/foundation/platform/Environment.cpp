#include <vel/foundation/platform/Environment.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <quarn/stdc/Process.h>
#include <quarn/stdc/String.h>

#include <cstdlib>
#include <cstring>
#include <memory>

extern char** environ;

namespace vel::foundation {

template <class Char>
bool EnvironmentParser<Char>::parseKey(std::basic_string<Char>& key) {
    if (!VEL_VERIFY(Fatal, hasMore(), "There are no more keys to parse")) return false;
    const Char* start = mBlock + mPosition;
    const Char* p = *start == Char('=') ? start + 1 : start;
    while (*p != 0 && *p != Char('=')) ++p;
    if (*p == 0) {
        VEL_LOG(ERROR, "Cannot get current environment: unexpected format");
        return false;
    }
    key.assign(start, p);
    mPosition += static_cast<size_t>(p - start) + 1;
    return true;
}

template <class Char>
std::basic_string<Char> EnvironmentParser<Char>::parseValue() {
    std::basic_string<Char> value(mBlock + mPosition);
    mPosition += value.size() + 1;
    return value;
}

template class EnvironmentParser<char>;

bool parseEnvironmentImpl(const char* block, EnvironmentMap& out) {
    if (block == nullptr) {
        VEL_LOG(ERROR, "Cannot get current environment: GetEnvironmentStringsW failed");
        return false;
    }
    out.clear();
    EnvironmentParser<char> parser(block);
    std::string key;
    while (!parser.atEnd()) {
        if (!parser.parseKey(key)) return false;
        std::string value = parser.parseValue();
        if (!out.emplace(key, std::move(value)).second) {
            VEL_LOG(ERROR, "get current environment: duplicate key %s", key.c_str());
            return false;
        }
    }
    return true;
}

bool serializeEnvironmentImpl(const EnvironmentMap& map, std::string& out) {
    out.clear();
    for (const auto& [name, value] : map) {
        out.append(name).push_back('=');
        out.append(value).push_back('\0');
    }
    out.push_back('\0');
    return true;
}

std::vector<std::string> environmentToListImpl(const EnvironmentMap& map) {
    std::vector<std::string> list;
    list.reserve(map.size());
    for (const auto& [name, value] : map) list.push_back(name + "=" + value);
    return list;
}

bool parseCurrentEnvironmentImpl(EnvironmentMap& out) {
    char* block = getEnvironmentBlock();
    const bool parsed = parseEnvironmentImpl(block, out);
    freeEnvironmentBlock(block);
    return parsed;
}

char* getEnvironmentBlock() {
    size_t size = 1;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) size += std::strlen(*entry) + 1;
    char* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) return nullptr;
    char* out = block;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const size_t length = std::strlen(*entry) + 1;
        std::memcpy(out, *entry, length);
        out += length;
    }
    *out = '\0';
    return block;
}

void freeEnvironmentBlock(char* block) { std::free(block); }

bool getEnvironmentBlockIfNeeded(char*& out, const std::string& text) {
    if (text.empty()) return false;
    out = getEnvironmentBlock();
    return true;
}

bool setEnvironmentVariable(const char* name, const char* value) {
    if (name == nullptr) return false;
    if (value == nullptr) return ::unsetenv(name) == 0;
    return ::setenv(name, value, 1) == 0;
}

uint32_t getEnvironmentVariableInto(const char* name, char* buffer, uint32_t size) {
    if (name == nullptr || buffer == nullptr) return 0;
    const char* value = std::getenv(name);
    if (value == nullptr) return 0;
    const size_t length = std::strlen(value);
    if (length < size) std::memcpy(buffer, value, length + 1);
    return static_cast<uint32_t>(length + 1);
}

Result<std::optional<std::string>, std::string> getEnvironmentVariable(const std::string& name, uint32_t maxLength) {
    const size_t size = size_t(maxLength) + 1;
    auto buffer = std::make_unique<char[]>(size);
    const size_t length = Quarn::StdC::GetEnvironmentVariable(name.c_str(), buffer.get(), size);
    if (length == static_cast<size_t>(-1)) return makeOk(std::optional<std::string>());
    if (length < size) return makeOk(std::optional<std::string>(std::string(buffer.get(), length)));
    return makeError(
            expandFormatToStr("Insufficient buffer space for environment variable[{}]: allowed[{}], required[{}]", name,
                              size, length + 1));
}

bool serializeEnvironment(const EnvironmentMap& map, std::string& out) { return serializeEnvironmentImpl(map, out); }
std::vector<std::string> environmentToList(const EnvironmentMap& map) { return environmentToListImpl(map); }
bool parseEnvironment(const char* block, EnvironmentMap& out) { return parseEnvironmentImpl(block, out); }
bool parseCurrentEnvironment(EnvironmentMap& out) { return parseCurrentEnvironmentImpl(out); }

namespace {
EnvironmentMap& snapshot() {
    static EnvironmentMap map;
    return map;
}
}  // namespace

void setEnvironmentSnapshot(EnvironmentMap map) { snapshot() = std::move(map); }

void mergeEnvironmentSnapshot(EnvironmentMap& map) {
    for (const auto& [name, value] : snapshot()) map[name] = value;
}

Result<std::string, std::string> getEnvironmentPathVariable(const std::string& name) {
    for (const auto& [key, value] : snapshot()) {
        if (Quarn::StdC::Stricmp(key.c_str(), name.c_str()) != 0) continue;
        if (value.empty()) return makeError(expandFormatToStr("retrieve variable[{}] path, error - empty value", name));
        return makeOk(value);
    }
    return makeError(
            expandFormatToStr("retrieve variable[{}] path, error - no such variable in the environment", name));
}

}  // namespace vel::foundation
