/*
 * Serves random bytes to the whole process by encrypting the caller's buffer with ChaCha20 under a
 * key kept in one shared heap object. Creation, draws, teardown and source changes all take the
 * same lock, so draws run one at a time. The first draw creates and keys the object if nobody has.
 */
#include <netsdk/crypt/CryptRand.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptChaCha.h>

#include "CryptUtil.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using netsdk::crypt::detail::SecureZero;

constexpr std::int32_t kMemRand = TolmFourCc("rand");
constexpr uint32_t kBudget = 4096;
constexpr int kKeyLen = 32;
constexpr int kNonceLen = 12;

struct CryptRandT {
    CryptChaChaCtxT chacha;
    uint32_t budget;  // bytes that may still be delivered under the current key
    CryptRandEntropyFn entropy;
    std::int32_t memGroup;
    void* memGroupUserData;
};

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop resumes
// where it stopped.
int OsEntropy(void* buffer, int length) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    size_t left = length > 0 ? size_t(length) : 0;
    while (left > 0) {
        const ssize_t n = getrandom(p, left, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        left -= size_t(n);
    }
    return 0;
}

std::mutex sLock;  // guards everything below and every draw
CryptRandT* sRand = nullptr;
CryptRandEntropyFn sSource = OsEntropy;

// The budget is refilled only after a successful keying. The local key copy is wiped on both
// paths.
int Key(CryptRandT* r) {
    uint8_t key[kKeyLen];
    const int rc = r->entropy(key, kKeyLen);
    if (rc == 0) {
        CryptChaChaInit(&r->chacha, key, kKeyLen);
        r->budget = kBudget;
    }
    SecureZero(key, sizeof(key));
    return rc == 0 ? 0 : -1;
}

[[noreturn]] void Fatal(const char* what) {
    std::fprintf(stderr, "CryptRand: %s: the operating system's random source failed\n", what);
    std::abort();
}

// The caller must hold sLock, which is not recursive, so CryptRandGet calls this and not
// CryptRandCreate. sRand is set last: a failed keying leaves nothing half-built installed.
int CreateLocked() {
    if (sRand) return 0;
    std::int32_t group = 0;
    void* userData = nullptr;
    TolmMemGroupGet(&group, &userData);
    auto* r =
            static_cast<CryptRandT*>(vel::foundation::sdkMemAlloc(int(sizeof(CryptRandT)), kMemRand, group, userData));
    if (!r) return -1;
    std::memset(static_cast<void*>(r), 0, sizeof(*r));
    r->entropy = sSource;
    r->memGroup = group;
    r->memGroupUserData = userData;
    if (Key(r) != 0) {
        vel::foundation::sdkMemFree(r, kMemRand, group, userData);
        return -1;
    }
    sRand = r;
    return 0;
}

}  // namespace

int CryptRandCreate() {
    std::lock_guard lock(sLock);
    return CreateLocked();
}

void CryptRandGet(void* buffer, int length) {
    if (length < 0) return;
    std::lock_guard lock(sLock);
    if (!sRand && CreateLocked() != 0) Fatal("creation");
    CryptRandT* r = sRand;
    if (r->budget == 0 && Key(r) != 0) Fatal("re-keying");
    uint8_t nonce[kNonceLen];
    if (r->entropy(nonce, kNonceLen) != 0) Fatal("nonce");
    CryptChaChaEncrypt(&r->chacha, buffer, length, nonce, kNonceLen, nullptr, 0, nullptr, 0);
    // A request is never split across keys: with 100 bytes left, one for 300 is served whole, the
    // budget drops to 0 instead of wrapping, and the next draw re-keys first.
    r->budget = uint32_t(length) >= r->budget ? 0 : r->budget - uint32_t(length);
}

void CryptRandDestroy() {
    std::lock_guard lock(sLock);
    if (!sRand) return;
    CryptRandT* r = sRand;
    sRand = nullptr;
    // Copied out first, because the wipe clears the fields the free needs.
    const std::int32_t group = r->memGroup;
    void* userData = r->memGroupUserData;
    SecureZero(r, sizeof(*r));
    vel::foundation::sdkMemFree(r, kMemRand, group, userData);
}

CryptRandEntropyFn CryptRandSetEntropySource(CryptRandEntropyFn source) {
    std::lock_guard lock(sLock);
    const CryptRandEntropyFn previous = sSource;
    sSource = source ? source : OsEntropy;
    // An existing generator keeps its key; the new source supplies its next nonce. Sources run
    // under sLock and must not call back into these functions.
    if (sRand) sRand->entropy = sSource;
    return previous;
}
