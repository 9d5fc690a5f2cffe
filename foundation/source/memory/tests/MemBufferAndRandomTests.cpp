/*
 * Exercises two memory helpers through their public calls. One test follows a single buffer from
 * its zero-filled reservation through a write, a new readable size, a refused oversize request and
 * a move. The other compares engine addresses and first draws between the test's thread and a
 * short-lived one.
 */
#include <vel/foundation/memory/MemBuffer.h>
#include <vel/foundation/memory/ThreadRandomEngine.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vel::foundation {
namespace {

TEST(MemBuffer, ReserveViewsAndReadableSize) {
    testing::AssertRecorder asserts;
    MemBuffer buffer(4096);
    EXPECT_EQ(buffer.readableSize(), 0u);
    EXPECT_EQ(buffer.reservedSize(), 4096u);
    EXPECT_EQ(buffer.writableView().size(), 4096u);
    EXPECT_TRUE(
            std::all_of(buffer.writableView().begin(), buffer.writableView().end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(buffer.readableView().empty());

    // Index 999 is the last byte within the readable size of 1000 set next, so a view one byte
    // short would miss it.
    buffer.writableView()[999] = 7;
    buffer.setReadableSize(1000);
    EXPECT_EQ(buffer.readableView().size(), 1000u);
    EXPECT_EQ(buffer.readableView()[999], 7);
    EXPECT_EQ(buffer.readableView().data(), buffer.data());

    // One more than the 4096 reserved: the request is reported and the readable size stays at
    // 1000.
    buffer.setReadableSize(4097);
    EXPECT_EQ(buffer.readableSize(), 1000u);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].message, "Membuffer being written past reserved size");
    EXPECT_EQ(asserts.reports()[0].condition, "newSize <= reserved");
    EXPECT_EQ(asserts.reports()[0].function, "setReadableSize");

    MemBuffer moved(std::move(buffer));
    EXPECT_EQ(moved.readableSize(), 1000u);
    EXPECT_EQ(moved.readableView()[999], 7);
    EXPECT_EQ(buffer.reservedSize(), 0u);
    EXPECT_TRUE(buffer.writableView().empty());
    EXPECT_TRUE(buffer.readableView().empty());
}

TEST(ThreadRandomEngine, OneEnginePerThreadSeededApart) {
    std::mt19937_64* mainEngine = &getThreadRandomEngine();
    EXPECT_EQ(&getThreadRandomEngine(), mainEngine);
    std::mt19937_64* otherEngine = nullptr;
    uint64_t otherFirst = 0;
    std::thread([&] {
        otherEngine = &getThreadRandomEngine();
        // Drawn on the thread itself; after the join only the pointer's value is compared.
        otherFirst = (*otherEngine)();
    }).join();
    EXPECT_NE(otherEngine, mainEngine);
    // Drawing from a copy leaves the main thread's engine where it was.
    std::mt19937_64 copy = *mainEngine;
    EXPECT_NE(copy(), otherFirst);
    // Not the default seed.
    EXPECT_NE(std::mt19937_64()(), otherFirst);
}

}  // namespace
}  // namespace vel::foundation
