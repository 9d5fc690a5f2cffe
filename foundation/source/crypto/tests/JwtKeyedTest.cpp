/*
 * Checks decoding with a key, and encoding, of JSON Web Tokens, using Python's jwt package as the
 * other side. A shared fixture makes keys with openssl and tokens with Python once, and stores
 * them by name for the decode tests, which cover accepted tokens, altered ones and mismatched
 * keys. The encode tests go the other way: Python decodes what the library signed. The remaining
 * tables pin exact error texts and tell plain refusals from misuse that also raises an assertion
 * report.
 */
#include <vel/foundation/crypto/Jwt.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utilities/Base64.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace vel::foundation::jwt;
using vel::foundation::testing::AssertRecorder;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A template because the results carry different value types, such as tokens, keys and algorithms,
// while their errors are all compared as text.
template <class R>
std::string errorOf(const R& result) {
    return result.isError() ? result.peekErrorUnchecked() : "ok";
}

// Unwraps without a check, so it is meant for arguments that create accepts; the refusals of
// create are tested by calling it directly.
JwtSecretKey secretKey(JwtAlgorithmValue algorithm, const Bytes& bytes) {
    return JwtSecretKey::create(algorithm, bytes).unwrapUnchecked();
}

// Creating a key does not parse the PEM text: "not a key" gets through here and is refused only
// when a token is decoded with it.
JwtPublicKey publicKey(JwtAlgorithmValue algorithm, const std::string& pem) {
    return JwtPublicKey::create(algorithm, bytesOf(pem)).unwrapUnchecked();
}

// Replaces a character in the middle of segment i with another base64url character.
std::string flipInSegment(std::string token, int segment) {
    size_t start = 0;
    // Moves start just past the next dot for each segment skipped. In "aa.bbbb.cc", segment 1
    // gives start 3 and end 7, so the character at index 5 is replaced.
    for (int i = 0; i < segment; ++i) start = token.find('.', start) + 1;
    size_t end = token.find('.', start);
    // The last segment has no dot after it and runs to the end of the token.
    if (end == std::string::npos) end = token.size();
    // The middle is used because the last character of a segment may hold spare bits: 32 bytes
    // take 43 characters, and the last of these carries 4 bits of data and 2 that a decoder can
    // ignore.
    char& c = token[start + (end - start) / 2];
    // The replacement differs from whatever was there, 'A' included.
    c = c == 'A' ? 'B' : 'A';
    return token;
}

// Given as hex so that the same 32 bytes can be handed to Python as an argument and to the library
// through FromHex.
const std::string kSecretHex = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";

// Keys from openssl, tokens from python-jwt, one "name token" line each.
class JwtPeers : public ::testing::Test {
protected:
    // Runs once for the whole suite, as generating an RSA key is slow. The tests share the results
    // and must not depend on each other's order.
    static void SetUpTestSuite() {
        sDir = new Quarn::Test::TempDir("jwt-keys");
        const std::string d = sDir->path();
        const auto keys = Quarn::Test::RunShell(
                "cd '" + d +
                "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem 2>/dev/null"
                " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.pem"
                " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem"
                " && for k in rsa p256 p384; do openssl pkey -in $k.pem -pubout -out $k.pub || exit 1; done");
        ASSERT_TRUE(keys.ok()) << keys.err;
        // The script takes the key directory and the secret as arguments. One RSA key signs all
        // the RS and PS tokens and one secret all the HS ones. The "kid" rows differ from the
        // plain ones by a key id in the header. The ES512 key is thrown away, because that
        // algorithm is refused whichever key is offered.
        const auto made = Quarn::Test::RunPython(R"(
import jwt, os, sys
from cryptography.hazmat.primitives.asymmetric import ec
d, secret = sys.argv[1], bytes.fromhex(sys.argv[2])
def key(name):
    return open(os.path.join(d, name), "rb").read()
claims = {"sub": "u1", "countryCode": "DE"}
rows = [(alg, jwt.encode(claims, key("rsa.pem"), algorithm=alg)) for alg in ("RS256", "RS384", "RS512", "PS256", "PS384", "PS512")]
rows += [("ES256", jwt.encode(claims, key("p256.pem"), algorithm="ES256")),
         ("ES384", jwt.encode(claims, key("p384.pem"), algorithm="ES384"))]
rows += [(alg, jwt.encode(claims, secret, algorithm=alg)) for alg in ("HS256", "HS384", "HS512")]
rows += [("kid-other", jwt.encode(claims, key("rsa.pem"), algorithm="RS256", headers={"kid": "other"})),
         ("kid-RSA", jwt.encode(claims, key("rsa.pem"), algorithm="RS256", headers={"kid": "RSA"})),
         ("kid-HS", jwt.encode(claims, secret, algorithm="HS256", headers={"kid": "HS"})),
         ("none", jwt.encode(claims, None, algorithm="none")),
         ("ES512", jwt.encode(claims, ec.generate_private_key(ec.SECP521R1()), algorithm="ES512"))]
for name, token in rows:
    print(name, token)
)",
                                                 {d, kSecretHex});
        ASSERT_TRUE(made.ok()) << made.err;
        std::istringstream lines(made.out);
        // Splitting at white space is enough, since neither the names nor the tokens contain any.
        std::string name, token;
        while (lines >> name >> token) sTokens[name] = token;
        for (const char* k : {"rsa", "p256", "p384"}) sPem[k] = Quarn::Test::ReadFile(d + "/" + k + ".pub");
    }
    // The directory can go here because the public keys and tokens were already read into the
    // maps.
    static void TearDownTestSuite() {
        delete sDir;
        sDir = nullptr;
    }

    static inline Quarn::Test::TempDir* sDir = nullptr;
    // Looking up an unknown name with [] gives an empty string instead of an error, hence the
    // checks for empty tokens in the tests.
    static inline std::map<std::string, std::string> sTokens;
    static inline std::map<std::string, std::string> sPem;
};

}  // namespace

// A key is tied to a kind, not to the exact algorithm it was created for: the RS256 key also
// verifies PS512 tokens, and the HS256 secret also verifies HS512. The algorithm reported is the
// token's own. A key id of "RSA" or "HS" is accepted with the key of that kind.
TEST_F(JwtPeers, KeyedDecodeOfPythonTokens) {
    const JwtSecretKey secret = secretKey(JwtAlgorithmValue::HS256, Quarn::Test::FromHex(kSecretHex));
    const JwtPublicKey rsa = publicKey(JwtAlgorithmValue::RS256, sPem["rsa"]);
    const JwtPublicKey p256 = publicKey(JwtAlgorithmValue::ES256, sPem["p256"]);
    const JwtPublicKey p384 = publicKey(JwtAlgorithmValue::ES384, sPem["p384"]);
    const struct {
        const char* token;
        // A pointer to the common base lets one table hold secret and public keys.
        const detail::JwtKeyBase* key;
        JwtAlgorithmValue algorithm;
    } cases[] = {
            {"RS256", &rsa, JwtAlgorithmValue::RS256},     {"RS384", &rsa, JwtAlgorithmValue::RS384},
            {"RS512", &rsa, JwtAlgorithmValue::RS512},     {"PS256", &rsa, JwtAlgorithmValue::PS256},
            {"PS384", &rsa, JwtAlgorithmValue::PS384},     {"PS512", &rsa, JwtAlgorithmValue::PS512},
            {"ES256", &p256, JwtAlgorithmValue::ES256},    {"ES384", &p384, JwtAlgorithmValue::ES384},
            {"HS256", &secret, JwtAlgorithmValue::HS256},  {"HS384", &secret, JwtAlgorithmValue::HS384},
            {"HS512", &secret, JwtAlgorithmValue::HS512},  {"kid-RSA", &rsa, JwtAlgorithmValue::RS256},
            {"kid-HS", &secret, JwtAlgorithmValue::HS256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const std::string& token = sTokens[c.token];
        ASSERT_FALSE(token.empty());
        // Picks the overload by address: the entry that points to secret takes the secret form.
        // The cast is valid because the other entries all point to a JwtPublicKey.
        auto decodeWith = [&](const std::string& t) {
            return c.key == &secret ? decode(t, secret) : decode(t, *static_cast<const JwtPublicKey*>(c.key));
        };
        auto decoded = decodeWith(token);
        ASSERT_TRUE(decoded.isOk()) << decoded.peekErrorUnchecked();
        EXPECT_EQ(decoded.peekUnchecked().algorithm, c.algorithm);
        EXPECT_EQ(decoded.peekUnchecked().payloadJson.at("countryCode"), "DE");
        EXPECT_EQ(decoded.peekUnchecked().token, token);
        // A changed signature or payload no longer verifies.
        EXPECT_EQ(errorOf(decodeWith(flipInSegment(token, 2))), "Failed to verify token");
        EXPECT_EQ(errorOf(decodeWith(flipInSegment(token, 1))), "Failed to verify token");
    }
}

TEST_F(JwtPeers, KeyedDecodeRefusals) {
    const JwtSecretKey secret = secretKey(JwtAlgorithmValue::HS256, Quarn::Test::FromHex(kSecretHex));
    // Created for HS512 but used on an HS256 token. Both are secrets, so the key type is accepted
    // and the different bytes make the verification fail.
    const JwtSecretKey otherSecret = secretKey(JwtAlgorithmValue::HS512, bytesOf("another secret"));
    const JwtPublicKey rsa = publicKey(JwtAlgorithmValue::RS256, sPem["rsa"]);
    const JwtPublicKey p256 = publicKey(JwtAlgorithmValue::ES256, sPem["p256"]);
    const JwtPublicKey notPem = publicKey(JwtAlgorithmValue::RS256, "not a key");
    // The first row is properly signed by this very RSA key and is refused for its key id,
    // "other". A key of the wrong kind has an error of its own, while an EC key on the wrong curve
    // counts as a failed verification. The ES512 token is turned down for its algorithm even
    // though the key is an EC one.
    const struct {
        std::string token;
        // The lambdas hold the keys by reference, so the keys are declared before the table and
        // outlive it.
        std::function<vel::Result<JwtToken, std::string>(const std::string&)> decodeWith;
        std::string error;
    } cases[] = {
            {sTokens["kid-other"], [&](const std::string& t) { return decode(t, rsa); }, "Failed to verify token"},
            {sTokens["HS256"], [&](const std::string& t) { return decode(t, otherSecret); }, "Failed to verify token"},
            {sTokens["HS256"], [&](const std::string& t) { return decode(t, rsa); },
             "Token used an incorrect key type"},
            {sTokens["RS256"], [&](const std::string& t) { return decode(t, secret); },
             "Token used an incorrect key type"},
            {sTokens["ES256"], [&](const std::string& t) { return decode(t, rsa); },
             "Token used an incorrect key type"},
            // The right key type on the wrong curve.
            {sTokens["ES384"], [&](const std::string& t) { return decode(t, p256); }, "Failed to verify token"},
            {sTokens["ES512"], [&](const std::string& t) { return decode(t, p256); },
             "Unsupported JWT algorithm [ES512]"},
            {sTokens["RS256"], [&](const std::string& t) { return decode(t, notPem); },
             "Failed to load verification key"},
            // python's unsigned token ends with its second dot; given a signature segment it is
            // still refused, with or without a key.
            {sTokens["none"], [&](const std::string& t) { return decode(t, secret); },
             "Invalid JWT token: signature field empty"},
            {sTokens["none"] + "AA", [&](const std::string& t) { return decode(t, secret); },
             "Unsigned tokens may not be decoded"},
            {sTokens["none"] + "AA", [&](const std::string& t) { return decode(t); },
             "Unsigned tokens may not be decoded"},
    };
    for (const auto& c : cases) {
        // Catches a name that the Python script did not produce, except where "AA" is appended.
        ASSERT_FALSE(c.token.empty());
        EXPECT_EQ(errorOf(c.decodeWith(c.token)), c.error) << c.token;
    }
}

TEST(Jwt, EncodedTokenAcceptedByPython) {
    const Bytes key = Quarn::Test::FromHex(kSecretHex);
    // The "alg" given here is overridden by the key's algorithm, "typ" is filled in, and "kid" is
    // kept.
    auto encoded = encode(nlohmann::json{{"alg", "none"}, {"kid", "HS"}}, nlohmann::json{{"countryCode", "FR"}},
                          secretKey(JwtAlgorithmValue::HS256, key));
    ASSERT_TRUE(encoded.isOk()) << encoded.peekErrorUnchecked();
    const JwtToken& jwt = encoded.peekUnchecked();
    EXPECT_EQ(jwt.headerJson.at("alg"), "HS256");
    EXPECT_EQ(jwt.headerJson.at("typ"), "JWT");
    // nlohmann::json keeps object keys sorted, which is why "kid" comes before "typ" in the text.
    EXPECT_EQ(jwt.header, R"({"alg":"HS256","kid":"HS","typ":"JWT"})");
    // An HS256 signature has 32 bytes, or 256 bits: 42 characters hold 252 of them and a 43rd the
    // last 4, with no padding added.
    EXPECT_EQ(jwt.token.size() - jwt.token.rfind('.') - 1, 43u);
    EXPECT_EQ(jwt.signature.size(), 32u);

    // The text form signs the texts as given.
    auto fromText = encode(std::string(R"({"typ":"JWT", "alg":"HS256"})"), std::string(R"({"n": 1})"),
                           secretKey(JwtAlgorithmValue::HS256, key));
    ASSERT_TRUE(fromText.isOk()) << fromText.peekErrorUnchecked();
    // The header text has 28 bytes, which encode to 38 characters. Parsing and writing it again
    // would have dropped the space and put "alg" first, so equality shows that the text was left
    // alone.
    EXPECT_EQ(vel::foundation::base64UrlDecode(fromText.peekUnchecked().token.substr(0, 38)).unwrapUnchecked(),
              R"({"typ":"JWT", "alg":"HS256"})");

    // Python checks both signatures with the same secret, then prints the header with sorted keys
    // and the claims without spaces, so the output does not depend on the original layout.
    const auto python = Quarn::Test::RunPython(R"(
import json, jwt, sys
key = bytes.fromhex(sys.argv[1])
for token in sys.argv[2:]:
    claims = jwt.decode(token, key, algorithms=["HS256"])
    header = jwt.get_unverified_header(token)
    print(json.dumps(header, sort_keys=True, separators=(",", ":")), json.dumps(claims, separators=(",", ":")))
)",
                                               {kSecretHex, jwt.token, fromText.peekUnchecked().token});
    ASSERT_TRUE(python.ok()) << python.err;
    EXPECT_EQ(python.out,
              "{\"alg\":\"HS256\",\"kid\":\"HS\",\"typ\":\"JWT\"} {\"countryCode\":\"FR\"}\n"
              "{\"alg\":\"HS256\",\"typ\":\"JWT\"} {\"n\":1}\n");

    // And our keyed decode takes both back ("kid" "HS" names our one key).
    EXPECT_EQ(errorOf(decode(jwt.token, secretKey(JwtAlgorithmValue::HS384, key))), "ok");
    EXPECT_EQ(errorOf(decode(fromText.peekUnchecked().token, secretKey(JwtAlgorithmValue::HS256, key))), "ok");
}

// This form adds nothing to the header, so "alg" and "typ" must both be present and "alg" must
// match the key. Names are case-sensitive: "hs256" and "jwt" are refused. Text that is not JSON
// shows up as type "discarded", the name nlohmann::json uses for a failed parse.
TEST(Jwt, TextFormChecksItsHeader) {
    const JwtSecretKey key = secretKey(JwtAlgorithmValue::HS256, bytesOf("k"));
    const struct {
        std::string header;
        std::string payload;
        std::string error;
    } cases[] = {
            {R"({"alg":"HS256"})", "{}", "failed to find [typ]"},
            {R"({"alg":"HS512","typ":"JWT"})", "{}",
             "Algorithm mismatch between argument [HS256] and 'alg' header field value [HS512]."},
            {R"({"alg":"HS256","typ":"jwt"})", "{}", "Invalid token type"},
            {R"({"alg":"none","typ":"JWT"})", "{}", "Unsupported JWT algorithm"},
            {R"({"alg":"hs256","typ":"JWT"})", "{}", "Unrecognized JWT Algorithm"},
            {R"({"typ":"JWT"})", "{}", "failed to find [alg]"},
            {"[]", "{}", "expected object but found type [array]"},
            {R"({"alg":"HS256","typ":"JWT"})", "{x", "expected object but found type [discarded]"},
            {"", "{}", "Empty JWT header"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(encode(c.header, c.payload, key)), c.error) << c.header;
}

// Each case gives the value returned and the assertion messages raised on the way. A wrong
// algorithm for a key class and an unknown enum value are reported as well as refused; empty key
// bytes or an unknown name are just refused.
TEST(Jwt, MisuseIsReportedThenRefused) {
    const Bytes bytes = bytesOf("key bytes");
    const auto secret = [&](JwtAlgorithmValue a) { return secretKey(a, bytes); };
    const auto privateKey = [&](JwtAlgorithmValue a) { return JwtPrivateKey::create(a, bytes).unwrapUnchecked(); };
    // A value without a name in the enum. The three lookups below report it and fall back to
    // "none", "(unknown)" and 0.
    const auto bad = static_cast<JwtAlgorithmValue>(13);
    const struct {
        const char* name;
        // Stored as a function so that the call happens inside the loop, while the recorder for
        // that case is alive.
        std::function<std::string()> run;
        std::string result;
        std::vector<std::string> reports;
    } cases[] = {
            {"JwtAlgorithm(13)",
             [&] { return std::string(JwtAlgorithm(bad).name()); },
             "none",
             {"unknown algorithm constant"}},
            {"toString(13)", [&] { return std::string(toString(bad)); }, "(unknown)", {"unrecognized algorithm value"}},
            {"keyType(13)",
             [&] { return std::to_string(int(getJwtAlgorithmValueKeyType(bad))); },
             "0",
             {"unrecognized algorithm value [13]"}},
            {"lower-case name",
             [&] { return errorOf(jwtAlgorithmFromString("hs256")); },
             "Unrecognized JWT Algorithm",
             {}},
            {"secret for RS256",
             [&] { return errorOf(JwtSecretKey::create(JwtAlgorithmValue::RS256, bytes)); },
             "incorrect algorithm type selected for secret key",
             {"incorrect algorithm type selected for secret key"}},
            {"public for HS256",
             [&] { return errorOf(JwtPublicKey::create(JwtAlgorithmValue::HS256, bytes)); },
             "incorrect algorithm type selected for secret key",
             {"incorrect algorithm type selected for secret key"}},
            {"private for none",
             [&] { return errorOf(JwtPrivateKey::create(JwtAlgorithmValue::None, bytes)); },
             "incorrect algorithm type selected for secret key",
             {"incorrect algorithm type selected for secret key"}},
            {"public without bytes",
             [&] { return errorOf(JwtPublicKey::create(JwtAlgorithmValue::ES256, Bytes{})); },
             "key data may not be empty",
             {}},
            {"secret without bytes",
             [&] { return errorOf(JwtSecretKey::create(JwtAlgorithmValue::HS256, Bytes{})); },
             "key data may not be empty",
             {}},
            {"HS384 encode",
             [&] {
                 // An HS384 secret can be created and can verify tokens, but it can't sign them.
                 return errorOf(
                         encode(nlohmann::json::object(), nlohmann::json::object(), secret(JwtAlgorithmValue::HS384)));
             },
             "Unsupported JWT Algorithm",
             {}},
            {"ES512 encode",
             [&] {
                 return errorOf(encode(nlohmann::json::object(), nlohmann::json::object(),
                                       privateKey(JwtAlgorithmValue::ES512)));
             },
             "Unable to create unsigned tokens",
             {}},
            {"empty payload text",
             [&] {
                 return errorOf(encode(std::string(R"({"alg":"HS256","typ":"JWT"})"), std::string(),
                                       secret(JwtAlgorithmValue::HS256)));
             },
             "Empty JWT payload",
             {}},
            {"header not an object",
             [&] {
                 return errorOf(
                         encode(nlohmann::json::array(), nlohmann::json::object(), secret(JwtAlgorithmValue::HS256)));
             },
             "Expected Json object for JWT header",
             {}},
            {"payload not an object",
             [&] {
                 return errorOf(encode(nlohmann::json::object(), nlohmann::json(1), secret(JwtAlgorithmValue::HS256)));
             },
             "Expected Json object for JWT payload",
             {}},
            // RS256 signing does not exist: reported, and no token comes back.
            {"RS256 encode",
             [&] {
                 return errorOf(encode(nlohmann::json::object(), nlohmann::json{{"a", 1}},
                                       privateKey(JwtAlgorithmValue::RS256)));
             },
             "RS256 signing is not implemented",
             {"not implemented"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, so reports from an earlier case are not counted again.
        AssertRecorder asserts;
        EXPECT_EQ(c.run(), c.result);
        std::vector<std::string> messages;
        for (const auto& report : asserts.reports()) messages.push_back(report.message);
        // The whole list is compared, so an extra report fails the case, and an empty list demands
        // that there was none.
        EXPECT_EQ(messages, c.reports);
    }
}
