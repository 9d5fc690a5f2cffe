#pragma once

// JSON Web Tokens in compact form (three base64url segments joined by dots). Tokens are built
// with HS256 only; they are read either without a key (the signature segment must be present
// and decodable, but nothing checks it, so a caller must not trust what the payload claims) or
// with a key, whose check the networking SDK's JWS verifier makes over a one-key set. Only "typ"
// and "alg" of the header are read (the verifier also reads "kid"); no claim is examined and no
// clock consulted. No call throws or logs; misuse raises an assertion and then fails.

#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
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

enum class JwtKeyType : int32_t { None = 0, Rsa = 1, Ec = 2, Secret = 3 };

// The name ("HS256", ...); "(unknown)" after an assertion outside 0-12.
std::string_view toString(JwtAlgorithmValue value);
// None after an assertion outside 0-12.
JwtKeyType getJwtAlgorithmValueKeyType(JwtAlgorithmValue value);
bool isJwtAlgorithmValueKnown(JwtAlgorithmValue value);

// Holds one algorithm; a value outside 0-12 is reported and taken as "none".
class JwtAlgorithm {
public:
    JwtAlgorithm(JwtAlgorithmValue value = JwtAlgorithmValue::None);  // NOLINT: converts on purpose

    JwtAlgorithmValue value() const { return mValue; }
    JwtKeyType keyType() const { return getJwtAlgorithmValueKeyType(mValue); }
    std::string_view name() const { return toString(mValue); }

    friend bool operator==(const JwtAlgorithm&, const JwtAlgorithm&) = default;

private:
    JwtAlgorithmValue mValue;
};

// Whole and case-sensitive; "Unrecognized JWT Algorithm" otherwise.
vel::Result<JwtAlgorithm, std::string> jwtAlgorithmFromString(std::string_view name);

namespace detail {

// Key bytes (never empty) and the algorithm they were made for; immutable.
class JwtKeyBase {
public:
    JwtAlgorithmValue algorithm() const { return mAlgorithm; }
    const std::vector<uint8_t>& bytes() const { return mBytes; }

protected:
    JwtKeyBase(JwtAlgorithmValue algorithm, std::span<const uint8_t> bytes)
        : mAlgorithm(algorithm), mBytes(bytes.begin(), bytes.end()) {}

private:
    JwtAlgorithmValue mAlgorithm;
    std::vector<uint8_t> mBytes;
};

}  // namespace detail

// The raw HMAC secret of an HS algorithm.
class JwtSecretKey : public detail::JwtKeyBase {
public:
    static vel::Result<JwtSecretKey, std::string> create(JwtAlgorithm algorithm, std::span<const uint8_t> bytes);

private:
    using JwtKeyBase::JwtKeyBase;
};

// PEM text of the public key of an RS, PS or ES algorithm.
class JwtPublicKey : public detail::JwtKeyBase {
public:
    static vel::Result<JwtPublicKey, std::string> create(JwtAlgorithm algorithm, std::span<const uint8_t> bytes);

private:
    using JwtKeyBase::JwtKeyBase;
};

// The signing key of an RS, PS or ES algorithm. Nothing signs with it yet: encode fails.
class JwtPrivateKey : public detail::JwtKeyBase {
public:
    static vel::Result<JwtPrivateKey, std::string> create(JwtAlgorithm algorithm, std::span<const uint8_t> bytes);

private:
    using JwtKeyBase::JwtKeyBase;
};

struct JwtToken {
    std::string token;               // the compact form
    std::string header;              // JSON text (decoded, or the text that was signed)
    std::string payload;             // JSON text
    std::vector<uint8_t> signature;  // raw bytes
    nlohmann::json headerJson;       // an object
    nlohmann::json payloadJson;      // an object
    JwtAlgorithmValue algorithm = JwtAlgorithmValue::None;
};

// The texts are signed as given: the header must carry "typ" "JWT" and the key's "alg".
vel::Result<JwtToken, std::string> encode(const std::string& header, const std::string& payload,
                                          const JwtSecretKey& key);
vel::Result<JwtToken, std::string> encode(const std::string& header, const std::string& payload,
                                          const JwtPrivateKey& key);
// A copy of the header gets "typ" "JWT" and the key's "alg"; both are serialised compactly.
vel::Result<JwtToken, std::string> encode(const nlohmann::json& header, const nlohmann::json& payload,
                                          const JwtSecretKey& key);
vel::Result<JwtToken, std::string> encode(const nlohmann::json& header, const nlohmann::json& payload,
                                          const JwtPrivateKey& key);

// Without a key: refuses malformed tokens, a header or payload that is not a JSON object, a "typ"
// other than "JWT", the algorithm "none" and algorithms outside HS/RS/PS 256-512 and ES256/384,
// but checks no signature.
vel::Result<JwtToken, std::string> decode(std::string_view token);
// With a key: the same checks, then the token's algorithm must share the key's key type and its
// signature must verify with the key.
vel::Result<JwtToken, std::string> decode(std::string_view token, const JwtSecretKey& key);
vel::Result<JwtToken, std::string> decode(std::string_view token, const JwtPublicKey& key);

}  // namespace vel::foundation::jwt
