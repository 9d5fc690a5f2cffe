#pragma once

// The overlay application as a game drives it: the test is the game, calling render every frame
// with a recording surface, and the overlay host is a ZelIPCServer in the test process that
// records what the game sends. Frame times come from the test's clock.

#include <api/ZelAPI.h>
#include <app/IntervalKeeper.h>
#include <app/ZelApplication.h>
#include <debug/ZelInfoDisplay.h>
#include <game/GameLaunchInfo.h>
#include <input/ZelInput.h>
#include <logger/ZelLogger.h>
#include <mac/MacUtils.h>
#include <opengl/OGLHook.h>
#include <telemetry/TelemetryDispatcher.h>
#include <view/ZelViewTracking.h>
#include <view/ZelWindowSystem.h>
#include <window/ZelWindowGovernor.h>

#include <ZelIPC.h>
#include <ZelIPCClient.h>
#include <ZelIPCMessage.h>
#include <ZelIPCServer.h>

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ZelApplicationTestPeer {
    static ZelIPCClient* connection(ZelApplication& app) { return app.mConnection; }
    static bool* shownFlag(ZelApplication& app) { return &app.mIsActive; }
    static bool* requestFlag(ZelApplication& app) { return &app.mPendingToggleState; }
    static bool shown(ZelApplication& app) { return app.mIsActive; }
    static bool ready(ZelApplication& app) { return app.mReady; }
    static bool started(ZelApplication& app) { return app.mStarted; }
    static bool resetPending(ZelApplication& app) { return app.mResetPending; }
    static uint8_t toggleModifier(ZelApplication& app) { return app.mToggleModifier; }
    static uint8_t hotKeyGrace(ZelApplication& app) { return app.mHotKeyGrace; }
    static bool ignoreNextKeyUp(ZelApplication& app) { return app.mIgnoreNextKeyUp; }
    static std::array<uint8_t, 4> hotKeys(ZelApplication& app) {
        return {app.mToggleModifier, app.mToggleKey, app.mPinsModifier, app.mPinsKey};
    }
    static void forgetProcessState() {
        ZelApplication::sReportedWidth = ZelApplication::sReportedHeight = 0;
        ZelApplication::sWindowWidth = ZelApplication::sWindowHeight = 0;
        ZelApplication::sWindowCountReports->clear();
    }
};

namespace ZelAppFixture {

using namespace std::chrono_literals;
using Peer = ZelApplicationTestPeer;
using Type = ZelIPC::MessageType;

constexpr auto kBound = 120s;
constexpr uint64_t kFrameNs = 20000000;        // 20 ms
constexpr uint64_t kSurfaceUpdateNs = 250000;  // what a surface update costs on the test's clock
inline std::atomic<uint64_t> gSurfaceCostNs{kSurfaceUpdateNs};

inline std::atomic<uint64_t> gNowNs{100000000000ull};  // 100 s of up time
inline uint64_t TestNanoseconds() { return gNowNs.load(); }
inline uint32_t TestMilliseconds() { return static_cast<uint32_t>(gNowNs.load() / 1000000); }
inline uint64_t NowUs() { return gNowNs.load() / 1000; }

inline ZelIPC* ipc() { return ZelIPC::instance(); }
inline std::shared_ptr<ZelIPCMessage> own(ZelIPCMessage* message) { return std::shared_ptr<ZelIPCMessage>(message); }

// What the surfaces saw, on the game's thread.
struct SurfaceEvent {
    std::string what;  // "update", "render", "delete"
    uint32_t id = 0;
    uint32_t flags = 0;
    int32_t width = 0, height = 0, size = 0;
    std::vector<uint8_t> pixels;  // empty for no pixels
    uint64_t atUs = 0;            // the clock when it came
};
inline std::vector<SurfaceEvent> gSurface;

class RecordingSurface : public ZelSurface {
public:
    explicit RecordingSurface(ZelWindow* window) : mWindow(window) {}
    ~RecordingSurface() override { gSurface.push_back(event("delete")); }
    void render(void*) override { gSurface.push_back(event("render")); }
    bool isValid() const override { return true; }
    void update(void*, uint8_t, int32_t width, int32_t height, const uint8_t* pixels, int32_t size,
                uint32_t flags) override {
        SurfaceEvent update = event("update");
        update.flags = flags;
        update.width = width;
        update.height = height;
        update.size = size;
        if (pixels != nullptr && size > 0) update.pixels.assign(pixels, pixels + size);
        gSurface.push_back(std::move(update));
        gNowNs += gSurfaceCostNs.load();
    }

private:
    SurfaceEvent event(const char* what) const {
        SurfaceEvent made;
        made.what = what;
        made.id = mWindow->id();
        made.atUs = NowUs();
        return made;
    }

    ZelWindow* mWindow;
};

inline ZelSurface* RecordingFactory(TelemetryRenderer, void*, ZelWindow* window) {
    return new RecordingSurface(window);
}

inline std::vector<SurfaceEvent> updatesOf(uint32_t id) {
    std::vector<SurfaceEvent> found;
    for (const SurfaceEvent& event : gSurface) {
        if (event.what == "update" && event.id == id) found.push_back(event);
    }
    return found;
}

// The visibility callback's calls.
inline std::vector<std::pair<bool*, bool>> gVisibility;
inline void Visibility(bool* flag) { gVisibility.emplace_back(flag, *flag); }

// The overlay host: records every message of the game; while held, its thread stays inside the
// handler (so the game's queue toward it fills).
class Host : public ZelIPCHandler {
public:
    explicit Host(const char* service = ZelIPC::kOverlayServiceName,
                  uint64_t imageBinSize = ZelIPC::kOverlayImageBinSize)
        : mServer(service, imageBinSize, nullptr, nullptr) {
        mServer.setHandler(this);
        mStarted = mServer.start();
    }
    ~Host() override {
        release();
        mServer.stop();
    }
    bool started() const { return mStarted; }

    void handleConnect(ZelIPCConnection* connection) override {
        {
            std::lock_guard lock(mMutex);
            mConnection = connection;
            ++mConnects;
        }
        mChanged.notify_all();
    }
    void handleDisconnect(ZelIPCConnection* connection, void*) override {
        {
            std::lock_guard lock(mMutex);
            if (mConnection == connection) mConnection = nullptr;
        }
        mChanged.notify_all();
    }
    bool handleIPCMessage(ZelIPCConnection*, std::shared_ptr<ZelIPCMessage> message, void*) override {
        std::unique_lock lock(mMutex);
        mReceived.push_back(std::move(message));
        ++mInHandler;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return !mHold; });
        --mInHandler;
        return false;
    }

    bool send(ZelIPCMessage* raw) {
        std::lock_guard lock(mMutex);
        return mConnection != nullptr && mConnection->send(own(raw));
    }
    int connects() {
        std::lock_guard lock(mMutex);
        return mConnects;
    }
    int64_t outstandingImages() {
        std::lock_guard lock(mMutex);
        return mConnection != nullptr ? mConnection->outstandingImages() : -1;
    }
    std::vector<std::shared_ptr<ZelIPCMessage>> received() {
        std::lock_guard lock(mMutex);
        return mReceived;
    }
    std::vector<std::shared_ptr<ZelIPCMessage>> of(Type type) {
        std::vector<std::shared_ptr<ZelIPCMessage>> found;
        for (auto& message : received()) {
            if (message->type() == type) found.push_back(message);
        }
        return found;
    }
    void hold() {
        std::lock_guard lock(mMutex);
        mHold = true;
    }
    void release() {
        {
            std::lock_guard lock(mMutex);
            mHold = false;
        }
        mChanged.notify_all();
    }
    // Held: waits until its thread stays inside the handler, so that it reads nothing more (false
    // when the bound passed first). Until then it may still take what the game sent.
    bool waitInHandler() {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kBound, [this] { return mInHandler > 0; });
    }
    // Waits until a message of the type has come in (or the bound passed).
    bool waitHeld() {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kBound, [this] { return !mReceived.empty(); });
    }

private:
    ZelIPCServer mServer;
    bool mStarted = false;
    std::mutex mMutex;
    std::condition_variable mChanged;
    ZelIPCConnection* mConnection = nullptr;                // guarded by mMutex
    int mConnects = 0;                                      // guarded by mMutex
    bool mHold = false;                                     // guarded by mMutex
    int mInHandler = 0;                                     // guarded by mMutex
    std::vector<std::shared_ptr<ZelIPCMessage>> mReceived;  // guarded by mMutex
};

// The game: its folders, clock, log and surfaces, the application and a host.
// The game owns the focus and its window has it, whatever X server the test has (or none).
class FocusedWindows final : public AmbrelZel::WindowSystem {
public:
    bool frame(uintptr_t, AmbrelZel::WindowFrame&) override { return false; }
    bool hasFocus(uintptr_t) override { return true; }
    bool focusInProcess() override { return true; }
    uintptr_t currentDrawable() override { return 0; }
};
inline FocusedWindows gFocusedWindows;

class Game {
public:
    Game() {
        ::mkdir((mDir / "run").c_str(), 0700);
        ::chmod((mDir / "run").c_str(), 0700);
        gNowNs = 100000000000ull;
        AmbrelZel::SetUptimeSource(&TestNanoseconds);
        ZelIPCClient::SetUptimeClock(&TestMilliseconds);
        mLogger = new ZelLogger("Zel");
        mLogger->enableLogging(true);
        ZelLogger::setInstance(mLogger);
        mLogger->startAsyncMode();
        ZelApplication::setLogSwitch([] { return true; });
        ZelWindow::setSurfaceFactory(&RecordingFactory);
        gIsZelAPIInUse = true;
        gSurface.clear();
        gSurfaceCostNs = kSurfaceUpdateNs;
        gVisibility.clear();
        AmbrelZelAPI::visibilityCallback = &Visibility;
        Peer::forgetProcessState();
        std::memset(gZelKeyboardData, 0, sizeof gZelKeyboardData);
        std::memset(InputKeyState(), 0, 256);
        AmbrelZel::SetWindowSystem(&gFocusedWindows);
        SetMainZelWindow(reinterpret_cast<void*>(uintptr_t{1}));
    }
    ~Game() {
        ZelApplication::deleteInstance();
        ZelWindowGovernor& governor = ZelWindowGovernor::instance();
        governor.prepareForCompleteCleanup();
        governor.clear(nullptr);
        mHost.reset();
        ZelLogger::setInstance(nullptr);
        ZelWindow::setSurfaceFactory(nullptr);
        ZelApplication::setLogSwitch(nullptr);
        AmbrelZel::SetUptimeSource(nullptr);
        ZelIPCClient::SetUptimeClock(nullptr);
        AmbrelZelAPI::visibilityCallback = nullptr;
        SetFrontProcessOverride(-1);
        SetMainZelWindow(nullptr);
        AmbrelZel::SetWindowSystem(nullptr);
        gIsZelAPIInUse = false;
        ZelInfoDisplay::mAllowed = false;
    }

    Host& host() { return *mHost; }
    ZelApplication& app() { return *mApp; }

    // A host, then the application connected to it.
    void launch() {
        mHost = std::make_unique<Host>();
        ASSERT_TRUE(mHost->started());
        create();
        ASSERT_TRUE(waitConnected(1));
    }
    // A host only: the application is made by a rendering context's first draw (adopt).
    void serve() {
        mHost = std::make_unique<Host>();
        ASSERT_TRUE(mHost->started());
    }
    void adopt() {
        mApp = ZelApplication::instance();
        ASSERT_NE(mApp, nullptr);
        ASSERT_TRUE(waitConnected(1));
    }
    // What a frame draws with in place of render (a rendering context's draw).
    void drawWith(std::function<void()> draw) { mDraw = std::move(draw); }
    void killHost() { mHost.reset(); }
    void restartHost() {
        mHost = std::make_unique<Host>();
        ASSERT_TRUE(mHost->started());
    }
    void create() { mApp = ZelApplication::createInstance(TelemetryRenderer::Callback, nullptr, nullptr); }
    // The host's connect count reaching n; a failed attempt is retried 10 s later on the clock.
    bool waitConnected(int n) {
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < end) {
            if (mHost->connects() >= n) return true;
            if (Peer::connection(*mApp)->isBroken()) {
                gNowNs += 10000000000ull;
                mApp->checkPipe();
            }
            std::this_thread::yield();
        }
        return false;
    }
    bool connected() { return !Peer::connection(*mApp)->isBroken(); }

    // One frame as a drawing path runs it.
    void frame(uint64_t ns = kFrameNs) {
        gNowNs += ns;
        if (mDraw) {
            if (ZelApplication* app = ZelApplication::instance(); app != nullptr) app->checkPipe();
            mDraw();
            mApp = ZelApplication::instance();
            return;
        }
        mApp->checkPipe();
        mApp->render(&mContext);
    }
    // Frames until the condition holds.
    bool pump(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < end) {
            frame();
            if (done()) return true;
            std::this_thread::yield();
        }
        return false;
    }
    // Frames until the host has n messages of the type.
    bool pumpUntil(Type type, size_t n = 1) {
        return pump([&] { return mHost->of(type).size() >= n; });
    }
    // Everything the host sent so far has been handled and answered: a GameRequestInfo's
    // GameRequestInfoComplete comes after every answer to earlier messages.
    bool sync() {
        const size_t n = mHost->of(Type::GameRequestInfoComplete).size();
        if (!mHost->send(ipc()->createMsgGameRequestInfo())) return false;
        return pumpUntil(Type::GameRequestInfoComplete, n + 1);
    }
    // Start with the render area 1280 x 800, answered by ScreenSize, and the focus reported.
    void start() {
        mApp->setScreenSize(1280, 800);
        ASSERT_TRUE(mHost->send(ipc()->createMsgStart(0x38, 0x7A, 0x38, 0x78, 0, 0)));
        ASSERT_TRUE(pumpUntil(Type::ScreenSize));
        ASSERT_TRUE(pumpUntil(Type::ZelFocus));
    }
    std::string order() {
        char ids[256] = {};
        mApp->getWindowIDs(ids, sizeof ids);
        return ids;
    }
    bool pumpOrder(const std::string& wanted) {
        return pump([&] { return order() == wanted; });
    }

    std::string log() {
        ZelLogger::setInstance(nullptr);
        const std::string self = Quarn::Test::SelfPath();
        return Quarn::Test::ReadFile(mDir / ("data/Ambrel/Logs/Zel_Log." + self.substr(self.rfind('/') + 1) + "_" +
                                             std::to_string(::getpid()) + ".txt"));
    }

private:
    Quarn::Test::TempDir mDir{"zel-app"};
    Quarn::Test::ScopedEnv mRuntime{"XDG_RUNTIME_DIR", mDir / "run"};
    Quarn::Test::ScopedEnv mData{"XDG_DATA_HOME", mDir / "data"};
    Quarn::Test::ScopedEnv mHomeDir{"HOME", mDir.path()};
    Quarn::Test::ScopedEnv mServices{"QUARN_MACH_SERVICES", nullptr};
    ZelLogger* mLogger = nullptr;
    std::unique_ptr<Host> mHost;
    ZelApplication* mApp = nullptr;
    // The hook mode draws with a render context.
    OGLHook::DevContext mContext;
    std::function<void()> mDraw;
};

inline size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

inline std::pair<uint16_t, uint16_t> sizeOf(const std::shared_ptr<ZelIPCMessage>& message, bool reset = false) {
    uint16_t width = 0, height = 0;
    if (reset) {
        ipc()->parseMsgReset(message.get(), width, height);
    } else {
        ipc()->parseMsgScreenSize(message.get(), width, height);
    }
    return {width, height};
}

inline std::pair<uint16_t, uint16_t> Size(uint16_t width, uint16_t height) { return {width, height}; }

inline bool modeOf(const std::shared_ptr<ZelIPCMessage>& message) {
    bool on = false;
    ipc()->parseMsgZelMode(message.get(), on);
    return on;
}

inline bool focusOf(const std::shared_ptr<ZelIPCMessage>& message) {
    bool focused = false;
    uint16_t width = 0, height = 0;
    ipc()->parseMsgZelFocus(message.get(), focused, width, height);
    return focused;
}

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

}  // namespace ZelAppFixture
