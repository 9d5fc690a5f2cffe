/*
 * Wraps the JSON library so that its parse, lookup and serialization failures come back as error
 * results. Parsing first scans the raw text for limits and then accepts only the wanted top-level
 * kind. The typed getters go through getKind to getValue, which takes either a member name or a
 * pointer, and then check the kind of what was found. The functions share no state.
 */
#include <vel/foundation/utilities/Json.h>

#include <vel/foundation/assert/Assert.h>

#include <exception>
#include <string_view>

namespace vel::foundation::json {

namespace {

using Type = nlohmann::json::value_t;

JsonResult notFound(const std::string& key) {
    return vel::makeError(::vel::expandFormatToStr("failed to find [{}]", key));
}

bool isNumber(const nlohmann::json& value) { return value.is_number(); }

// The library ends its input at a NUL byte and nests without bound, so both are refused before it
// runs. Only valid JSON gets past the library, and for it the bracket count outside strings is
// exact.
bool withinLimits(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return false;
    }
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // The escaped character is skipped, so the quote in \" does not end the string. A
                // backslash at the very end moves i past the size, which just ends the loop.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test keeps an unmatched closer from wrapping the unsigned count; the
            // parser rejects such text afterwards.
            --depth;
        }
    }
    return true;
}

nlohmann::json parseWhole(const std::string& text) {
    if (!withinLimits(text)) {
        // A discarded value is neither object nor array, so text over the limits fails the
        // callers' kind check just as a syntax error does.
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    // The arguments mean no callback, no exceptions and no skipping of comments; a syntax error
    // comes back as a discarded value.
    return nlohmann::json::parse(text, nullptr, false, false);
}

JsonResult expectKind(const nlohmann::json& value, bool matches, std::string_view wanted) {
    if (matches) {
        return vel::makeOk(value);
    }
    return vel::makeError(
            ::vel::expandFormatToStr("expected {} but found type [{}]", std::string(wanted), toString(value.type())));
}

// A missing member keeps getValue's error; a member of another kind names the key as passed.
template <class Check>
JsonResult getKind(const nlohmann::json& value, const std::string& key, std::string_view wanted, Check matches) {
    // Lookup goes through getValue, so the typed getters accept pointers as well as names. For
    // {"port":"80"}, getNumber with "port" gives "expected number at key [port] but found type
    // [string]".
    JsonResult member = getValue(value, key);
    if (member.isError()) {
        return member;
    }
    const nlohmann::json& found = member.peekUnchecked();
    if (matches(found)) {
        return member;
    }
    return vel::makeError(::vel::expandFormatToStr("expected {} at key [{}] but found type [{}]", std::string(wanted),
                                                   key, toString(found.type())));
}

}  // namespace

std::string toString(Type type) {
    switch (type) {
    case Type::null: return "null";
    case Type::object: return "object";
    case Type::array: return "array";
    case Type::string: return "string";
    case Type::boolean: return "boolean";
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float: return "number";
    case Type::binary: return "binary";
    case Type::discarded: return "discarded";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a new kind
    // needs its own case to stay out of here.
    VEL_ASSERT_UNCONDITIONAL(Fatal, "unknown type");
    return "(unknown)";
}

JsonResult parseObject(const std::string& text) {
    nlohmann::json parsed = parseWhole(text);
    // This one test covers a refused text, a syntax error and valid JSON of another kind, so all
    // three give the same message.
    if (!parsed.is_object()) {
        return vel::makeError(std::string("Failed to parse object"));
    }
    return vel::makeOk(std::move(parsed));
}

JsonResult parseArray(const std::string& text) {
    nlohmann::json parsed = parseWhole(text);
    if (!parsed.is_array()) {
        return vel::makeError(std::string("Failed to parse array"));
    }
    return vel::makeOk(std::move(parsed));
}

JsonResult getValue(const nlohmann::json& value, const std::string& key) {
    // The leading '/' decides before any member lookup. A member really named "/a" is therefore
    // reached as "/~1a", and an empty key is looked up as the member with the empty name.
    if (!key.empty() && key.front() == '/') {
        try {
            return getValueAtPointer(value, nlohmann::json::json_pointer(key));
        } catch (const std::exception&) {
            // A malformed pointer ("~" not followed by 0 or 1) names nothing.
            return notFound(key);
        }
    }
    // Arrays and scalars have no named members and fall through to the not-found error; array
    // elements are reached by pointer, as in "/list/0".
    if (value.is_object()) {
        const auto it = value.find(key);
        if (it != value.end()) {
            return vel::makeOk(*it);
        }
    }
    return notFound(key);
}

JsonResult getValueAtPointer(const nlohmann::json& value, const nlohmann::json::json_pointer& pointer) {
    try {
        // contains() comes first because at() throws for a path that is not there. An empty
        // pointer names the whole value, which getValue cannot ask for, since it takes an empty
        // key as a name.
        if (value.contains(pointer)) {
            return vel::makeOk(value.at(pointer));
        }
    } catch (const std::exception&) {
        // An array index too large for the platform is not there either.
    }
    return notFound(pointer.to_string());
}

JsonResult expectObject(const nlohmann::json& value) { return expectKind(value, value.is_object(), "object"); }
JsonResult expectArray(const nlohmann::json& value) { return expectKind(value, value.is_array(), "array"); }
JsonResult expectString(const nlohmann::json& value) { return expectKind(value, value.is_string(), "string"); }
JsonResult expectBool(const nlohmann::json& value) { return expectKind(value, value.is_boolean(), "boolean"); }
JsonResult expectNumber(const nlohmann::json& value) { return expectKind(value, isNumber(value), "number"); }

JsonResult getObject(const nlohmann::json& value, const std::string& key) {
    return getKind(value, key, "object", [](const nlohmann::json& v) { return v.is_object(); });
}
JsonResult getArray(const nlohmann::json& value, const std::string& key) {
    return getKind(value, key, "array", [](const nlohmann::json& v) { return v.is_array(); });
}
JsonResult getString(const nlohmann::json& value, const std::string& key) {
    return getKind(value, key, "string", [](const nlohmann::json& v) { return v.is_string(); });
}
JsonResult getBool(const nlohmann::json& value, const std::string& key) {
    return getKind(value, key, "boolean", [](const nlohmann::json& v) { return v.is_boolean(); });
}
JsonResult getNumber(const nlohmann::json& value, const std::string& key) {
    // All three numeric kinds pass, so a caller that needs an integer must still check for a
    // fraction or a sign.
    return getKind(value, key, "number", isNumber);
}

vel::Result<std::string, std::string> serialize(const nlohmann::json& value) {
    try {
        // An indent of -1 puts everything on one line, and the false leaves non-ASCII characters
        // as UTF-8 instead of escaping them. The replace handler is needed because the default one
        // throws on invalid UTF-8.
        return vel::makeOk(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception& e) {
        const std::string what = e.what();
        return vel::makeError(what.empty() ? std::string("Unknown serialization error") : what);
    } catch (...) {
        return vel::makeError(std::string("Unknown serialization error"));
    }
}

}  // namespace vel::foundation::json
