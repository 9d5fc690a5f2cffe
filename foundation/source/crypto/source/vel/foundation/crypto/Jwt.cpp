#include <vel/foundation/crypto/Jwt.h>

#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/Json.h>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace vel::foundation::jwt {

namespace {

using Error = vel::Result<JwtToken, std::string>;

struct NamedAlgorithm {
    std::string_view name;
    JwtAlgorithmValue value;
};

constexpr std::array<NamedAlgorithm, 13> kAlgorithms{{
        {"none", JwtAlgorithmValue::None},
        {"HS256", JwtAlgorithmValue::HS256},
        {"HS384", JwtAlgorithmValue::HS384},
        {"HS512", JwtAlgorithmValue::HS512},
        {"RS256", JwtAlgorithmValue::RS256},
        {"RS384", JwtAlgorithmValue::RS384},
        {"RS512", JwtAlgorithmValue::RS512},
        {"ES256", JwtAlgorithmValue::ES256},
        {"ES384", JwtAlgorithmValue::ES384},
        {"ES512", JwtAlgorithmValue::ES512},
        {"PS256", JwtAlgorithmValue::PS256},
        {"PS384", JwtAlgorithmValue::PS384},
        {"PS512", JwtAlgorithmValue::PS512},
}};

struct JwtTokenParts {
    std::string header;
    std::string payload;
    std::string signature;
};

vel::Result<JwtTokenParts, std::string> splitJwtToken(std::string_view token) {
    const size_t first = token.find('.');
    if (first == std::string_view::npos)
        return vel::makeError(std::string("Invalid JWT token: missing first delimiter"));
    const size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos) {
        return vel::makeError(std::string("Invalid JWT token: missing second delimiter"));
    }
    if (token.find('.', second + 1) != std::string_view::npos) {
        return vel::makeError(std::string("Invalid JWT token: too many delimiters"));
    }
    if (first == 0) return vel::makeError(std::string("Invalid JWT token: header field empty"));
    if (second == first + 1) return vel::makeError(std::string("Invalid JWT token: payload field empty"));
    if (second + 1 == token.size()) return vel::makeError(std::string("Invalid JWT token: signature field empty"));

    JwtTokenParts parts;
    const std::string_view segments[] = {token.substr(0, first), token.substr(first + 1, second - first - 1),
                                         token.substr(second + 1)};
    std::string* targets[] = {&parts.header, &parts.payload, &parts.signature};
    for (size_t i = 0; i < 3; ++i) {
        auto decoded = base64UrlDecode(segments[i]);
        if (decoded.isError()) return vel::makeError(decoded.unwrapErrorUnchecked());
        *targets[i] = decoded.unwrapUnchecked();
    }
    return vel::makeOk(std::move(parts));
}

// A syntax error reads as the kind "discarded".
json::JsonResult parseObjectText(const std::string& text) {
    return json::expectObject(nlohmann::json::parse(text, nullptr, false, false));
}

bool isSupported(JwtAlgorithmValue value) {
    return value != JwtAlgorithmValue::None && value != JwtAlgorithmValue::ES512;
}

}  // namespace

vel::Result<JwtToken, std::string> decode(std::string_view token) {
    auto split = splitJwtToken(token);
    if (split.isError()) return vel::makeError(split.unwrapErrorUnchecked());
    JwtTokenParts parts = split.unwrapUnchecked();

    auto header = parseObjectText(parts.header);
    if (header.isError()) return vel::makeError(header.unwrapErrorUnchecked());
    const nlohmann::json& headerJson = header.peekUnchecked();

    // Only a "typ" that is a string is checked.
    if (auto typ = json::getString(headerJson, "typ"); typ.isOk() && typ.peekUnchecked().get<std::string>() != "JWT") {
        return vel::makeError(std::string("Invalid token type"));
    }
    auto alg = json::getString(headerJson, "alg");
    if (alg.isError()) return vel::makeError(alg.unwrapErrorUnchecked());
    const std::string name = alg.peekUnchecked().get<std::string>();
    const NamedAlgorithm* found = nullptr;
    for (const NamedAlgorithm& candidate : kAlgorithms) {
        if (candidate.name == name) found = &candidate;
    }
    if (found == nullptr) return vel::makeError(std::string("Unrecognized JWT Algorithm"));
    if (found->value == JwtAlgorithmValue::None)
        return vel::makeError(std::string("Unsigned tokens may not be decoded"));
    if (!isSupported(found->value)) {
        return vel::makeError(fmt::format("Unsupported JWT algorithm [{}]", found->name));
    }

    auto payload = parseObjectText(parts.payload);
    if (payload.isError()) return vel::makeError(payload.unwrapErrorUnchecked());

    JwtToken result;
    result.token = std::string(token);
    result.header = std::move(parts.header);
    result.payload = std::move(parts.payload);
    result.signature.assign(parts.signature.begin(), parts.signature.end());
    result.headerJson = header.unwrapUnchecked();
    result.payloadJson = payload.unwrapUnchecked();
    result.algorithm = found->value;
    return vel::makeOk(std::move(result));
}

}  // namespace vel::foundation::jwt
