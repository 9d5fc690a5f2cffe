#pragma once

// What the content library's backend queries share: the QA switch that turns a share of query
// results into failures, and readers of ISO date-time members of JSON documents. Reentrant; any
// thread.

#include <nlohmann/json.hpp>

#include <ctime>
#include <string>
#include <utility>

namespace vel::components::contentLibrary {

// Whether this result is to be failed on purpose: the key is an integer percentage (default 0);
// 100 or more fails every result, 0 or less none, a value between fails that share at random
// (the calling thread's engine). Read only in configurable builds: a release build answers false.
bool shouldIntentionallyFail(const char* configKey);

// "%Y-%m-%dT%H:%M:%S" read as UTC by the foundation's parser, as epoch seconds. No check of its
// own: text that matches nothing gives what the parser gives.
std::time_t parseIsoDateTime(const std::string& text);

// (usable, time) of a member holding such a text; usable exactly when the time is not 0.
// null gives (false, 0). Throws nlohmann's errors: out_of_range 403 for a missing key,
// type_error for a document that is not an object or a member that is not a string.
std::pair<bool, std::time_t> readIsoDateTime(const nlohmann::json& object, const std::string& key);
// The same, never throwing: a missing, null or mistyped member gives (false, 0).
std::pair<bool, std::time_t> tryReadIsoDateTime(const nlohmann::json& object, const std::string& key);

}  // namespace vel::components::contentLibrary
