#include <quarn/callstack/Callstack.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

using namespace Quarn::Callstack;

namespace {

// A hand-made chain of frame records: {saved frame pointer, return address}.
struct Record {
    Record* next;
    void* returnAddress;
};

void* Address(uintptr_t value) { return reinterpret_cast<void*>(value); }

__attribute__((noinline)) void* ReturnAddressOfThisCall() { return __builtin_return_address(0); }

struct Captured {
    size_t capacity = 48;
    void* addresses[48];
    size_t count;
    void* afterCapture;   // a return address into Capture itself, just after its GetCallstack call
    void* captureReturn;  // where Capture returns to
};

__attribute__((noinline)) void Capture(Captured& out) {
    out.count = GetCallstack(out.addresses, out.capacity, nullptr);
    out.afterCapture = ReturnAddressOfThisCall();
    out.captureReturn = __builtin_return_address(0);
}

__attribute__((noinline)) void CaptureThroughTwoCalls(Captured& out) {
    Capture(out);
    asm volatile("");  // keeps the call above from being a tail call
}

TEST(GetCallstack, WithoutAContextStartsWithTheReturnAddressIntoTheCaller) {
    Captured c{};
    CaptureThroughTwoCalls(c);
    ASSERT_GE(c.count, 3u);
    // The first address lies in Capture, before its next call returns.
    const auto first = reinterpret_cast<uintptr_t>(c.addresses[0]);
    EXPECT_GT(first, reinterpret_cast<uintptr_t>(&Capture));
    EXPECT_LT(first, reinterpret_cast<uintptr_t>(c.afterCapture));
    EXPECT_EQ(c.addresses[1], c.captureReturn);
    EXPECT_EQ(c.addresses[c.count], nullptr);
}

TEST(GetCallstack, CapacityBoundsTheAddressesAndLeavesRoomForTheNull) {
    Captured c{};
    c.capacity = 3;
    for (void*& a : c.addresses) a = Address(1);
    CaptureThroughTwoCalls(c);
    EXPECT_EQ(c.count, 2u);
    EXPECT_EQ(c.addresses[1], c.captureReturn);
    EXPECT_EQ(c.addresses[2], nullptr);
    EXPECT_EQ(c.addresses[3], Address(1));
}

TEST(GetCallstack, ContextWalks) {
    // Records laid out upwards in one block, as on a stack growing down.
    Record stack[4]{};
    stack[0] = {&stack[1], Address(0x1001)};
    stack[1] = {&stack[2], Address(0x1002)};
    stack[2] = {&stack[3], Address(0x1003)};
    stack[3] = {nullptr, Address(0x1004)};
    const auto at = [&](int i) { return reinterpret_cast<uint64_t>(&stack[i]); };

    struct Case {
        const char* what;
        CallstackContext context;
        size_t capacity;
        size_t expected;  // addresses, mIP included
    };
    const Case cases[] = {
            {"unbounded: ends at the null saved frame pointer", {0, 0, 0, 0x1000, 0, at(0)}, 16, 4},
            {"capacity 1: only the null entry", {0, 0, 0, 0x1000, 0, at(0)}, 1, 0},
            {"capacity 3: mIP and one return address", {0, 0, 0, 0x1000, 0, at(0)}, 3, 2},
            {"bounded: a saved frame pointer equal to the limit ends it", {at(3), at(1), 1, 0x1000, 0, at(0)}, 16, 1},
            {"bounded: one equal to the base is accepted", {at(2), 0, 1, 0x1000, 0, at(0)}, 16, 3},
            {"bounds are ignored without flag bit 0", {at(2), at(1), 0, 0x1000, 0, at(0)}, 16, 4},
    };
    for (const Case& c : cases) {
        void* addresses[16];
        std::memset(addresses, 0xAB, sizeof addresses);
        ASSERT_EQ(GetCallstack(addresses, c.capacity, &c.context), c.expected) << c.what;
        if (c.expected > 0) {
            EXPECT_EQ(addresses[0], Address(0x1000)) << c.what;
        }
        for (size_t i = 1; i < c.expected; ++i) EXPECT_EQ(addresses[i], Address(0x1000 + i)) << c.what;
        EXPECT_EQ(addresses[c.expected], nullptr) << c.what;
    }

    // A null return address ends the walk before that record is stored.
    stack[1].returnAddress = nullptr;
    void* addresses[16];
    CallstackContext context{0, 0, 0, 0x1000, 0, at(0)};
    EXPECT_EQ(GetCallstack(addresses, 16, &context), 2u);

    // Without an instruction pointer nothing is written, not even the null.
    addresses[0] = Address(7);
    context.mIP = 0;
    EXPECT_EQ(GetCallstack(addresses, 16, &context), 0u);
    EXPECT_EQ(addresses[0], Address(7));
}

TEST(ModuleInformation, AgreesWithTheDynamicLoader) {
    char path[4096];
    const void* here = reinterpret_cast<const void*>(&ReturnAddressOfThisCall);
    Dl_info info{};
    ASSERT_NE(dladdr(here, &info), 0);
    EXPECT_EQ(GetModuleBaseAddress(here), info.dli_fbase);
    EXPECT_EQ(GetModuleFileName(here, path, sizeof path), std::strlen(info.dli_fname));
    EXPECT_STREQ(path, info.dli_fname);

    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    char real[PATH_MAX];
    ASSERT_NE(realpath(path, real), nullptr);
    EXPECT_STREQ(real, self);

    const void* inLibc = reinterpret_cast<const void*>(&getpid);
    GetModuleFileName(inLibc, path, sizeof path);
    EXPECT_NE(std::string(path).find("libc"), std::string::npos) << path;
    EXPECT_NE(GetModuleBaseAddress(inLibc), GetModuleBaseAddress(here));
}

TEST(ModuleInformation, UnknownAddressesAndSmallBuffers) {
    char path[8] = "xxxxxxx";
    EXPECT_EQ(GetModuleBaseAddress(nullptr), nullptr);
    EXPECT_EQ(GetModuleFileName(nullptr, path, sizeof path), 0u);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(GetModuleFileName(Address(16), path, sizeof path), 0u);
    EXPECT_STREQ(path, "");

    const void* here = reinterpret_cast<const void*>(&ReturnAddressOfThisCall);
    EXPECT_EQ(GetModuleFileName(here, path, sizeof path), sizeof path - 1);
    EXPECT_EQ(std::strlen(path), sizeof path - 1);
}

}  // namespace
