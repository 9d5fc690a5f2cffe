#include <vel/foundation/crypto/Jwt.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/crypto/FileSignature.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/Json.h>

#include <netsdk/cert/Asn.h>
#include <netsdk/jws/Jws.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vel::foundation::jwt {

namespace {

using TokenResult = vel::Result<JwtToken, std::string>;

struct AlgorithmRow {
    std::string_view name;
    JwtKeyType keyType;
};

constexpr std::array<AlgorithmRow, 13> kAlgorithms{{
        {"none", JwtKeyType::None},
        {"HS256", JwtKeyType::Secret},
        {"HS384", JwtKeyType::Secret},
        {"HS512", JwtKeyType::Secret},
        {"RS256", JwtKeyType::Rsa},
        {"RS384", JwtKeyType::Rsa},
        {"RS512", JwtKeyType::Rsa},
        {"ES256", JwtKeyType::Ec},
        {"ES384", JwtKeyType::Ec},
        {"ES512", JwtKeyType::Ec},
        {"PS256", JwtKeyType::Rsa},
        {"PS384", JwtKeyType::Rsa},
        {"PS512", JwtKeyType::Rsa},
}};

std::string error(std::string_view text) { return std::string(text); }

bool isSupported(JwtAlgorithmValue value) {
    return isJwtAlgorithmValueKnown(value) && value != JwtAlgorithmValue::None && value != JwtAlgorithmValue::ES512;
}

struct JwtTokenParts {
    std::string header;
    std::string payload;
    std::vector<uint8_t> signature;
    std::string signingInput;  // the token before its second dot
};

vel::Result<JwtTokenParts, std::string> splitJwtToken(std::string_view token) {
    const size_t first = token.find('.');
    if (first == std::string_view::npos) return vel::makeError(error("Invalid JWT token: missing first delimiter"));
    const size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos) return vel::makeError(error("Invalid JWT token: missing second delimiter"));
    if (token.find('.', second + 1) != std::string_view::npos)
        return vel::makeError(error("Invalid JWT token: too many delimiters"));
    if (first == 0) return vel::makeError(error("Invalid JWT token: header field empty"));
    if (second == first + 1) return vel::makeError(error("Invalid JWT token: payload field empty"));
    if (second + 1 == token.size()) return vel::makeError(error("Invalid JWT token: signature field empty"));

    const std::string_view segments[] = {token.substr(0, first), token.substr(first + 1, second - first - 1),
                                         token.substr(second + 1)};
    std::string decoded[3];
    for (size_t i = 0; i < 3; ++i) {
        auto result = base64UrlDecode(segments[i]);
        if (result.isError()) return vel::makeError(result.unwrapErrorUnchecked());
        decoded[i] = result.unwrapUnchecked();
    }
    JwtTokenParts parts;
    parts.header = std::move(decoded[0]);
    parts.payload = std::move(decoded[1]);
    parts.signature.assign(decoded[2].begin(), decoded[2].end());
    parts.signingInput = std::string(token.substr(0, second));
    return vel::makeOk(std::move(parts));
}

// A syntax error reads as the kind "discarded".
json::JsonResult parseObjectText(const std::string& text) {
    return json::expectObject(nlohmann::json::parse(text, nullptr, false, false));
}

std::string urlSafePadded(const uint8_t* bytes, size_t length) {
    return base64Encode(std::span<const uint8_t>(bytes, length), kBase64UrlSafe);
}

struct KeySetDeleter {
    void operator()(JwsKeySetT* set) const { JwsKeySetFree(set); }
};

// The key as a one-key JWK set, checked by the SDK's verifier. The kid written here is the one a
// token's own "kid" must name.
vel::Result<void, std::string> verifyJwtWithKey(JwtAlgorithmValue algorithm, std::string_view token,
                                                const std::vector<uint8_t>& keyBytes) {
    nlohmann::json key = {{"use", "sig"}};
    switch (algorithm) {
    case JwtAlgorithmValue::HS256:
    case JwtAlgorithmValue::HS384:
    case JwtAlgorithmValue::HS512:
        key["kty"] = "oct";
        key["kid"] = "HS";
        key["k"] = urlSafePadded(keyBytes.data(), keyBytes.size());
        break;
    case JwtAlgorithmValue::RS256:
    case JwtAlgorithmValue::RS384:
    case JwtAlgorithmValue::RS512:
    case JwtAlgorithmValue::PS256:
    case JwtAlgorithmValue::PS384:
    case JwtAlgorithmValue::PS512: {
        auto loaded = loadVerificationKey(keyBytes);
        if (loaded.isError()) return vel::makeError(error("Failed to load verification key"));
        const CryptPublicKeyT& parsed = loaded.peekUnchecked();
        key["kty"] = "RSA";
        key["kid"] = "RSA";
        key["n"] = urlSafePadded(parsed.key, size_t(parsed.keyLength));
        key["e"] = urlSafePadded(parsed.exponent, size_t(parsed.exponentLength));
        break;
    }
    case JwtAlgorithmValue::ES256:
    case JwtAlgorithmValue::ES384:
    case JwtAlgorithmValue::ES512: {
        auto loaded = loadVerificationKey(keyBytes);
        if (loaded.isError()) return vel::makeError(error("Failed to load verification key"));
        const CryptPublicKeyT& parsed = loaded.peekUnchecked();
        key["kty"] = "EC";
        key["kid"] = "EC";
        if (parsed.curve == ASN_OBJ_SECP256R1) key["crv"] = "P-256";
        else if (parsed.curve == ASN_OBJ_SECP384R1) key["crv"] = "P-384";
        else return vel::makeError(fmt::format("Unsupported curve type[{}]", parsed.curve));
        // Uncompressed point: 04, then x and y of equal size.
        const size_t coordinates = parsed.keyLength > 0 ? size_t(parsed.keyLength) - 1 : 0;
        const size_t half = coordinates / 2;
        key["x"] = urlSafePadded(parsed.key + 1, half);
        key["y"] = urlSafePadded(parsed.key + 1 + half, coordinates - half);
        break;
    }
    default: return vel::makeError(error("Unsupported algorithm"));
    }

    auto text = json::serialize(nlohmann::json{{"keys", nlohmann::json::array({key})}});
    if (text.isError()) return vel::makeError(text.unwrapErrorUnchecked());
    std::unique_ptr<JwsKeySetT, KeySetDeleter> set(JwsKeySetParse(text.peekUnchecked().c_str()));
    if (!set) return vel::makeError(error("Invalid key data"));
    const std::string terminated(token);
    if (JwsVerify(set.get(), terminated.c_str(), nullptr, 0) != 1)
        return vel::makeError(error("Failed to verify token"));
    return vel::makeOk();
}

TokenResult decodeImpl(std::string_view token, std::optional<JwtKeyType> expectedKeyType,
                       const std::vector<uint8_t>* keyBytes) {
    auto split = splitJwtToken(token);
    if (split.isError()) return vel::makeError(split.unwrapErrorUnchecked());
    JwtTokenParts parts = split.unwrapUnchecked();

    auto header = parseObjectText(parts.header);
    if (header.isError()) return vel::makeError(header.unwrapErrorUnchecked());
    const nlohmann::json& headerJson = header.peekUnchecked();

    // Only a "typ" that is a string is checked.
    if (auto typ = json::getString(headerJson, "typ"); typ.isOk() && typ.peekUnchecked().get<std::string>() != "JWT")
        return vel::makeError(error("Invalid token type"));
    auto alg = json::getString(headerJson, "alg");
    if (alg.isError()) return vel::makeError(alg.unwrapErrorUnchecked());
    auto algorithm = jwtAlgorithmFromString(alg.peekUnchecked().get<std::string>());
    if (algorithm.isError()) return vel::makeError(algorithm.unwrapErrorUnchecked());
    const JwtAlgorithm found = algorithm.unwrapUnchecked();
    if (found.keyType() == JwtKeyType::None) return vel::makeError(error("Unsigned tokens may not be decoded"));
    if (expectedKeyType && *expectedKeyType != found.keyType())
        return vel::makeError(error("Token used an incorrect key type"));
    if (!isSupported(found.value())) return vel::makeError(fmt::format("Unsupported JWT algorithm [{}]", found.name()));
    if (keyBytes != nullptr) {
        auto verified = verifyJwtWithKey(found.value(), token, *keyBytes);
        if (verified.isError()) return vel::makeError(verified.unwrapErrorUnchecked());
    }

    auto payload = parseObjectText(parts.payload);
    if (payload.isError()) return vel::makeError(payload.unwrapErrorUnchecked());

    JwtToken result;
    result.token = std::string(token);
    result.header = std::move(parts.header);
    result.payload = std::move(parts.payload);
    result.signature = std::move(parts.signature);
    result.headerJson = header.unwrapUnchecked();
    result.payloadJson = payload.unwrapUnchecked();
    result.algorithm = found.value();
    return vel::makeOk(std::move(result));
}

vel::Result<void, std::string> checkJwtTypeHeader(const nlohmann::json& header) {
    auto typ = json::getString(header, "typ");
    if (typ.isError()) return vel::makeError(typ.unwrapErrorUnchecked());
    if (typ.peekUnchecked().get<std::string>() != "JWT") return vel::makeError(error("Invalid token type"));
    return vel::makeOk();
}

vel::Result<JwtAlgorithm, std::string> jwtAlgorithmFromHeader(const nlohmann::json& header) {
    auto alg = json::getString(header, "alg");
    if (alg.isError()) return vel::makeError(alg.unwrapErrorUnchecked());
    auto algorithm = jwtAlgorithmFromString(alg.peekUnchecked().get<std::string>());
    if (algorithm.isError()) return vel::makeError(algorithm.unwrapErrorUnchecked());
    if (!isSupported(algorithm.peekUnchecked().value())) return vel::makeError(error("Unsupported JWT algorithm"));
    return algorithm;
}

// RS256 signing does not exist: reported, then refused, so no token leaves with a made-up
// signature.
vel::Result<std::vector<uint8_t>, std::string> jwtSignRs256(const std::string&, const std::vector<uint8_t>&) {
    VEL_ASSERT_UNCONDITIONAL(Fatal, "not implemented");
    return vel::makeError(error("RS256 signing is not implemented"));
}

vel::Result<std::vector<uint8_t>, std::string> signJwt(JwtAlgorithmValue algorithm, const std::string& signingInput,
                                                       const std::vector<uint8_t>& keyBytes) {
    switch (algorithm) {
    case JwtAlgorithmValue::HS256:
        return vel::makeOk(hmacSha256(signingInput.data(), signingInput.size(), keyBytes.data(), keyBytes.size()));
    case JwtAlgorithmValue::RS256: return jwtSignRs256(signingInput, keyBytes);
    default: return vel::makeError(error("Unsupported JWT Algorithm"));
    }
}

TokenResult encodeCore(std::string header, std::string payload, nlohmann::json headerJson, nlohmann::json payloadJson,
                       JwtAlgorithmValue algorithm, const std::vector<uint8_t>& keyBytes) {
    if (keyBytes.empty()) return vel::makeError(error("Empty JWT key"));
    if (!isSupported(algorithm)) return vel::makeError(error("Unable to create unsigned tokens"));
    auto typ = checkJwtTypeHeader(headerJson);
    if (typ.isError()) return vel::makeError(typ.unwrapErrorUnchecked());
    auto fromHeader = jwtAlgorithmFromHeader(headerJson);
    if (fromHeader.isError()) return vel::makeError(fromHeader.unwrapErrorUnchecked());
    if (fromHeader.peekUnchecked().value() != algorithm) {
        return vel::makeError(fmt::format("Algorithm mismatch between argument [{}] and 'alg' header field value [{}].",
                                          toString(algorithm), fromHeader.peekUnchecked().name()));
    }
    const std::string signingInput = base64UrlEncode(header) + "." + base64UrlEncode(payload);
    auto signature = signJwt(algorithm, signingInput, keyBytes);
    // peek, not unwrap: g++ 12 at -O2 misreads the variant reset of this result type.
    if (signature.isError()) return vel::makeError(std::string(signature.peekErrorUnchecked()));

    JwtToken result;
    result.signature = signature.unwrapUnchecked();
    result.token = signingInput + "." + base64UrlEncode(std::span<const uint8_t>(result.signature));
    result.header = std::move(header);
    result.payload = std::move(payload);
    result.headerJson = std::move(headerJson);
    result.payloadJson = std::move(payloadJson);
    result.algorithm = algorithm;
    return vel::makeOk(std::move(result));
}

TokenResult encodeTexts(const std::string& header, const std::string& payload, const detail::JwtKeyBase& key) {
    if (header.empty()) return vel::makeError(error("Empty JWT header"));
    if (payload.empty()) return vel::makeError(error("Empty JWT payload"));
    auto headerJson = parseObjectText(header);
    if (headerJson.isError()) return vel::makeError(headerJson.unwrapErrorUnchecked());
    auto payloadJson = parseObjectText(payload);
    if (payloadJson.isError()) return vel::makeError(payloadJson.unwrapErrorUnchecked());
    return encodeCore(header, payload, headerJson.unwrapUnchecked(), payloadJson.unwrapUnchecked(), key.algorithm(),
                      key.bytes());
}

TokenResult encodeJson(const nlohmann::json& header, const nlohmann::json& payload, const detail::JwtKeyBase& key) {
    if (!header.is_object()) return vel::makeError(error("Expected Json object for JWT header"));
    if (!payload.is_object()) return vel::makeError(error("Expected Json object for JWT payload"));
    nlohmann::json headerCopy = header;
    headerCopy["typ"] = "JWT";
    headerCopy["alg"] = std::string(toString(key.algorithm()));
    auto headerText = json::serialize(headerCopy);
    if (headerText.isError()) return vel::makeError(headerText.unwrapErrorUnchecked());
    auto payloadText = json::serialize(payload);
    if (payloadText.isError()) return vel::makeError(payloadText.unwrapErrorUnchecked());
    return encodeCore(headerText.unwrapUnchecked(), payloadText.unwrapUnchecked(), std::move(headerCopy), payload,
                      key.algorithm(), key.bytes());
}

// The same checks for the three kinds; all report the same text.
template <class Key>
vel::Result<Key, std::string> createKey(JwtAlgorithm algorithm, std::span<const uint8_t> bytes, bool secret,
                                        Key (*make)(JwtAlgorithmValue, std::span<const uint8_t>)) {
    const JwtKeyType type = algorithm.keyType();
    const bool fits = secret ? type == JwtKeyType::Secret : (type == JwtKeyType::Rsa || type == JwtKeyType::Ec);
    if (!fits) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "incorrect algorithm type selected for secret key");
        return vel::makeError(error("incorrect algorithm type selected for secret key"));
    }
    if (bytes.empty()) return vel::makeError(error("key data may not be empty"));
    return vel::makeOk(make(algorithm.value(), bytes));
}

}  // namespace

bool isJwtAlgorithmValueKnown(JwtAlgorithmValue value) {
    const auto number = static_cast<int32_t>(value);
    return number >= 0 && number < int32_t(kAlgorithms.size());
}

std::string_view toString(JwtAlgorithmValue value) {
    if (!isJwtAlgorithmValueKnown(value)) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "unrecognized algorithm value");
        return "(unknown)";
    }
    return kAlgorithms[size_t(value)].name;
}

JwtKeyType getJwtAlgorithmValueKeyType(JwtAlgorithmValue value) {
    if (!isJwtAlgorithmValueKnown(value)) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "unrecognized algorithm value [{}]", static_cast<int32_t>(value));
        return JwtKeyType::None;
    }
    return kAlgorithms[size_t(value)].keyType;
}

JwtAlgorithm::JwtAlgorithm(JwtAlgorithmValue value) : mValue(JwtAlgorithmValue::None) {
    VEL_ASSERT(Fatal, isJwtAlgorithmValueKnown(value), "unknown algorithm constant");
    if (isJwtAlgorithmValueKnown(value)) mValue = value;
}

vel::Result<JwtAlgorithm, std::string> jwtAlgorithmFromString(std::string_view name) {
    static const std::unordered_map<std::string_view, JwtAlgorithmValue> byName = [] {
        std::unordered_map<std::string_view, JwtAlgorithmValue> map;
        for (size_t i = 0; i < kAlgorithms.size(); ++i) map.emplace(kAlgorithms[i].name, JwtAlgorithmValue(i));
        return map;
    }();
    const auto found = byName.find(name);
    if (found == byName.end()) return vel::makeError(error("Unrecognized JWT Algorithm"));
    return vel::makeOk(JwtAlgorithm(found->second));
}

vel::Result<JwtSecretKey, std::string> JwtSecretKey::create(JwtAlgorithm algorithm, std::span<const uint8_t> bytes) {
    return createKey<JwtSecretKey>(algorithm, bytes, true, [](JwtAlgorithmValue value, std::span<const uint8_t> b) {
        return JwtSecretKey(value, b);
    });
}

vel::Result<JwtPublicKey, std::string> JwtPublicKey::create(JwtAlgorithm algorithm, std::span<const uint8_t> bytes) {
    return createKey<JwtPublicKey>(algorithm, bytes, false, [](JwtAlgorithmValue value, std::span<const uint8_t> b) {
        return JwtPublicKey(value, b);
    });
}

vel::Result<JwtPrivateKey, std::string> JwtPrivateKey::create(JwtAlgorithm algorithm, std::span<const uint8_t> bytes) {
    return createKey<JwtPrivateKey>(algorithm, bytes, false, [](JwtAlgorithmValue value, std::span<const uint8_t> b) {
        return JwtPrivateKey(value, b);
    });
}

TokenResult encode(const std::string& header, const std::string& payload, const JwtSecretKey& key) {
    return encodeTexts(header, payload, key);
}

TokenResult encode(const std::string& header, const std::string& payload, const JwtPrivateKey& key) {
    return encodeTexts(header, payload, key);
}

TokenResult encode(const nlohmann::json& header, const nlohmann::json& payload, const JwtSecretKey& key) {
    return encodeJson(header, payload, key);
}

TokenResult encode(const nlohmann::json& header, const nlohmann::json& payload, const JwtPrivateKey& key) {
    return encodeJson(header, payload, key);
}

TokenResult decode(std::string_view token) { return decodeImpl(token, std::nullopt, nullptr); }

TokenResult decode(std::string_view token, const JwtSecretKey& key) {
    return decodeImpl(token, getJwtAlgorithmValueKeyType(key.algorithm()), &key.bytes());
}

TokenResult decode(std::string_view token, const JwtPublicKey& key) {
    return decodeImpl(token, getJwtAlgorithmValueKeyType(key.algorithm()), &key.bytes());
}

}  // namespace vel::foundation::jwt
