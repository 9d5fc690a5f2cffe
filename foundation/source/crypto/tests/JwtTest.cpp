/*
 * Checks decoding without a key: splitting a token, decoding its segments, parsing the JSON and
 * checking the header, but not the signature. Tokens signed by a small Python script must come
 * back field by field, and tables of malformed tokens and headers pin the error for each fault.
 */
#include <vel/foundation/crypto/Jwt.h>
#include <vel/foundation/utilities/Base64.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using vel::foundation::base64UrlEncode;
using vel::foundation::jwt::decode;
using vel::foundation::jwt::JwtAlgorithmValue;

namespace {

// Decodes without a key, so "ok" means the token is well formed, not that its signature is right.
std::string errorOf(const std::string& token) {
    auto result = decode(token);
    return result.isError() ? result.unwrapErrorUnchecked() : "ok";
}

// The default signature is just the text "sig", which will do because decoding without a key does
// not verify it.
std::string tokenOf(const std::string& header, const std::string& payload, const std::string& signature = "sig") {
    return base64UrlEncode(header) + "." + base64UrlEncode(payload) + "." + base64UrlEncode(signature);
}

// Python signs HS256 tokens over the segments it encodes itself; "pad" keeps the '=' padding.
constexpr const char* kPythonSigner = R"(
import base64, hashlib, hmac, sys
header, payload, pad = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3] == "pad"
def seg(b):
    s = base64.urlsafe_b64encode(b)
    return s if pad else s.rstrip(b"=")
signing_input = seg(header) + b"." + seg(payload)
mac = hmac.new(b"secret", signing_input, hashlib.sha256).digest()
print((signing_input + b"." + seg(mac)).decode())
print(mac.hex())
)";

}  // namespace

TEST(Jwt, DecodesTokensPythonSigned) {
    const std::string header = R"({"alg":"HS256","typ":"JWT"})";
    const std::string payload = R"({"countryCode":"DE","n":1})";
    // Padding matters for two of the segments: the 26-byte payload and the 32-byte signature each
    // end in one '=', while the 27-byte header divides evenly by 3 and has none.
    for (const char* pad : {"nopad", "pad"}) {
        SCOPED_TRACE(pad);
        const auto made = Quarn::Test::RunPython(kPythonSigner, {header, payload, pad});
        ASSERT_TRUE(made.ok()) << made.err;
        std::istringstream lines(made.out);
        std::string token, macHex;
        // The script prints the token first and then the signature in hex, one per line.
        std::getline(lines, token);
        std::getline(lines, macHex);

        auto decoded = decode(token);
        ASSERT_TRUE(decoded.isOk()) << decoded.peekErrorUnchecked();
        const auto& jwt = decoded.peekUnchecked();
        // The token is kept exactly as received, with its padding if it had any.
        EXPECT_EQ(jwt.token, token);
        EXPECT_EQ(jwt.header, header);
        EXPECT_EQ(jwt.payload, payload);
        EXPECT_EQ(Quarn::Test::ToHex(jwt.signature), macHex);
        EXPECT_EQ(jwt.algorithm, JwtAlgorithmValue::HS256);
        EXPECT_EQ(jwt.payloadJson.at("countryCode"), "DE");
        EXPECT_EQ(jwt.headerJson.at("typ"), "JWT");
    }
}

// Each row breaks one rule. Exactly two dots are required, so even an empty fourth segment is too
// many, and no segment may be empty. '+' belongs to plain base64, not to the URL form used here.
// Header and payload must both be JSON objects.
TEST(Jwt, RefusesMalformedTokens) {
    // Has no "typ", which decoding allows, so the later rows fail for the fault they are meant to
    // show.
    const std::string h = base64UrlEncode(R"({"alg":"HS256"})");
    const std::string p = base64UrlEncode(R"({})");
    const struct {
        std::string token;
        std::string error;
    } cases[] = {
            {"", "Invalid JWT token: missing first delimiter"},
            {h, "Invalid JWT token: missing first delimiter"},
            {h + "." + p, "Invalid JWT token: missing second delimiter"},
            {h + "." + p + ".c.d", "Invalid JWT token: too many delimiters"},
            {h + "." + p + ".c.", "Invalid JWT token: too many delimiters"},
            {"." + p + ".c", "Invalid JWT token: header field empty"},
            {h + "..c", "Invalid JWT token: payload field empty"},
            {h + "." + p + ".", "Invalid JWT token: signature field empty"},
            {h + "." + p + ".a+b", "Invalid base64 character found: [+]"},
            {base64UrlEncode("[1]") + "." + p + ".AA", "expected object but found type [array]"},
            {base64UrlEncode("{oops") + "." + p + ".AA", "expected object but found type [discarded]"},
            {h + "." + base64UrlEncode("\"text\"") + ".AA", "expected object but found type [string]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.token), c.error) << c.token;
    }
}

// The algorithm name must be a string, known and supported. "typ" is optional here: a string other
// than "JWT" is refused, yet a number in its place is let through.
TEST(Jwt, ChecksTheHeaderButNotTheSignature) {
    const struct {
        std::string header;
        std::string error;
    } cases[] = {
            {R"({"alg":"none","typ":"JWT"})", "Unsigned tokens may not be decoded"},
            {R"({"alg":"ES512"})", "Unsupported JWT algorithm [ES512]"},
            {R"({"alg":"hs256"})", "Unrecognized JWT Algorithm"},
            {R"({"alg":7})", "expected string at key [alg] but found type [number]"},
            {R"({"typ":"JWT"})", "failed to find [alg]"},
            {R"({"alg":"HS256","typ":"jwt"})", "Invalid token type"},
            {R"({"alg":"PS512"})", "ok"},
            {R"({"alg":"ES256","typ":1})", "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(tokenOf(c.header, "{}")), c.error) << c.header;
    }
    // Any decodable signature segment passes: two characters give one byte.
    auto decoded = decode(base64UrlEncode(R"({"alg":"RS256"})") + "." + base64UrlEncode("{}") + ".AA");
    ASSERT_TRUE(decoded.isOk());
    // 'A' stands for six zero bits, so "AA" gives one zero byte and four spare bits.
    EXPECT_EQ(decoded.peekUnchecked().signature, std::vector<uint8_t>{0});
    EXPECT_EQ(decoded.peekUnchecked().algorithm, JwtAlgorithmValue::RS256);
}
