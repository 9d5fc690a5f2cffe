#include <gtest/gtest.h>
#include <quarn/test/Xvfb.h>
#include <vel/platform/glx/GlFunctions.h>

// Last: Xlib's macros.
#include <GlTestContext.h>

namespace {

namespace Glx = Vel::Platform::Glx;

// The test runs under xvfb-run with Mesa's software renderer on a true-colour screen; Mesa's
// drivers keep allocations past the end of the process.
std::vector<std::string> Wrapper() {
    auto wrapper = Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    wrapper[1] += ":detect_leaks=0";
    return wrapper;
}

#define UNDER_XVFB()                        \
    do {                                    \
        if (!::Quarn::Test::InRerun()) {    \
            QUARN_REQUIRE_TOOL("xvfb-run"); \
            QUARN_RERUN_THROUGH(Wrapper()); \
            return;                         \
        }                                   \
    } while (0)

// Each kind of context answers the drawable questions from its own window system, through
// entry points found in the libraries the process loaded.
TEST(GlxFunctions, DrawableQuestionsInEachContext) {
    UNDER_XVFB();
    ::setenv("LP_NUM_THREADS", "0", 1);
    // Xvfb resets when its last client leaves; one connection held keeps it up between contexts.
    Display* held = XOpenDisplay(nullptr);
    ASSERT_NE(held, nullptr);
    Glx::resolve();
    EXPECT_FALSE(Glx::hasCurrentContext());
    EXPECT_FALSE(Glx::hasDrawable());
    int width = -1, height = -1;
    EXPECT_FALSE(Glx::backingSize(width, height));
    EXPECT_EQ(Glx::colorSize(), 0);

    struct Case {
        GlTest::Kind kind;
        bool core;
    };
    for (const Case& c :
         {Case{GlTest::Kind::Glx, false}, Case{GlTest::Kind::GlxCore, true}, Case{GlTest::Kind::Egl, false}}) {
        SCOPED_TRACE(int(c.kind));
        GlTest::Context context(c.kind, 320, 240);
        ASSERT_TRUE(context.ok()) << context.error();
        Glx::resolve();
        EXPECT_TRUE(Glx::hasCurrentContext());
        EXPECT_TRUE(Glx::hasDrawable());
        ASSERT_TRUE(Glx::backingSize(width, height));
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
        EXPECT_GE(Glx::colorSize(), 24);
        const char* version = reinterpret_cast<const char*>(Glx::gl().glGetString(GL_VERSION));
        ASSERT_NE(version, nullptr);
        // Mesa names its ordinary contexts "4.5 (Compatibility Profile)": the mask decides.
        EXPECT_EQ(Glx::isCoreProfile(3.3), c.core) << version;
        EXPECT_FALSE(Glx::isCoreProfile(3.1));
        EXPECT_EQ(Glx::gl().glGetError(), GLenum(GL_NO_ERROR));
    }
    XCloseDisplay(held);
}

// Every call goes through the table's count; an entry that did not resolve answers zero.
TEST(GlxFunctions, CallsAreCountedAndMissingEntriesAnswerZero) {
    Glx::gl();
    const Glx::GlTable saved = Glx::gl();
    Glx::clear();
    const uint64_t before = Glx::callCount().load();
    EXPECT_EQ(Glx::gl().glGetString(GL_VERSION), nullptr);
    EXPECT_FALSE(Glx::hasCurrentContext());
    EXPECT_EQ(Glx::callCount().load(), before + 1);
    Glx::gl() = saved;
}

}  // namespace
