/*
 * Turns messages from the overlay service into changes of application state, hot keys, windows and
 * game facts, and builds the messages that go back. A message enters through handleIPCMessage,
 * which parses it by type and acts on it; window pixels do not travel in the message but are
 * fetched from the connection by window id, offset and size. Start opens the exchange: it is
 * answered with the render size, and the dimming background, window 0, is set up. While rendering
 * is disabled, messages that change windows, cursor or visibility have no effect, but hot keys,
 * pinning, logging and game facts are still taken. Code that works through a window pointer holds
 * the governor's guard for as long as it uses it.
 */
#include <api/ZelAPI.h>
#include <app/ZelApplication.h>
#include <game/GameLaunchInfo.h>
#include <input/ZelInput.h>
#include <logger/ZelLogger.h>
#include <opengl/OGLHook.h>

#include <ZelIPCClient.h>
#include <ZelIPCMessage.h>

#include <array>
#include <atomic>
#include <cstring>

// A macro rather than a function, so that __FILE__ and __LINE__ name the place of the warning.
#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

namespace {

using Type = ZelIPC::MessageType;

// An animation record is copied byte for byte into AnimPropertySet, so both sides must agree on
// its layout. The size check misses a change that keeps the size, such as two fields swapped; only
// a new version number reveals that.
constexpr uint32_t kAnimationVersion = 1;
constexpr uint32_t kBackgroundUpdateFlags = 0x1FF;

// Takes ownership of a message fresh from a createMsg call. Wrap a raw pointer once only: a second
// wrap would delete it twice.
std::shared_ptr<ZelIPCMessage> own(ZelIPCMessage* message) { return std::shared_ptr<ZelIPCMessage>(message); }

uint64_t steadyMicroseconds() { return AmbrelZel::UptimeNanoseconds() / 1000; }

// Reinterprets the bytes without copying, so the result is valid only as long as the bytes it was
// given.
const char16_t* utf16(const uint8_t* text) { return reinterpret_cast<const char16_t*>(text); }

// 32 x 32 pixels of black at alpha 0xAD.
const std::array<uint8_t, 4096>& backgroundImage() {
    // Built on the first call and shared afterwards; the language makes that first initialisation
    // safe between threads.
    static const std::array<uint8_t, 4096> image = [] {
        std::array<uint8_t, 4096> pixels{};
        // Four bytes a pixel with alpha last: indices 3, 7, up to 4095 are set, 1024 in all, and
        // the colour bytes keep their zeros.
        for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xAD;
        return pixels;
    }();
    return image;
}

}  // namespace

bool ZelApplication::handleIPCMessage(ZelIPCConnection* connection, std::shared_ptr<ZelIPCMessage> message,
                                      void* context) {
    if (message == nullptr) return false;
    // The context is an OGLHook::DevContext only in the hook mode, so the API test must guard the
    // cast. This runs before parsing, so even a message that is then ignored asks for rendering.
    if (!gIsZelAPIInUse && context != nullptr) static_cast<OGLHook::DevContext*>(context)->SetRequiresRendering();
    ZelIPC* const ipc = ZelIPC::instance();
    ZelIPCMessage* const m = message.get();
    AmbrelZel::GameLaunchInfo& info = AmbrelZel::gameInfo();
    switch (m->type()) {
    case Type::Start: {
        uint32_t toggleModifier = 255, toggleKey = 255, pinsModifier = 255, pinsKey = 255;
        uint32_t minWidth = 1024, minHeight = 720;
        const bool parsed =
                ipc->parseMsgStart(m, toggleModifier, toggleKey, pinsModifier, pinsKey, minWidth, minHeight);
        // Both sizes must be non-zero or neither is taken: 1280 x 0 leaves 1024 x 720 in force.
        // This stands before the test for disabled rendering, so a Start that has to wait still
        // sets the minimum.
        if (parsed && minWidth != 0 && minHeight != 0 && (minWidth != mMinWidth || minHeight != mMinHeight)) {
            mMinWidth = minWidth;
            mMinHeight = minHeight;
            ZEL_WARN("Setting new min resolution: %d x %d", static_cast<int>(minWidth), static_cast<int>(minHeight));
        }
        mReady = true;
        if (mRenderDisabled) {
            // Assigned rather than just set, so a later Start that cannot be parsed also discards
            // the keys held from an earlier one.
            mStartHotKeysHeld = parsed;
            if (parsed) {
                const uint32_t keys[4] = {toggleModifier, toggleKey, pinsModifier, pinsKey};
                std::memcpy(mStartHotKeys, keys, sizeof keys);
            }
            break;
        }
        mStarted = true;
        if (parsed) setHotKeyMessageHandler(toggleModifier, toggleKey, pinsModifier, pinsKey);
        // The message carries 16-bit sizes, so the render area must stay below 65536 each way;
        // 65536 itself would be sent as 0.
        send(own(ipc->createMsgScreenSize(static_cast<uint16_t>(mRenderWidth), static_cast<uint16_t>(mRenderHeight))));
        createBackgroundDisplay(context);
        break;
    }
    case Type::WindowUpdate: {
        const uint64_t t0 = steadyMicroseconds();
        uint32_t id = 0, flags = 0, frameId = 0;
        bool alwaysVisible = false, keyEventWidget = false, passMouse = false;
        uint8_t alpha = 0;
        int16_t x = 0, y = 0;
        uint16_t width = 0, height = 0;
        int64_t offset = 0;
        int32_t size = 0;
        uint64_t stamp = 0;
        if (!ipc->parseMsgWindowUpdateEx(m, id, alwaysVisible, keyEventWidget, passMouse, alpha, x, y, width, height,
                                         offset, size, flags, frameId, stamp)) {
            break;
        }
        // Fetched before the test for disabled rendering, so that the entry is taken and released
        // even when nothing is drawn. The holder lives to the end of the case, which keeps the
        // pixels valid during the update. A negative size asks for 0 bytes.
        ZelIPCImageBin::AutoReleaseContent image =
                connection != nullptr ? connection->GetImageData(static_cast<int32_t>(id), offset,
                                                                 static_cast<uint64_t>(size < 0 ? 0 : size))
                                      : ZelIPCImageBin::AutoReleaseContent();
        if (mRenderDisabled) break;
        // An entry that cannot be read (reused, out of range or empty) gives no pixels; the
        // window then takes only the geometry and flags.
        const auto* pixels = static_cast<const uint8_t*>(image.Get());
        ZelWindowGovernor& governor = ZelWindowGovernor::instance();
        // Held from the lookup to the end of the update, so that the window cannot be changed or
        // removed by another holder of the guard in between.
        governor.enter_ZelWindow_guard();
        getWindow(id)->update(context, alwaysVisible, keyEventWidget, passMouse, alpha, x, y, width, height, pixels,
                              pixels != nullptr ? size : 0, flags);
        // The span from t0 covers parsing, fetching the image, waiting for the guard and the
        // update. The report itself is sent after the guard is released, so that sending does not
        // hold up other users of the windows.
        const uint64_t t1 = steadyMicroseconds();
        governor.leave_ZelWindow_guard();
        if (mConnection != nullptr && (frameId != 0 || stamp != 0)) {
            // Clamped because the subtraction is unsigned: with t0 at 5300 a stamp of 5000 gives
            // 300, while a stamp of 5400 gives 0 instead of a huge number.
            const uint64_t delay = t0 > stamp ? t0 - stamp : 0;
            send(own(ipc->createMsgFrameConsumed(frameId, static_cast<uint32_t>(delay),
                                                 static_cast<uint32_t>(t1 - t0))));
        }
        break;
    }
    case Type::WindowUpdateRects: {
        uint32_t id = 0;
        std::vector<ZelRECT> rects;
        int64_t offset = 0;
        int32_t size = 0;
        // The rectangles are not applied to a window, but the message still names an image entry,
        // which has to be fetched to be released.
        if (connection != nullptr && ipc->parseMsgWindowUpdateRectsEx(m, id, rects, offset, size)) {
            // Handed back at once.
            connection->GetImageData(static_cast<int32_t>(id), offset, static_cast<uint64_t>(size < 0 ? 0 : size));
        }
        break;
    }
    case Type::ChangingHotkey: {
        bool changing = false;
        if (ipc->parseMsgChangingHotkey(m, changing)) mChangingHotKey = changing;
        break;
    }
    case Type::SetHotkey: {
        uint32_t toggleModifier = 255, toggleKey = 255, pinsModifier = 255, pinsKey = 255;
        if (ipc->parseMsgSetHotkey(m, toggleModifier, toggleKey, pinsModifier, pinsKey)) {
            // Cleared so that a delayed start does not put the older keys back over these.
            mStartHotKeysHeld = false;
            setHotKeyMessageHandler(toggleModifier, toggleKey, pinsModifier, pinsKey);
        }
        break;
    }
    case Type::SetCursor: {
        ZelIPC::CursorType cursor = ZelIPC::CursorArrow;
        if (mRenderDisabled || !ipc->parseMsgSetCursor(m, cursor)) break;
        // Remembered even while the overlay is hidden; the visible cursor changes at once only
        // when the overlay is wanted on screen.
        mCursorType = cursor;
        if (pendingToggle()) SetZelCursor(cursor, gIsZelAPIInUse);
        break;
    }
    case Type::SetZelMode: {
        bool on = false;
        if (mRenderDisabled || !ipc->parseMsgSetZelMode(m, on)) break;
        // Done before the comparison, because the overlay may already be hidden for lack of focus.
        // The host's request to close must then still stop it from reappearing when the focus
        // returns.
        if (!on) mWasActive = false;
        if (on != pendingToggle()) {
            if (on) mToggleHandled = false;
            // Stored before the callback, which is given the address of this state and so must
            // find the new value there. A request for the state already in force makes no
            // callback.
            setPendingToggle(on);
            AmbrelZelAPI::callZelAPICallback(&mPendingToggleState);
        }
        break;
    }
    case Type::OpenBrowser: {
        std::string url;
        if (mRenderDisabled || !ipc->parseMsgOpenBrowser(m, url)) break;
        if (!pendingToggle()) {
            setPendingToggle(true);
            AmbrelZelAPI::callZelAPICallback(&mPendingToggleState);
        }
        break;
    }
    case Type::NewWindow: {
        uint32_t id = 0, index = 0;
        if (mRenderDisabled || !ipc->parseMsgNewWindow(m, id, index)) break;
        getWindow(id);
        moveWindow(id, index);
        break;
    }
    case Type::MoveWindow: {
        uint32_t id = 0, index = 0;
        if (!mRenderDisabled && ipc->parseMsgMoveWindow(m, id, index)) moveWindow(id, index);
        break;
    }
    case Type::CloseWindow: {
        uint32_t id = 0;
        if (!mRenderDisabled && ipc->parseMsgCloseWindow(m, id)) closeWindow(id);
        break;
    }
    case Type::ResetWindows: {
        std::vector<uint32_t> ids;
        if (mRenderDisabled || !ipc->parseMsgResetWindows(m, ids)) break;
        // The background is refreshed first, and at the current render size, before the listed
        // windows are dealt with.
        createBackgroundDisplay(context);
        refreshWindows(ids);
        break;
    }
    case Type::IsPinning: {
        bool pinning = false;
        if (ipc->parseMsgIsPinning(m, pinning)) mIsPinning = pinning;
        break;
    }
    case Type::LoggingEnabled: {
        bool enabled = false;
        if (ipc->parseMsgLoggingEnabled(m, enabled)) ZelLogger::instance()->enableLogging(enabled);
        break;
    }
    case Type::WindowSetAnimation: {
        uint32_t id = 0, version = 0, animationContext = 0;
        const uint8_t* record = nullptr;
        uint64_t recordSize = 0;
        if (mRenderDisabled || !ipc->parseMsgWindowSetAnimation(m, id, version, animationContext, record, recordSize))
            break;
        // All three conditions must hold before the copy, as it always reads
        // sizeof(AnimPropertySet) bytes. memcpy also spares the record from having to be aligned
        // for the structure.
        if (version == kAnimationVersion && recordSize == sizeof(AnimPropertySet) && record != nullptr) {
            AnimPropertySet set;
            std::memcpy(&set, record, sizeof set);
            ZelWindowGovernor& governor = ZelWindowGovernor::instance();
            governor.enter_ZelWindow_guard();
            getWindow(id)->setAnimProps(static_cast<int32_t>(animationContext), set);
            governor.leave_ZelWindow_guard();
        } else {
            static std::atomic<bool> warned{false};
            // exchange returns the previous value, so one thread alone sees false and the warning
            // appears once per process, however many records mismatch.
            if (!warned.exchange(true)) {
                ZEL_WARN("ZelIPC::MSG_WINDOW_SET_ANIMATION mismatch data (version=%d/%d, size=%d/%d)",
                         static_cast<int>(version), static_cast<int>(kAnimationVersion), static_cast<int>(recordSize),
                         static_cast<int>(sizeof(AnimPropertySet)));
            }
        }
        break;
    }
    case Type::GameRequestInfo:
        if (ipc->parseMsgGameRequestInfo(m)) sendGameInfo();
        break;
    case Type::GameProductId:
    case Type::GameAchievementSetId:
    case Type::GameExecutablePath:
    case Type::GameTitle:
    case Type::GameDefaultURL:
    case Type::GameMasterTitle:
    case Type::GameMasterTitleOverride: {
        const uint8_t* text = nullptr;
        uint64_t length = 0;
        // The seven text messages share this chain, and the first parser to accept the message
        // decides which field is set. It therefore relies on each parser refusing the other types.
        if (ipc->parseMsgGameProductId(m, text, length)) {
            info.setProductId(utf16(text), length);
        } else if (ipc->parseMsgGameAchievementSetId(m, text, length)) {
            info.setAchievementSetId(utf16(text), length);
        } else if (ipc->parseMsgGameExecutablePath(m, text, length)) {
            info.setExecutablePath(utf16(text), length);
        } else if (ipc->parseMsgGameTitle(m, text, length)) {
            info.setTitle(utf16(text), length);
        } else if (ipc->parseMsgGameDefaultURL(m, text, length)) {
            info.setDefaultURL(utf16(text), length);
        } else if (ipc->parseMsgGameMasterTitle(m, text, length)) {
            info.setMasterTitle(utf16(text), length);
        } else if (ipc->parseMsgGameMasterTitleOverride(m, text, length)) {
            info.setMasterTitleOverride(utf16(text), length);
        }
        break;
    }
    case Type::GameInitialInfoComplete:
        if (ipc->parseMsgGameInitialInfoComplete(m)) info.setIsValid(true);
        break;
    default: break;
    }
    return false;
}

void ZelApplication::createBackgroundDisplay(void* context) {
    ZelWindowGovernor& governor = ZelWindowGovernor::instance();
    governor.enter_ZelWindow_guard();
    const std::array<uint8_t, 4096>& image = backgroundImage();
    bool created = false;
    ZelWindow* const window = getWindow(0, &created);
    moveWindow(0, 0);
    // Start and ResetWindows both lead here, so the window often exists already; its open and
    // close animations are set only when it is new.
    if (created) {
        AnimPropertySet set;
        set.curves[ALPHA] = AnimCurve{CurveSine, 300};
        set.curves[CUSTOM] = AnimCurve{0, 300};
        window->setAnimProps(AnimContextOpen, set);
        window->setAnimProps(AnimContextClose, set);
    }
    window->update(context, false, false, false, 255, 0, 0, 32, 32, image.data(), static_cast<int32_t>(image.size()),
                   kBackgroundUpdateFlags);
    window->updateAnimValue(CUSTOM, 1000);
    // Must follow the update, which gives the window the image's own 32 x 32 size; the resize then
    // stretches it over the whole render area.
    window->resize(mRenderWidth, mRenderHeight);
    governor.leave_ZelWindow_guard();
}

void ZelApplication::sendGameInfo() {
    if (mConnection == nullptr) return;
    ZelIPC* const ipc = ZelIPC::instance();
    const AmbrelZel::GameLaunchInfo& info = AmbrelZel::gameInfo();
    // With an empty product id no texts are sent, but the completion message below still goes out,
    // so the service is not left waiting for an answer.
    if (info.productId()[0] != 0) {
        using Builder = ZelIPCMessage* (ZelIPC::*)(const void*, uint64_t);
        // Pairs each text with the member function that builds its message; a new text needs just
        // one more row here.
        const std::pair<Builder, const char16_t*> texts[] = {
                {&ZelIPC::createMsgGameProductId, info.productId()},
                {&ZelIPC::createMsgGameAchievementSetId, info.achievementSetId()},
                {&ZelIPC::createMsgGameExecutablePath, info.executablePath()},
                {&ZelIPC::createMsgGameDefaultURL, info.defaultURL()},
                {&ZelIPC::createMsgGameTitle, info.title()},
                {&ZelIPC::createMsgGameMasterTitle, info.masterTitle()},
                {&ZelIPC::createMsgGameMasterTitleOverride, info.masterTitleOverride()},
        };
        for (const auto& [build, text] : texts) mConnection->send(own((ipc->*build)(text, AmbrelZel::gliStrlen(text))));
    }
    mConnection->send(own(ipc->createMsgGameRequestInfoComplete()));
}

std::shared_ptr<ZelIPCMessage> ZelApplication::changedBroadcastStats() {
    AmbrelZel::GameLaunchInfo& info = AmbrelZel::gameInfo();
    // Null means nothing new. Since reading clears the change, a caller that drops the returned
    // message loses those figures until the next change.
    if (!info.broadcastStatsChanged()) return nullptr;
    bool enabled = false;
    uint64_t value = 0;
    const char16_t* text = nullptr;
    uint32_t a = 0, b = 0;
    info.broadcastStats(enabled, value, text, a, b);
    return own(ZelIPC::instance()->createMsgBroadcastStats(enabled, value, a, b, text, AmbrelZel::gliStrlen(text)));
}

void ZelApplication::sendBroadcastStatus(bool flag1, bool flag2, const std::string& text1, const std::string& text2) {
    ZelIPC* const ipc = ZelIPC::instance();
    if (const auto stats = changedBroadcastStats()) {
        if (mConnection != nullptr) mConnection->send(stats);
        if (mConnection == nullptr || !mConnection->send(stats)) ZEL_WARN("ZelApplication broadcast message was lost!");
    }
    // The status is sent whatever became of the statistics. The null test comes first, so send is
    // not called without a connection, and a missing connection is logged like a failed send.
    if (mConnection == nullptr || !mConnection->send(own(ipc->createMsgBroadcastStatus(flag1, flag2, text1, text2))))
        ZEL_WARN("ZelApplication broadcast message was lost!");
}

// A failure is logged and not retried; the caller gets no result, so it cannot tell that the value
// was lost.
void ZelApplication::sendBroadcastStreamInfo(int32_t value) {
    if (mConnection == nullptr || !mConnection->send(own(ZelIPC::instance()->createMsgBroadcastStreamInfo(value))))
        ZEL_WARN("ZelApplication broadcast message was lost!");
}

void ZelApplication::sendBroadcastError(int32_t value1, int32_t value2) {
    if (mConnection == nullptr || !mConnection->send(own(ZelIPC::instance()->createMsgBroadcastError(value1, value2))))
        ZEL_WARN("ZelApplication error message was lost!");
}

void ZelApplication::sendBroadcastOptEncoderAvailable(bool available) {
    if (mConnection == nullptr ||
        !mConnection->send(own(ZelIPC::instance()->createMsgBroadcastOptEncoderAvailable(available))))
        ZEL_WARN("ZelApplication error message was lost!");
}
