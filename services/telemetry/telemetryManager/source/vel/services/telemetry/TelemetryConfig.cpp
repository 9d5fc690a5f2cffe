#include <vel/services/telemetry/TelemetryConfig.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/DateTime.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace vel::services::telemetry {

namespace {

// The integers a float holds exactly.
constexpr int64_t kLargestExactFloatInteger = 16'777'216;

}  // namespace

const toml::table* findTable(const toml::table& table, std::string_view name) {
    VEL_ASSERT(Fatal, table[name].is_table(), "expected table type for key [{}]", name);
    return table[name].as_table();
}

bool tryRead(const toml::table& table, std::string_view name, bool& out) {
    VEL_ASSERT(Fatal, !table[name].is_value() || table[name].is_boolean(),
               "expected empty or boolean type for key [{}]", name);
    if (const auto* value = table[name].as_boolean()) {
        out = value->get();
        return true;
    }
    return false;
}

bool tryRead(const toml::table& table, std::string_view name, float& out) {
    VEL_ASSERT(Fatal, !table[name].is_value() || table[name].is_number(), "expected empty or numeric type for key [{}]",
               name);
    if (const auto* value = table[name].as_integer()) {
        const int64_t number = value->get();
        if (number < -kLargestExactFloatInteger || number > kLargestExactFloatInteger) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "numeric value [{}] for key [{}] does not fit a float exactly", number,
                                     name);
            return false;
        }
        out = static_cast<float>(number);
        return true;
    }
    if (const auto* value = table[name].as_floating_point()) {
        const double number = value->get();
        // A finite value beyond the float range would become an infinity nobody wrote.
        if (std::isfinite(number) && std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "numeric value [{}] for key [{}] does not fit a float", number, name);
            return false;
        }
        out = static_cast<float>(number);
        return true;
    }
    return false;
}

bool tryRead(const toml::table& table, std::string_view name, std::string& out) {
    VEL_ASSERT(Fatal, !table[name].is_value() || table[name].is_string(), "expected empty or string type for key [{}]",
               name);
    if (const auto* value = table[name].as_string()) {
        out = value->get();
        return true;
    }
    return false;
}

bool tryRead(const toml::table& table, std::string_view name, std::chrono::nanoseconds& out) {
    std::string text;
    if (!tryRead(table, name, text)) return false;
    auto parsed = vel::foundation::parseDuration(text);
    if (parsed.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "unable to parse duration [{}]: {}", text, parsed.peekErrorUnchecked());
        return false;
    }
    out = std::chrono::nanoseconds(parsed.unwrapUnchecked());
    return true;
}

void rangeCheckCullFactor(float& factor) {
    // NaN counts as out of range on both checks, although it compares unequal to 1.0.
    const bool nan = std::isnan(factor);
    if (nan || factor == 1.0f) {
        vel::foundation::detail::assertFailed(
                vel::foundation::AssertLevel::Fatal, "factor != 1.0f", "", __LINE__, __func__, 0,
                "Culling factor may not be equal to 1.0 (favor disabling the taxonomy instead). Must be within the "
                "range [0.0, 1.0)");
    }
    VEL_ASSERT(Fatal, (0.0f <= factor) && (factor < 1.0f), "Culling factor [{}] must be within the range [0.0, 1.0)",
               factor);
    if (factor > 1.0f) {
        factor = 1.0f;
    } else if (!(factor >= 0.0f)) {
        // Below zero, and NaN, which no comparison accepts: no culling.
        factor = 0.0f;
    }
}

void readEventFlags(const toml::table& table, TaxonomyRoute& route) {
    (void)tryRead(table, "enabled", route.enabled);
    (void)tryRead(table, "critical", route.critical);
    (void)tryRead(table, "offline", route.offline);
    (void)tryRead(table, "optional", route.optional);
    (void)tryRead(table, "auth", route.auth);
    (void)tryRead(table, "throttle", route.throttle);
    (void)tryRead(table, "cull", route.cull);
    rangeCheckCullFactor(route.cull);
}

TaxonomyRoute readEndpointDefaults(const toml::table& root, std::string_view endpoint) {
    TaxonomyRoute route;
    route.endpoint = std::string(endpoint);
    // A missing table is reported by findTable; its flags then keep their start values.
    if (const toml::table* defaults = findTable(root, "default")) readEventFlags(*defaults, route);
    if (const toml::table* table = findTable(root, endpoint)) {
        if (const toml::table* endpointDefaults = (*table)["default"].as_table()) {
            readEventFlags(*endpointDefaults, route);
        }
    }
    return route;
}

}  // namespace vel::services::telemetry
