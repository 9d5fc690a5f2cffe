#pragma once

// The overlay IPC's message catalogue: the message types, the value types the two ends share,
// and for every message a builder and a parser of its payload. The same code serves the game and
// the overlay host: each builds what it sends and parses what it receives.
//
// Builders allocate a new ZelIPCMessage (the caller owns it) and append the fields in order.
// Parsers return true exactly when the message has their type; they then read the fields from
// the start of the payload into the outputs. A field whose bytes the payload lacks keeps the
// caller's value (bytes that are there are taken, little-endian). A count (of text bytes,
// rectangles or window ids) that the rest of the payload cannot hold makes the parser return
// false with its outputs untouched. Pointer outputs point into the payload and live as long as
// the message.

#include <cstdint>
#include <string>
#include <vector>

namespace Ambrel {
class ILogger;
class ITelemetry;
}  // namespace Ambrel
class ZelIPCClient;
class ZelIPCMessage;
class ZelIPCProxy;
class ZelIPCProxyHost;
class ZelIPCServer;
struct ZelIPCProxyConfig;

// A rectangle record that the overlay carries whole (four 64-bit values).
struct ZelRECT {
    int64_t left = 0;
    int64_t top = 0;
    int64_t right = 0;
    int64_t bottom = 0;
};
static_assert(sizeof(ZelRECT) == 32);

class ZelIPC {
public:
    enum class MessageType : uint32_t {
        Start = 1,
        WindowUpdate = 2,       // also WindowUpdateEx
        WindowUpdateRects = 3,  // also WindowUpdateRectsEx
        ChangingHotkey = 4,
        SetHotkey = 5,
        SetCursor = 6,
        Stop = 7,
        SetZelMode = 8,
        OpenBrowser = 9,
        NewWindow = 10,
        MoveWindow = 11,
        CloseWindow = 12,
        ResetWindows = 13,
        Broadcast = 15,
        BroadcastMicVolume = 16,
        BroadcastGameVolume = 17,
        BroadcastMicMuted = 18,
        BroadcastGameMuted = 19,
        IsPinning = 21,
        LoggingEnabled = 22,
        WindowSetAnimation = 23,
        InputEvent = 256,
        ScreenSize = 257,
        Reset = 258,
        ZelMode = 259,
        ZelFocus = 260,
        ZelKeyboardLanguage = 261,
        BroadcastStatus = 262,
        BroadcastError = 263,
        BroadcastUserName = 264,
        BroadcastDisplayName = 265,
        BroadcastStreamInfo = 266,
        BroadcastResetStats = 267,
        BroadcastStats = 268,
        BroadcastOptEncoderAvailable = 269,
        GameStats = 270,
        TogglePins = 271,
        UserZelOpenAttemptIgnored = 272,
        ZelEnableInfoWindow = 273,
        GameRequestInfo = 274,
        GameRequestInfoComplete = 275,
        GameProductId = 276,
        GameAchievementSetId = 277,
        GameExecutablePath = 278,
        GameTitle = 279,
        GameDefaultURL = 280,
        GameMasterTitle = 281,
        GameMasterTitleOverride = 282,
        GameInitialInfoComplete = 285,
        FrameConsumed = 286,
        KeyboardEvent = 287,
        TelemetryRecord = 288,  // the telemetry channel's records, built with createMessage
        ReleaseBuffer = 512,
    };

    enum InputEventType : int32_t {
        MouseMove = 1,
        LeftButtonDown = 2,
        LeftButtonUp = 3,
        RightButtonDown = 4,
        RightButtonUp = 5,
        OtherButtonDown = 6,
        OtherButtonUp = 7,
        LeftButtonDoubleClick = 8,
        RightButtonDoubleClick = 9,
        MouseWheel = 10,
        KeyboardData = 11,
    };

    enum CursorType : uint32_t {
        CursorDefault = 0,
        CursorArrow = 1,
        CursorCross = 2,
        CursorHand = 3,
        CursorIBeam = 4,
        CursorSizeAll = 5,
        CursorSizeNESW = 6,
        CursorSizeNS = 7,
        CursorSizeNWSE = 8,
        CursorSizeWE = 9,
    };

    // What the input hooks produce. MouseMove: data1/data2 are the low and high 32 bits of the
    // event time (ns since boot); MouseWheel: the two scroll deltas; KeyboardData: x is the byte
    // count of the serialized key event beside the record.
    struct InputEvent {
        InputEventType type = MouseMove;
        int32_t x = 0;
        int32_t y = 0;
        int32_t data1 = 0;
        int32_t data2 = 0;
    };

    // Bit 0x800 of the WindowUpdate flags: frame id and send time follow.
    static constexpr uint32_t kWindowUpdateHasFrameInfo = 0x800;
    // The most window ids ResetWindows carries (4 + 4 * 253 = 1016 payload bytes).
    static constexpr size_t kMaxResetWindowIds = 253;

    // The one object, made on first use.
    static ZelIPC* instance();
    virtual ~ZelIPC();
    ZelIPC(const ZelIPC&) = delete;
    ZelIPC& operator=(const ZelIPC&) = delete;

    // The ends of a connection; the caller owns the result. The game's overlay channel is
    // "quarn.ambrel.zel" with a bin of kOverlayImageBinSize, its telemetry channel
    // "quarn.ambrel.tel" with kTelemetryImageBinSize.
    ZelIPCClient* createClient(const char* name, uint64_t imageBinSize, Ambrel::ILogger* logger,
                               Ambrel::ITelemetry* telemetry);
    ZelIPCServer* createServer(const char* name, uint64_t imageBinSize, Ambrel::ILogger* logger,
                               Ambrel::ITelemetry* telemetry);
    ZelIPCProxyHost* createProxyHost(const char* name, uint64_t imageBinSize, Ambrel::ILogger* logger,
                                     Ambrel::ITelemetry* telemetry);
    // The agent's relay, with the configuration moved in.
    ZelIPCProxy* createProxy(ZelIPCProxyConfig config);

    static constexpr const char* kOverlayServiceName = "quarn.ambrel.zel";
    static constexpr const char* kTelemetryServiceName = "quarn.ambrel.tel";
    static constexpr uint64_t kOverlayImageBinSize = 104857600;
    static constexpr uint64_t kTelemetryImageBinSize = 256;

    // A message of any type from a ready payload.
    ZelIPCMessage* createMessage(MessageType type, const void* data, uint64_t length);

    // 1 Start (host to game).
    ZelIPCMessage* createMsgStart(uint32_t hotkeyModifier, uint32_t hotkeyKey, uint32_t secondHotkeyModifier,
                                  uint32_t secondHotkeyKey, uint32_t minimumWidth, uint32_t minimumHeight);
    bool parseMsgStart(ZelIPCMessage* message, uint32_t& hotkeyModifier, uint32_t& hotkeyKey,
                       uint32_t& secondHotkeyModifier, uint32_t& secondHotkeyKey, uint32_t& minimumWidth,
                       uint32_t& minimumHeight);

    // 2 WindowUpdate, the in-process form with the image bytes inline; the builder sets 0x800
    // and writes frame id and send time. The parser takes the bit off the flags.
    ZelIPCMessage* createMsgWindowUpdate(uint32_t windowId, bool a, bool b, bool c, uint8_t alpha, int16_t x, int16_t y,
                                         uint16_t width, uint16_t height, uint32_t flags, uint32_t frameId,
                                         uint64_t sendTime, const void* image, uint64_t imageSize);
    bool parseMsgWindowUpdate(ZelIPCMessage* message, uint32_t& windowId, bool& a, bool& b, bool& c, uint8_t& alpha,
                              int16_t& x, int16_t& y, uint16_t& width, uint16_t& height, uint32_t& flags,
                              uint32_t& frameId, uint64_t& sendTime, const uint8_t*& image, uint64_t& imageSize);
    // 2 WindowUpdateEx: the image as an offset and size into the connection's image bin.
    ZelIPCMessage* createMsgWindowUpdateEx(uint32_t windowId, bool a, bool b, bool c, uint8_t alpha, int16_t x,
                                           int16_t y, uint16_t width, uint16_t height, int64_t imageOffset,
                                           int32_t imageSize, uint32_t flags, uint32_t frameId, uint64_t sendTime);
    bool parseMsgWindowUpdateEx(ZelIPCMessage* message, uint32_t& windowId, bool& a, bool& b, bool& c, uint8_t& alpha,
                                int16_t& x, int16_t& y, uint16_t& width, uint16_t& height, int64_t& imageOffset,
                                int32_t& imageSize, uint32_t& flags, uint32_t& frameId, uint64_t& sendTime);

    // 3 WindowUpdateRects (image inline) and WindowUpdateRectsEx (image in the bin).
    ZelIPCMessage* createMsgWindowUpdateRects(uint32_t windowId, const std::vector<ZelRECT>& rects, const void* image,
                                              uint64_t imageSize);
    bool parseMsgWindowUpdateRects(ZelIPCMessage* message, uint32_t& windowId, std::vector<ZelRECT>& rects,
                                   const uint8_t*& image, uint64_t& imageSize);
    ZelIPCMessage* createMsgWindowUpdateRectsEx(uint32_t windowId, const std::vector<ZelRECT>& rects,
                                                int64_t imageOffset, int32_t imageSize);
    bool parseMsgWindowUpdateRectsEx(ZelIPCMessage* message, uint32_t& windowId, std::vector<ZelRECT>& rects,
                                     int64_t& imageOffset, int32_t& imageSize);

    // 4 to 13.
    ZelIPCMessage* createMsgChangingHotkey(bool changing);
    bool parseMsgChangingHotkey(ZelIPCMessage* message, bool& changing);
    ZelIPCMessage* createMsgSetHotkey(uint32_t hotkeyModifier, uint32_t hotkeyKey, uint32_t secondHotkeyModifier,
                                      uint32_t secondHotkeyKey);
    bool parseMsgSetHotkey(ZelIPCMessage* message, uint32_t& hotkeyModifier, uint32_t& hotkeyKey,
                           uint32_t& secondHotkeyModifier, uint32_t& secondHotkeyKey);
    ZelIPCMessage* createMsgSetCursor(CursorType cursor);
    bool parseMsgSetCursor(ZelIPCMessage* message, CursorType& cursor);
    ZelIPCMessage* createMsgStop();
    bool parseMsgStop(ZelIPCMessage* message);
    ZelIPCMessage* createMsgSetZelMode(bool on);
    bool parseMsgSetZelMode(ZelIPCMessage* message, bool& on);
    ZelIPCMessage* createMsgOpenBrowser(const std::string& url);
    // Empties url first, whatever the type.
    bool parseMsgOpenBrowser(ZelIPCMessage* message, std::string& url);
    ZelIPCMessage* createMsgNewWindow(uint32_t windowId, uint32_t value);
    bool parseMsgNewWindow(ZelIPCMessage* message, uint32_t& windowId, uint32_t& value);
    ZelIPCMessage* createMsgMoveWindow(uint32_t windowId, uint32_t target);
    bool parseMsgMoveWindow(ZelIPCMessage* message, uint32_t& windowId, uint32_t& target);
    ZelIPCMessage* createMsgCloseWindow(uint32_t windowId);
    bool parseMsgCloseWindow(ZelIPCMessage* message, uint32_t& windowId);
    // More than kMaxResetWindowIds ids are written as count 0 and no ids.
    ZelIPCMessage* createMsgResetWindows(const std::vector<uint32_t>& windowIds);
    // Appends the ids to windowIds (without emptying it).
    bool parseMsgResetWindows(ZelIPCMessage* message, std::vector<uint32_t>& windowIds);
    bool parseMsgResetWindows(ZelIPCMessage* message);

    // 15 to 19.
    ZelIPCMessage* createMsgBroadcast(bool flag1, int32_t value1, int32_t value2, int32_t value3, int32_t value4,
                                      bool flag2, bool flag3, bool flag4, int32_t value5, bool flag5, int32_t value6,
                                      bool flag6, const std::string& text);
    bool parseMsgBroadcast(ZelIPCMessage* message, bool& flag1, int32_t& value1, int32_t& value2, int32_t& value3,
                           int32_t& value4, bool& flag2, bool& flag3, bool& flag4, int32_t& value5, bool& flag5,
                           int32_t& value6, bool& flag6, std::string& text);
    ZelIPCMessage* createMsgBroadcastMicVolume(int32_t volume);
    bool parseMsgBroadcastMicVolume(ZelIPCMessage* message, int32_t& volume);
    ZelIPCMessage* createMsgBroadcastGameVolume(int32_t volume);
    bool parseMsgBroadcastGameVolume(ZelIPCMessage* message, int32_t& volume);
    ZelIPCMessage* createMsgBroadcastMicMuted(bool muted);
    bool parseMsgBroadcastMicMuted(ZelIPCMessage* message, bool& muted);
    ZelIPCMessage* createMsgBroadcastGameMuted(bool muted);
    bool parseMsgBroadcastGameMuted(ZelIPCMessage* message, bool& muted);

    // 21 to 23. The animation's property record is the rest of the payload.
    ZelIPCMessage* createMsgIsPinning(bool pinning);
    bool parseMsgIsPinning(ZelIPCMessage* message, bool& pinning);
    ZelIPCMessage* createMsgLoggingEnabled(bool enabled);
    bool parseMsgLoggingEnabled(ZelIPCMessage* message, bool& enabled);
    ZelIPCMessage* createMsgWindowSetAnimation(uint32_t windowId, uint32_t formatVersion, uint32_t context,
                                               const void* record, uint64_t recordSize);
    bool parseMsgWindowSetAnimation(ZelIPCMessage* message, uint32_t& windowId, uint32_t& formatVersion,
                                    uint32_t& context, const uint8_t*& record, uint64_t& recordSize);

    // 256 to 261 (game to host).
    ZelIPCMessage* createMsgInputEvent(const InputEvent& event, float scaleX, float scaleY, uint64_t time);
    bool parseMsgInputEvent(ZelIPCMessage* message, InputEvent& event, float& scaleX, float& scaleY, uint64_t& time);
    ZelIPCMessage* createMsgScreenSize(uint16_t width, uint16_t height);
    bool parseMsgScreenSize(ZelIPCMessage* message, uint16_t& width, uint16_t& height);
    ZelIPCMessage* createMsgReset(uint16_t width, uint16_t height);
    bool parseMsgReset(ZelIPCMessage* message, uint16_t& width, uint16_t& height);
    ZelIPCMessage* createMsgZelMode(bool on);
    bool parseMsgZelMode(ZelIPCMessage* message, bool& on);
    ZelIPCMessage* createMsgZelFocus(bool focused, uint16_t width, uint16_t height);
    bool parseMsgZelFocus(ZelIPCMessage* message, bool& focused, uint16_t& width, uint16_t& height);
    ZelIPCMessage* createMsgZelKeyboardLanguage(int64_t layout);
    bool parseMsgZelKeyboardLanguage(ZelIPCMessage* message, int64_t& layout);

    // 262 to 273. BroadcastStatus writes an empty string as count 1 and one zero byte.
    ZelIPCMessage* createMsgBroadcastStatus(bool flag1, bool flag2, const std::string& text1, const std::string& text2);
    bool parseMsgBroadcastStatus(ZelIPCMessage* message, bool& flag1, bool& flag2, std::string& text1,
                                 std::string& text2);
    ZelIPCMessage* createMsgBroadcastError(int32_t value1, int32_t value2);
    bool parseMsgBroadcastError(ZelIPCMessage* message, int32_t& value1, int32_t& value2);
    ZelIPCMessage* createMsgBroadcastUserName(const std::string& name);
    bool parseMsgBroadcastUserName(ZelIPCMessage* message, std::string& name);  // empties name first
    ZelIPCMessage* createMsgBroadcastDisplayName(const std::string& name);
    bool parseMsgBroadcastDisplayName(ZelIPCMessage* message, std::string& name);  // empties name first
    ZelIPCMessage* createMsgBroadcastStreamInfo(int32_t value);
    bool parseMsgBroadcastStreamInfo(ZelIPCMessage* message, int32_t& value);
    ZelIPCMessage* createMsgBroadcastResetStats();
    bool parseMsgBroadcastResetStats(ZelIPCMessage* message);
    // The UTF-16 text (byteCount bytes) follows the fixed fields; null when none follows.
    ZelIPCMessage* createMsgBroadcastStats(bool flag, uint64_t value1, uint32_t value2, uint32_t value3,
                                           const void* text, uint64_t byteCount);
    bool parseMsgBroadcastStats(ZelIPCMessage* message, bool& flag, uint64_t& value1, uint32_t& value2,
                                uint32_t& value3, const uint8_t*& text, uint64_t& byteCount);
    ZelIPCMessage* createMsgBroadcastOptEncoderAvailable(bool available);
    bool parseMsgBroadcastOptEncoderAvailable(ZelIPCMessage* message, bool& available);
    ZelIPCMessage* createMsgGameStats(int32_t value1, int32_t value2);
    bool parseMsgGameStats(ZelIPCMessage* message, int32_t& value1, int32_t& value2);
    ZelIPCMessage* createMsgTogglePins(bool on);
    bool parseMsgTogglePins(ZelIPCMessage* message, bool& on);
    ZelIPCMessage* createMsgUserZelOpenAttemptIgnored();
    bool parseMsgUserZelOpenAttemptIgnored(ZelIPCMessage* message);
    ZelIPCMessage* createMsgZelEnableInfoWindow(bool on);
    bool parseMsgZelEnableInfoWindow(ZelIPCMessage* message, bool& on);

    // 274 to 285: the game texts are UTF-16 (little-endian code units), the whole payload; the
    // parsers give null for an empty one.
    ZelIPCMessage* createMsgGameRequestInfo();
    bool parseMsgGameRequestInfo(ZelIPCMessage* message);
    ZelIPCMessage* createMsgGameRequestInfoComplete();
    bool parseMsgGameRequestInfoComplete(ZelIPCMessage* message);
    ZelIPCMessage* createMsgGameProductId(const void* text, uint64_t byteCount);
    bool parseMsgGameProductId(ZelIPCMessage* message, const uint8_t*& text, uint64_t& byteCount);
    ZelIPCMessage* createMsgGameAchievementSetId(const void* text, uint64_t byteCount);
    bool parseMsgGameAchievementSetId(ZelIPCMessage* message, const uint8_t*& text, uint64_t& byteCount);
    ZelIPCMessage* createMsgGameExecutablePath(const void* text, uint64_t byteCount);
    bool parseMsgGameExecutablePath(ZelIPCMessage* message, const uint8_t*& text, uint64_t& byteCount);
    ZelIPCMessage* createMsgGameTitle(const void* text, uint64_t byteCount);
    bool parseMsgGameTitle(ZelIPCMessage* message, const uint8_t*& text, uint64_t& byteCount);
    ZelIPCMessage* createMsgGameDefaultURL(const void* text, uint64_t byteCount);
    bool parseMsgGameDefaultURL(ZelIPCMessage* message, const uint8_t*& text, uint64_t& byteCount);
    ZelIPCMessage* createMsgGameMasterTitle(const void* text, uint64_t byteCount);
    bool parseMsgGameMasterTitle(ZelIPCMessage* message, const uint8_t*& text, uint64_t& byteCount);
    ZelIPCMessage* createMsgGameMasterTitleOverride(const void* text, uint64_t byteCount);
    bool parseMsgGameMasterTitleOverride(ZelIPCMessage* message, const uint8_t*& text, uint64_t& byteCount);
    ZelIPCMessage* createMsgGameInitialInfoComplete();
    bool parseMsgGameInitialInfoComplete(ZelIPCMessage* message);

    // 286 and 287. FrameConsumed's outputs are 0 unless the payload holds all 12 bytes.
    ZelIPCMessage* createMsgFrameConsumed(uint32_t frameId, uint32_t deliveryDelayUs, uint32_t processingTimeUs);
    bool parseMsgFrameConsumed(ZelIPCMessage* message, uint32_t& frameId, uint32_t& deliveryDelayUs,
                               uint32_t& processingTimeUs);
    ZelIPCMessage* createMsgKeyboardEvent(const void* data, uint64_t length);
    bool parseMsgKeyboardEvent(ZelIPCMessage* message, const uint8_t*& data, uint64_t& length);

    // 512: one image bin entry back to the host.
    ZelIPCMessage* createMsgReleaseBuffer(int32_t imageId, int64_t imageOffset, int64_t imageSize);
    bool parseMsgReleaseBuffer(ZelIPCMessage* message, int32_t& imageId, int64_t& imageOffset, int64_t& imageSize);

    // A stub: 0.
    static int getQuarnPemxPortOrDefault(const wchar_t* value, Ambrel::ILogger* logger);
    // 32-bit code points to UTF-8; empty for text that is not Unicode.
    static std::string wstringToString(const std::wstring& text);

private:
    ZelIPC() = default;
};
