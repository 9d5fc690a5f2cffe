// Throughput of the hot primitives beside OpenSSL's EVP interface in the same
// binary: each row runs as <row>/ours and <row>/peer at 64 B, 1 KiB and 16 KiB
// (scripts/bench prints ours / peer per row). The default path is measured: AES-NI,
// carry-less multiplication and the SHA extensions where the processor has them. The
// peer's algorithms are fetched once and its contexts kept, as ours are; every side
// starts with the vector registers' upper halves clean.
//
// The "-after-" rows run the legacy-SSE paths (the SHA extensions, AES-NI) right after a
// routine on 256- or 512-bit registers (each side after its own), and beside them the same
// with the upper state cleared in between ("+vzeroupper"): the difference is what the
// routine's state costs the code that follows it (scripts/bench shows it as a share of the
// SSE path's own time). "sha256-after-dirty-ymm" leaves it
// dirty on purpose, so the rows show that the bench sees the cost where it is there.
#include <netsdk/crypt/CryptAes.h>
#include <netsdk/crypt/CryptChaCha.h>
#include <netsdk/crypt/CryptGcm.h>
#include <netsdk/crypt/CryptHash.h>

#include "../source/netsdk/crypt/CryptCpu.h"
#include "InstructionCount.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr int kSizes[] = {64, 1024, 16384};
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kNonce[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const uint8_t kAad[13] = {0x17, 3, 3};

// One step over a buffer of the row's size.
using Step = std::function<void(uint8_t* buf, int size)>;
using MakeStep = std::function<Step()>;

// Instructions (and cycles, where the counters can be read) of one step, counted once per
// row and side and shown beside the time: a processor other than the one at hand can be
// judged from them.
void Count(benchmark::State& state, const std::string& key, const Step& step, uint8_t* buf, int size) {
    static std::map<std::string, std::optional<bench::CallCost>> counted;
    auto it = counted.find(key);
    if (it == counted.end()) {
        for (int i = 0; i < 16; ++i) step(buf, size);
        it = counted.emplace(key, bench::CostOfOneCall([&] {
                                 step(buf, size);
                                 benchmark::ClobberMemory();
                             }))
                     .first;
    }
    if (!it->second) return;
    state.counters["insns"] = it->second->instructions;
    if (it->second->cycles > 0) state.counters["cycles"] = it->second->cycles;
}

namespace cpu = netsdk::crypt::detail;

bool Has(uint32_t features) { return (cpu::CpuFeatures() & features) == features; }

// Clears the upper halves of the vector registers where the processor has them.
inline void CleanVectorState() {
    static const bool avx = (cpu::CpuFeaturesDetected() & cpu::kCpuAvx2) != 0;
    if (avx) __asm__ volatile("vzeroupper" ::: "memory");
}

void Run(benchmark::State& state, const MakeStep& make, int size, const std::string& countKey = {}) {
    std::vector<uint8_t> buf(size_t(size) + 16, 0x5a);
    Step step = make();
    if (!countKey.empty()) Count(state, countKey, step, buf.data(), size);
    CleanVectorState();
    for (auto _ : state) {
        step(buf.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// The path our side of a row takes on this processor (the label scripts/bench prints), by
// the rules each primitive chooses its path with.
std::string PathOf(const std::string& name, int size) {
    if (name == "md5") return "portable";
    if (name.find("sha1") != std::string::npos || name.find("sha2") != std::string::npos)
        return Has(cpu::kCpuShaNi) ? "sha-ni" : "portable";
    if (name.find("sha384") != std::string::npos || name.find("sha512") != std::string::npos) {
        if (!Has(cpu::kCpuAvx2 | cpu::kCpuBmi2)) return "portable";
        return Has(cpu::kCpuAvx512Vl) ? "avx512vl-schedule" : "avx2-schedule";
    }
    if (name.find("cbc") != std::string::npos) return Has(cpu::kCpuAesNi) ? "aes-ni" : "portable";
    if (name.find("gcm") != std::string::npos) {
        CryptGcmCtxT ctx;
        CryptGcmInit(&ctx, kKey, 16);
        static const char* const ghash[] = {"table-ghash", "pclmul", "vaes256", "vaes512"};
        return std::string(ctx.aes.hw ? "aes-ni+" : "portable+") + ghash[ctx.ghash_hw & 3];
    }
    if (name.find("chacha") != std::string::npos) {
        // Fewer than eight blocks go four at a time, or row by row (with AVX-512VL
        // rotations where present).
        if (size < 256 && Has(cpu::kCpuAvx512Vl)) return "avx512vl-rows";
        if (size < 512) return Has(cpu::kCpuSsse3) ? "ssse3" : "portable";
        std::string path = Has(cpu::kCpuAvx512Vl) ? "avx512"
                           : Has(cpu::kCpuAvx2)   ? "avx2"
                           : Has(cpu::kCpuSsse3)  ? "ssse3"
                                                  : "portable";
        if (name.find("poly1305") != std::string::npos && Has(cpu::kCpuAvx2 | cpu::kCpuBmi2))
            path += Has(cpu::kCpuAvx512Vl | cpu::kCpuIfma) ? "+ifma" : "+avx2";
        return path;
    }
    return "";
}

// counted: the row shows the instructions of one step of each side.
void Row(const std::string& name, MakeStep ours, MakeStep peer, bool counted = false) {
    for (int size : kSizes) {
        const std::string row = name + "/" + std::to_string(size);
        const std::string oursKey = counted ? row + "/ours" : "", peerKey = counted ? row + "/peer" : "";
        benchmark::RegisterBenchmark((row + "/ours").c_str(), [ours, size, name, oursKey](benchmark::State& s) {
            s.SetLabel(PathOf(name, size));
            Run(s, ours, size, oursKey);
        });
        benchmark::RegisterBenchmark((row + "/peer").c_str(),
                                     [peer, size, peerKey](benchmark::State& s) { Run(s, peer, size, peerKey); });
    }
}

MakeStep OurDigest(CryptHashType type) {
    return [type] {
        return [type](uint8_t* buf, int size) {
            CryptHashCtxT ctx;
            CryptHashInit(&ctx, type);
            CryptHashUpdate(&ctx, buf, size);
            CryptHashFinal(&ctx);
            benchmark::DoNotOptimize(ctx.digest);
        };
    };
}

struct MdCtx {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(c); }
};

// The algorithm fetched once and one context kept across calls, as ours keeps its state:
// OpenSSL 3 looks a legacy EVP_sha256() up again at every init, and EVP_Digest would make
// and free a context on every call; the row would measure those.
std::shared_ptr<EVP_MD> FetchMd(const char* name) {
    return std::shared_ptr<EVP_MD>(EVP_MD_fetch(nullptr, name, nullptr), EVP_MD_free);
}

std::shared_ptr<EVP_CIPHER> FetchCipher(const char* name) {
    return std::shared_ptr<EVP_CIPHER>(EVP_CIPHER_fetch(nullptr, name, nullptr), EVP_CIPHER_free);
}

MakeStep PeerDigest(const char* name) {
    return [name] {
        auto ctx = std::make_shared<MdCtx>();
        return [ctx, md = FetchMd(name)](uint8_t* buf, int size) {
            uint8_t out[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            EVP_DigestInit_ex(ctx->c, md.get(), nullptr);
            EVP_DigestUpdate(ctx->c, buf, size_t(size));
            EVP_DigestFinal_ex(ctx->c, out, &len);
            benchmark::DoNotOptimize(out);
        };
    };
}

MakeStep OurHmac(CryptHashType type) {
    return [type] {
        return [type](uint8_t* buf, int size) {
            uint8_t out[64];
            CryptHmacCalc(out, 64, buf, size, kKey, 32, type);
            benchmark::DoNotOptimize(out);
        };
    };
}

struct MacCtx {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    ~MacCtx() {
        EVP_MAC_CTX_free(c);
        EVP_MAC_free(mac);
    }
};

// The digest set once on a kept MAC context, the key given on every call as ours takes it.
MakeStep PeerHmac(const char* digest) {
    return [digest] {
        auto ctx = std::make_shared<MacCtx>();
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                                     OSSL_PARAM_construct_end()};
        EVP_MAC_CTX_set_params(ctx->c, params);
        return [ctx](uint8_t* buf, int size) {
            uint8_t out[EVP_MAX_MD_SIZE];
            size_t len = 0;
            EVP_MAC_init(ctx->c, kKey, 32, nullptr);
            EVP_MAC_update(ctx->c, buf, size_t(size));
            EVP_MAC_final(ctx->c, out, &len, sizeof(out));
            benchmark::DoNotOptimize(out);
        };
    };
}

// HMAC with the key set once (as TLS records and signed requests use it): our keyed
// context beside OpenSSL's MAC context re-initialised without a key.
MakeStep OurHmacKeyOnce(CryptHashType type) {
    return [type] {
        auto ctx = std::make_shared<CryptHmacKeyT>();
        CryptHmacKeyInit(ctx.get(), kKey, 32, type);
        return [ctx](uint8_t* buf, int size) {
            uint8_t out[64];
            CryptHmacKeyCalc(ctx.get(), out, 64, buf, size);
            benchmark::DoNotOptimize(out);
        };
    };
}

MakeStep PeerHmacKeyOnce(const char* digest) {
    return [digest] {
        auto ctx = std::make_shared<MacCtx>();
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                                     OSSL_PARAM_construct_end()};
        EVP_MAC_init(ctx->c, kKey, 32, params);
        return [ctx](uint8_t* buf, int size) {
            uint8_t out[EVP_MAX_MD_SIZE];
            size_t len = 0;
            EVP_MAC_init(ctx->c, nullptr, 0, nullptr);
            EVP_MAC_update(ctx->c, buf, size_t(size));
            EVP_MAC_final(ctx->c, out, &len, sizeof(out));
            benchmark::DoNotOptimize(out);
        };
    };
}

MakeStep OurCbc(int direction) {
    return [direction] {
        auto ctx = std::make_shared<CryptAesCtxT>();
        CryptAesInit(ctx.get(), kKey, 16, direction, kNonce);
        return [ctx, direction](uint8_t* buf, int size) {
            if (direction == CRYPT_AES_ENCRYPT) CryptAesEncrypt(ctx.get(), buf, size);
            else CryptAesDecrypt(ctx.get(), buf, size);
        };
    };
}

struct CipherCtx {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

MakeStep PeerCbc(bool encrypt) {
    return [encrypt] {
        auto ctx = std::make_shared<CipherCtx>();
        EVP_CipherInit_ex(ctx->c, FetchCipher("AES-128-CBC").get(), nullptr, kKey, kNonce, encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx->c, 0);
        return [ctx](uint8_t* buf, int size) {
            int outl = 0;
            EVP_CipherUpdate(ctx->c, buf, &outl, buf, size);
        };
    };
}

MakeStep OurGcm(int keyLength) {
    return [keyLength] {
        auto ctx = std::make_shared<CryptGcmCtxT>();
        CryptGcmInit(ctx.get(), kKey, keyLength);
        return [ctx](uint8_t* buf, int size) {
            uint8_t tag[16];
            CryptGcmEncrypt(ctx.get(), buf, size, kNonce, 12, kAad, 13, tag, 16);
            benchmark::DoNotOptimize(tag);
        };
    };
}

MakeStep OurChaCha() {
    return [] {
        auto ctx = std::make_shared<CryptChaChaCtxT>();
        CryptChaChaInit(ctx.get(), kKey, 32);
        return [ctx](uint8_t* buf, int size) {
            uint8_t tag[16];
            CryptChaChaEncrypt(ctx.get(), buf, size, kNonce, 12, kAad, 13, tag, 16);
            benchmark::DoNotOptimize(tag);
        };
    };
}

MakeStep PeerAead(const char* cipher, int tagCtrl) {
    return [cipher, tagCtrl] {
        auto ctx = std::make_shared<CipherCtx>();
        EVP_EncryptInit_ex(ctx->c, FetchCipher(cipher).get(), nullptr, kKey, kNonce);
        return [ctx, tagCtrl](uint8_t* buf, int size) {
            int outl = 0;
            uint8_t tag[16];
            EVP_EncryptInit_ex(ctx->c, nullptr, nullptr, nullptr, kNonce);
            EVP_EncryptUpdate(ctx->c, nullptr, &outl, kAad, 13);
            EVP_EncryptUpdate(ctx->c, buf, &outl, buf, size);
            EVP_EncryptFinal_ex(ctx->c, buf + outl, &outl);
            EVP_CIPHER_CTX_ctrl(ctx->c, tagCtrl, 16, tag);
            benchmark::DoNotOptimize(tag);
        };
    };
}

MakeStep OurChaChaStream() {
    return [] {
        auto ctx = std::make_shared<CryptChaChaCtxT>();
        CryptChaChaInit(ctx.get(), kKey, 32);
        return [ctx](uint8_t* buf, int size) {
            CryptChaChaEncrypt(ctx.get(), buf, size, kNonce, 12, nullptr, 0, nullptr, 0);
        };
    };
}

MakeStep PeerChaChaStream() {
    return [] {
        auto ctx = std::make_shared<CipherCtx>();
        uint8_t iv[16] = {1, 0, 0, 0};  // counter 1, then the nonce
        std::memcpy(iv + 4, kNonce, 12);
        EVP_EncryptInit_ex(ctx->c, FetchCipher("ChaCha20").get(), nullptr, kKey, iv);
        return [ctx](uint8_t* buf, int size) {
            int outl = 0;
            EVP_EncryptUpdate(ctx->c, buf, &outl, buf, size);
        };
    };
}

// One call of the wide routine on 1 KiB, then 32 KiB through the SSE side in calls of the
// row's size (with the upper state cleared in between where `clean`): a dirty state slows
// every SSE instruction until it is cleared, and the SSE side's share of the time keeps the
// difference above the noise. The bytes counted are the SSE side's; the two rows'
// difference in time is what the state left behind costs it (processor time, which a busy
// machine's preemption does not inflate).
void RunAfter(benchmark::State& state, const MakeStep& makeWide, const MakeStep& make, int size, bool clean) {
    std::vector<uint8_t> wideBuf(1024 + 16, 0x3c), buf(size_t(size) + 16, 0x5a);
    Step wide = makeWide(), step = make();
    const int calls = 32768 / size;
    CleanVectorState();
    for (auto _ : state) {
        wide(wideBuf.data(), 1024);
        if (clean) CleanVectorState();
        for (int i = 0; i < calls; ++i) step(buf.data(), size);
        benchmark::ClobberMemory();
    }
    CleanVectorState();
    state.SetBytesProcessed(int64_t(state.iterations()) * calls * size);
}

// <name>-after-<wideName> and <name>-after-<wideName>+vzeroupper at 1 KiB and 16 KiB.
void RowAfter(const std::string& name, const std::string& wideName, MakeStep oursWide, MakeStep peerWide, MakeStep ours,
              MakeStep peer) {
    for (bool clean : {false, true}) {
        for (int size : {1024, 16384}) {
            const std::string row = name + "-after-" + wideName + (clean ? "+vzeroupper/" : "/") + std::to_string(size);
            benchmark::RegisterBenchmark((row + "/ours").c_str(), [=](benchmark::State& s) {
                s.SetLabel(PathOf(name, size));
                RunAfter(s, oursWide, ours, size, clean);
            });
            benchmark::RegisterBenchmark((row + "/peer").c_str(),
                                         [=](benchmark::State& s) { RunAfter(s, peerWide, peer, size, clean); });
        }
    }
}

// Leaves the upper halves of ymm0 dirty, as a routine without vzeroupper would.
MakeStep DirtyYmm() {
    return [] {
        return [](uint8_t*, int) {
            if (Has(cpu::kCpuAvx2)) __asm__ volatile("vpcmpeqd %%ymm0, %%ymm0, %%ymm0" ::: "xmm0");
        };
    };
}

const int sRegistered = [] {
    Row("md5", OurDigest(CRYPT_HASH_MD5), PeerDigest("MD5"), true);
    Row("sha1", OurDigest(CRYPT_HASH_SHA1), PeerDigest("SHA1"), true);
    Row("sha224", OurDigest(CRYPT_HASH_SHA224), PeerDigest("SHA224"), true);
    Row("sha256", OurDigest(CRYPT_HASH_SHA256), PeerDigest("SHA256"), true);
    Row("sha384", OurDigest(CRYPT_HASH_SHA384), PeerDigest("SHA384"), true);
    Row("sha512", OurDigest(CRYPT_HASH_SHA512), PeerDigest("SHA512"), true);
    Row("hmac-sha1", OurHmac(CRYPT_HASH_SHA1), PeerHmac("SHA1"), true);
    Row("hmac-sha256", OurHmac(CRYPT_HASH_SHA256), PeerHmac("SHA256"), true);
    Row("hmac-sha256-key-once", OurHmacKeyOnce(CRYPT_HASH_SHA256), PeerHmacKeyOnce("SHA256"), true);
    Row("aes-128-cbc-encrypt", OurCbc(CRYPT_AES_ENCRYPT), PeerCbc(true));
    Row("aes-128-cbc-decrypt", OurCbc(CRYPT_AES_DECRYPT), PeerCbc(false));
    Row("aes-128-gcm", OurGcm(16), PeerAead("AES-128-GCM", EVP_CTRL_GCM_GET_TAG));
    Row("aes-256-gcm", OurGcm(32), PeerAead("AES-256-GCM", EVP_CTRL_GCM_GET_TAG));
    Row("chacha20", OurChaChaStream(), PeerChaChaStream());
    Row("chacha20-poly1305", OurChaCha(), PeerAead("ChaCha20-Poly1305", EVP_CTRL_AEAD_GET_TAG));
    // The SSE paths after the wide routines of a TLS connection's records.
    const MakeStep oursGcm = OurGcm(16), peerGcm = PeerAead("AES-128-GCM", EVP_CTRL_GCM_GET_TAG);
    const MakeStep oursChaCha = OurChaCha(), peerChaCha = PeerAead("ChaCha20-Poly1305", EVP_CTRL_AEAD_GET_TAG);
    const MakeStep oursSha512 = OurDigest(CRYPT_HASH_SHA512), peerSha512 = PeerDigest("SHA512");
    for (const auto& [wideName, oursWide, peerWide] :
         {std::tuple{"aes-128-gcm", oursGcm, peerGcm}, std::tuple{"chacha20-poly1305", oursChaCha, peerChaCha},
          std::tuple{"sha512", oursSha512, peerSha512}}) {
        RowAfter("sha1", wideName, oursWide, peerWide, OurDigest(CRYPT_HASH_SHA1), PeerDigest("SHA1"));
        RowAfter("sha256", wideName, oursWide, peerWide, OurDigest(CRYPT_HASH_SHA256), PeerDigest("SHA256"));
        RowAfter("aes-128-cbc-decrypt", wideName, oursWide, peerWide, OurCbc(CRYPT_AES_DECRYPT), PeerCbc(false));
    }
    RowAfter("sha256", "dirty-ymm", DirtyYmm(), DirtyYmm(), OurDigest(CRYPT_HASH_SHA256), PeerDigest("SHA256"));
    return 0;
}();

}  // namespace
