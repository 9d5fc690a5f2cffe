#pragma once

// Exception-free reads of nlohmann JSON values: parsing, members by key or JSON Pointer, kind
// checks and compact text. Errors are texts naming the key and the kinds involved; every value
// handed back is a copy.

#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace vel::foundation::json {

using JsonResult = vel::Result<nlohmann::json, std::string>;

// Deepest nesting of arrays and objects a parse accepts. Copying a value and writing its text
// recurse once per level; at this depth they stay under 1 MB of stack even in sanitizer builds,
// inside the 2 MB that is the smallest default stack a thread gets here (glibc's, when the stack
// limit is unlimited), so nothing read from a peer can exhaust a thread's stack later.
inline constexpr std::size_t kMaxDepth = 512;

// "null", "object", "array", "string", "boolean", "number" (all three numeric kinds), "binary",
// "discarded".
std::string toString(nlohmann::json::value_t type);

// The whole text is the document: a NUL or anything but blanks after the value is an error, as are
// comments and nesting deeper than kMaxDepth. A syntax error reads like valid JSON of the wrong kind.
JsonResult parseObject(const std::string& text);
JsonResult parseArray(const std::string& text);

// A key starting with '/' is a JSON Pointer; any other key is an exact member name.
JsonResult getValue(const nlohmann::json& value, const std::string& key);
JsonResult getValueAtPointer(const nlohmann::json& value, const nlohmann::json::json_pointer& pointer);

JsonResult expectObject(const nlohmann::json& value);
JsonResult expectArray(const nlohmann::json& value);
JsonResult expectString(const nlohmann::json& value);
JsonResult expectBool(const nlohmann::json& value);
JsonResult expectNumber(const nlohmann::json& value);

// The member as a JSON value when it has the kind named.
JsonResult getObject(const nlohmann::json& value, const std::string& key);
JsonResult getArray(const nlohmann::json& value, const std::string& key);
JsonResult getString(const nlohmann::json& value, const std::string& key);
JsonResult getBool(const nlohmann::json& value, const std::string& key);
JsonResult getNumber(const nlohmann::json& value, const std::string& key);

// Compact text; invalid UTF-8 becomes the replacement character.
vel::Result<std::string, std::string> serialize(const nlohmann::json& value);

}  // namespace vel::foundation::json
