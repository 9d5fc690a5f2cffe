#pragma once

// The one place the JSON library is configured and included: its internal
// assertions throw, with the library text, instead of aborting. Included only
// by the JSON archives' headers.

#include <cereal/details/helpers.hpp>

namespace vel::serialization {

struct JsonAssertionError : cereal::Exception {
    explicit JsonAssertionError(const char* what) : cereal::Exception(what) {}
};

}  // namespace vel::serialization

#ifndef RAPIDJSON_ASSERT_THROWS
#define RAPIDJSON_ASSERT_THROWS
#endif
#define RAPIDJSON_ASSERT(x) \
    if (!(x)) throw ::vel::serialization::JsonAssertionError("rapidjson internal assertion failure: " #x)

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/istreamwrapper.h>
#include <rapidjson/ostreamwrapper.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace vel::serialization {

// NaN and the infinities are written as the reader below takes them.
inline constexpr unsigned kJsonWriteFlags = rapidjson::kWriteNanAndInfFlag;
// Iterative: nesting in the text costs heap, never the call stack.
inline constexpr unsigned kJsonParseFlags =
        rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag | rapidjson::kParseIterativeFlag;

}  // namespace vel::serialization
