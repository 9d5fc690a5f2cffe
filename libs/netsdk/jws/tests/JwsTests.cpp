/*
 * Tests key set parsing and token verification from three sides: tokens made by other
 * implementations, hand-built HMAC tokens, and damaged input. The JwsPeers suite generates keys
 * with openssl and has a Python script produce a JSON table of sets, tokens and expected answers;
 * it skips when that table could not be made. The remaining tests need no outside tool, since B64
 * and Hs256 build keys and signed tokens in the process. Parsed sets are held in SetPtr, so they
 * are released through JwsKeySetFree. Payload buffers are checked along with the return value,
 * because a refused token must leave nothing but zeros behind.
 */
#include <netsdk/cert/Asn.h>
#include <netsdk/crypt/CryptHash.h>
#include <netsdk/jws/Jws.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Quarn::Test::FindTool;
using Quarn::Test::ReadFile;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;

// A set comes from the SDK allocator with its memory group, so it has to go back through
// JwsKeySetFree and not through delete.
struct SetDeleter {
    void operator()(JwsKeySetT* set) const { JwsKeySetFree(set); }
};
using SetPtr = std::unique_ptr<JwsKeySetT, SetDeleter>;

SetPtr Parse(const std::string& json) { return SetPtr(JwsKeySetParse(json.c_str())); }

std::string B64(std::string_view data) {
    // Twice the input plus 8 is ample for Base64, which turns 3 bytes into 4 characters. A failed
    // encoding ends up as an empty string.
    std::string out(data.size() * 2 + 8, '\0');
    const int32_t n = Base64EncodeUrl(reinterpret_cast<const uint8_t*>(data.data()), int32_t(data.size()), out.data(),
                                      int32_t(out.size()), 0);
    out.resize(size_t(n < 0 ? 0 : n));
    return out;
}

// A well-formed HS256 token over the header and payload texts.
std::string Hs256(const std::string& secret, const std::string& header, const std::string& payload) {
    // This is the same text range that Check authenticates. The MAC is HMAC-SHA256 whatever alg
    // the header names, which lets callers build tokens whose header and signature disagree.
    const std::string input = B64(header) + "." + B64(payload);
    uint8_t mac[32];
    CryptHmacCalc(mac, 32, input.data(), int32_t(input.size()), secret.data(), int32_t(secret.size()),
                  CRYPT_HASH_SHA256);
    return input + "." + B64(std::string_view(reinterpret_cast<char*>(mac), 32));
}

// Replaces the middle character of segment i with another Base64url character.
std::string FlipInSegment(std::string token, int segment) {
    // For "aa.bbbb.c" and segment 1, start is 3 and end is 7, so the character at 5 changes. The
    // middle is used because the last character may carry spare bits: 32 bytes take 43 characters,
    // or 258 bits for 256, and a change there could decode to the same bytes.
    size_t start = 0;
    for (int i = 0; i < segment; ++i) start = token.find('.', start) + 1;
    size_t end = token.find('.', start);
    if (end == std::string::npos) end = token.size();
    char& c = token[start + (end - start) / 2];
    // Picking B when the character is already A guarantees a real change.
    c = c == 'A' ? 'B' : 'A';
    return token;
}

class JwsPeers : public ::testing::Test {
protected:
    // Runs once for the suite, as key generation is slow. Each early return leaves sTable null,
    // and SetUp takes that as the sign to skip; sError has text only when the Python step was the
    // one that failed.
    static void SetUpTestSuite() {
        if (FindTool("openssl").empty()) return;
        sDir = new TempDir("jws");
        const std::string d = sDir->path();
        const auto gen = RunShell("cd '" + d +
                                  "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem && "
                                  "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2.pem && "
                                  "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.pem && "
                                  "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem && "
                                  "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out p521.pem && "
                                  "openssl genpkey -algorithm ED25519 -out ed25519.pem 2>&1");
        if (!gen.ok()) return;
        const auto table = Quarn::Test::RunPython(ReadFile(std::string(JWS_TESTS_DIR) + "/make_tokens.py"), {d});
        if (!table.ok()) {
            sError = table.err;
            return;
        }
        sTable = new nlohmann::json(nlohmann::json::parse(table.out));
    }
    static void TearDownTestSuite() {
        // Deleting null does nothing, so this also suits a set-up that stopped early. Resetting
        // the pointers keeps a repeated run from seeing stale ones.
        delete sTable;
        delete sDir;
        sTable = nullptr;
        sDir = nullptr;
    }
    void SetUp() override {
        if (sTable == nullptr) GTEST_SKIP() << "no openssl or python3-jwt/python3-jose: " << sError;
    }
    static SetPtr Set(const std::string& name) { return Parse((*sTable)["sets"][name].dump()); }

    static TempDir* sDir;
    static nlohmann::json* sTable;
    static std::string sError;
};

TempDir* JwsPeers::sDir = nullptr;
nlohmann::json* JwsPeers::sTable = nullptr;
std::string JwsPeers::sError;

TEST_F(JwsPeers, TokensOfPyjwtAndJoseVerifyAndAnyFlippedByteFails) {
    std::map<std::string, SetPtr> sets;
    // Each set is parsed once and shared by its cases, so the many verifications below also show
    // that checking a token leaves the set usable.
    for (auto& [name, value] : (*sTable)["sets"].items()) {
        sets[name] = Parse(value.dump());
        ASSERT_NE(sets[name], nullptr) << name;
    }
    const auto expected = nlohmann::json::parse((*sTable)["payload"].get<std::string>());
    for (const auto& c : (*sTable)["cases"]) {
        const std::string name = c["name"], token = c["token"];
        const JwsKeySetT* set = sets[c["set"].get<std::string>()].get();
        // The non-zero fill makes untouched bytes visible: the terminator needed for the JSON
        // parse below and the zeros expected after a refusal must both come from JwsVerify.
        std::vector<uint8_t> payload(4096, 0xee);
        const int32_t result = JwsVerify(set, token.c_str(), payload.data(), int32_t(payload.size()));
        EXPECT_EQ(result, c["expect"].get<int>()) << name << ": " << token;
        if (result == 1) {
            EXPECT_EQ(nlohmann::json::parse(reinterpret_cast<const char*>(payload.data())), expected) << name;
            // Header, payload and signature are damaged in turn. The buffer still holds the claims
            // of the successful call at first, so finding zeros proves that the refusal cleared
            // it.
            for (int segment = 0; segment < 3; ++segment) {
                const std::string flipped = FlipInSegment(token, segment);
                EXPECT_EQ(JwsVerify(set, flipped.c_str(), payload.data(), int32_t(payload.size())), 0)
                        << name << " segment " << segment;
                EXPECT_EQ(std::vector<uint8_t>(payload.size(), 0), payload) << name << ": unverified claims kept";
            }
        } else {
            EXPECT_EQ(std::vector<uint8_t>(payload.size(), 0), payload) << name << ": unverified claims kept";
        }
        // Without a buffer the answer has to be the same, as the payload plays no part in the
        // decision beyond its signed text.
        EXPECT_EQ(JwsVerify(set, token.c_str(), nullptr, 0), result) << name;
    }
}

TEST_F(JwsPeers, UnusableKeysRefuseTheWholeSet) {
    // Each entry is a complete set, and null is the only accepted result.
    for (auto& [name, value] : (*sTable)["bad"].items()) EXPECT_EQ(Parse(value.dump()), nullptr) << name;
}

TEST(JwsKeySet, FieldRulesAndLimits) {
    const std::string e = R"("e":"AQAB")", n = R"("n":")" + B64(std::string(256, '\x9b')) + "\"";
    const std::string x = B64(std::string(32, 'x')), y = B64(std::string(32, 'y'));
    // Several rows sit on either side of a limit: a modulus of 512 bytes parses and 513 does not,
    // a secret of 128 bytes parses and 129 does not, and a fourth exponent byte is refused. Rows 0
    // and 14 are used by index further down, so a new row belongs at the end.
    struct Case {
        const char* what;
        std::string key;
        bool parses;
    } cases[] = {
            {"rsa", R"({"kty":"RSA","use":"sig","kid":"a",)" + e + "," + n + "}", true},
            {"no use", R"({"kty":"RSA","kid":"a",)" + e + "," + n + "}", false},
            {"use other", R"({"kty":"RSA","use":"sign","kid":"a",)" + e + "," + n + "}", false},
            {"kty lower", R"({"kty":"rsa","use":"sig","kid":"a",)" + e + "," + n + "}", false},
            {"no kid", R"({"kty":"RSA","use":"sig",)" + e + "," + n + "}", false},
            {"four-byte e", R"({"kty":"RSA","use":"sig","kid":"a","e":"AQABAA",)" + n + "}", false},
            {"n of 513 bytes",
             R"({"kty":"RSA","use":"sig","kid":"a",)" + e + R"(,"n":")" + B64(std::string(513, 'n')) + "\"}", false},
            {"n of 512 bytes",
             R"({"kty":"RSA","use":"sig","kid":"a",)" + e + R"(,"n":")" + B64(std::string(512, 'n')) + "\"}", true},
            {"oct 128", R"({"kty":"oct","use":"enc","kid":"a","k":")" + B64(std::string(128, 'k')) + "\"}", true},
            {"oct 129", R"({"kty":"oct","use":"sig","kid":"a","k":")" + B64(std::string(129, 'k')) + "\"}", false},
            {"oct empty", R"({"kty":"oct","use":"sig","kid":"a","k":""})", false},
            {"ec", R"({"kty":"EC","use":"sig","kid":"a","crv":"P-256","x":")" + x + R"(","y":")" + y + "\"}", true},
            {"ec short y",
             R"({"kty":"EC","use":"sig","kid":"a","crv":"P-256","x":")" + x + R"(","y":")" + B64("yy") + "\"}", false},
            {"ec P-384 with 32-byte parts",
             R"({"kty":"EC","use":"sig","kid":"a","crv":"P-384","x":")" + x + R"(","y":")" + y + "\"}", false},
            {"kid of 500", R"({"kty":"oct","use":"sig","kid":")" + std::string(500, 'q') + R"(","k":"AQ"})", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Parse(R"({"keys":[)" + c.key + "]}") != nullptr, c.parses) << c.what;
        // One bad key anywhere refuses the set.
        if (!c.parses) {
            // The good key comes first, so a record has already been filled when the bad one is
            // met and the partly built set must be released.
            EXPECT_EQ(Parse(R"({"keys":[)" + cases[0].key + "," + c.key + "]}"), nullptr) << c.what;
        }
    }
    // Four ways to end without a set: an empty array and a misspelt "keys" both count zero keys,
    // cut-off JSON gives no usable set, and null returns at once.
    EXPECT_EQ(Parse(R"({"keys":[]})"), nullptr);
    EXPECT_EQ(Parse(R"({"key":[{"kty":"oct","use":"sig","kid":"a","k":"AQ"}]})"), nullptr);
    EXPECT_EQ(Parse(R"({"keys":[{"kty":"oct")"), nullptr);
    EXPECT_EQ(JwsKeySetParse(nullptr), nullptr);
    // Row 14 has a kid of 500 characters. It is cut to the 128-byte field, which leaves 127
    // characters and the terminator, and the key is still accepted.
    const auto set = Parse(R"({"keys":[)" + cases[14].key + "]}");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(std::strlen(set->keys[0].kid), 127u);
}

TEST(JwsVerify, HmacTokensOfOurOwn) {
    const auto set = Parse(R"({"keys":[{"kty":"oct","use":"sig","kid":"h","k":")" + B64("secret") + "\"}]}");
    ASSERT_NE(set, nullptr);
    const std::string good = Hs256("secret", R"({"alg":"HS256","kid":"h"})", R"({"a":1})");
    // Exactly large enough for the seven characters of the first payload and its terminator.
    uint8_t payload[8];
    EXPECT_EQ(JwsVerify(set.get(), good.c_str(), payload, sizeof(payload)), 1);
    EXPECT_STREQ(reinterpret_cast<char*>(payload), R"({"a":1})");
    // A payload that does not fit the buffer is not handed out in part.
    const std::string longer = Hs256("secret", R"({"alg":"HS256"})", R"({"a":12345})");
    // The answer stays 1 because the signature is good, although 11 characters do not fit into the
    // 7 available. A caller therefore has to treat an empty payload as a case of its own, even
    // after a 1.
    EXPECT_EQ(JwsVerify(set.get(), longer.c_str(), payload, sizeof(payload)), 1);
    EXPECT_EQ(std::string(8, '\0'), std::string(reinterpret_cast<char*>(payload), 8));
    // Each token fails at a different point: wrong secret, a kid that no key has, a 32-byte MAC
    // where HS384 needs 48, alg names that differ in case or length, a header without a readable
    // alg, a signature three bytes too long, an empty header, and no dot at all.
    for (const std::string& token : {
                 Hs256("other", R"({"alg":"HS256"})", "{}"),
                 Hs256("secret", R"({"alg":"HS256","kid":"x"})", "{}"),
                 Hs256("secret", R"({"alg":"HS384"})", "{}"),  // digest size differs
                 Hs256("secret", R"({"alg":"hs256"})", "{}"),
                 Hs256("secret", R"({"alg":"HS256X"})", "{}"),
                 Hs256("secret", "not json", "{}"),
                 good + "AAAA",
                 std::string("..."),
                 std::string(""),
         }) {
        EXPECT_EQ(JwsVerify(set.get(), token.c_str(), payload, sizeof(payload)), 0) << token;
    }
    EXPECT_EQ(JwsVerify(nullptr, good.c_str(), nullptr, 0), 0);
    EXPECT_EQ(JwsVerify(set.get(), nullptr, nullptr, 0), 0);
}

// The set is only read during verification, while the header buffer and the JSON tokens belong to
// each call. Tokenising allocates from the set's group, so the four threads also use that
// allocator at the same time.
TEST(JwsVerify, OneSetOnSeveralThreads) {
    const auto set = Parse(R"({"keys":[{"kty":"oct","use":"sig","kid":"h","k":")" + B64("secret") + "\"}]}");
    ASSERT_NE(set, nullptr);
    const std::string good = Hs256("secret", R"({"alg":"HS256"})", "{}");
    const std::string bad = Hs256("other", R"({"alg":"HS256"})", "{}");
    std::vector<std::thread> threads;
    // Threads only count mismatches here, and the expectation is checked once after the join. The
    // counter is atomic because all four may raise it.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (JwsVerify(set.get(), good.c_str(), nullptr, 0) != 1) ++wrong;
                if (JwsVerify(set.get(), bad.c_str(), nullptr, 0) != 0) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Over-long fields and a bounded mutation run over valid tokens and sets: every
// answer is 0 or 1 and, under the sanitizers, nothing is read or written outside
// its field.
TEST(JwsFuzz, OverlongFieldsAndMutations) {
    // One key of each type, so that tokens can reach the HMAC, RSA and EC branches. Only the HMAC
    // secret is used for signing; the RSA and EC values are filler of the right length.
    const std::string jwks = R"({"keys":[{"kty":"oct","use":"sig","kid":"h","k":")" + B64("secret") +
                             R"("},{"kty":"RSA","use":"sig","kid":"r","e":"AQAB","n":")" +
                             B64(std::string(256, '\xc3')) +
                             R"("},{"kty":"EC","use":"sig","kid":"e","crv":"P-256","x":")" + B64(std::string(32, 'x')) +
                             R"(","y":")" + B64(std::string(32, 'y')) + "\"}]}";
    const auto set = Parse(jwks);
    ASSERT_NE(set, nullptr);
    // The long kid and the 13000 spaces push the header past its 12288-byte limit, the
    // 5000-character alg fits there but is cut on reading, and the 2000-byte signature exceeds the
    // 512-byte buffer. The last two have signatures that fit and so get as far as the RSA and EC
    // checks.
    std::vector<std::string> tokens = {
            Hs256("secret", R"({"alg":"HS256","kid":"h"})", R"({"sub":"x"})"),
            Hs256("secret", R"({"alg":"HS256","kid":")" + std::string(20000, 'k') + "\"}", "{}"),
            Hs256("secret", R"({"alg":")" + std::string(5000, 'H') + "\"}", "{}"),
            Hs256("secret", std::string(13000, ' ') + R"({"alg":"HS256"})", std::string(30000, 'p')),
            B64(R"({"alg":"RS256","kid":"r"})") + ".e30." + B64(std::string(2000, 's')),
            B64(R"({"alg":"ES256"})") + ".e30." + B64(std::string(64, 's')),
            B64(R"({"alg":"PS512"})") + ".e30." + B64(std::string(512, 's')),
    };
    uint8_t payload[64];
    for (const std::string& token : tokens) {
        const int32_t r = JwsVerify(set.get(), token.c_str(), payload, sizeof(payload));
        EXPECT_TRUE(r == 0 || r == 1);
    }
    // Guards against a run that passes merely because everything is refused: the valid token must
    // still get 1 after the over-long ones.
    EXPECT_EQ(JwsVerify(set.get(), tokens[0].c_str(), payload, sizeof(payload)), 1);
    // A key set with over-long member texts.
    for (const char* member : {"kid", "kty", "use", "e", "n", "k", "crv", "x", "y"}) {
        // The long member follows a complete oct key, so kid, kty, use and k appear twice. No
        // result is asserted, as either a set or null will do, and JwsKeySetFree accepts both.
        const std::string text = R"({"keys":[{"kty":"oct","use":"sig","kid":"h","k":"AQ",")" + std::string(member) +
                                 R"(":")" + std::string(9000, 'A') + "\"}]}";
        JwsKeySetFree(JwsKeySetParse(text.c_str()));
    }

    // The fixed seed makes a failing mutation repeatable with the same build.
    std::mt19937 random(38);
    auto mutate = [&](std::string s) {
        const int edits = 1 + int(random() % 4);
        // An erase can empty the string, and the modulo by its size below would then divide by
        // zero.
        for (int i = 0; i < edits && !s.empty(); ++i) {
            const size_t at = random() % s.size();
            switch (random() % 4) {
            case 0: s[at] = char(random() % 256); break;
            case 1: s.erase(at, 1 + random() % 8); break;
            // Inserts a run of one to eight equal characters, mostly punctuation that shifts token
            // segments or JSON nesting.
            case 2: s.insert(at, std::string(1 + random() % 8, ".{}\"[]:,A"[random() % 9])); break;
            // Copies a piece of the string into itself, which can repeat whole members or
            // segments.
            default: s.insert(at, s.substr(random() % s.size(), random() % 64)); break;
            }
        }
        return s;
    };
    // With seven tokens, each one is mutated at least 428 times.
    for (int i = 0; i < 3000; ++i) {
        const std::string token = mutate(tokens[size_t(i) % tokens.size()]);
        const int32_t r = JwsVerify(set.get(), token.c_str(), payload, sizeof(payload));
        ASSERT_TRUE(r == 0 || r == 1);
        const std::string text = mutate(jwks);
        JwsKeySetT* mutated = JwsKeySetParse(text.c_str());
        if (mutated != nullptr) {
            // A set without keys is reported as null, so a returned one must have at least one
            // entry.
            ASSERT_GT(mutated->count, 0);
            // The intact token is run against the damaged set to exercise key selection on
            // whatever was parsed; the answer may be either.
            JwsVerify(mutated, tokens[0].c_str(), payload, sizeof(payload));
        }
        JwsKeySetFree(mutated);
    }
}

}  // namespace
