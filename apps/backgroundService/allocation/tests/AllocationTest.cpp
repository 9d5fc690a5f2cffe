#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/backgroundService/allocation/Allocation.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/memory/MallocAllocator.h>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/thread/ThreadBase.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// The binary links with --wrap=malloc: every malloc call of its own code (the allocation
// functions under test included) comes here first.
namespace {
thread_local int tMallocFailures = 0;
}

extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __wrap_malloc(std::size_t size) {
    if (tMallocFailures > 0) {
        --tMallocFailures;
        return nullptr;
    }
    return __real_malloc(size);
}

namespace {

using vel::foundation::AssertLevel;

struct Report {
    AssertLevel level;
    std::string condition;
    std::string file;
    std::string function;
    std::string message;
};

// Records the reports of both assertion entries (the process handler and the runtime
// libraries' hook) while it lives.
class RecordedReports {
public:
    RecordedReports() {
        sCurrent = this;
        mPrevious = vel::foundation::detail::installedAssertFailureFn();
        vel::foundation::detail::installAssertFailureFn(&RecordedReports::onAssert);
        Quarn::Thread::SetAssertionFailureFunction(&RecordedReports::onThreadAssert, this);
    }
    ~RecordedReports() {
        Quarn::Thread::SetAssertionFailureFunction(nullptr, nullptr);
        vel::foundation::detail::installAssertFailureFn(mPrevious);
        sCurrent = nullptr;
    }
    RecordedReports(const RecordedReports&) = delete;
    RecordedReports& operator=(const RecordedReports&) = delete;

    std::vector<Report> reports;
    std::vector<std::string> threadTexts;

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const Report& r : reports) out.push_back(r.message);
        return out;
    }

private:
    static void onAssert(AssertLevel level, const char* condition, const char* file, int32_t, const char* function,
                         uint64_t, std::string_view message) {
        sCurrent->reports.push_back({level, condition, file, function, std::string(message)});
    }
    static void onThreadAssert(const char* text, void* context) {
        static_cast<RecordedReports*>(context)->threadTexts.emplace_back(text);
    }

    static inline RecordedReports* sCurrent = nullptr;
    vel::foundation::AssertFailureFn mPrevious = nullptr;
};

// Restores the new-handler found at the start.
struct NewHandlerGuard {
    std::new_handler previous = std::get_new_handler();
    ~NewHandlerGuard() {
        std::set_new_handler(previous);
        tMallocFailures = 0;
    }
};

TEST(MallocThrow, ReportsRequestsFromOneGibibyteAndServesThem) {
    for (const std::size_t size : {std::size_t{1073741823}, std::size_t{1073741824}}) {
        SCOPED_TRACE(size);
        RecordedReports recorded;
        auto* block = static_cast<unsigned char*>(::operator new(size));
        ASSERT_NE(block, nullptr);
        block[0] = 1;
        block[size - 1] = 2;
        EXPECT_EQ(block[0] + block[size - 1], 3);
        ::operator delete(block);
        if (size < 1073741824) {
            EXPECT_TRUE(recorded.reports.empty());
            continue;
        }
        ASSERT_EQ(recorded.reports.size(), 1u);
        const Report& r = recorded.reports[0];
        EXPECT_EQ(r.level, AssertLevel::Fatal);
        EXPECT_EQ(r.condition, "size < kNewMemoryWarningSize");
        EXPECT_EQ(r.function, "malloc_throw");
        EXPECT_EQ(r.file, "");
        EXPECT_EQ(r.message, "Allocating a large section of memory, 1073741824");
    }
}

TEST(MallocThrow, RetriesThroughTheNewHandlerAndThrowsWithoutOne) {
    NewHandlerGuard guard;
    static int calls;
    calls = 0;

    // A handler that returns (as one that freed memory would): malloc is tried again.
    std::set_new_handler([] { ++calls; });
    tMallocFailures = 2;
    void* block = ::operator new(48);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(tMallocFailures, 0);
    ::operator delete(block);

    // The named forms take the same road.
    calls = 0;
    tMallocFailures = 1;
    block = ::operator new[](16, "QuarnCallback", 0, 0, nullptr, 0);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(calls, 1);
    ::operator delete[](block);

    struct HandlerGaveUp {};
    std::set_new_handler([] { throw HandlerGaveUp{}; });
    tMallocFailures = 1;
    EXPECT_THROW(::operator delete(::operator new(48)), HandlerGaveUp);

    std::set_new_handler(nullptr);
    tMallocFailures = 1;
    EXPECT_THROW(::operator delete(::operator new(48)), std::bad_alloc);
    tMallocFailures = 1;
    EXPECT_THROW(::operator delete(::operator new(48, "QuarnIO/Test", 0, 0, nullptr, 0)), std::bad_alloc);
}

struct Counted {
    static inline int sLive = 0;
    Counted() { ++sLive; }
    ~Counted() { --sLive; }
    char bytes[24];
};

TEST(NamedNew, BlocksAreFreedByDeleteAndDeleteArrayWithoutAReport) {
    RecordedReports recorded;
    // Array of objects with destructors: the block carries the element count, and delete[]
    // (a sized delete[] from the compiler) must take back exactly what was handed out.
    Counted* array = new ("QuarnCallback", 0, 0, nullptr, 0) Counted[5];
    EXPECT_EQ(Counted::sLive, 5);
    delete[] array;
    EXPECT_EQ(Counted::sLive, 0);

    char* text = new ("QuarnStdC/Strdup", 0, 0, nullptr, 0) char[7];
    std::memcpy(text, "quarn!", 7);
    delete[] text;

    Counted* one = new ("QuarnIO/Object", 0, 0, nullptr, 0) Counted;
    delete one;
    EXPECT_EQ(Counted::sLive, 0);
    EXPECT_TRUE(recorded.reports.empty());
}

TEST(AlignedNamedNew, ReportsEachCheckInOrderAndHonoursTheAlignment) {
    struct Case {
        bool array;
        std::size_t align;
        std::size_t offset;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
            {false, 8, 0, {}},
            {false, 16, 0, {}},
            {false, 64, 0, {"new(): maximum alignment of malloc exceeded"}},
            {false, 4096, 0, {"new(): maximum alignment of malloc exceeded"}},
            {false, 16, 8, {"new(): alignment offset not supported"}},
            {false, 64, 8, {"new(): maximum alignment of malloc exceeded", "new(): alignment offset not supported"}},
            {true, 16, 0, {}},
            {true, 32, 0, {"new[](): maximum alignment of malloc exceeded"}},
            {true, 16, 4, {"new[](): alignment offset not supported"}},
            {true,
             128,
             8,
             {"new[](): maximum alignment of malloc exceeded", "new[](): alignment offset not supported"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.array ? "new[] " : "new ") << c.align << " " << c.offset);
        RecordedReports recorded;
        void* block = c.array ? ::operator new[](100, c.align, c.offset, "QuarnTest", 0, 0, nullptr, 0)
                              : ::operator new(100, c.align, c.offset, "QuarnTest", 0, 0, nullptr, 0);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5A, 100);
        const std::size_t expected = c.align > 16 ? c.align : 16;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % expected, 0u);
        if (c.array) ::operator delete[](block);
        else ::operator delete(block);

        EXPECT_EQ(recorded.messages(), c.messages);
        for (std::size_t i = 0; i < recorded.reports.size(); ++i) {
            const Report& r = recorded.reports[i];
            EXPECT_EQ(r.level, AssertLevel::Fatal);
            EXPECT_EQ(r.function, c.array ? "operator new[]" : "operator new");
            EXPECT_EQ(r.file, "");
            const bool alignment = r.message.find("maximum alignment") != std::string::npos;
            EXPECT_EQ(r.condition, alignment ? "align <= alignof(max_align_t)" : "alignOffset == 0");
        }
    }
}

// An over-aligned type placed through the aligned named form and deleted the usual way.
struct alignas(64) Vector16 {
    float lanes[16];
};

TEST(AlignedNamedNew, AnOverAlignedObjectIsAlignedAndDeletesCleanly) {
    RecordedReports recorded;
    Vector16* v = new (alignof(Vector16), 0, "QuarnMath/Vector", 0, 0, nullptr, 0) Vector16{};
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v) % 64, 0u);
    v->lanes[15] = 1.0f;
    delete v;
    EXPECT_EQ(recorded.messages(), std::vector<std::string>{"new(): maximum alignment of malloc exceeded"});
}

TEST(DefaultAllocator, TheApplicationCoreInstallsAndRemovesItsOwnWithoutAReport) {
    Quarn::Allocator::SetDefaultAllocator(nullptr);
    RecordedReports recorded;
    {
        vel::apps::AppCore core;
        auto* allocator = dynamic_cast<vel::foundation::MallocAllocator*>(Quarn::Allocator::GetDefaultAllocator());
        ASSERT_NE(allocator, nullptr);
        EXPECT_STREQ(allocator->getName(), "default");
        void* block = allocator->Alloc(200, "QuarnIO/Path", 0);
        allocator->Free(block, 200);
    }
    {
        vel::apps::AppCore again;  // a second start after the first one ended
    }
    EXPECT_TRUE(recorded.reports.empty());
    EXPECT_TRUE(recorded.threadTexts.empty());
    EXPECT_EQ(Quarn::Allocator::GetDefaultAllocator(), nullptr);
    EXPECT_EQ(recorded.threadTexts, std::vector<std::string>{"no default allocator set"});
}

}  // namespace
