// X25519, X448, P-256 and P-384 shared secrets, P-256 ECDSA and Ed25519
// verifications, P-384 ECDSA signatures and RSA-2048 private operations per
// second, each beside `openssl speed` run on the same machine at the same time
// (its figure and our share of it are printed as counters). The blinded,
// constant-time RSA and P-384 rows stand beside the variable-time way they were
// computed before ("VariableTime" rows: sliding windows over the shift-and-add
// big-number products and affine points), so that the cost or gain shows.
#include <netsdk/crypt/CryptEd25519.h>
#include <netsdk/crypt/CryptMont.h>
#include <netsdk/crypt/CryptNist.h>
#include <netsdk/crypt/CryptRsa.h>

#include <benchmark/benchmark.h>

#include <memory>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs the command through the shell and returns what it wrote to standard output. An empty string
// is the result when the pipe cannot be opened; the exit status is not looked at, so callers
// notice a failed command by the text they expect being absent.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // Waits for the command to end, so no child is left behind and none still runs when the next
    // row is timed.
    pclose(p);
    return out;
}

// Operations per second that `openssl speed -seconds 1 <algorithm>` reports on
// the line holding marker, column column-from-the-end (1 = last); 0 when unknown.
double OpensslSpeed(const std::string& algorithm, const std::string& marker, int fromEnd) {
    // The benchmark library calls a row's function several times while it looks for an iteration
    // count, and openssl takes at least a second per run, so each algorithm is run once. The key
    // is the algorithm alone: callers that share one must ask for the same marker and column, or
    // the second gets the first one's figure.
    static std::map<std::string, double> cache;
    const auto hit = cache.find(algorithm);
    if (hit != cache.end()) return hit->second;
    // The progress messages go to stderr and are dropped; only the result table is searched.
    const std::string out = Shell("openssl speed -seconds 1 " + algorithm + " 2>/dev/null");
    double value = 0;
    std::istringstream lines(out);
    std::string line;
    // The loop does not stop at a match, so the last line that holds the marker and has enough
    // words decides.
    while (std::getline(lines, line)) {
        if (line.find(marker) == std::string::npos) continue;
        std::vector<std::string> words;
        std::istringstream w(line);
        for (std::string word; w >> word;) words.push_back(word);
        // For "rsa 2048 bits 0.0005s 0.00002s 2000.0 60000.0" there are seven words; fromEnd 2
        // takes words[5], 2000.0 signatures per second, and fromEnd 1 takes words[6], the
        // verifications. Counting from the end keeps the choice independent of how many words the
        // name at the front has.
        if (int(words.size()) >= fromEnd) value = std::atof(words[words.size() - size_t(fromEnd)].c_str());
    }
    // A 0 is kept as well, so where openssl is missing the command is not tried again for every
    // call.
    cache[algorithm] = value;
    return value;
}

// Adds openssl's figure and our share of it to the row. The caller must have set the "seconds"
// counter first, since our rate is worked out from it: 5000 iterations in 0.25 s are 20000 per
// second, which beside an openssl figure of 40000 gives 0.5. With no openssl figure both counters
// are left out.
void Compare(benchmark::State& state, double openssl) {
    if (openssl <= 0) return;
    const double ours = double(state.iterations()) / state.counters["seconds"];
    state.counters["openssl_per_s"] = openssl;
    state.counters["ours_vs_openssl"] = ours / openssl;
}

// Times one side's shared secret against a fixed peer key. Both key pairs and the peer's public
// value are made before the loop; alice needs no public value, because only her private part
// enters the secret.
void BM_MontSharedSecret(benchmark::State& state) {
    const int group = int(state.range(0));
    CryptMontT alice, bob;
    CryptMontInit(&alice, group);
    CryptMontInit(&bob, group);
    CryptBnT peer;
    // A return of 1 means the work is not finished yet, so the call is repeated until it gives
    // something else. The timed loop below does the same, which makes one iteration one whole
    // secret however many calls it takes.
    while (CryptMontMakePublic(&bob, &peer, nullptr) == 1) {}
    CryptBnT secret;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        while (CryptMontMakeSecret(&alice, &peer, &secret, nullptr) == 1) {}
        // The time is summed here by wall clock around the operation alone, and Compare divides by
        // this sum rather than by the library's own timing.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(secret);
    }
    state.counters["seconds"] = seconds;
    state.counters["secrets_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // The openssl run happens here, after the loop, so that it does not fall into the measured
    // time.
    Compare(state, group == kCryptMontGroupX25519 ? OpensslSpeed("ecdhx25519", "253 bits", 1)
                                                  : OpensslSpeed("ecdhx448", "448 bits", 1));
    state.SetLabel(group == kCryptMontGroupX25519 ? "X25519" : "X448");
    CryptMontRelease(&alice);
    CryptMontRelease(&bob);
}
// Each Arg makes a row of its own and arrives as state.range(0). The function treats every group
// other than X25519 as X448, so a third group would need its own label and openssl algorithm.
BENCHMARK(BM_MontSharedSecret)->Arg(kCryptMontGroupX25519)->Arg(kCryptMontGroupX448);

// The hex blocks after each "name:" heading of `openssl pkey -text`.
std::map<std::string, std::vector<uint8_t>> KeyParts(const std::string& text) {
    std::map<std::string, std::vector<uint8_t>> parts;
    std::istringstream lines(text);
    std::string line, current;
    while (std::getline(lines, line)) {
        // A heading starts in the first column and ends with a colon, such as "prime1:". A line
        // like "publicExponent: 65537 (0x10001)" does not end with one, so it falls to the next
        // test, which closes the current block.
        if (!line.empty() && line[0] != ' ' && line.back() == ':') {
            current = line.substr(0, line.size() - 1);
            continue;
        }
        if (current.empty() || line.empty() || line[0] != ' ') {
            current.clear();
            continue;
        }
        // Takes two hex digits at a time and steps over anything else: "    00:c3:5f" gives 0x00,
        // 0xc3, 0x5f. The bound i + 1 keeps the second digit inside the line.
        for (size_t i = 0; i + 1 < line.size();) {
            if (std::isxdigit(static_cast<unsigned char>(line[i])) &&
                std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
                parts[current].push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
                i += 2;
            } else {
                ++i;
            }
        }
    }
    return parts;
}

// One RSA-2048 key for every row, from openssl; empty parts when it failed.
std::map<std::string, std::vector<uint8_t>>& Rsa2048Key() {
    // Made on first use and kept for the whole process, so the blinded and the variable-time rows
    // work on the same key and key generation is not repeated.
    static std::map<std::string, std::vector<uint8_t>> parts = [] {
        auto p =
                KeyParts(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | "
                               "openssl pkey -text -noout"));
        // openssl prints a 00 byte ahead of a number whose top bit is set, so a 2048-bit modulus
        // arrives as 257 bytes. It is cut to 256 because the rows use n.size() as the length of
        // the modulus and of the input block. The other parts keep their leading zero.
        std::vector<uint8_t>& n = p["modulus"];
        while (n.size() > 1 && n[0] == 0) n.erase(n.begin());
        return p;
    }();
    return parts;
}

// Checks that every part the private operation needs is there. On false the row is already marked
// as skipped and the caller has to return at once. Looking up an absent name adds an empty entry
// to the map, which counts as missing here too.
bool HaveRsaKey(benchmark::State& state) {
    for (const char* name : {"modulus", "prime1", "prime2", "exponent1", "exponent2", "coefficient"}) {
        if (Rsa2048Key()[name].empty()) {
            state.SkipWithError("openssl could not make a key");
            return false;
        }
    }
    return true;
}

// Times the private operation through the CRT parts: both primes, both reduced exponents and the
// coefficient. The key is loaded once before the loop, so its setup is not in the figure.
void BM_Rsa2048Private(benchmark::State& state) {
    if (!HaveRsaKey(state)) return;
    auto& parts = Rsa2048Key();
    std::vector<uint8_t>& n = parts["modulus"];
    auto* ctx = new CryptRsaT;
    auto arg = [&](const char* name) { return std::make_pair(parts[name].data(), int(parts[name].size())); };
    const auto [p, pl] = arg("prime1");
    const auto [q, ql] = arg("prime2");
    const auto [dp, dpl] = arg("exponent1");
    const auto [dq, dql] = arg("exponent2");
    const auto [qi, qil] = arg("coefficient");
    if (CryptRsaSetPrivateKey(ctx, int(n.size()), p, pl, q, ql, dp, dpl, dq, dql, qi, qil) != 0) {
        state.SkipWithError("key refused");
        delete ctx;
        return;
    }
    std::vector<uint8_t> input(n.size(), 0x5a);
    // The modulus has a non-zero first byte, so a zero first byte in an input of equal length
    // keeps the input's value below the modulus.
    input[0] = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The result is read back from the context's block, so the input is loaded again for each
        // iteration and every one computes the same operation.
        CryptRsaSetRawBlock(ctx, input.data(), int(input.size()));
        CryptRsaCompute(ctx, 0);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(ctx->block[0]);
    }
    state.counters["seconds"] = seconds;
    state.counters["private_ops_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    Compare(state, OpensslSpeed("rsa2048", "rsa 2048 bits", 2));  // sign/s
    CryptRsaRelease(ctx);
    delete ctx;
}
BENCHMARK(BM_Rsa2048Private)->Unit(benchmark::kMillisecond);

// The same private operation computed as before: no blinding, and each CRT
// half by the sliding windows over the shift-and-add modular products (the
// public-key path, which still runs that way, with p and dP, then q and dQ).
void BM_Rsa2048PrivateVariableTime(benchmark::State& state) {
    if (!HaveRsaKey(state)) return;
    auto& parts = Rsa2048Key();
    const std::vector<uint8_t>& n = parts["modulus"];
    auto load = [&](const char* name) {
        CryptBnT v;
        CryptBnInitFromBytes(&v, -1, parts[name].data(), int(parts[name].size()));
        return v;
    };
    const CryptBnT p = load("prime1"), q = load("prime2"), qinv = load("coefficient");
    std::vector<uint8_t> input(n.size(), 0x5a);
    input[0] = 0;
    // One context serves both halves in turn, so each half's result has to be copied into m[i]
    // before the next pass loads the other prime.
    auto half = std::make_unique<CryptRsaT>();
    double seconds = 0;
    for (auto _ : state) {
        // The timed span covers loading each half's key, the reductions and the conversions
        // between bytes and numbers, not just the exponentiations.
        const auto start = std::chrono::steady_clock::now();
        CryptBnT x, m[2];
        CryptBnInitFromBytes(&x, -1, input.data(), int(input.size()));
        const struct {
            const CryptBnT* prime;
            const char* name;
            const char* exponent;
        } halves[] = {{&p, "prime1", "exponent1"}, {&q, "prime2", "exponent2"}};
        for (int i = 0; i < 2; ++i) {
            const auto& prime = parts[halves[i].name];
            const auto& d = parts[halves[i].exponent];
            CryptRsaSetPublicKey(half.get(), prime.data(), int(prime.size()), d.data(), int(d.size()));
            CryptBnT reduced;
            // Each half works modulo its own prime, so the input is reduced to the remainder by
            // that prime first.
            CryptBnDivide(&x, halves[i].prime, &reduced, nullptr);
            std::vector<uint8_t> bytes(prime.size());
            // The export writes only the significant bytes, so they are placed at the end of a
            // zeroed buffer as long as the prime: with 129 bytes for the prime and 128 significant
            // ones, writing starts at offset 1. A shorter remainder simply gets more zeros in
            // front.
            CryptBnExportMinBytes(&reduced, bytes.data() + bytes.size() - size_t(CryptBnSignificantBytes(&reduced)),
                                  CryptBnSignificantBytes(&reduced));
            CryptRsaSetRawBlock(half.get(), bytes.data(), int(bytes.size()));
            CryptRsaCompute(half.get(), 0);
            CryptBnInitFromBytes(&m[i], -1, half->block, half->modulus_length);
        }
        CryptBnT h, out;
        // Joins the halves: h = (m[0] - m[1]) * qinv mod p, then the result is m[1] + h * q. With
        // p = 11, q = 3, qinv = 4 and halves 7 and 1, h is 6 * 4 mod 11 = 2 and the result 1 + 2 *
        // 3 = 7.
        CryptBnSubtract(&h, &m[0], &m[1]);
        CryptBnMulMod(&h, &h, &qinv, &p);
        CryptBnMultiply(&out, &h, &q);
        CryptBnAccumulate(&out, &m[1]);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out);
    }
    state.counters["seconds"] = seconds;
    state.counters["private_ops_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    Compare(state, OpensslSpeed("rsa2048", "rsa 2048 bits", 2));
    CryptRsaRelease(half.get());
}
BENCHMARK(BM_Rsa2048PrivateVariableTime)->Unit(benchmark::kMillisecond);

void BM_P384SharedSecret(benchmark::State& state) {
    CryptNistT alice, bob;
    CryptNistDhInit(&alice, kCryptNistGroupP384);
    CryptNistDhInit(&bob, kCryptNistGroupP384);
    CryptNistPointT peer, secret;
    while (CryptNistMakePublic(&bob, &peer, nullptr) == 1) {}
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        while (CryptNistMakeSecret(&alice, &peer, &secret, nullptr) == 1) {}
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(secret);
    }
    state.counters["seconds"] = seconds;
    state.counters["secrets_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    Compare(state, OpensslSpeed("ecdhp384", "nistp384", 1));
    CryptNistRelease(&alice);
    CryptNistRelease(&bob);
}
BENCHMARK(BM_P384SharedSecret)->Unit(benchmark::kMillisecond);

// The same shared secret as before: windows of up to five bits over the odd
// multiples, on the generic affine arithmetic.
void BM_P384SharedSecretVariableTime(benchmark::State& state) {
    CryptNistT alice, bob;
    CryptNistDhInit(&alice, kCryptNistGroupP384);
    CryptNistDhInit(&bob, kCryptNistGroupP384);
    CryptNistPointT peer;
    while (CryptNistMakePublic(&bob, &peer, nullptr) == 1) {}
    // A reference into alice, who must therefore not be released before the loop is done. The
    // scalar is there after the DH setup alone; no public point is made for her.
    const CryptBnT& k = alice.scalar;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        CryptNistPointT table[16], twice, acc;
        CryptNistPointDouble(&alice, &twice, &peer);
        table[0] = peer;
        // Adding twice the peer each time gives the odd multiples: table[i] holds (2i + 1) times
        // the peer, from 1 in table[0] to 31 in table[15].
        for (int i = 1; i < 16; ++i) CryptNistPointAdd(&alice, &table[i], &table[i - 1], &twice);
        // (0, 0) stands for the point at infinity. The doublings of the first window run on it and
        // must leave it as it is, and the first addition must give the table entry itself.
        CryptBnInitSet(&acc.x, 0);
        CryptBnInitSet(&acc.y, 0);
        for (int index = CryptBnBitLength(&k) - 1; index >= 0;) {
            if (!CryptBnBitTest(&k, index)) {
                CryptNistPointDouble(&alice, &acc, &acc);
                --index;
                continue;
            }
            int low = index - 4 < 0 ? 0 : index - 4;
            while (!CryptBnBitTest(&k, low)) ++low;
            // For k = 52, binary 110100, the window runs from bit 5 to bit 2: value is 13, four
            // doublings are made and table[6], 13 times the peer, is added. The two zero bits left
            // double that to 26 and then 52.
            uint32_t value = 0;
            for (int i = index; i >= low; --i) {
                value = (value << 1) | uint32_t(CryptBnBitTest(&k, i));
                CryptNistPointDouble(&alice, &acc, &acc);
            }
            CryptNistPointAdd(&alice, &acc, &acc, &table[(value - 1) / 2]);
            index = low - 1;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(acc);
    }
    state.counters["seconds"] = seconds;
    state.counters["secrets_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    Compare(state, OpensslSpeed("ecdhp384", "nistp384", 1));
    CryptNistRelease(&alice);
    CryptNistRelease(&bob);
}
BENCHMARK(BM_P384SharedSecretVariableTime)->Unit(benchmark::kMillisecond);

void BM_P384Sign(benchmark::State& state) {
    CryptNistT key, ctx;
    CryptNistDhInit(&key, kCryptNistGroupP384);
    std::vector<uint8_t> hash(48, 0x5a);
    CryptBnT sig[2];
    double seconds = 0;
    for (auto _ : state) {
        ++hash[0];  // a fresh nonce each time
        const auto start = std::chrono::steady_clock::now();
        // The context is set up again for every signature, inside the timed span, so the figure
        // includes that cost. The key sits in a separate context that stays untouched.
        CryptNistDsaInit(&ctx, kCryptNistGroupP384);
        while (CryptNistSign(&ctx, &key.scalar, hash.data(), 48, sig, nullptr) == 1) {}
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(sig);
    }
    state.counters["seconds"] = seconds;
    state.counters["sign_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    Compare(state, OpensslSpeed("ecdsap384", "nistp384", 2));  // sign/s
    CryptNistRelease(&key);
}
BENCHMARK(BM_P384Sign)->Unit(benchmark::kMillisecond);

void BM_P256SharedSecret(benchmark::State& state) {
    CryptNistT alice, bob;
    CryptNistDhInit(&alice, kCryptNistGroupP256);
    CryptNistDhInit(&bob, kCryptNistGroupP256);
    CryptNistPointT peer, secret;
    CryptNistMakePublic(&bob, &peer, nullptr);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        CryptNistMakeSecret(&alice, &peer, &secret, nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(secret);
    }
    state.counters["seconds"] = seconds;
    state.counters["secrets_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    Compare(state, OpensslSpeed("ecdhp256", "nistp256", 1));
    CryptNistRelease(&alice);
    CryptNistRelease(&bob);
}
BENCHMARK(BM_P256SharedSecret);

// The key pair and one signature are made before the loop, and the same signature is then verified
// each time, with the context's setup counted in.
void BM_P256Verify(benchmark::State& state) {
    CryptNistT key, ctx;
    CryptNistDhInit(&key, kCryptNistGroupP256);
    CryptNistPointT pub;
    CryptNistMakePublic(&key, &pub, nullptr);
    const std::vector<uint8_t> hash(32, 0x5a);
    CryptBnT sig[2];
    CryptNistDsaInit(&ctx, kCryptNistGroupP256);
    CryptNistSign(&ctx, &key.scalar, hash.data(), 32, sig, nullptr);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        CryptNistDsaInit(&ctx, kCryptNistGroupP256);
        const int rc = CryptNistVerify(&ctx, &pub, hash.data(), 32, sig, nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Checked after the clock is read. A refusal marks the row as failed, so that the time of
        // a rejected signature is not shown as verification speed.
        if (rc != 0) state.SkipWithError("signature refused");
    }
    state.counters["seconds"] = seconds;
    state.counters["verify_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    Compare(state, OpensslSpeed("ecdsap256", "nistp256", 1));  // verify/s
    CryptNistRelease(&key);
}
BENCHMARK(BM_P256Verify);

void BM_Ed25519Verify(benchmark::State& state) {
    // The seed and public key of RFC 8032's first test.
    const uint8_t seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                              0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                              0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    const uint8_t pk[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                            0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                            0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    CryptEd25519T ctx;
    // One context serves the signature and all verifications, so its setup is outside the timed
    // span here, unlike in the P-256 row.
    CryptEd25519Init(&ctx, kCryptEd25519Group);
    const std::vector<uint8_t> message(64, 0x5a);
    CryptBnT key, pub, sig[2];
    CryptBnInitFromBytes(&key, -1, seed, 32);
    CryptEd25519ImportPublic(&pub, pk, 32);
    CryptEd25519Sign(&ctx, &key, message.data(), 64, sig, nullptr);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = CryptEd25519Verify(&ctx, &pub, message.data(), 64, sig, nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) state.SkipWithError("signature refused");
    }
    state.counters["seconds"] = seconds;
    state.counters["verify_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    Compare(state, OpensslSpeed("ed25519", "Ed25519", 1));  // verify/s
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace
