// Throughput of the hot primitives on 16 KiB buffers, comparable with
// `openssl speed -bytes 16384 -evp sha256 | aes-128-gcm | chacha20-poly1305`.
#include <netsdk/crypt/CryptAes.h>
#include <netsdk/crypt/CryptChaCha.h>
#include <netsdk/crypt/CryptGcm.h>
#include <netsdk/crypt/CryptHash.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kSize = 16 * 1024;

void BM_Sha256(benchmark::State& state) {
    std::vector<uint8_t> buf(kSize, 0x5a);
    uint8_t out[32];
    for (auto _ : state) {
        CryptSha2T ctx;
        CryptSha2Init(&ctx, 32);
        CryptSha2Update(&ctx, buf.data(), kSize);
        CryptSha2Final(&ctx, out, 32);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_Sha256);

void BM_Aes128Gcm(benchmark::State& state) {
    const bool ni = state.range(0) != 0;
    if (ni && CryptAesEnableNi(1) != 1) {
        state.SkipWithError("no AES instructions");
        return;
    }
    if (!ni) CryptAesEnableNi(0);
    std::vector<uint8_t> buf(kSize, 0x5a);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t nonce[12] = {};
    const uint8_t aad[13] = {};
    uint8_t tag[16];
    alignas(16) CryptGcmCtxT ctx;
    CryptGcmInit(&ctx, key, 16);
    for (auto _ : state) {
        CryptGcmEncrypt(&ctx, buf.data(), kSize, nonce, 12, aad, 13, tag, 16);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
    state.SetLabel(ni ? "AES-NI" : "portable");
    CryptAesEnableNi(0);
}
BENCHMARK(BM_Aes128Gcm)->Arg(0)->Arg(1);

void BM_ChaCha20Poly1305(benchmark::State& state) {
    std::vector<uint8_t> buf(kSize, 0x5a);
    uint8_t key[32] = {};
    const uint8_t nonce[12] = {};
    const uint8_t aad[13] = {};
    uint8_t tag[16];
    CryptChaChaCtxT ctx;
    CryptChaChaInit(&ctx, key, 32);
    for (auto _ : state) {
        CryptChaChaEncrypt(&ctx, buf.data(), kSize, nonce, 12, aad, 13, tag, 16);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_ChaCha20Poly1305);

}  // namespace
