#pragma once

// JSON Web Tokens in compact form (three base64url segments joined by dots). Reading only, and
// without a key: the signature segment must be present and decodable, but nothing checks it, so
// a caller must not trust what the payload claims. No call throws or logs.

#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel::foundation::jwt {

enum class JwtAlgorithmValue : int32_t {
    None = 0,
    HS256 = 1,
    HS384 = 2,
    HS512 = 3,
    RS256 = 4,
    RS384 = 5,
    RS512 = 6,
    ES256 = 7,
    ES384 = 8,
    ES512 = 9,
    PS256 = 10,
    PS384 = 11,
    PS512 = 12,
};

struct JwtToken {
    std::string token;               // as given
    std::string header;              // decoded JSON text
    std::string payload;             // decoded JSON text
    std::vector<uint8_t> signature;  // raw bytes, not checked
    nlohmann::json headerJson;       // an object
    nlohmann::json payloadJson;      // an object
    JwtAlgorithmValue algorithm = JwtAlgorithmValue::None;
};

// Refuses malformed tokens, a header or payload that is not a JSON object, a "typ" other than
// "JWT", the algorithm "none" and algorithms outside HS/RS/PS 256-512 and ES256/384.
vel::Result<JwtToken, std::string> decode(std::string_view token);

}  // namespace vel::foundation::jwt
