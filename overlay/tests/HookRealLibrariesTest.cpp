#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Runs zel_gl_probe on the Xvfb display of the copy, with its overlay log under a folder of the
// test's; Mesa's software renderer draws on one thread.
Quarn::Test::CommandResult Probe(const Quarn::Test::TempDir& dir, const char* mode) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
    return Quarn::Test::RunCommand({"env", "XDG_DATA_HOME=" + dir.path(), "LP_NUM_THREADS=0",
                                    "ASAN_OPTIONS=" + options + "detect_leaks=0", ZEL_GL_PROBE, mode});
}

std::string OverlayLog(const Quarn::Test::TempDir& dir) {
    const auto found = Quarn::Test::RunCommand({"find", dir / "Ambrel/Logs", "-name", "Zel_Log.*"});
    const auto lines = Quarn::Test::Lines(found.out);
    return lines.empty() ? std::string() : Quarn::Test::ReadFile(lines.front());
}

// 100 frames of green reach the replacement and are drawn through the re-entry island; taken out
// again, the next frame no longer counts.
TEST(HookRealLibraries, EglAndGlxSwapBuffersUnderXvfb) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On);
    for (const char* mode : {"egl", "glx"}) {
        SCOPED_TRACE(mode);
        Quarn::Test::TempDir dir("zel-gl");
        const auto probe = Probe(dir, mode);
        ASSERT_TRUE(probe.ok()) << probe.status << "\n" << probe.out << probe.err;
        EXPECT_EQ(probe.out, "frames=100 pixel=00ff00\nunhooked=1 frames=100\n");
        EXPECT_EQ(OverlayLog(dir).find("TelemetryMsg"), std::string::npos);
    }
}

// libGL's glXSwapBuffers is a dispatch stub that begins with a rip-relative load.
TEST(HookRealLibraries, LibGlStubIsRefusedWithTelemetry) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On);
    Quarn::Test::TempDir dir("zel-gl");
    const auto probe = Probe(dir, "glstub");
    ASSERT_TRUE(probe.ok()) << probe.status << "\n" << probe.out << probe.err;
    EXPECT_EQ(probe.out, "refused\n");
    const std::string log = OverlayLog(dir);
    EXPECT_NE(
            log.find("TelemetryMsg: fcn=2, ctxt=2, renderer:OPENGL,  msg:Failed to hook 'glXSwapBuffers' (0xf8000001)"),
            std::string::npos)
            << log;
}

}  // namespace
