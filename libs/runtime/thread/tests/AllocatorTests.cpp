/*
 * Checks which allocator serves a request: the process default set with SetDefaultAllocator, and
 * the thread library's own, set with SetAllocator, which its factories draw from. Both settings
 * outlive a test, so the tests that install a local allocator put null back before it goes out of
 * scope. Misuse is read from the texts AssertionCapture gathers, memory use from TestAllocator's
 * counters, and forwarded arguments from a small recording allocator. The last test goes round
 * allocation altogether and builds the objects in a buffer of its own.
 */
#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/thread/Condition.h>
#include <quarn/thread/Futex.h>
#include <quarn/thread/Mutex.h>
#include <quarn/thread/Semaphore.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "ThreadTestHelpers.h"

using namespace Quarn::Thread;
using Quarn::Allocator::GetDefaultAllocator;
using Quarn::Allocator::SetDefaultAllocator;
using Quarn::Test::TestAllocator;
using QuarnThreadTest::AssertionCapture;

TEST(DefaultAllocator, ReportsWhenMissingAndWhenInstalledOverAnotherWhichItReplaces) {
    // Gathers reports for the whole test, so the counts checked further down are running totals,
    // not per step.
    AssertionCapture capture;
    // Starts from null whatever an earlier test left installed; only the read that follows is
    // reported.
    SetDefaultAllocator(nullptr);
    EXPECT_EQ(GetDefaultAllocator(), nullptr);
    ASSERT_EQ(capture.Texts(), std::vector<std::string>{"no default allocator set"});

    // a, null, b: no report.
    TestAllocator a, b;
    SetDefaultAllocator(&a);
    EXPECT_EQ(GetDefaultAllocator(), &a);
    SetDefaultAllocator(nullptr);
    SetDefaultAllocator(&b);
    EXPECT_EQ(GetDefaultAllocator(), &b);
    EXPECT_EQ(capture.Texts().size(), 1u);

    // a over b, and a over itself: one report each, the new one installed.
    SetDefaultAllocator(&a);
    EXPECT_EQ(GetDefaultAllocator(), &a);
    SetDefaultAllocator(&a);
    EXPECT_EQ(GetDefaultAllocator(), &a);
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"no default allocator set", "default allocator already set",
                                                         "default allocator already set"}));
    SetDefaultAllocator(nullptr);
    SetDefaultAllocator(nullptr);  // removing twice is no misuse
    EXPECT_EQ(capture.Texts().size(), 3u);

    // The test kits install quietly, over whatever is set.
    SetDefaultAllocator(&b);
    TestAllocator& shared = Quarn::Test::InstallDefaultTestAllocator();
    EXPECT_EQ(GetDefaultAllocator(), &shared);
    void* block = GetDefaultAllocator()->Alloc(10, "QuarnIO/Test", 0);
    GetDefaultAllocator()->Free(block, 10);
    EXPECT_EQ(shared.Outstanding(), 0);
    {
        Quarn::Test::ScopedDefaultAllocator scoped(&a);
        EXPECT_EQ(GetDefaultAllocator(), &a);
    }
    EXPECT_EQ(&Quarn::Test::InstallDefaultTestAllocator(), &shared);
    EXPECT_EQ(GetDefaultAllocator(), &shared);
    // Still the three reports from before: neither installing the shared allocator over b nor
    // swapping a in for the scope added one.
    EXPECT_EQ(capture.Texts().size(), 3u);
    SetDefaultAllocator(nullptr);
}

namespace {
// Records the arguments of the last allocation.
class RecordingAllocator : public Quarn::Allocator::ICoreAllocator {
public:
    // Stores 0 as the alignment, since this overload is given none, and leaves mAlignOffset as it
    // was.
    void* Alloc(size_t size, const char* name, unsigned int flags) override {
        mSize = size, mName = name, mFlags = flags, mAlign = 0;
        return mBlock;
    }
    void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int align,
                unsigned int alignOffset) override {
        mSize = size, mName = name, mFlags = flags, mAlign = align, mAlignOffset = alignOffset;
        return mBlock;
    }
    void Free(void*, size_t) override {}

    // Handed out for every request whatever its size, so callers must not write more than 64
    // bytes; being a member, it needs no freeing.
    alignas(64) char mBlock[64];
    size_t mSize = 0;
    const char* mName = nullptr;
    // 99 is a value no call here passes, so a 0 read back was stored by an Alloc.
    unsigned mFlags = 99, mAlign = 99, mAlignOffset = 99;
};
}  // namespace

TEST(CoreAllocator, AllocWithParamsForwardsTheNameOfTheRecord) {
    RecordingAllocator allocator;
    Quarn::Allocator::AllocationParameters params;
    params.name = "QuarnIO/QuarnIniFile";
    EXPECT_EQ(allocator.AllocWithParams(24, &params, Quarn::Allocator::MEM_TEMP), allocator.mBlock);
    EXPECT_EQ(allocator.mSize, 24u);
    EXPECT_STREQ(allocator.mName, "QuarnIO/QuarnIniFile");
    EXPECT_EQ(allocator.mAlign, 0u);

    EXPECT_EQ(allocator.AllocWithParams(8, nullptr, 0, 32, 8), allocator.mBlock);
    // The call before left a name here, so null can only come from this call without a record.
    EXPECT_EQ(allocator.mName, nullptr);
    EXPECT_EQ(allocator.mAlign, 32u);
    EXPECT_EQ(allocator.mAlignOffset, 8u);
}

TEST(CoreAllocator, TestAllocatorHonoursAlignmentAndOffset) {
    TestAllocator allocator;
    for (unsigned align : {8u, 16u, 64u, 4096u}) {
        for (unsigned offset : {0u, 4u, 24u}) {
            // It is p + offset that must be aligned, not p: with align 64 and offset 24, p lies 40
            // bytes past a multiple of 64.
            auto* p = static_cast<char*>(allocator.Alloc(100, "t", 0, align, offset));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((reinterpret_cast<uintptr_t>(p) + offset) % align, 0u) << align << " " << offset;
            // Fills the whole block, so that one shifted too far for its alignment is overrun
            // here, where ASan can notice.
            std::memset(p, 0xAB, 100);
            allocator.Free(p, 100);
        }
    }
    EXPECT_EQ(allocator.Outstanding(), 0);
    // Four alignments times three offsets; freed blocks stay counted.
    EXPECT_EQ(allocator.AllocationsTagged("t"), 12);
}

// Every factory takes its memory from the installed allocator with its tag and
// flags 0, and gives it back; without an allocator the program's operator new
// serves it.
TEST(ThreadLibraryAllocator, FactoriesAllocateThroughTheInstalledAllocatorWithTheirTags) {
    struct Case {
        const char* tag;  // "" for no tag
        std::function<void()> createAndDestroy;
    };
    // Each entry runs twice, so it must destroy what it creates and make exactly one allocation.
    const Case cases[] = {
            {"QuarnThread/Mutex",
             [] {
                 Mutex* m = MutexFactory::CreateMutex();
                 ASSERT_NE(m, nullptr);
                 // Lock returns the lock count after the call, Unlock the count left.
                 EXPECT_EQ(m->Lock(kTimeoutNone), 1);
                 EXPECT_EQ(m->Unlock(), 0);
                 MutexFactory::DestroyMutex(m);
             }},
            {"",
             [] {
                 Condition* c = ConditionFactory::CreateCondition();
                 ASSERT_NE(c, nullptr);
                 EXPECT_TRUE(c->Signal(true));
                 ConditionFactory::DestroyCondition(c);
             }},
            {"QuarnThread/Semaphore",
             [] {
                 Semaphore* s = SemaphoreFactory::CreateSemaphore();
                 ASSERT_NE(s, nullptr);
                 EXPECT_EQ(s->GetCount(), 0);
                 EXPECT_EQ(s->Post(1), 1);
                 SemaphoreFactory::DestroySemaphore(s);
             }},
            {"QuarnThread/Futex",
             [] {
                 Futex* f = FutexFactory::CreateFutex();
                 ASSERT_NE(f, nullptr);
                 f->Lock();
                 f->Unlock();
                 FutexFactory::DestroyFutex(f);
             }},
            {"QuarnThread/ThreadLocalStorage",
             [] {
                 ThreadLocalStorage* t = ThreadLocalStorageFactory::CreateThreadLocalStorage();
                 ASSERT_NE(t, nullptr);
                 EXPECT_EQ(t->GetValue(), nullptr);
                 ThreadLocalStorageFactory::DestroyThreadLocalStorage(t);
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        TestAllocator allocator;
        // Creation and destruction both run before the allocator is cleared again, so it sees the
        // block come and go.
        SetAllocator(&allocator);
        c.createAndDestroy();
        SetAllocator(nullptr);
        EXPECT_EQ(allocator.Allocations(), 1);
        EXPECT_EQ(allocator.AllocationsTagged(c.tag), 1);
        EXPECT_EQ(allocator.Outstanding(), 0);
        EXPECT_EQ(allocator.NonZeroFlags(), 0);

        c.createAndDestroy();  // operator new and delete; ASan checks the pairing
        // Unchanged from the first run: the second one did not reach the allocator, which is no
        // longer set.
        EXPECT_EQ(allocator.Allocations(), 1);
    }
    // Destroying null does nothing.
    MutexFactory::DestroyMutex(nullptr);
    ConditionFactory::DestroyCondition(nullptr);
    SemaphoreFactory::DestroySemaphore(nullptr);
    FutexFactory::DestroyFutex(nullptr);
    ThreadLocalStorageFactory::DestroyThreadLocalStorage(nullptr);
}

TEST(ThreadLibraryAllocator, ConstructInCallerMemory) {
    // One buffer serves four objects in turn, so each is destructed before the next is
    // constructed; the size assertions stop the test before an object could overrun it.
    alignas(64) unsigned char memory[256];
    ASSERT_LE(MutexFactory::GetMutexSize(), sizeof(memory));
    Mutex* m = MutexFactory::ConstructMutex(memory);
    EXPECT_EQ(static_cast<void*>(m), memory);
    EXPECT_EQ(m->Lock(kTimeoutImmediate), 1);
    m->Unlock();
    MutexFactory::DestructMutex(m);

    ASSERT_LE(SemaphoreFactory::GetSemaphoreSize(), sizeof(memory));
    Semaphore* s = SemaphoreFactory::ConstructSemaphore(memory);
    // A fresh semaphore has a count of 0, so trying once fails at once instead of blocking.
    EXPECT_EQ(s->Wait(kTimeoutImmediate), kResultTimeout);
    SemaphoreFactory::DestructSemaphore(s);

    ASSERT_LE(FutexFactory::GetFutexSize(), sizeof(memory));
    Futex* f = FutexFactory::ConstructFutex(memory);
    f->Lock();
    f->Unlock();
    FutexFactory::DestructFutex(f);

    ASSERT_LE(ConditionFactory::GetConditionSize(), sizeof(memory));
    Condition* c = ConditionFactory::ConstructCondition(memory);
    EXPECT_TRUE(c->Signal(false));
    ConditionFactory::DestructCondition(c);
}
