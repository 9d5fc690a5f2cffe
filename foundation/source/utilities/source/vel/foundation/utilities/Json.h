#pragma once

// Exception-free reads of nlohmann JSON values: parsing, members by key or JSON Pointer, kind
// checks and compact text. Errors are texts naming the key and the kinds involved; every value
// handed back is a copy.

#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <string>

namespace vel::foundation::json {

using JsonResult = vel::Result<nlohmann::json, std::string>;

// "null", "object", "array", "string", "boolean", "number" (all three numeric kinds), "binary",
// "discarded".
std::string toString(nlohmann::json::value_t type);

// No comments allowed; a syntax error reads like valid JSON of the wrong kind.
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
