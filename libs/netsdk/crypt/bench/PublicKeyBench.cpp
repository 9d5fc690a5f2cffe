// X25519 and X448 shared secrets and RSA-2048 private operations per second, each
// beside `openssl speed` run on the same machine at the same time (its figure and
// our share of it are printed as counters).
#include <netsdk/crypt/CryptMont.h>
#include <netsdk/crypt/CryptRsa.h>

#include <benchmark/benchmark.h>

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

std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Operations per second that `openssl speed -seconds 1 <algorithm>` reports on
// the line holding marker, column column-from-the-end (1 = last); 0 when unknown.
double OpensslSpeed(const std::string& algorithm, const std::string& marker, int fromEnd) {
    static std::map<std::string, double> cache;
    const auto hit = cache.find(algorithm);
    if (hit != cache.end()) return hit->second;
    const std::string out = Shell("openssl speed -seconds 1 " + algorithm + " 2>/dev/null");
    double value = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(marker) == std::string::npos) continue;
        std::vector<std::string> words;
        std::istringstream w(line);
        for (std::string word; w >> word;) words.push_back(word);
        if (int(words.size()) >= fromEnd) value = std::atof(words[words.size() - size_t(fromEnd)].c_str());
    }
    cache[algorithm] = value;
    return value;
}

void Compare(benchmark::State& state, double openssl) {
    if (openssl <= 0) return;
    const double ours = double(state.iterations()) / state.counters["seconds"];
    state.counters["openssl_per_s"] = openssl;
    state.counters["ours_vs_openssl"] = ours / openssl;
}

void BM_MontSharedSecret(benchmark::State& state) {
    const int group = int(state.range(0));
    CryptMontT alice, bob;
    CryptMontInit(&alice, group);
    CryptMontInit(&bob, group);
    CryptBnT peer;
    while (CryptMontMakePublic(&bob, &peer, nullptr) == 1) {}
    CryptBnT secret;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        while (CryptMontMakeSecret(&alice, &peer, &secret, nullptr) == 1) {}
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(secret);
    }
    state.counters["seconds"] = seconds;
    state.counters["secrets_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    Compare(state, group == kCryptMontGroupX25519 ? OpensslSpeed("ecdhx25519", "253 bits", 1)
                                                  : OpensslSpeed("ecdhx448", "448 bits", 1));
    state.SetLabel(group == kCryptMontGroupX25519 ? "X25519" : "X448");
    CryptMontRelease(&alice);
    CryptMontRelease(&bob);
}
BENCHMARK(BM_MontSharedSecret)->Arg(kCryptMontGroupX25519)->Arg(kCryptMontGroupX448);

// The hex blocks after each "name:" heading of `openssl pkey -text`.
std::map<std::string, std::vector<uint8_t>> KeyParts(const std::string& text) {
    std::map<std::string, std::vector<uint8_t>> parts;
    std::istringstream lines(text);
    std::string line, current;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ' && line.back() == ':') {
            current = line.substr(0, line.size() - 1);
            continue;
        }
        if (current.empty() || line.empty() || line[0] != ' ') {
            current.clear();
            continue;
        }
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

void BM_Rsa2048Private(benchmark::State& state) {
    const std::string text = Shell(
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | openssl pkey -text -noout");
    auto parts = KeyParts(text);
    for (const char* name : {"modulus", "prime1", "prime2", "exponent1", "exponent2", "coefficient"}) {
        if (parts[name].empty()) {
            state.SkipWithError("openssl could not make a key");
            return;
        }
    }
    std::vector<uint8_t>& n = parts["modulus"];
    while (n.size() > 1 && n[0] == 0) n.erase(n.begin());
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
    input[0] = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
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

}  // namespace
