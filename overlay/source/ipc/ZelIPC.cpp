#include <ZelIPC.h>

#include <ZelIPCMessage.h>

#include <quarn/stdc/StringConvert.h>

#include <bit>
#include <type_traits>

using Type = ZelIPC::MessageType;

namespace {

// Fields, written little-endian at their width.
template <typename T>
concept Integer = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

template <typename T>
struct BitsOf {
    using type = std::make_unsigned_t<T>;
};
template <typename T>
requires std::is_enum_v<T>
struct BitsOf<T> {
    using type = std::make_unsigned_t<std::underlying_type_t<T>>;
};
template <typename T>
using Bits = typename BitsOf<T>::type;

struct Text {
    const std::string& text;
};
// BroadcastStatus's form: an empty text is count 1 and one zero byte.
struct StatusText {
    const std::string& text;
};
struct Bytes {
    const void* data;
    uint64_t size;
};
struct Rects {
    const std::vector<ZelRECT>& rects;
};

template <Integer T>
void put(ZelIPCMessage* message, T value) {
    const auto bits = static_cast<Bits<T>>(value);
    uint8_t bytes[sizeof bits];
    for (size_t i = 0; i < sizeof bits; ++i) bytes[i] = uint8_t(bits >> (8 * i));
    message->add(bytes, sizeof bytes);
}
void put(ZelIPCMessage* message, bool value) { put(message, uint8_t(value ? 1 : 0)); }
void put(ZelIPCMessage* message, float value) { put(message, std::bit_cast<uint32_t>(value)); }
void put(ZelIPCMessage* message, const Bytes& bytes) { message->add(bytes.data, bytes.size); }
void put(ZelIPCMessage* message, const Text& text) {
    put(message, static_cast<uint32_t>(text.text.size()));
    message->add(text.text.data(), text.text.size());
}
void put(ZelIPCMessage* message, const StatusText& text) {
    if (!text.text.empty()) return put(message, Text{text.text});
    put(message, uint32_t(1));
    put(message, uint8_t(0));
}
void put(ZelIPCMessage* message, const Rects& rects) {
    put(message, static_cast<uint32_t>(rects.rects.size()));
    for (const ZelRECT& rect : rects.rects) {
        put(message, rect.left);
        put(message, rect.top);
        put(message, rect.right);
        put(message, rect.bottom);
    }
}

template <typename... Fields>
ZelIPCMessage* build(Type type, const Fields&... fields) {
    auto* message = new ZelIPCMessage(type, nullptr, 0);
    (put(message, fields), ...);
    return message;
}

// Reads a field; the bytes the payload lacks keep the output's own.
template <Integer T>
void get(ZelIPCMessage* message, T& out) {
    auto bits = static_cast<Bits<T>>(out);
    uint8_t bytes[sizeof bits];
    for (size_t i = 0; i < sizeof bits; ++i) bytes[i] = uint8_t(bits >> (8 * i));
    if (message->read(bytes, sizeof bytes) == 0) return;
    bits = 0;
    for (size_t i = 0; i < sizeof bits; ++i) bits |= static_cast<Bits<T>>(Bits<T>(bytes[i]) << (8 * i));
    out = static_cast<T>(bits);
}
void get(ZelIPCMessage* message, bool& out) {
    uint8_t byte = 0;
    if (message->read(&byte, 1) == 1) out = byte != 0;
}
void get(ZelIPCMessage* message, float& out) {
    auto bits = std::bit_cast<uint32_t>(out);
    get(message, bits);
    out = std::bit_cast<float>(bits);
}

// The rest of the payload from the cursor; null when nothing is left.
void getRest(ZelIPCMessage* message, const uint8_t*& data, uint64_t& size) {
    size = message->remaining();
    data = size != 0 ? message->data() + message->cursor() : nullptr;
    message->setCursor(static_cast<uint32_t>(message->size()));
}

// A u32 count and that many bytes; false when the payload cannot hold them.
bool getText(ZelIPCMessage* message, std::string& out) {
    uint32_t count = 0;
    get(message, count);
    if (count > message->remaining()) return false;
    out.clear();
    if (count == 0) return true;
    out.assign(reinterpret_cast<const char*>(message->data() + message->cursor()), count);
    message->setCursor(message->cursor() + count);
    return true;
}

// A u32 count and that many rectangles; false when the payload cannot hold them. The list grows
// as they are read.
bool getRects(ZelIPCMessage* message, std::vector<ZelRECT>& out) {
    uint32_t count = 0;
    get(message, count);
    if (count > message->remaining() / sizeof(ZelRECT)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        ZelRECT rect;
        get(message, rect.left);
        get(message, rect.top);
        get(message, rect.right);
        get(message, rect.bottom);
        out.push_back(rect);
    }
    return true;
}

// The type check every parser starts with; a match rewinds the cursor.
bool matches(ZelIPCMessage* message, Type type) {
    if (message == nullptr || message->type() != type) return false;
    message->setCursor(0);
    return true;
}

template <typename... Fields>
bool parse(ZelIPCMessage* message, Type type, Fields&... fields) {
    if (!matches(message, type)) return false;
    (get(message, fields), ...);
    return true;
}

bool parseWhole(ZelIPCMessage* message, Type type, const uint8_t*& data, uint64_t& size) {
    if (!matches(message, type)) return false;
    getRest(message, data, size);
    return true;
}

// The plain text messages: the output is emptied first, whatever the message.
bool parseText(ZelIPCMessage* message, Type type, std::string& out) {
    out.clear();
    if (!matches(message, type)) return false;
    std::string text;
    if (!getText(message, text)) return false;
    out.swap(text);
    return true;
}

}  // namespace

ZelIPC* ZelIPC::instance() {
    static ZelIPC* const object = new ZelIPC;  // used until the process ends
    return object;
}

ZelIPC::~ZelIPC() = default;

ZelIPCMessage* ZelIPC::createMessage(MessageType type, const void* data, uint64_t length) {
    return new ZelIPCMessage(type, data, length);
}

ZelIPCMessage* ZelIPC::createMsgStart(uint32_t hotkeyModifier, uint32_t hotkeyKey, uint32_t secondHotkeyModifier,
                                      uint32_t secondHotkeyKey, uint32_t minimumWidth, uint32_t minimumHeight) {
    return build(Type::Start, hotkeyModifier, hotkeyKey, secondHotkeyModifier, secondHotkeyKey, minimumWidth,
                 minimumHeight);
}
bool ZelIPC::parseMsgStart(ZelIPCMessage* message, uint32_t& hotkeyModifier, uint32_t& hotkeyKey,
                           uint32_t& secondHotkeyModifier, uint32_t& secondHotkeyKey, uint32_t& minimumWidth,
                           uint32_t& minimumHeight) {
    return parse(message, Type::Start, hotkeyModifier, hotkeyKey, secondHotkeyModifier, secondHotkeyKey, minimumWidth,
                 minimumHeight);
}

ZelIPCMessage* ZelIPC::createMsgWindowUpdate(uint32_t windowId, bool a, bool b, bool c, uint8_t alpha, int16_t x,
                                             int16_t y, uint16_t width, uint16_t height, uint32_t flags,
                                             uint32_t frameId, uint64_t sendTime, const void* image,
                                             uint64_t imageSize) {
    return build(Type::WindowUpdate, windowId, a, b, c, alpha, x, y, width, height, flags | kWindowUpdateHasFrameInfo,
                 frameId, sendTime, Bytes{image, imageSize});
}
bool ZelIPC::parseMsgWindowUpdate(ZelIPCMessage* message, uint32_t& windowId, bool& a, bool& b, bool& c, uint8_t& alpha,
                                  int16_t& x, int16_t& y, uint16_t& width, uint16_t& height, uint32_t& flags,
                                  uint32_t& frameId, uint64_t& sendTime, const uint8_t*& image, uint64_t& imageSize) {
    if (!parse(message, Type::WindowUpdate, windowId, a, b, c, alpha, x, y, width, height, flags)) return false;
    frameId = 0;
    sendTime = 0;
    if ((flags & kWindowUpdateHasFrameInfo) != 0) {
        flags &= ~kWindowUpdateHasFrameInfo;
        if (message->remaining() >= 12) {
            get(message, frameId);
            get(message, sendTime);
        }
    }
    getRest(message, image, imageSize);
    return true;
}

ZelIPCMessage* ZelIPC::createMsgWindowUpdateEx(uint32_t windowId, bool a, bool b, bool c, uint8_t alpha, int16_t x,
                                               int16_t y, uint16_t width, uint16_t height, int64_t imageOffset,
                                               int32_t imageSize, uint32_t flags, uint32_t frameId, uint64_t sendTime) {
    return build(Type::WindowUpdate, windowId, a, b, c, alpha, x, y, width, height, imageOffset, imageSize, flags,
                 frameId, sendTime);
}
bool ZelIPC::parseMsgWindowUpdateEx(ZelIPCMessage* message, uint32_t& windowId, bool& a, bool& b, bool& c,
                                    uint8_t& alpha, int16_t& x, int16_t& y, uint16_t& width, uint16_t& height,
                                    int64_t& imageOffset, int32_t& imageSize, uint32_t& flags, uint32_t& frameId,
                                    uint64_t& sendTime) {
    if (!parse(message, Type::WindowUpdate, windowId, a, b, c, alpha, x, y, width, height, imageOffset, imageSize,
               flags)) {
        return false;
    }
    frameId = 0;
    sendTime = 0;
    if (message->remaining() >= 12) {
        get(message, frameId);
        get(message, sendTime);
    }
    return true;
}

ZelIPCMessage* ZelIPC::createMsgWindowUpdateRects(uint32_t windowId, const std::vector<ZelRECT>& rects,
                                                  const void* image, uint64_t imageSize) {
    return build(Type::WindowUpdateRects, windowId, Rects{rects}, Bytes{image, imageSize});
}
bool ZelIPC::parseMsgWindowUpdateRects(ZelIPCMessage* message, uint32_t& windowId, std::vector<ZelRECT>& rects,
                                       const uint8_t*& image, uint64_t& imageSize) {
    if (!matches(message, Type::WindowUpdateRects)) return false;
    uint32_t id = windowId;
    get(message, id);
    std::vector<ZelRECT> list;
    if (!getRects(message, list)) return false;
    windowId = id;
    rects.swap(list);
    getRest(message, image, imageSize);
    return true;
}

ZelIPCMessage* ZelIPC::createMsgWindowUpdateRectsEx(uint32_t windowId, const std::vector<ZelRECT>& rects,
                                                    int64_t imageOffset, int32_t imageSize) {
    return build(Type::WindowUpdateRects, windowId, Rects{rects}, imageOffset, imageSize);
}
bool ZelIPC::parseMsgWindowUpdateRectsEx(ZelIPCMessage* message, uint32_t& windowId, std::vector<ZelRECT>& rects,
                                         int64_t& imageOffset, int32_t& imageSize) {
    if (!matches(message, Type::WindowUpdateRects)) return false;
    uint32_t id = windowId;
    get(message, id);
    std::vector<ZelRECT> list;
    if (!getRects(message, list)) return false;
    windowId = id;
    rects.swap(list);
    get(message, imageOffset);
    get(message, imageSize);
    return true;
}

ZelIPCMessage* ZelIPC::createMsgChangingHotkey(bool changing) { return build(Type::ChangingHotkey, changing); }
bool ZelIPC::parseMsgChangingHotkey(ZelIPCMessage* message, bool& changing) {
    return parse(message, Type::ChangingHotkey, changing);
}

ZelIPCMessage* ZelIPC::createMsgSetHotkey(uint32_t hotkeyModifier, uint32_t hotkeyKey, uint32_t secondHotkeyModifier,
                                          uint32_t secondHotkeyKey) {
    return build(Type::SetHotkey, hotkeyModifier, hotkeyKey, secondHotkeyModifier, secondHotkeyKey);
}
bool ZelIPC::parseMsgSetHotkey(ZelIPCMessage* message, uint32_t& hotkeyModifier, uint32_t& hotkeyKey,
                               uint32_t& secondHotkeyModifier, uint32_t& secondHotkeyKey) {
    return parse(message, Type::SetHotkey, hotkeyModifier, hotkeyKey, secondHotkeyModifier, secondHotkeyKey);
}

ZelIPCMessage* ZelIPC::createMsgSetCursor(CursorType cursor) { return build(Type::SetCursor, cursor); }
bool ZelIPC::parseMsgSetCursor(ZelIPCMessage* message, CursorType& cursor) {
    return parse(message, Type::SetCursor, cursor);
}

ZelIPCMessage* ZelIPC::createMsgStop() { return build(Type::Stop); }
bool ZelIPC::parseMsgStop(ZelIPCMessage* message) { return matches(message, Type::Stop); }

ZelIPCMessage* ZelIPC::createMsgSetZelMode(bool on) { return build(Type::SetZelMode, on); }
bool ZelIPC::parseMsgSetZelMode(ZelIPCMessage* message, bool& on) { return parse(message, Type::SetZelMode, on); }

ZelIPCMessage* ZelIPC::createMsgOpenBrowser(const std::string& url) { return build(Type::OpenBrowser, Text{url}); }
bool ZelIPC::parseMsgOpenBrowser(ZelIPCMessage* message, std::string& url) {
    return parseText(message, Type::OpenBrowser, url);
}

ZelIPCMessage* ZelIPC::createMsgNewWindow(uint32_t windowId, uint32_t value) {
    return build(Type::NewWindow, windowId, value);
}
bool ZelIPC::parseMsgNewWindow(ZelIPCMessage* message, uint32_t& windowId, uint32_t& value) {
    return parse(message, Type::NewWindow, windowId, value);
}

ZelIPCMessage* ZelIPC::createMsgMoveWindow(uint32_t windowId, uint32_t target) {
    return build(Type::MoveWindow, windowId, target);
}
bool ZelIPC::parseMsgMoveWindow(ZelIPCMessage* message, uint32_t& windowId, uint32_t& target) {
    return parse(message, Type::MoveWindow, windowId, target);
}

ZelIPCMessage* ZelIPC::createMsgCloseWindow(uint32_t windowId) { return build(Type::CloseWindow, windowId); }
bool ZelIPC::parseMsgCloseWindow(ZelIPCMessage* message, uint32_t& windowId) {
    return parse(message, Type::CloseWindow, windowId);
}

ZelIPCMessage* ZelIPC::createMsgResetWindows(const std::vector<uint32_t>& windowIds) {
    // The payload, 4 + 4n bytes, has to stay within one block.
    if (windowIds.size() > kMaxResetWindowIds) return build(Type::ResetWindows, uint32_t(0));
    ZelIPCMessage* message = build(Type::ResetWindows, static_cast<uint32_t>(windowIds.size()));
    for (const uint32_t id : windowIds) put(message, id);
    return message;
}
bool ZelIPC::parseMsgResetWindows(ZelIPCMessage* message, std::vector<uint32_t>& windowIds) {
    if (!matches(message, Type::ResetWindows)) return false;
    uint32_t count = 0;
    get(message, count);
    if (count > message->remaining() / sizeof(uint32_t)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0;
        get(message, id);
        windowIds.push_back(id);
    }
    return true;
}
bool ZelIPC::parseMsgResetWindows(ZelIPCMessage* message) { return matches(message, Type::ResetWindows); }

ZelIPCMessage* ZelIPC::createMsgBroadcast(bool flag1, int32_t value1, int32_t value2, int32_t value3, int32_t value4,
                                          bool flag2, bool flag3, bool flag4, int32_t value5, bool flag5,
                                          int32_t value6, bool flag6, const std::string& text) {
    return build(Type::Broadcast, flag1, value1, value2, value3, value4, flag2, flag3, flag4, value5, flag5, value6,
                 flag6, Text{text});
}
bool ZelIPC::parseMsgBroadcast(ZelIPCMessage* message, bool& flag1, int32_t& value1, int32_t& value2, int32_t& value3,
                               int32_t& value4, bool& flag2, bool& flag3, bool& flag4, int32_t& value5, bool& flag5,
                               int32_t& value6, bool& flag6, std::string& text) {
    if (!matches(message, Type::Broadcast)) return false;
    bool f1 = flag1, f2 = flag2, f3 = flag3, f4 = flag4, f5 = flag5, f6 = flag6;
    int32_t v1 = value1, v2 = value2, v3 = value3, v4 = value4, v5 = value5, v6 = value6;
    (get(message, f1), get(message, v1), get(message, v2), get(message, v3), get(message, v4), get(message, f2),
     get(message, f3), get(message, f4), get(message, v5), get(message, f5), get(message, v6), get(message, f6));
    std::string t;
    if (!getText(message, t)) return false;
    flag1 = f1, flag2 = f2, flag3 = f3, flag4 = f4, flag5 = f5, flag6 = f6;
    value1 = v1, value2 = v2, value3 = v3, value4 = v4, value5 = v5, value6 = v6;
    text.swap(t);
    return true;
}

ZelIPCMessage* ZelIPC::createMsgBroadcastMicVolume(int32_t volume) { return build(Type::BroadcastMicVolume, volume); }
bool ZelIPC::parseMsgBroadcastMicVolume(ZelIPCMessage* message, int32_t& volume) {
    return parse(message, Type::BroadcastMicVolume, volume);
}
ZelIPCMessage* ZelIPC::createMsgBroadcastGameVolume(int32_t volume) { return build(Type::BroadcastGameVolume, volume); }
bool ZelIPC::parseMsgBroadcastGameVolume(ZelIPCMessage* message, int32_t& volume) {
    return parse(message, Type::BroadcastGameVolume, volume);
}
ZelIPCMessage* ZelIPC::createMsgBroadcastMicMuted(bool muted) { return build(Type::BroadcastMicMuted, muted); }
bool ZelIPC::parseMsgBroadcastMicMuted(ZelIPCMessage* message, bool& muted) {
    return parse(message, Type::BroadcastMicMuted, muted);
}
ZelIPCMessage* ZelIPC::createMsgBroadcastGameMuted(bool muted) { return build(Type::BroadcastGameMuted, muted); }
bool ZelIPC::parseMsgBroadcastGameMuted(ZelIPCMessage* message, bool& muted) {
    return parse(message, Type::BroadcastGameMuted, muted);
}

ZelIPCMessage* ZelIPC::createMsgIsPinning(bool pinning) { return build(Type::IsPinning, pinning); }
bool ZelIPC::parseMsgIsPinning(ZelIPCMessage* message, bool& pinning) {
    return parse(message, Type::IsPinning, pinning);
}
ZelIPCMessage* ZelIPC::createMsgLoggingEnabled(bool enabled) { return build(Type::LoggingEnabled, enabled); }
bool ZelIPC::parseMsgLoggingEnabled(ZelIPCMessage* message, bool& enabled) {
    return parse(message, Type::LoggingEnabled, enabled);
}

ZelIPCMessage* ZelIPC::createMsgWindowSetAnimation(uint32_t windowId, uint32_t formatVersion, uint32_t context,
                                                   const void* record, uint64_t recordSize) {
    return build(Type::WindowSetAnimation, windowId, formatVersion, context, Bytes{record, recordSize});
}
bool ZelIPC::parseMsgWindowSetAnimation(ZelIPCMessage* message, uint32_t& windowId, uint32_t& formatVersion,
                                        uint32_t& context, const uint8_t*& record, uint64_t& recordSize) {
    if (!parse(message, Type::WindowSetAnimation, windowId, formatVersion, context)) return false;
    getRest(message, record, recordSize);
    return true;
}

ZelIPCMessage* ZelIPC::createMsgInputEvent(const InputEvent& event, float scaleX, float scaleY, uint64_t time) {
    return build(Type::InputEvent, event.type, event.x, event.y, event.data1, event.data2, scaleX, scaleY, time);
}
bool ZelIPC::parseMsgInputEvent(ZelIPCMessage* message, InputEvent& event, float& scaleX, float& scaleY,
                                uint64_t& time) {
    return parse(message, Type::InputEvent, event.type, event.x, event.y, event.data1, event.data2, scaleX, scaleY,
                 time);
}

ZelIPCMessage* ZelIPC::createMsgScreenSize(uint16_t width, uint16_t height) {
    return build(Type::ScreenSize, width, height);
}
bool ZelIPC::parseMsgScreenSize(ZelIPCMessage* message, uint16_t& width, uint16_t& height) {
    return parse(message, Type::ScreenSize, width, height);
}
ZelIPCMessage* ZelIPC::createMsgReset(uint16_t width, uint16_t height) { return build(Type::Reset, width, height); }
bool ZelIPC::parseMsgReset(ZelIPCMessage* message, uint16_t& width, uint16_t& height) {
    return parse(message, Type::Reset, width, height);
}
ZelIPCMessage* ZelIPC::createMsgZelMode(bool on) { return build(Type::ZelMode, on); }
bool ZelIPC::parseMsgZelMode(ZelIPCMessage* message, bool& on) { return parse(message, Type::ZelMode, on); }
ZelIPCMessage* ZelIPC::createMsgZelFocus(bool focused, uint16_t width, uint16_t height) {
    return build(Type::ZelFocus, focused, width, height);
}
bool ZelIPC::parseMsgZelFocus(ZelIPCMessage* message, bool& focused, uint16_t& width, uint16_t& height) {
    return parse(message, Type::ZelFocus, focused, width, height);
}
ZelIPCMessage* ZelIPC::createMsgZelKeyboardLanguage(int64_t layout) { return build(Type::ZelKeyboardLanguage, layout); }
bool ZelIPC::parseMsgZelKeyboardLanguage(ZelIPCMessage* message, int64_t& layout) {
    return parse(message, Type::ZelKeyboardLanguage, layout);
}

ZelIPCMessage* ZelIPC::createMsgBroadcastStatus(bool flag1, bool flag2, const std::string& text1,
                                                const std::string& text2) {
    return build(Type::BroadcastStatus, flag1, flag2, StatusText{text1}, StatusText{text2});
}
bool ZelIPC::parseMsgBroadcastStatus(ZelIPCMessage* message, bool& flag1, bool& flag2, std::string& text1,
                                     std::string& text2) {
    if (!matches(message, Type::BroadcastStatus)) return false;
    bool f1 = flag1, f2 = flag2;
    get(message, f1);
    get(message, f2);
    std::string t1, t2;
    if (!getText(message, t1) || !getText(message, t2)) return false;
    flag1 = f1;
    flag2 = f2;
    text1.swap(t1);
    text2.swap(t2);
    return true;
}

ZelIPCMessage* ZelIPC::createMsgBroadcastError(int32_t value1, int32_t value2) {
    return build(Type::BroadcastError, value1, value2);
}
bool ZelIPC::parseMsgBroadcastError(ZelIPCMessage* message, int32_t& value1, int32_t& value2) {
    return parse(message, Type::BroadcastError, value1, value2);
}
ZelIPCMessage* ZelIPC::createMsgBroadcastUserName(const std::string& name) {
    return build(Type::BroadcastUserName, Text{name});
}
bool ZelIPC::parseMsgBroadcastUserName(ZelIPCMessage* message, std::string& name) {
    return parseText(message, Type::BroadcastUserName, name);
}
ZelIPCMessage* ZelIPC::createMsgBroadcastDisplayName(const std::string& name) {
    return build(Type::BroadcastDisplayName, Text{name});
}
bool ZelIPC::parseMsgBroadcastDisplayName(ZelIPCMessage* message, std::string& name) {
    return parseText(message, Type::BroadcastDisplayName, name);
}
ZelIPCMessage* ZelIPC::createMsgBroadcastStreamInfo(int32_t value) { return build(Type::BroadcastStreamInfo, value); }
bool ZelIPC::parseMsgBroadcastStreamInfo(ZelIPCMessage* message, int32_t& value) {
    return parse(message, Type::BroadcastStreamInfo, value);
}
ZelIPCMessage* ZelIPC::createMsgBroadcastResetStats() { return build(Type::BroadcastResetStats); }
bool ZelIPC::parseMsgBroadcastResetStats(ZelIPCMessage* message) { return matches(message, Type::BroadcastResetStats); }

ZelIPCMessage* ZelIPC::createMsgBroadcastStats(bool flag, uint64_t value1, uint32_t value2, uint32_t value3,
                                               const void* text, uint64_t byteCount) {
    return build(Type::BroadcastStats, flag, value1, value2, value3, Bytes{text, byteCount});
}
bool ZelIPC::parseMsgBroadcastStats(ZelIPCMessage* message, bool& flag, uint64_t& value1, uint32_t& value2,
                                    uint32_t& value3, const uint8_t*& text, uint64_t& byteCount) {
    if (!parse(message, Type::BroadcastStats, flag, value1, value2, value3)) return false;
    getRest(message, text, byteCount);
    return true;
}

ZelIPCMessage* ZelIPC::createMsgBroadcastOptEncoderAvailable(bool available) {
    return build(Type::BroadcastOptEncoderAvailable, available);
}
bool ZelIPC::parseMsgBroadcastOptEncoderAvailable(ZelIPCMessage* message, bool& available) {
    return parse(message, Type::BroadcastOptEncoderAvailable, available);
}
ZelIPCMessage* ZelIPC::createMsgGameStats(int32_t value1, int32_t value2) {
    return build(Type::GameStats, value1, value2);
}
bool ZelIPC::parseMsgGameStats(ZelIPCMessage* message, int32_t& value1, int32_t& value2) {
    return parse(message, Type::GameStats, value1, value2);
}
ZelIPCMessage* ZelIPC::createMsgTogglePins(bool on) { return build(Type::TogglePins, on); }
bool ZelIPC::parseMsgTogglePins(ZelIPCMessage* message, bool& on) { return parse(message, Type::TogglePins, on); }
ZelIPCMessage* ZelIPC::createMsgUserZelOpenAttemptIgnored() { return build(Type::UserZelOpenAttemptIgnored); }
bool ZelIPC::parseMsgUserZelOpenAttemptIgnored(ZelIPCMessage* message) {
    return matches(message, Type::UserZelOpenAttemptIgnored);
}
ZelIPCMessage* ZelIPC::createMsgZelEnableInfoWindow(bool on) { return build(Type::ZelEnableInfoWindow, on); }
bool ZelIPC::parseMsgZelEnableInfoWindow(ZelIPCMessage* message, bool& on) {
    return parse(message, Type::ZelEnableInfoWindow, on);
}

ZelIPCMessage* ZelIPC::createMsgGameRequestInfo() { return build(Type::GameRequestInfo); }
bool ZelIPC::parseMsgGameRequestInfo(ZelIPCMessage* message) { return matches(message, Type::GameRequestInfo); }
ZelIPCMessage* ZelIPC::createMsgGameRequestInfoComplete() { return build(Type::GameRequestInfoComplete); }
bool ZelIPC::parseMsgGameRequestInfoComplete(ZelIPCMessage* message) {
    return matches(message, Type::GameRequestInfoComplete);
}

#define ZEL_IPC_GAME_TEXT(Name)                                                                      \
    ZelIPCMessage* ZelIPC::createMsg##Name(const void* text, uint64_t byteCount) {                   \
        return build(Type::Name, Bytes{text, byteCount});                                            \
    }                                                                                                \
    bool ZelIPC::parseMsg##Name(ZelIPCMessage* message, const uint8_t*& text, uint64_t& byteCount) { \
        return parseWhole(message, Type::Name, text, byteCount);                                     \
    }
ZEL_IPC_GAME_TEXT(GameProductId)
ZEL_IPC_GAME_TEXT(GameAchievementSetId)
ZEL_IPC_GAME_TEXT(GameExecutablePath)
ZEL_IPC_GAME_TEXT(GameTitle)
ZEL_IPC_GAME_TEXT(GameDefaultURL)
ZEL_IPC_GAME_TEXT(GameMasterTitle)
ZEL_IPC_GAME_TEXT(GameMasterTitleOverride)
#undef ZEL_IPC_GAME_TEXT

ZelIPCMessage* ZelIPC::createMsgGameInitialInfoComplete() { return build(Type::GameInitialInfoComplete); }
bool ZelIPC::parseMsgGameInitialInfoComplete(ZelIPCMessage* message) {
    return matches(message, Type::GameInitialInfoComplete);
}

ZelIPCMessage* ZelIPC::createMsgFrameConsumed(uint32_t frameId, uint32_t deliveryDelayUs, uint32_t processingTimeUs) {
    return build(Type::FrameConsumed, frameId, deliveryDelayUs, processingTimeUs);
}
bool ZelIPC::parseMsgFrameConsumed(ZelIPCMessage* message, uint32_t& frameId, uint32_t& deliveryDelayUs,
                                   uint32_t& processingTimeUs) {
    if (!matches(message, Type::FrameConsumed)) return false;
    frameId = deliveryDelayUs = processingTimeUs = 0;
    if (message->size() >= 12) {
        get(message, frameId);
        get(message, deliveryDelayUs);
        get(message, processingTimeUs);
    }
    return true;
}

ZelIPCMessage* ZelIPC::createMsgKeyboardEvent(const void* data, uint64_t length) {
    return build(Type::KeyboardEvent, Bytes{data, length});
}
bool ZelIPC::parseMsgKeyboardEvent(ZelIPCMessage* message, const uint8_t*& data, uint64_t& length) {
    return parseWhole(message, Type::KeyboardEvent, data, length);
}

ZelIPCMessage* ZelIPC::createMsgReleaseBuffer(int32_t imageId, int64_t imageOffset, int64_t imageSize) {
    return build(Type::ReleaseBuffer, imageId, imageOffset, imageSize);
}
bool ZelIPC::parseMsgReleaseBuffer(ZelIPCMessage* message, int32_t& imageId, int64_t& imageOffset, int64_t& imageSize) {
    return parse(message, Type::ReleaseBuffer, imageId, imageOffset, imageSize);
}

int ZelIPC::getQuarnPemxPortOrDefault(const wchar_t*, Ambrel::ILogger*) { return 0; }

std::string ZelIPC::wstringToString(const std::wstring& text) {
    const int length = Quarn::StdC::Strlcpy(static_cast<char*>(nullptr), text.c_str(), 0, text.size());
    if (length <= 0) return {};
    std::string out(static_cast<size_t>(length), '\0');
    Quarn::StdC::Strlcpy(out.data(), text.c_str(), out.size() + 1, text.size());
    return out;
}
