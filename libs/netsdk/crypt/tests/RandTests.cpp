/*
 * Exercises the process-wide random generator, mostly by swapping its entropy source for one that
 * logs the size of each draw. The sizes tell what happened inside: 32 bytes is a new key, 12 bytes
 * the nonce of one request. Since the generator and its source are global state, the fixture tears
 * both down around each test, and a test that calls Record() must do so before the generator is
 * created. Creation is either explicit or happens on the first request.
 */
#include <netsdk/crypt/CryptChaCha.h>
#include <netsdk/crypt/CryptRand.h>

#include "TestTools.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

using namespace cryptest;

namespace {

// An entropy source that records the size of every draw, hands out a
// deterministic byte sequence, and fails on request.
struct Recorder {
    std::mutex mutex;
    std::vector<int> draws;
    std::atomic<bool> fail{false};
    // A refused draw does not advance this, so the bytes handed out stay predictable across
    // failures.
    uint8_t next = 1;
};
// The source callback takes no context argument, so it reaches the fixture's recorder through this
// pointer, which must be set before any draw.
Recorder* gRecorder = nullptr;

int RecordingSource(void* buffer, int length) {
    std::lock_guard lock(gRecorder->mutex);
    // Logged before the failure check, so a refused draw still shows up in Draws().
    gRecorder->draws.push_back(length);
    if (gRecorder->fail) return -1;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    for (int i = 0; i < length; ++i) p[i] = gRecorder->next++;
    return 0;
}

class CryptRandTest : public ::testing::Test {
protected:
    void SetUp() override {
        CryptRandDestroy();
        gRecorder = &mRecorder;
    }
    void TearDown() override {
        CryptRandDestroy();
        // The source is unhooked before the pointer is cleared, because RecordingSource
        // dereferences it unchecked.
        CryptRandSetEntropySource(nullptr);
        gRecorder = nullptr;
    }
    void Record() { CryptRandSetEntropySource(RecordingSource); }
    // Empties the log, so each call returns just the draws made since the previous one.
    std::vector<int> Draws() {
        std::lock_guard lock(mRecorder.mutex);
        std::vector<int> d = mRecorder.draws;
        mRecorder.draws.clear();
        return d;
    }
    Recorder mRecorder;
};

using V = std::vector<int>;

}  // namespace

TEST_F(CryptRandTest, OutputDoesNotCompress) {
    QUARN_REQUIRE_TOOL("/usr/bin/gzip");
    ASSERT_EQ(CryptRandCreate(), 0);
    Bytes out(1 << 20, 0);
    for (size_t off = 0; off < out.size(); off += 4096) CryptRandGet(out.data() + off, 4096);
    TempDir dir("netsdk-crypt");
    ASSERT_FALSE(dir.path().empty());
    WriteFile(dir / "rand", out);
    const Quarn::Test::CommandResult gzip = RunCommand({"/usr/bin/gzip", "-9", "-c", dir / "rand"});
    ASSERT_TRUE(gzip.ok()) << gzip.err;
    // Deflate stores incompressible data as is and gzip adds its header and trailer, so random
    // input comes out no smaller.
    EXPECT_GE(gzip.out.size(), out.size());
}

TEST_F(CryptRandTest, IsTheChaChaKeyStreamUnderDrawnKeyAndNonce) {
    Record();
    ASSERT_EQ(CryptRandCreate(), 0);
    EXPECT_EQ(Draws(), V{32});
    Bytes buf(100);
    // A non-zero pattern tells XORing into the buffer apart from overwriting it.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 7);
    const Bytes before = buf;
    CryptRandGet(buf.data(), int(buf.size()));
    EXPECT_EQ(Draws(), V{12});

    // Key bytes 1..32, nonce bytes 33..44, counter from 1, XORed into the buffer.
    Bytes key(32), nonce(12);
    for (int i = 0; i < 32; ++i) key[size_t(i)] = uint8_t(1 + i);
    for (int i = 0; i < 12; ++i) nonce[size_t(i)] = uint8_t(33 + i);
    CryptChaChaCtxT ctx;
    ASSERT_EQ(CryptChaChaInit(&ctx, key.data(), 32), 0);
    Bytes expected = before;
    CryptChaChaEncrypt(&ctx, expected.data(), int(expected.size()), nonce.data(), 12, nullptr, 0, nullptr, 0);
    EXPECT_EQ(buf, expected);
}

TEST_F(CryptRandTest, RekeysAfterEvery4096DeliveredBytes) {
    Record();
    ASSERT_EQ(CryptRandCreate(), 0);
    EXPECT_EQ(Draws(), V{32});
    Bytes buf(10000);

    // 4096 bytes in three requests are served under the first key.
    CryptRandGet(buf.data(), 1000);
    CryptRandGet(buf.data(), 1000);
    CryptRandGet(buf.data(), 2096);
    EXPECT_EQ(Draws(), (V{12, 12, 12}));
    // The budget is spent: the next request keys again first.
    CryptRandGet(buf.data(), 1);
    EXPECT_EQ(Draws(), (V{32, 12}));

    // One large request is served whole under one key and spends the budget.
    CryptRandGet(buf.data(), 10000);
    // Only 1 byte of this key's 4096 was used, yet the 10000 bytes cause no second key draw.
    EXPECT_EQ(Draws(), V{12});
    CryptRandGet(buf.data(), 0);
    // The budget check comes before the length matters, so even an empty request keys again.
    EXPECT_EQ(Draws(), (V{32, 12}));
}

TEST_F(CryptRandTest, ZeroLengthRequestDrawsNonceOnly) {
    Record();
    Bytes buf(16, 0xab);
    CryptRandGet(buf.data(), 0);
    EXPECT_EQ(Draws(), (V{32, 12}));  // created on first use
    EXPECT_EQ(buf, Bytes(16, 0xab));
}

TEST_F(CryptRandTest, TwoRequestsDiffer) {
    Bytes a(64, 0), b(64, 0);
    CryptRandGet(a.data(), 64);
    CryptRandGet(b.data(), 64);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(64, 0));
}

TEST_F(CryptRandTest, FailingSourceAtCreationInstallsNothing) {
    Record();
    mRecorder.fail = true;
    EXPECT_EQ(CryptRandCreate(), -1);
    EXPECT_EQ(Draws(), V{32});
    mRecorder.fail = false;
    // Nothing was installed: the first request creates the generator.
    Bytes buf(8);
    CryptRandGet(buf.data(), 8);
    // Had the failed creation left a generator behind, only the 12 would appear here.
    EXPECT_EQ(Draws(), (V{32, 12}));
}

TEST_F(CryptRandTest, FailingSourceWhileDrawingStopsTheProcess) {
    // This style runs the death statement in a freshly executed process, so the parent's recorder
    // and generator are not touched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                Record();
                CryptRandCreate();
                mRecorder.fail = true;
                uint8_t buf[8];
                CryptRandGet(buf, 8);
            },
            "random source failed");
    // The 4096 bytes spend the first key, so the failure hits the key draw instead of the nonce
    // draw.
    EXPECT_DEATH(
            {
                Record();
                CryptRandCreate();
                Bytes buf(4096);
                CryptRandGet(buf.data(), 4096);
                mRecorder.fail = true;
                CryptRandGet(buf.data(), 1);
            },
            "re-keying");
}

TEST_F(CryptRandTest, ThreadsDrawAtOnce) {
    CryptRandDestroy();  // the first draw creates it, under the lock
    constexpr int kThreads = 8;
    constexpr int kDraws = 200;
    // Sized up front so that each thread appends to its own element without a lock.
    std::vector<std::vector<Bytes>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&results, t] {
            for (int i = 0; i < kDraws; ++i) {
                // Lengths run from 16 to 65 bytes, long enough that a chance repeat is negligible.
                Bytes b(16 + size_t(i % 50), 0);
                CryptRandGet(b.data(), int(b.size()));
                results[size_t(t)].push_back(std::move(b));
            }
        });
    for (auto& th : threads) th.join();
    std::set<Bytes> seen;
    for (const auto& r : results)
        for (const Bytes& b : r) EXPECT_TRUE(seen.insert(b).second);
    EXPECT_EQ(seen.size(), size_t(kThreads * kDraws));
}
