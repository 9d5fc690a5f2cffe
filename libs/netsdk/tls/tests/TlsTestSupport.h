#pragma once
// Helpers of the TLS tests: the modules a connection needs, pumping a record
// until a condition holds, selector calls by text.
#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/crypt/CryptHash.h>
#include <netsdk/tls/NetSsl.h>
#include <netsdk/tls/NetSslInternal.h>

#include <gtest/gtest.h>
#include <quarn/test/TestKit.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tlstest {

// The kit's bound for a wait that only a hang passes, in the int milliseconds the peers take.
inline constexpr int kWaitMs = static_cast<int>(std::chrono::milliseconds(Quarn::Test::kEventWait).count());

using Bytes = std::vector<std::uint8_t>;

inline std::int32_t status(NetSSLRef* ref, const char (&selector)[5], void* buffer = nullptr, std::int32_t size = 0) {
    return NetSSLStatus(ref, TolmFourCc(selector), buffer, size);
}

inline std::int32_t control(NetSSLRef* ref, const char (&selector)[5], std::int32_t value = 0, std::int32_t value2 = 0,
                            void* pointer = nullptr) {
    return NetSSLControl(ref, TolmFourCc(selector), value, value2, pointer);
}

inline std::string failText(NetSSLRef* ref, std::int32_t* code = nullptr) {
    char text[256] = {};
    const std::int32_t result = status(ref, "fail", text, sizeof text);
    if (code != nullptr) *code = result;
    return text;
}

// Pumps the records until the condition holds or the time is up.
template <class Predicate>
bool pumpUntil(std::vector<NetSSLRef*> refs, Predicate predicate, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        for (NetSSLRef* ref : refs) NetSSLUpdate(ref);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline std::string sha256Hex(const void* data, std::size_t length) {
    CryptHashCtxT hash;
    CryptHashInit(&hash, CRYPT_HASH_SHA256);
    CryptHashUpdate(&hash, data, static_cast<int>(length));
    CryptHashFinal(&hash);
    return Quarn::Test::ToHex(hash.digest, 32);
}

// The socket module and the TLS module, started for each test and stopped
// after it (also after a failed assertion).
class TlsModules : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
        ASSERT_EQ(NetSSLStartup(), 0);
    }
    void TearDown() override {
        for (NetSSLRef* ref : mRefs) NetSSLDestroy(ref);
        mRefs.clear();
        TolmCertDestroy();
        NetSSLShutdown();
        SocketModuleDestroy();
    }
    // A record destroyed with the fixture.
    NetSSLRef* track(NetSSLRef* ref) {
        if (ref != nullptr) mRefs.push_back(ref);
        return ref;
    }
    NetSSLRef* create() { return track(NetSSLCreate()); }
    // Destroys a tracked record now.
    void destroy(NetSSLRef*& ref) {
        std::erase(mRefs, ref);
        NetSSLDestroy(ref);
        ref = nullptr;
    }

private:
    std::vector<NetSSLRef*> mRefs;
};

}  // namespace tlstest
