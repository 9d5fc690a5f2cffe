#pragma once

// The process environment: single variables, environment blocks and the start-up snapshot.
// A block is NAME=VALUE entries, each ended by a NUL, with one more NUL at the end; the map
// form is ordered by byte-wise name comparison.

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vel::foundation {

using EnvironmentMap = std::map<std::string, std::string>;

// A cursor over a block; only the narrow form is used.
template <class Char>
class EnvironmentParser {
public:
    explicit EnvironmentParser(const Char* block) : mBlock(block) {}

    bool hasMore() const { return mBlock != nullptr && mBlock[mPosition] != 0; }
    // The next name, the position moved past its '='. A name may begin with '=' (that one
    // belongs to it); an entry without a later '=' fails and leaves the position alone.
    bool parseKey(std::basic_string<Char>& key);
    // The NUL-terminated value at the position; the position moves past its NUL.
    std::basic_string<Char> parseValue();
    bool atEnd() const { return mBlock[mPosition] == 0; }

private:
    const Char* mBlock;
    size_t mPosition = 0;
};

extern template class EnvironmentParser<char>;

bool parseEnvironmentImpl(const char* block, EnvironmentMap& out);
bool serializeEnvironmentImpl(const EnvironmentMap& map, std::string& out);
std::vector<std::string> environmentToListImpl(const EnvironmentMap& map);
bool parseCurrentEnvironmentImpl(EnvironmentMap& out);

// A block of the process environment in environ's order, from malloc; release it with
// freeEnvironmentBlock. Null only when memory runs out.
char* getEnvironmentBlock();
void freeEnvironmentBlock(char* block);
// A non-empty text stores a new block in out and answers true; otherwise out is left alone.
bool getEnvironmentBlockIfNeeded(char*& out, const std::string& text);

// A null value removes the variable.
bool setEnvironmentVariable(const char* name, const char* value);
// The value's length plus one (0: no name, no buffer or no such variable); the value is copied
// only when it fits, else the buffer is left alone.
uint32_t getEnvironmentVariableInto(const char* name, char* buffer, uint32_t size);
// Empty optional when missing; an error when the value is longer than maxLength.
Result<std::optional<std::string>, std::string> getEnvironmentVariable(const std::string& name, uint32_t maxLength);

bool serializeEnvironment(const EnvironmentMap& map, std::string& out);
std::vector<std::string> environmentToList(const EnvironmentMap& map);
bool parseEnvironment(const char* block, EnvironmentMap& out);
bool parseCurrentEnvironment(EnvironmentMap& out);

// Written once at start-up, before other threads read it.
void setEnvironmentSnapshot(EnvironmentMap snapshot);
// Every snapshot entry copied into map, overwriting names already there.
void mergeEnvironmentSnapshot(EnvironmentMap& map);
// The snapshot's first name equal to name ignoring case; an empty value is an error.
Result<std::string, std::string> getEnvironmentPathVariable(const std::string& name);

}  // namespace vel::foundation
