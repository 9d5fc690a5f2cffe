#include <mac/MacUtils.h>

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Ambrel::Mac;

TEST(MacUtils, ThreeSignalsLetThreeWaitsPass) {
    Semaphore semaphore(0);
    ASSERT_TRUE(semaphore.IsValid());
    for (int i = 0; i < 3; ++i) semaphore.Signal();
    EXPECT_TRUE(semaphore.Wait(0));
    EXPECT_TRUE(semaphore.Wait(100));
    semaphore.Wait();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(semaphore.Wait(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // The time-out left the count as it was: one signal lets exactly one wait pass.
    semaphore.Signal();
    EXPECT_TRUE(semaphore.Wait(0));
    EXPECT_FALSE(semaphore.Wait(0));
}

TEST(MacUtils, ASignalReleasesOneOfTwoWaiters) {
    Semaphore semaphore(0);
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (semaphore.Wait(60000)) ++passed;
        });
    semaphore.Signal();
    while (passed.load() == 0) std::this_thread::yield();
    semaphore.Signal();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(passed.load(), 2);
    EXPECT_FALSE(semaphore.Wait(0));
}

TEST(MacUtils, HashCodes) {
    const struct {
        const char* text;
        int32_t hash;
    } cases[] = {
            {"A", 7104},     // 2 * (1537 + 31 * 65)
            {"", 1537},      //
            {"\xE9", 1648},  // the byte as -23: 2 * (1537 - 713)
            {"AB", 2 * (7104 + 31 * 66)},
    };
    for (const auto& c : cases) EXPECT_EQ(GetHashCode(c.text), c.hash) << c.text;
    EXPECT_EQ(GetHashCode(nullptr), -1);
    // The arithmetic wraps at 32 bits.
    const std::string longText(64, 'z');
    uint32_t h = 1537;
    for (const char c : longText) h = 2u * (h + 31u * uint32_t(int32_t(c)));
    EXPECT_EQ(GetHashCode(longText.c_str()), int32_t(h));
}

TEST(MacUtils, TgaReadsBackInPython) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "Framebuffer.tga";
    const std::vector<uint8_t> pixels = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                         13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    SaveRawRGBAToTGA(path.c_str(), 3, 2, pixels.data(), true);
    const std::string file = Quarn::Test::ReadFile(path);
    ASSERT_EQ(file.size(), 18u + 24u);
    EXPECT_EQ(Quarn::Test::ToHex(file.substr(0, 18)), "000002000000000000000000030002002028");
    const auto python = Quarn::Test::RunPython(R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
(idlen, cmap, kind, first, length, entry, x, y, w, h, bpp, desc) = struct.unpack('<BBBHHBHHHHBB', data[:18])
assert (idlen, cmap, kind, first, length, entry, x, y) == (0, 0, 2, 0, 0, 0, 0, 0)
assert bpp == 32 and desc & 0x0F == 8 and desc & 0x20, 'top-left origin with 8 attribute bits'
print(w, h, list(data[18:18 + w * h * bpp // 8]))
)PY",
                                               {path});
    ASSERT_TRUE(python.ok()) << python.err;
    std::ostringstream expected;
    expected << "3 2 [";
    for (size_t i = 0; i < pixels.size(); ++i) expected << (i ? ", " : "") << int(pixels[i]);
    expected << "]\n";
    EXPECT_EQ(python.out, expected.str());

    // Kept with overwrite false, replaced with true; nothing is left beside it.
    const std::vector<uint8_t> other(4 * 4, 0xAB);
    SaveRawRGBAToTGA(path.c_str(), 2, 2, other.data(), false);
    EXPECT_EQ(Quarn::Test::ReadFile(path), file);
    SaveRawRGBAToTGA(path.c_str(), 2, 2, other.data(), true);
    EXPECT_EQ(Quarn::Test::ReadFile(path).size(), 18u + 16u);
    EXPECT_EQ(Quarn::Test::RunCommand({"ls", "-A", dir.path()}).out, "Framebuffer.tga\n");

    // A folder that cannot take it: silently nothing.
    SaveRawRGBAToTGA((dir / "missing/ZelWindow_1.tga").c_str(), 2, 2, other.data(), true);
    SaveRawRGBAToTGA(nullptr, 2, 2, other.data(), true);
}

std::string procSelfExe() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    return n > 0 ? std::string(path, n) : std::string();
}

// The file /proc/self/maps gives for the mapping that holds the address.
std::string mappedFileOf(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::string range, perms, offset, device, inode, file;
        in >> range >> perms >> offset >> device >> inode >> file;
        const size_t dash = range.find('-');
        const uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
        const uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (at >= from && at < to) return file;
    }
    return {};
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

TEST(MacUtils, ModuleFileNameOfTheProgramAndOfLibc) {
    char buffer[4096];
    ASSERT_TRUE(GetModuleFileName(nullptr, buffer, sizeof buffer));
    EXPECT_EQ(buffer, procSelfExe());
    // An address in this program is the program too.
    ASSERT_TRUE(GetModuleFileName(reinterpret_cast<const void*>(&procSelfExe), buffer, sizeof buffer));
    EXPECT_EQ(buffer, procSelfExe());

    const void* inLibc = reinterpret_cast<const void*>(&::gnu_get_libc_version);
    ASSERT_TRUE(GetModuleFileName(inLibc, buffer, sizeof buffer));
    const std::string libc = buffer;
    EXPECT_NE(libc.find("libc.so"), std::string::npos) << libc;
    EXPECT_TRUE(sameFile(libc, mappedFileOf(inLibc))) << libc << " vs " << mappedFileOf(inLibc);

    // Too small a buffer, or none.
    EXPECT_FALSE(GetModuleFileName(nullptr, buffer, procSelfExe().size()));
    EXPECT_TRUE(GetModuleFileName(nullptr, buffer, procSelfExe().size() + 1));
    EXPECT_FALSE(GetModuleFileName(inLibc, buffer, 4));
    EXPECT_FALSE(GetModuleFileName(nullptr, nullptr, 10));
    EXPECT_FALSE(GetModuleFileName(nullptr, buffer, 0));
}

TEST(MacUtils, HomeDirectoryFromHomeThenThePasswordDatabase) {
    Quarn::Test::TempDir dir;
    char buffer[256];
    {
        Quarn::Test::ScopedEnv home("HOME", dir.path());
        ASSERT_EQ(GetHomeDirectory(buffer, sizeof buffer), 0);
        EXPECT_EQ(buffer, dir.path());
        EXPECT_EQ(GetHomeDirectory(buffer, dir.path().size()), -1) << "no room for the terminator";
    }
    const auto entry = Quarn::Test::RunCommand({"getent", "passwd", std::to_string(::getuid())});
    ASSERT_TRUE(entry.ok());
    std::vector<std::string> fields;
    std::istringstream in(entry.out);
    for (std::string field; std::getline(in, field, ':');) fields.push_back(field);
    ASSERT_GE(fields.size(), 6u);
    for (const char* home : {"/nonexistent/quarn-home", ""}) {
        Quarn::Test::ScopedEnv variable("HOME", home);
        ASSERT_EQ(GetHomeDirectory(buffer, sizeof buffer), 0) << home;
        EXPECT_EQ(buffer, fields[5]);
    }
    EXPECT_EQ(GetHomeDirectory(nullptr, 10), -1);
    EXPECT_EQ(GetHomeDirectory(buffer, 0), -1);
}

TEST(MacUtils, AHomeTooLongFailsWithoutThePasswordDatabase) {
    // strace watches the copy: the long HOME opens nothing of the password database, a missing
    // folder in HOME then does.
    static const char kMarker[] = "/nonexistent/quarn-after-the-long-home";
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("strace");
        Quarn::Test::TempDir dir;
        const std::string trace = dir / "trace";
        // LeakSanitizer cannot run under ptrace.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
        QUARN_RERUN_THROUGH(
                {"env", "ASAN_OPTIONS=" + options, "strace", "-f", "-qq", "-e", "trace=openat,open", "-o", trace});
        const std::string calls = Quarn::Test::ReadFile(trace);
        const size_t marker = calls.find(kMarker);
        ASSERT_NE(marker, std::string::npos) << calls;
        EXPECT_EQ(calls.substr(0, marker).find("/etc/passwd"), std::string::npos) << calls.substr(0, marker);
        EXPECT_NE(calls.find("/etc/passwd", marker), std::string::npos) << calls.substr(marker);
        return;
    }
    char buffer[64];
    {
        Quarn::Test::ScopedEnv home("HOME", "/" + std::string(100, 'h'));
        EXPECT_EQ(GetHomeDirectory(buffer, sizeof buffer), -1);
    }
    std::ifstream(kMarker).good();
    Quarn::Test::ScopedEnv home("HOME", "/nonexistent/quarn-home");
    EXPECT_EQ(GetHomeDirectory(buffer, sizeof buffer), 0);
}

TEST(MacUtils, NoInputSourceWithoutAnXServer) {
    if (!Quarn::Test::InRerun()) {
        QUARN_RERUN_THROUGH({"env", "-u", "DISPLAY"});
        return;
    }
    EXPECT_EQ(CurrentInputSource(), -1);
    EXPECT_FALSE(SetInputSource(GetHashCode("English (US)")));
}

int serverGroup() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return -1;
    XkbStateRec state{};
    const int group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : -1;
    XCloseDisplay(display);
    return group;
}

TEST(MacUtils, InputSourcesAreTheKeyboardGroupsUnderXvfb) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("setxkbmap");
    // The overlay's own connection is open before the layout changes: Xvfb resets its keymap
    // when its last client leaves.
    const int32_t us = CurrentInputSource();
    EXPECT_EQ(us, GetHashCode("English (US)"));
    ASSERT_TRUE(Quarn::Test::RunCommand({"setxkbmap", "-layout", "us,de"}).ok());

    const int32_t german = GetHashCode("German");
    ASSERT_TRUE(SetInputSource(german));
    EXPECT_EQ(serverGroup(), 1);
    EXPECT_EQ(CurrentInputSource(), german);

    EXPECT_FALSE(SetInputSource(-1));
    EXPECT_FALSE(SetInputSource(GetHashCode("French")));
    EXPECT_EQ(serverGroup(), 1);
    ASSERT_TRUE(SetInputSource(us));
    EXPECT_EQ(serverGroup(), 0);
    EXPECT_EQ(CurrentInputSource(), us);
}

}  // namespace
