#pragma once

// The readers of the telemetry configuration (a TOML document with the tables "default",
// "ratt", "pin" and "statsig"): typed reads of the flag keys with their reports, the cull-factor
// check and the layering of defaults (root "default", then the endpoint's "default" sub-table,
// then the taxonomy's own table). Every problem is reported through the assertion facility and
// the read goes on with the value the earlier layers gave.

#include <vel/services/telemetry/ITelemetry.h>

#include <toml++/toml.h>

#include <chrono>
#include <string>
#include <string_view>

namespace vel::services::telemetry {

using vel::foundation::TaxonomyRoute;

// The sub-table, or null after a Fatal report when it is absent or not a table.
const toml::table* findTable(const toml::table& table, std::string_view name);

// True with out set when the key holds a value of the type; false with out untouched when it is
// absent, holds a table or an array, or holds a value of another type (reported).
bool tryRead(const toml::table& table, std::string_view name, bool& out);
// An integer within +-16,777,216 or any floating value (infinities and NaN included).
bool tryRead(const toml::table& table, std::string_view name, float& out);
bool tryRead(const toml::table& table, std::string_view name, std::string& out);
// A string that parseDuration reads.
bool tryRead(const toml::table& table, std::string_view name, std::chrono::nanoseconds& out);

// Reports a factor outside [0.0, 1.0) and clamps it into [0.0, 1.0]; NaN becomes 0.0.
void rangeCheckCullFactor(float& factor);

// The seven flag keys of one table over the route, then the cull check.
void readEventFlags(const toml::table& table, TaxonomyRoute& route);

// The route every taxonomy of the endpoint starts from.
TaxonomyRoute readEndpointDefaults(const toml::table& root, std::string_view endpoint);

}  // namespace vel::services::telemetry
