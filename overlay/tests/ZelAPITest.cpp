// The C API's entry points as a game calls them: the records, the checks and their reports, the
// context's life cycle, the allocation accounting and the entry points' lock.

#include "ZelApplicationFixture.h"

#include <api/ContextSwitchWorkaround.h>
#include <api/ZelAPIContext.h>

#include <AmbrelZelAPI.h>

#include <thread>

namespace {

using namespace ZelAppFixture;
using namespace AmbrelZelAPI;

// A drawing interface that counts its frames.
class CountingRenderer final {
public:
    // The class derives from no interface and callbackContext passes it as a plain pointer, so
    // calls arrive by position: keep the order of the virtual functions. The comma expression
    // counts the frame and returns 0.
    virtual int beginFrame() { return ++mFrames, 0; }
    virtual void endFrame() {}
    // Pre-increment makes the first id 1, so 0 is not handed out as a texture id.
    virtual uint32_t createTexture(ZelCallbackTexture*) { return ++mTextures; }
    virtual void updateTexture(ZelCallbackTexture*) {}
    virtual void releaseTexture(uint32_t) {}
    virtual void drawTexture(ZelCallbackDraw*) {}
    // Atomic because the threads test lets its updater thread draw through this object.
    std::atomic<int> mFrames{0};
    std::atomic<uint32_t> mTextures{0};
};

// Filled by Report without a lock, so a test that enters the API from several threads must not
// install Report. forgetState empties it between tests.
std::vector<std::pair<uint32_t, std::string>> gReports;
void Report(void*, uint32_t code, const char* message, const char*, int) { gReports.emplace_back(code, message); }
// Reports with code 0 are plain log lines, such as the opening lines of an init. They are dropped
// here, so an empty result means no error even when gReports has entries.
std::vector<uint32_t> errors() {
    std::vector<uint32_t> codes;
    for (const auto& [code, message] : gReports) {
        if (code != 0) codes.push_back(code);
    }
    return codes;
}
// Does nothing, but its address has to be in the record: Update refuses to work while the
// visibility callback is null.
void Visible(bool*) {}
// The two pairs do the same work and differ only in their addresses, which is how the tests tell
// which pair is installed. The alignment argument is ignored.
void* GameAlloc(size_t size, size_t) { return std::malloc(size); }
void GameFree(void* pointer) { std::free(pointer); }
void* OtherAlloc(size_t size, size_t) { return std::malloc(size); }
void OtherFree(void* pointer) { std::free(pointer); }

// A record that passes every check of Init, so that a test can spoil one field and know which
// check answered. Each nested record carries its own size, which is checked separately from the
// outer one.
AmbrelZelInitT initRecord() {
    AmbrelZelInitT init{};
    init.size = sizeof init;
    init.resize = {sizeof(AmbrelZelRenderingResizeT), {0, 0, 1280, 800}, {0, 0, 1280, 800}};
    init.apiVersion = 0x401000;
    init.callbacks = {sizeof(AmbrelZelCallbacksT), &Visible};
    init.mode = {sizeof(AmbrelZelModeT), 0, nullptr, nullptr, &Report};
    return init;
}

AmbrelZelRenderingContext_CALLBACK_T callbackContext(CountingRenderer* renderer, uint32_t flags = kDrawFlag) {
    return {{sizeof(AmbrelZelRenderingContext_CALLBACK_T), kCallbackContextType, flags}, renderer};
}

// Puts the process-wide state back by hand, since all tests share one process. It runs before and
// after each test, so neither a predecessor's leftovers nor this test's own reach another test.
void forgetState() {
    gHookingInitialized = false;
    gIsZelEnabled = false;
    gIsZelAPIInUse = false;
    gAPIMode = {};
    gRenderingDimensions = {};
    gZelLoggingContext = nullptr;
    visibilityCallback = nullptr;
    ContextSwitchWorkaround::resetForTests();
    AmbrelZelAPI::resetForTests();
    gReports.clear();
}

// A game with a host; the C API's process state is that of a fresh process, made available.
class ZelAPI : public ::testing::Test {
protected:
    // The member game is built before this body runs, and its constructor sets gIsZelAPIInUse and
    // a visibility callback. forgetState must therefore come here, after it, or a test could not
    // see that Init sets them itself.
    ZelAPI() {
        forgetState();
        gIsZelEnabled = true;
        game.serve();
    }
    // Shutdown is refused in hook mode, so the flags are put right first; otherwise a test that
    // left hook mode on would keep its context. The body runs before game is destroyed, so the
    // host is still there during the shutdown.
    ~ZelAPI() override {
        gHookingInitialized = false;
        gIsZelEnabled = true;
        AmbrelZelShutdown_impl(false);
        forgetState();
    }
    Game game;
};

TEST_F(ZelAPI, InitChecksItsRecordInOrder) {
    // Not available: reported only through a callback an earlier init installed.
    gIsZelEnabled = false;
    AmbrelZelInitT init = initRecord();
    EXPECT_EQ(AmbrelZelInit_impl(&init), 0xA3030004u);
    EXPECT_TRUE(gReports.empty());
    gIsZelEnabled = true;
    ASSERT_EQ(AmbrelZelInit_impl(&init), 0u);
    EXPECT_TRUE(gIsZelAPIInUse);
    // The opening lines go to the callback of the init before.
    EXPECT_TRUE(gReports.empty());
    ASSERT_EQ(AmbrelZelInit_impl(&init), 0u);
    EXPECT_EQ(errors(), std::vector<uint32_t>{});
    ASSERT_EQ(gReports.size(), 2u);
    // rfind with position 0 tests for a prefix. 4198400 is 0x401000 in decimal, and the text stops
    // at 0x because the callback's address differs between runs.
    EXPECT_EQ(gReports[0].second.rfind("Initializing Zel (API version: 4198400; visibility callback: 0x", 0), 0u);
    EXPECT_NE(gReports[0].second.find("dimensions: screen: 1280w, 800h | Zel: 1280w, 800h"), std::string::npos);
    gReports.clear();
    gIsZelEnabled = false;
    EXPECT_EQ(AmbrelZelInit_impl(&init), 0xA3030004u);
    EXPECT_EQ(gReports.back(), std::make_pair(0xA3030004u, std::string("AMBREL_ERROR_ZEL_NOT_AVAILABLE")));
    gIsZelEnabled = true;

    // Only its address is used, as a window handle that can be compared afterwards.
    int window = 0;
    // One change to an otherwise valid record and the code Init must give for it; 0 stands for
    // success.
    struct Case {
        const char* what;
        std::function<void(AmbrelZelInitT&)> change;
        uint32_t code;
    };
    const Case cases[] = {
            {"version 0x401000", [](AmbrelZelInitT& r) { r.apiVersion = 0x401000; }, 0},
            {"version 0x401001", [](AmbrelZelInitT& r) { r.apiVersion = 0x401001; }, VERSION_MISMATCH},
            {"short record", [](AmbrelZelInitT& r) { r.size = 119; }, INIT_CONTEXT_SIZE_MISMATCH},
            {"mode size", [](AmbrelZelInitT& r) { r.mode.size = 35; }, MODE_STUCT_SIZE_MISMATCH},
            {"validation without a rendering window",
             [&](AmbrelZelInitT& r) { r.mode.modeUsage = 1, r.mode.inputWindow = &window; }, MODE_STUCT_NOT_COMPLETE},
            {"validation with both windows",
             [&](AmbrelZelInitT& r) {
                 r.mode.modeUsage = 1;
                 r.mode.inputWindow = &window;
                 r.mode.renderingWindow = &window;
             },
             0},
            {"callbacks size", [](AmbrelZelInitT& r) { r.callbacks.size = 8; }, CALLBACKS_NOT_COMPLETE},
            {"allocator alone", [](AmbrelZelInitT& r) { r.allocFunc = &GameAlloc; },
             INVALID_ALLOCATOR_DEALLOCATOR_COMBINATION},
            {"deallocator alone", [](AmbrelZelInitT& r) { r.freeFunc = &GameFree; },
             INVALID_ALLOCATOR_DEALLOCATOR_COMBINATION},
            {"resize size", [](AmbrelZelInitT& r) { r.resize.size = 41; }, RESIZE_SIZE_MISMATCH},
    };
    // Every record starts from initRecord, so no case inherits another's change. The process state
    // does carry over, which is why Report is still installed when a case fails early.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gReports.clear();
        AmbrelZelInitT changed = initRecord();
        c.change(changed);
        EXPECT_EQ(AmbrelZelInit_impl(&changed), c.code);
        if (c.code != 0) {
            // Looks at the last report only, because opening lines with code 0 can come before the
            // error.
            EXPECT_EQ(gReports.back().first, c.code);
            EXPECT_STREQ(gReports.back().second.c_str(), errorName(c.code));
        }
        if (c.code == MODE_STUCT_NOT_COMPLETE) {
            // The new mode record is already in place.
            EXPECT_EQ(+gAPIMode.modeUsage, 1u);
            EXPECT_EQ(static_cast<void*>(gAPIMode.inputWindow), &window);
            EXPECT_EQ(static_cast<void*>(gAPIMode.renderingWindow), nullptr);
        }
    }
    EXPECT_EQ(AmbrelZelInit_impl(nullptr), INIT_CONTEXT_NOT_AVAILABLE);
    // Neither the refused half pairs nor the successful inits without a pair may freeze the
    // allocators.
    EXPECT_FALSE(gMemAllocatorsFrozen);
}

TEST_F(ZelAPI, AShortInitRecordIsNotReadPastItsSize) {
    // 16 bytes in a buffer of 16: only the size is read (ASan watches the rest).
    auto* buffer = new uint64_t[2]{16, 0};
    EXPECT_EQ(AmbrelZelInit_impl(reinterpret_cast<const AmbrelZelInitT*>(buffer)), INIT_CONTEXT_SIZE_MISMATCH);
    delete[] buffer;
    EXPECT_EQ(gReports.size(), 0u);  // no callback yet
}

TEST_F(ZelAPI, TheGameAllocatorPairIsFrozenWhileAllocationsLive) {
    AmbrelZelInitT init = initRecord();
    init.allocFunc = &GameAlloc;
    init.freeFunc = &GameFree;
    ASSERT_EQ(AmbrelZelInit_impl(&init), 0u);
    // Frozen by Init itself, before anything has been allocated for a context.
    EXPECT_TRUE(gMemAllocatorsFrozen);
    EXPECT_EQ(gZelAllocAlignFunc, &GameAlloc);
    // A context counts its block and its record copy.
    CountingRenderer renderer;
    auto ctx = callbackContext(&renderer);
    ASSERT_EQ(AmbrelZelUpdate_impl(&ctx.header), 0u);
    // With true, Shutdown answers 1 and leaves a live context alone, so its blocks still belong to
    // the first pair when the other pair is offered.
    EXPECT_EQ(AmbrelZelShutdown_impl(true), 1u);
    AmbrelZelInitT other = initRecord();
    other.allocFunc = &OtherAlloc;
    other.freeFunc = &OtherFree;
    EXPECT_EQ(AmbrelZelInit_impl(&other), ACTIVE_ALLOCATOR_DEALLOCATOR_COMBINATION);
    // Nothing live: the earlier pair stays, init goes on.
    ASSERT_EQ(AmbrelZelReset_impl(), 0u);
    // Now it succeeds, but with true it does not unfreeze the pair: the init that follows still
    // ends up with GameAlloc, not OtherAlloc.
    EXPECT_EQ(AmbrelZelShutdown_impl(true), 0u);
    EXPECT_EQ(AmbrelZelInit_impl(&other), 0u);
    EXPECT_EQ(gZelAllocAlignFunc, &GameAlloc);
    // Shutdown puts the defaults back.
    EXPECT_EQ(AmbrelZelShutdown_impl(false), 0u);
    EXPECT_FALSE(gMemAllocatorsFrozen);
    EXPECT_EQ(gZelAllocAlignFunc, &_aligned_malloc);
    EXPECT_EQ(gZelFreeAlignFunc, &_aligned_free);
}

TEST_F(ZelAPI, UpdateBuildsTheContextThenDraws) {
    AmbrelZelInitT init = initRecord();
    ASSERT_EQ(AmbrelZelInit_impl(&init), 0u);
    CountingRenderer renderer;
    auto ctx = callbackContext(&renderer);
    // Later counts are compared with this value, so only what Update and Reset allocate or free
    // matters.
    const int64_t before = gMemAllocations;

    // Errors before any context.
    EXPECT_EQ(AmbrelZelUpdate_impl(nullptr), RENDERING_CONTEXT_NOT_AVAILABLE);
    auto none = ctx;
    none.header.flags = 0;
    EXPECT_EQ(AmbrelZelUpdate_impl(&none.header), RENDERING_CONTEXT_NOT_AVAILABLE);
    // The expected size depends on the type: 49 is wrong for a callback context but passes the
    // size check for Metal below.
    AmbrelZelRenderingContextT wrongSize{49, kCallbackContextType, kDrawFlag};
    EXPECT_EQ(AmbrelZelUpdate_impl(&wrongSize), RENDERING_CONTEXT_SIZE_MISMATCH);
    AmbrelZelRenderingContextT unknown{24, 7, kDrawFlag};
    EXPECT_EQ(AmbrelZelUpdate_impl(&unknown), RENDERING_CONTEXT_UNKNOWN);
    // No Metal: its size check, then unknown with a WARN once.
    AmbrelZelRenderingContextT metal{49, kMetalContextType, kDrawFlag};
    AmbrelZelRenderingContextT shortMetal{24, kMetalContextType, kDrawFlag};
    EXPECT_EQ(AmbrelZelUpdate_impl(&shortMetal), RENDERING_CONTEXT_SIZE_MISMATCH);
    EXPECT_EQ(AmbrelZelUpdate_impl(&metal), RENDERING_CONTEXT_UNKNOWN);
    // Repeated on purpose: the log is checked at the end for exactly one warning.
    EXPECT_EQ(AmbrelZelUpdate_impl(&metal), RENDERING_CONTEXT_UNKNOWN);
    // A refused Update must leave neither a half-made context nor a counted block.
    EXPECT_EQ(gCurrentContext, nullptr);
    EXPECT_EQ(gMemAllocations, before);

    // The first Update: the context and its dimensions, nothing drawn.
    gReports.clear();
    ASSERT_EQ(AmbrelZelUpdate_impl(&ctx.header), 0u);
    ASSERT_NE(gCurrentContext, nullptr);
    EXPECT_EQ(+gCurrentContext->dimensions().zelRect.right, 1280);
    EXPECT_EQ(renderer.mFrames.load(), 0);
    EXPECT_EQ(ZelApplication::instance(), nullptr);
    EXPECT_EQ(gReports.back().second, "Resizing Zel (screen: 1280w, 800h | Zel: 1280w, 800h)");
    EXPECT_EQ(gMemAllocations, before + 2);
    // Then it draws (the first draw makes the application).
    EXPECT_EQ(AmbrelZelUpdate_impl(&ctx.header), 0u);
    EXPECT_NE(ZelApplication::instance(), nullptr);
    EXPECT_EQ(renderer.mFrames.load(), 1);
    // Three successful draw calls give two frames, since the first one only built the context.
    EXPECT_EQ(AmbrelZelUpdate_impl(&ctx.header), 0u);
    EXPECT_EQ(renderer.mFrames.load(), 2);
    // Capture alone draws nothing.
    auto capture = callbackContext(&renderer, kCaptureFlag);
    // Zero flags were refused above, whereas capture without draw is accepted and leaves the frame
    // count at 2.
    EXPECT_EQ(AmbrelZelUpdate_impl(&capture.header), 0u);
    EXPECT_EQ(renderer.mFrames.load(), 2);
    // Another kind of context: switched, the old one kept.
    IZelAPIContext* kept = gCurrentContext;
    // The same Metal record gave RENDERING_CONTEXT_UNKNOWN while there was no context. With one in
    // place the change of type is reported instead, and a wrong size still gets its own code.
    EXPECT_EQ(AmbrelZelUpdate_impl(&metal), RENDERING_CONTEXT_SWITCHED);
    EXPECT_EQ(AmbrelZelUpdate_impl(&wrongSize), RENDERING_CONTEXT_SIZE_MISMATCH);
    EXPECT_EQ(gCurrentContext, kept);
    // A resize reaches the context.
    const AmbrelZelRenderingResizeT smaller{sizeof(AmbrelZelRenderingResizeT), {0, 0, 640, 400}, {0, 0, 1280, 800}};
    EXPECT_EQ(AmbrelZelResize(&smaller), 0u);
    EXPECT_EQ(+gCurrentContext->dimensions().zelRect.right, 640);
    const AmbrelZelRenderingResizeT badResize{39, {}, {}};
    EXPECT_EQ(AmbrelZelResize(&badResize), RESIZE_SIZE_MISMATCH);

    // Reset: the context and the application go; the next Update starts again.
    EXPECT_EQ(AmbrelZelReset_impl(), 0u);
    EXPECT_EQ(gCurrentContext, nullptr);
    EXPECT_EQ(ZelApplication::instance(), nullptr);
    EXPECT_EQ(gMemAllocations, before);
    // The game's reset, not matched by one of the application, refuses one Update.
    EXPECT_EQ(AmbrelZelUpdate_impl(&ctx.header), RENDERING_CONTEXT_NOT_AVAILABLE);
    // This builds a context again, as the very first Update did, so one more call would be needed
    // to draw.
    EXPECT_EQ(AmbrelZelUpdate_impl(&ctx.header), 0u);
    EXPECT_NE(gCurrentContext, nullptr);
    EXPECT_EQ(AmbrelZelShutdown_impl(true), 1u);
    EXPECT_EQ(AmbrelZelShutdown_impl(false), 0u);
    EXPECT_EQ(gCurrentContext, nullptr);
    EXPECT_EQ(AmbrelZelShutdown_impl(true), 0u);
    EXPECT_EQ(gMemAllocations, before);

    // Without a visibility callback Update refuses.
    visibilityCallback = nullptr;
    EXPECT_EQ(AmbrelZelUpdate_impl(&ctx.header), INIT_CONTEXT_NOT_COMPLETE);
    // Reading the log takes the logger out of use, so this has to stay behind every call whose
    // messages are counted.
    EXPECT_EQ(count(game.log(), "Metal is not available on this platform"), 1u);
}

TEST_F(ZelAPI, ResetsOfTheApplicationAndTheGameAreMatched) {
    AmbrelZelInitT init = initRecord();
    ASSERT_EQ(AmbrelZelInit_impl(&init), 0u);
    CountingRenderer renderer;
    auto ctx = callbackContext(&renderer);
    // Reset without a context: refused, but the game's reset is recorded.
    EXPECT_EQ(AmbrelZelReset_impl(), RENDERING_CONTEXT_NOT_AVAILABLE);
    ContextSwitchWorkaround::callAppReset();  // the first one after load is not counted
    ContextSwitchWorkaround::callAppReset();
    ASSERT_EQ(AmbrelZelUpdate_impl(&ctx.header), 0u);  // matched by the game's reset above
    // An application reset the game does not match: the next Update is refused once.
    ContextSwitchWorkaround::callAppReset();
    EXPECT_EQ(AmbrelZelUpdate_impl(&ctx.header), RENDERING_CONTEXT_NOT_AVAILABLE);
    // The refusal settled the mismatch, so the same call goes through without any further reset by
    // the game.
    EXPECT_EQ(AmbrelZelUpdate_impl(&ctx.header), 0u);
    ContextSwitchWorkaround::callAppReset();
    EXPECT_EQ(AmbrelZelUpdate_impl(&ctx.header), RENDERING_CONTEXT_NOT_AVAILABLE);
    // Two mismatches were refused above, but the message is logged only for the first.
    EXPECT_EQ(count(game.log(), "Possible error: ZelApplication::reset was called, but AmbrelZelReset was not called"),
              1u);
}

TEST_F(ZelAPI, TheHookModeRefusesEveryEntryPoint) {
    AmbrelZelInitT init = initRecord();
    // Init has to succeed before hook mode is switched on, because it installs the callback that
    // the last report is read from.
    ASSERT_EQ(AmbrelZelInit_impl(&init), 0u);
    gHookingInitialized = true;
    CountingRenderer renderer;
    auto ctx = callbackContext(&renderer);
    const AmbrelZelRenderingResizeT resize = init.resize;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(AmbrelZelInit_impl(&init), HOOKING_ALREADY_USED);
        EXPECT_EQ(AmbrelZelResize_impl(&resize), HOOKING_ALREADY_USED);
        EXPECT_EQ(AmbrelZelUpdate_impl(&ctx.header), HOOKING_ALREADY_USED);
        EXPECT_EQ(AmbrelZelReset_impl(), HOOKING_ALREADY_USED);
        EXPECT_EQ(AmbrelZelShutdown_impl(true), HOOKING_ALREADY_USED);
        // This entry point returns a bool and no code, so the refusal shows as false.
        EXPECT_FALSE(AmbrelZelProcessEvents_impl(&round));
    }
    EXPECT_EQ(gReports.back().second, "AMBREL_ERROR_ZELAPI_HOOKING_ALREADY_USED");
    // Two rounds make ten calls that return the error code, yet five lines are expected: the
    // second round adds none.
    EXPECT_EQ(count(game.log(), "[ZIG API VIOLATION] Legacy ZIG is used, but ZIG API is called by the game!"), 5u);
}

TEST_F(ZelAPI, AllocationsAreCountedAndAligned) {
    const int64_t before = gMemAllocations;
    // Enough room for an aligned block of the size asked.
    auto* block = static_cast<uint8_t*>(AllocAlignFunc(1000, 64));
    // Writes 1000 + 64 = 1064 bytes, so the block must have room for the alignment on top of the
    // size asked.
    std::memset(block, 1, 1064);
    // The counter holds live blocks, not bytes.
    EXPECT_EQ(gMemAllocations, before + 1);
    FreeAlignFunc(block);
    EXPECT_EQ(gMemAllocations, before);
    // Includes alignments below the size of a pointer, which posix_memalign alone would reject.
    for (size_t alignment : {1u, 8u, 16u, 64u, 4096u}) {
        void* aligned = _aligned_malloc(100, alignment);
        ASSERT_NE(aligned, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % alignment, 0u);
        std::memset(aligned, 2, 100);
        _aligned_free(aligned);
    }
    // 3 is not a power of two, so the answer is null, not a block with some other alignment.
    EXPECT_EQ(_aligned_malloc(100, 3), nullptr);
    // SIZE_MAX + 16 would wrap to 15, and a tiny block would pass for a huge one; the sum must be
    // caught before allocating.
    EXPECT_THROW(AllocAlignFunc(SIZE_MAX, 16), std::bad_alloc);
    // The library's operators: counted; the non-throwing form gives null on failure.
    void* counted = OperatorNew(24);
    EXPECT_EQ(gMemAllocations, before + 1);
    OperatorDelete(counted);
    EXPECT_EQ(OperatorNewNothrow(SIZE_MAX), nullptr);
    // No wrap here: the size is valid as a number but larger than any object can be, so the
    // allocation itself fails.
    EXPECT_THROW(OperatorNew(SIZE_MAX / 2 + 1), std::bad_alloc);
    // None of the failed requests may leave a count behind.
    EXPECT_EQ(gMemAllocations, before);
    EXPECT_EQ(AmbrelZelSetLoggingContext(&block), 0u);
    // The pointer is to a local variable; forgetState clears it when the fixture is torn down.
    EXPECT_EQ(gZelLoggingContext, &block);
}

TEST_F(ZelAPI, EntryPointsRunTogetherFromThreads) {
    AmbrelZelInitT init = initRecord();
    // Report appends to a plain vector, which several threads must not do at once.
    init.mode.errorCallback = nullptr;
    ASSERT_EQ(AmbrelZelInit_impl(&init), 0u);
    CountingRenderer renderer;
    std::atomic<bool> stop{false};
    std::thread updater([&] {
        auto ctx = callbackContext(&renderer);
        while (!stop.load()) {
            // The result is ignored: resets from the other thread make some of these calls fail,
            // as the matching of resets demands.
            AmbrelZelUpdate_impl(&ctx.header);
            std::this_thread::yield();
        }
    });
    std::thread events([&] {
        int event = 0;
        while (!stop.load()) {
            AmbrelZelProcessEvents_impl(&event);
            std::this_thread::yield();
        }
    });
    // The only bounded loop; when its 50 rounds are done it stops the other two threads.
    std::thread resets([&] {
        for (int i = 0; i < 50; ++i) {
            AmbrelZelReset_impl();
            // May find a context that the updater has rebuilt since the reset, so either answer is
            // acceptable.
            AmbrelZelShutdown_impl(true);
        }
        stop.store(true);
    });
    // All three threads use locals of this test by reference, so they must be joined before the
    // test returns.
    resets.join();
    updater.join();
    events.join();
    EXPECT_EQ(AmbrelZelShutdown_impl(false), 0u);
    EXPECT_EQ(gCurrentContext, nullptr);
    // Compared with 0 itself, not with an earlier value: once the final shutdown is through, no
    // counted block may be left from any interleaving.
    EXPECT_EQ(gMemAllocations, 0);
}

}  // namespace
