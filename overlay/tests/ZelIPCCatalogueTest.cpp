#include <ZelIPC.h>
#include <ZelIPCMessage.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Type = ZelIPC::MessageType;
using Message = std::unique_ptr<ZelIPCMessage>;

ZelIPC& ipc() { return *ZelIPC::instance(); }

// What a parser's outputs are checked against: the built values, the caller's own (a message of
// another type), or only that pointers stay inside the payload (random payloads).
enum class Expect { Built, Untouched, Bounds };

// Values the outputs start with.
constexpr uint32_t kU32 = 0x5A5A5A5A;
constexpr int32_t kI32 = 0x5A5A5A5A;
constexpr uint16_t kU16 = 0x5A5A;
constexpr int16_t kI16 = 0x5A5A;
constexpr uint8_t kU8 = 0x5A;
constexpr uint64_t kU64 = 0x5A5A5A5A5A5A5A5Aull;
constexpr int64_t kI64 = 0x5A5A5A5A5A5A5A5All;
const uint8_t kPointer = 0;
const uint8_t* const kNoPointer = &kPointer;

template <typename Out, typename Built, typename Untouched>
void fields(Expect expect, const Out& out, const Built& built, const Untouched& untouched) {
    if (expect == Expect::Built) {
        EXPECT_EQ(out, built);
    }
    if (expect == Expect::Untouched) {
        EXPECT_EQ(out, untouched);
    }
}

// Pointer outputs: inside the payload, with their length.
void within(Expect expect, ZelIPCMessage* message, const uint8_t* pointer, uint64_t length) {
    if (expect != Expect::Bounds || pointer == nullptr || pointer == kNoPointer) return;
    EXPECT_GE(pointer, message->data());
    EXPECT_LE(pointer + length, message->data() + message->size());
}

std::string bytesOf(const uint8_t* pointer, uint64_t length) {
    return pointer == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(pointer), length);
}

const std::string kImage = "pixels";
const std::vector<ZelRECT> kRects = {{1, 2, 3, 4}, {-1, -2, -3, -4}};
const std::u16string kTitle = u"Spiel \u2013 Titel";
const std::string kTitleBytes(reinterpret_cast<const char*>(kTitle.data()), kTitle.size() * 2);
const std::string kRecord = [] {
    std::string record(172, '\0');
    for (size_t i = 0; i < record.size(); ++i) record[i] = char(i);
    return record;
}();

struct Case {
    const char* name;
    std::function<ZelIPCMessage*()> build;
    std::function<bool(ZelIPCMessage*, Expect)> parse;
};

Case gameText(const char* name, ZelIPCMessage* (ZelIPC::*builder)(const void*, uint64_t),
              bool (ZelIPC::*parser)(ZelIPCMessage*, const uint8_t*&, uint64_t&)) {
    return {name, [builder] { return (ipc().*builder)(kTitleBytes.data(), kTitleBytes.size()); },
            [parser](ZelIPCMessage* m, Expect e) {
                const uint8_t* text = kNoPointer;
                uint64_t bytes = kU64;
                const bool r = (ipc().*parser)(m, text, bytes);
                if (e == Expect::Built) {
                    EXPECT_EQ(bytesOf(text, bytes), kTitleBytes);
                }
                if (e == Expect::Untouched) {
                    EXPECT_EQ(std::tie(text, bytes), std::make_tuple(kNoPointer, kU64));
                }
                within(e, m, text, bytes);
                return r;
            }};
}

// A message that only has a type.
Case bare(const char* name, ZelIPCMessage* (ZelIPC::*builder)(), bool (ZelIPC::*parser)(ZelIPCMessage*)) {
    return {name, [builder] { return (ipc().*builder)(); },
            [parser](ZelIPCMessage* m, Expect) { return (ipc().*parser)(m); }};
}

// A message of one field.
template <typename T>
Case single(const char* name, ZelIPCMessage* (ZelIPC::*builder)(T), bool (ZelIPC::*parser)(ZelIPCMessage*, T&), T value,
            T untouched) {
    return {name, [=] { return (ipc().*builder)(value); },
            [=](ZelIPCMessage* m, Expect e) {
                T out = untouched;
                const bool r = (ipc().*parser)(m, out);
                fields(e, out, value, untouched);
                return r;
            }};
}

template <typename T>
Case pair(const char* name, ZelIPCMessage* (ZelIPC::*builder)(T, T), bool (ZelIPC::*parser)(ZelIPCMessage*, T&, T&),
          T first, T second, T untouched) {
    return {name, [=] { return (ipc().*builder)(first, second); },
            [=](ZelIPCMessage* m, Expect e) {
                T a = untouched, b = untouched;
                const bool r = (ipc().*parser)(m, a, b);
                fields(e, std::tie(a, b), std::make_tuple(first, second), std::make_tuple(untouched, untouched));
                return r;
            }};
}

Case text(const char* name, ZelIPCMessage* (ZelIPC::*builder)(const std::string&),
          bool (ZelIPC::*parser)(ZelIPCMessage*, std::string&), const std::string& value) {
    return {name, [=] { return (ipc().*builder)(value); },
            [=](ZelIPCMessage* m, Expect e) {
                std::string out = "caller's";
                const bool r = (ipc().*parser)(m, out);
                // These three empty their output whatever the message.
                fields(e, out, value, std::string());
                return r;
            }};
}

const std::vector<Case>& catalogue() {
    static const std::vector<Case> cases = {
            {"Start", [] { return ipc().createMsgStart(1, 2, 3, 4, 800, 600); },
             [](ZelIPCMessage* m, Expect e) {
                 uint32_t a = kU32, b = kU32, c = kU32, d = kU32, w = kU32, h = kU32;
                 const bool r = ipc().parseMsgStart(m, a, b, c, d, w, h);
                 fields(e, std::tie(a, b, c, d, w, h), std::make_tuple(1u, 2u, 3u, 4u, 800u, 600u),
                        std::make_tuple(kU32, kU32, kU32, kU32, kU32, kU32));
                 return r;
             }},
            {"WindowUpdate",
             [] {
                 return ipc().createMsgWindowUpdate(7, true, false, true, 200, -5, 9, 640, 480, 0x1F, 77,
                                                    123456789012ull, kImage.data(), kImage.size());
             },
             [](ZelIPCMessage* m, Expect e) {
                 uint32_t id = kU32, flags = kU32, frame = kU32;
                 bool a = false, b = true, c = false;
                 uint8_t alpha = kU8;
                 int16_t x = kI16, y = kI16;
                 uint16_t w = kU16, h = kU16;
                 uint64_t time = kU64, size = kU64;
                 const uint8_t* image = kNoPointer;
                 const bool r =
                         ipc().parseMsgWindowUpdate(m, id, a, b, c, alpha, x, y, w, h, flags, frame, time, image, size);
                 fields(e, std::tie(id, a, b, c, alpha, x, y, w, h, flags, frame, time),
                        std::make_tuple(7u, true, false, true, uint8_t(200), int16_t(-5), int16_t(9), uint16_t(640),
                                        uint16_t(480), 0x1Fu, 77u, 123456789012ull),
                        std::make_tuple(kU32, false, true, false, kU8, kI16, kI16, kU16, kU16, kU32, kU32, kU64));
                 if (e == Expect::Built) {
                     EXPECT_EQ(bytesOf(image, size), kImage);
                 }
                 if (e == Expect::Untouched) {
                     EXPECT_EQ(std::tie(image, size), std::make_tuple(kNoPointer, kU64));
                 }
                 within(e, m, image, size);
                 return r;
             }},
            {"WindowUpdateEx",
             [] {
                 return ipc().createMsgWindowUpdateEx(7, true, false, true, 200, -5, 9, 640, 480, 4096, 1000, 0x13, 5,
                                                      6);
             },
             [](ZelIPCMessage* m, Expect e) {
                 uint32_t id = kU32, flags = kU32, frame = kU32;
                 bool a = false, b = true, c = false;
                 uint8_t alpha = kU8;
                 int16_t x = kI16, y = kI16;
                 uint16_t w = kU16, h = kU16;
                 int64_t offset = kI64;
                 int32_t size = kI32;
                 uint64_t time = kU64;
                 const bool r = ipc().parseMsgWindowUpdateEx(m, id, a, b, c, alpha, x, y, w, h, offset, size, flags,
                                                             frame, time);
                 fields(e, std::tie(id, a, b, c, alpha, x, y, w, h, offset, size, flags, frame, time),
                        std::make_tuple(7u, true, false, true, uint8_t(200), int16_t(-5), int16_t(9), uint16_t(640),
                                        uint16_t(480), int64_t(4096), 1000, 0x13u, 5u, uint64_t(6)),
                        std::make_tuple(kU32, false, true, false, kU8, kI16, kI16, kU16, kU16, kI64, kI32, kU32, kU32,
                                        kU64));
                 return r;
             }},
            {"WindowUpdateRects", [] { return ipc().createMsgWindowUpdateRects(3, kRects, "abc", 3); },
             [](ZelIPCMessage* m, Expect e) {
                 uint32_t id = kU32;
                 std::vector<ZelRECT> rects(1);
                 const uint8_t* image = kNoPointer;
                 uint64_t size = kU64;
                 const bool r = ipc().parseMsgWindowUpdateRects(m, id, rects, image, size);
                 if (e == Expect::Built) {
                     EXPECT_EQ(id, 3u);
                     EXPECT_EQ(rects.size(), 2u);
                     if (rects.size() != 2) return r;
                     EXPECT_EQ(std::memcmp(rects.data(), kRects.data(), 64), 0);
                     EXPECT_EQ(bytesOf(image, size), "abc");
                 }
                 if (e == Expect::Untouched) {
                     EXPECT_EQ(std::tie(id, image, size), std::make_tuple(kU32, kNoPointer, kU64));
                     EXPECT_EQ(rects.size(), 1u);
                 }
                 within(e, m, image, size);
                 return r;
             }},
            {"WindowUpdateRectsEx", [] { return ipc().createMsgWindowUpdateRectsEx(3, {kRects[1]}, 192, 64); },
             [](ZelIPCMessage* m, Expect e) {
                 uint32_t id = kU32;
                 std::vector<ZelRECT> rects(3);
                 int64_t offset = kI64;
                 int32_t size = kI32;
                 const bool r = ipc().parseMsgWindowUpdateRectsEx(m, id, rects, offset, size);
                 if (e == Expect::Built) {
                     EXPECT_EQ(std::tie(id, offset, size), std::make_tuple(3u, int64_t(192), 64));
                     EXPECT_EQ(rects.size(), 1u);
                     if (rects.size() != 1) return r;
                     EXPECT_EQ(std::memcmp(&rects[0], &kRects[1], 32), 0);
                 }
                 if (e == Expect::Untouched) {
                     EXPECT_EQ(std::tie(id, offset, size), std::make_tuple(kU32, kI64, kI32));
                     EXPECT_EQ(rects.size(), 3u);
                 }
                 return r;
             }},
            single<bool>("ChangingHotkey", &ZelIPC::createMsgChangingHotkey, &ZelIPC::parseMsgChangingHotkey, true,
                         false),
            {"SetHotkey", [] { return ipc().createMsgSetHotkey(10, 11, 12, 13); },
             [](ZelIPCMessage* m, Expect e) {
                 uint32_t a = kU32, b = kU32, c = kU32, d = kU32;
                 const bool r = ipc().parseMsgSetHotkey(m, a, b, c, d);
                 fields(e, std::tie(a, b, c, d), std::make_tuple(10u, 11u, 12u, 13u),
                        std::make_tuple(kU32, kU32, kU32, kU32));
                 return r;
             }},
            single<ZelIPC::CursorType>("SetCursor", &ZelIPC::createMsgSetCursor, &ZelIPC::parseMsgSetCursor,
                                       ZelIPC::CursorSizeWE, ZelIPC::CursorType(kU32)),
            bare("Stop", &ZelIPC::createMsgStop, &ZelIPC::parseMsgStop),
            single<bool>("SetZelMode", &ZelIPC::createMsgSetZelMode, &ZelIPC::parseMsgSetZelMode, true, false),
            text("OpenBrowser", &ZelIPC::createMsgOpenBrowser, &ZelIPC::parseMsgOpenBrowser,
                 "https://example.invalid/\xC3\xBC"),
            pair<uint32_t>("NewWindow", &ZelIPC::createMsgNewWindow, &ZelIPC::parseMsgNewWindow, 5, 99, kU32),
            pair<uint32_t>("MoveWindow", &ZelIPC::createMsgMoveWindow, &ZelIPC::parseMsgMoveWindow, 5, 2, kU32),
            single<uint32_t>("CloseWindow", &ZelIPC::createMsgCloseWindow, &ZelIPC::parseMsgCloseWindow, 5, kU32),
            {"ResetWindows",
             [] {
                 return ipc().createMsgResetWindows({1, 2, 3});
             },
             [](ZelIPCMessage* m, Expect e) {
                 std::vector<uint32_t> ids = {9};
                 const bool r = ipc().parseMsgResetWindows(m, ids);
                 // Appended to what the caller had.
                 fields(e, ids, std::vector<uint32_t>{9, 1, 2, 3}, std::vector<uint32_t>{9});
                 EXPECT_EQ(ipc().parseMsgResetWindows(m), m != nullptr && m->type() == Type::ResetWindows);
                 return r;
             }},
            {"Broadcast",
             [] {
                 return ipc().createMsgBroadcast(true, 1, -2, 3, -4, false, true, false, 5, true, -6, false, "live");
             },
             [](ZelIPCMessage* m, Expect e) {
                 bool f1 = false, f2 = true, f3 = false, f4 = true, f5 = false, f6 = true;
                 int32_t v1 = kI32, v2 = kI32, v3 = kI32, v4 = kI32, v5 = kI32, v6 = kI32;
                 std::string t = "caller's";
                 const bool r = ipc().parseMsgBroadcast(m, f1, v1, v2, v3, v4, f2, f3, f4, v5, f5, v6, f6, t);
                 fields(e, std::tie(f1, v1, v2, v3, v4, f2, f3, f4, v5, f5, v6, f6, t),
                        std::make_tuple(true, 1, -2, 3, -4, false, true, false, 5, true, -6, false,
                                        std::string("live")),
                        std::make_tuple(false, kI32, kI32, kI32, kI32, true, false, true, kI32, false, kI32, true,
                                        std::string("caller's")));
                 return r;
             }},
            single<int32_t>("BroadcastMicVolume", &ZelIPC::createMsgBroadcastMicVolume,
                            &ZelIPC::parseMsgBroadcastMicVolume, -7, kI32),
            single<int32_t>("BroadcastGameVolume", &ZelIPC::createMsgBroadcastGameVolume,
                            &ZelIPC::parseMsgBroadcastGameVolume, 8, kI32),
            single<bool>("BroadcastMicMuted", &ZelIPC::createMsgBroadcastMicMuted, &ZelIPC::parseMsgBroadcastMicMuted,
                         true, false),
            single<bool>("BroadcastGameMuted", &ZelIPC::createMsgBroadcastGameMuted,
                         &ZelIPC::parseMsgBroadcastGameMuted, true, false),
            single<bool>("IsPinning", &ZelIPC::createMsgIsPinning, &ZelIPC::parseMsgIsPinning, true, false),
            single<bool>("LoggingEnabled", &ZelIPC::createMsgLoggingEnabled, &ZelIPC::parseMsgLoggingEnabled, true,
                         false),
            {"WindowSetAnimation",
             [] { return ipc().createMsgWindowSetAnimation(4, 1, 9, kRecord.data(), kRecord.size()); },
             [](ZelIPCMessage* m, Expect e) {
                 uint32_t id = kU32, version = kU32, context = kU32;
                 const uint8_t* record = kNoPointer;
                 uint64_t size = kU64;
                 const bool r = ipc().parseMsgWindowSetAnimation(m, id, version, context, record, size);
                 fields(e, std::tie(id, version, context), std::make_tuple(4u, 1u, 9u),
                        std::make_tuple(kU32, kU32, kU32));
                 if (e == Expect::Built) {
                     EXPECT_EQ(bytesOf(record, size), kRecord);
                 }
                 if (e == Expect::Untouched) {
                     EXPECT_EQ(std::tie(record, size), std::make_tuple(kNoPointer, kU64));
                 }
                 within(e, m, record, size);
                 return r;
             }},
            {"InputEvent",
             [] {
                 return ipc().createMsgInputEvent({ZelIPC::MouseWheel, 10, -20, 3, -4}, 1.5f, 0.25f, 987654321);
             },
             [](ZelIPCMessage* m, Expect e) {
                 ZelIPC::InputEvent event{ZelIPC::InputEventType(kI32), kI32, kI32, kI32, kI32};
                 float sx = -1, sy = -1;
                 uint64_t time = kU64;
                 const bool r = ipc().parseMsgInputEvent(m, event, sx, sy, time);
                 fields(e, std::tie(event.type, event.x, event.y, event.data1, event.data2, sx, sy, time),
                        std::make_tuple(ZelIPC::MouseWheel, 10, -20, 3, -4, 1.5f, 0.25f, uint64_t(987654321)),
                        std::make_tuple(ZelIPC::InputEventType(kI32), kI32, kI32, kI32, kI32, -1.0f, -1.0f, kU64));
                 return r;
             }},
            pair<uint16_t>("ScreenSize", &ZelIPC::createMsgScreenSize, &ZelIPC::parseMsgScreenSize, 1920, 1080, kU16),
            pair<uint16_t>("Reset", &ZelIPC::createMsgReset, &ZelIPC::parseMsgReset, 800, 600, kU16),
            single<bool>("ZelMode", &ZelIPC::createMsgZelMode, &ZelIPC::parseMsgZelMode, true, false),
            {"ZelFocus", [] { return ipc().createMsgZelFocus(true, 1280, 720); },
             [](ZelIPCMessage* m, Expect e) {
                 bool focused = false;
                 uint16_t w = kU16, h = kU16;
                 const bool r = ipc().parseMsgZelFocus(m, focused, w, h);
                 fields(e, std::tie(focused, w, h), std::make_tuple(true, uint16_t(1280), uint16_t(720)),
                        std::make_tuple(false, kU16, kU16));
                 return r;
             }},
            single<int64_t>("ZelKeyboardLanguage", &ZelIPC::createMsgZelKeyboardLanguage,
                            &ZelIPC::parseMsgZelKeyboardLanguage, -1234567890123ll, kI64),
            {"BroadcastStatus", [] { return ipc().createMsgBroadcastStatus(true, false, "a", "bc"); },
             [](ZelIPCMessage* m, Expect e) {
                 bool f1 = false, f2 = true;
                 std::string t1 = "caller's", t2 = "caller's";
                 const bool r = ipc().parseMsgBroadcastStatus(m, f1, f2, t1, t2);
                 fields(e, std::tie(f1, f2, t1, t2), std::make_tuple(true, false, std::string("a"), std::string("bc")),
                        std::make_tuple(false, true, std::string("caller's"), std::string("caller's")));
                 return r;
             }},
            pair<int32_t>("BroadcastError", &ZelIPC::createMsgBroadcastError, &ZelIPC::parseMsgBroadcastError, -1, 2,
                          kI32),
            text("BroadcastUserName", &ZelIPC::createMsgBroadcastUserName, &ZelIPC::parseMsgBroadcastUserName, "jo"),
            text("BroadcastDisplayName", &ZelIPC::createMsgBroadcastDisplayName, &ZelIPC::parseMsgBroadcastDisplayName,
                 "Jo"),
            single<int32_t>("BroadcastStreamInfo", &ZelIPC::createMsgBroadcastStreamInfo,
                            &ZelIPC::parseMsgBroadcastStreamInfo, 42, kI32),
            bare("BroadcastResetStats", &ZelIPC::createMsgBroadcastResetStats, &ZelIPC::parseMsgBroadcastResetStats),
            {"BroadcastStats", [] { return ipc().createMsgBroadcastStats(true, 1ull << 40, 3, 4, u"hi", 4); },
             [](ZelIPCMessage* m, Expect e) {
                 bool flag = false;
                 uint64_t v1 = kU64, bytes = kU64;
                 uint32_t v2 = kU32, v3 = kU32;
                 const uint8_t* t = kNoPointer;
                 const bool r = ipc().parseMsgBroadcastStats(m, flag, v1, v2, v3, t, bytes);
                 fields(e, std::tie(flag, v1, v2, v3), std::make_tuple(true, 1ull << 40, 3u, 4u),
                        std::make_tuple(false, kU64, kU32, kU32));
                 if (e == Expect::Built) {
                     EXPECT_EQ(bytesOf(t, bytes), std::string("h\0i\0", 4));
                 }
                 if (e == Expect::Untouched) {
                     EXPECT_EQ(std::tie(t, bytes), std::make_tuple(kNoPointer, kU64));
                 }
                 within(e, m, t, bytes);
                 return r;
             }},
            single<bool>("BroadcastOptEncoderAvailable", &ZelIPC::createMsgBroadcastOptEncoderAvailable,
                         &ZelIPC::parseMsgBroadcastOptEncoderAvailable, true, false),
            pair<int32_t>("GameStats", &ZelIPC::createMsgGameStats, &ZelIPC::parseMsgGameStats, 60, 59, kI32),
            single<bool>("TogglePins", &ZelIPC::createMsgTogglePins, &ZelIPC::parseMsgTogglePins, true, false),
            bare("UserZelOpenAttemptIgnored", &ZelIPC::createMsgUserZelOpenAttemptIgnored,
                 &ZelIPC::parseMsgUserZelOpenAttemptIgnored),
            single<bool>("ZelEnableInfoWindow", &ZelIPC::createMsgZelEnableInfoWindow,
                         &ZelIPC::parseMsgZelEnableInfoWindow, true, false),
            bare("GameRequestInfo", &ZelIPC::createMsgGameRequestInfo, &ZelIPC::parseMsgGameRequestInfo),
            bare("GameRequestInfoComplete", &ZelIPC::createMsgGameRequestInfoComplete,
                 &ZelIPC::parseMsgGameRequestInfoComplete),
            gameText("GameProductId", &ZelIPC::createMsgGameProductId, &ZelIPC::parseMsgGameProductId),
            gameText("GameAchievementSetId", &ZelIPC::createMsgGameAchievementSetId,
                     &ZelIPC::parseMsgGameAchievementSetId),
            gameText("GameExecutablePath", &ZelIPC::createMsgGameExecutablePath, &ZelIPC::parseMsgGameExecutablePath),
            gameText("GameTitle", &ZelIPC::createMsgGameTitle, &ZelIPC::parseMsgGameTitle),
            gameText("GameDefaultURL", &ZelIPC::createMsgGameDefaultURL, &ZelIPC::parseMsgGameDefaultURL),
            gameText("GameMasterTitle", &ZelIPC::createMsgGameMasterTitle, &ZelIPC::parseMsgGameMasterTitle),
            gameText("GameMasterTitleOverride", &ZelIPC::createMsgGameMasterTitleOverride,
                     &ZelIPC::parseMsgGameMasterTitleOverride),
            bare("GameInitialInfoComplete", &ZelIPC::createMsgGameInitialInfoComplete,
                 &ZelIPC::parseMsgGameInitialInfoComplete),
            {"FrameConsumed", [] { return ipc().createMsgFrameConsumed(9, 100, 200); },
             [](ZelIPCMessage* m, Expect e) {
                 uint32_t frame = kU32, delay = kU32, processing = kU32;
                 const bool r = ipc().parseMsgFrameConsumed(m, frame, delay, processing);
                 fields(e, std::tie(frame, delay, processing), std::make_tuple(9u, 100u, 200u),
                        std::make_tuple(kU32, kU32, kU32));
                 return r;
             }},
            {"KeyboardEvent", [] { return ipc().createMsgKeyboardEvent("\x00\xFF\x01\xFE", 4); },
             [](ZelIPCMessage* m, Expect e) {
                 const uint8_t* data = kNoPointer;
                 uint64_t length = kU64;
                 const bool r = ipc().parseMsgKeyboardEvent(m, data, length);
                 if (e == Expect::Built) {
                     EXPECT_EQ(bytesOf(data, length), std::string("\x00\xFF\x01\xFE", 4));
                 }
                 if (e == Expect::Untouched) {
                     EXPECT_EQ(std::tie(data, length), std::make_tuple(kNoPointer, kU64));
                 }
                 within(e, m, data, length);
                 return r;
             }},
            {"ReleaseBuffer", [] { return ipc().createMsgReleaseBuffer(2, 192, 262144); },
             [](ZelIPCMessage* m, Expect e) {
                 int32_t id = kI32;
                 int64_t offset = kI64, size = kI64;
                 const bool r = ipc().parseMsgReleaseBuffer(m, id, offset, size);
                 fields(e, std::tie(id, offset, size), std::make_tuple(2, int64_t(192), int64_t(262144)),
                        std::make_tuple(kI32, kI64, kI64));
                 return r;
             }},
    };
    return cases;
}

// The message as the other end rebuilds it from its block.
Message throughBlock(ZelIPCMessage* built) {
    Message original(built);
    uint8_t block[ZelIPCMessage::kMaxBlockSize];
    EXPECT_TRUE(original->toBlock(block, sizeof block));
    EXPECT_TRUE(ZelIPCMessage::IsWholeBlock(block, original->blockSize()));
    EXPECT_FALSE(ZelIPCMessage::IsWholeBlock(block, original->blockSize() + 1));
    return std::make_unique<ZelIPCMessage>(block);
}

std::string blockHex(ZelIPCMessage* built) {
    Message message(built);
    std::vector<uint8_t> block(message->blockSize());
    EXPECT_TRUE(message->toBlock(block.data(), block.size()));
    return Quarn::Test::ToHex(block);
}

TEST(ZelIPCCatalogue, EveryMessageRoundTripsThroughItsBlock) {
    for (const Case& c : catalogue()) {
        SCOPED_TRACE(c.name);
        Message message = throughBlock(c.build());
        EXPECT_TRUE(c.parse(message.get(), Expect::Built));
        // Parsing again reads the same: the parser rewinds.
        EXPECT_TRUE(c.parse(message.get(), Expect::Built));
    }
}

TEST(ZelIPCCatalogue, ParsersRefuseEveryOtherTypeAndKeepTheirOutputs) {
    std::vector<Message> messages;
    for (const Case& c : catalogue()) messages.emplace_back(c.build());
    for (size_t p = 0; p < catalogue().size(); ++p) {
        for (size_t m = 0; m < messages.size(); ++m) {
            if (messages[m]->type() == messages[p]->type()) continue;
            SCOPED_TRACE(std::string(catalogue()[p].name) + " given " + catalogue()[m].name);
            EXPECT_FALSE(catalogue()[p].parse(messages[m].get(), Expect::Untouched));
        }
        EXPECT_FALSE(catalogue()[p].parse(nullptr, Expect::Untouched)) << catalogue()[p].name;
    }
}

TEST(ZelIPCCatalogue, TypesAndTheTelemetryRecord) {
    const std::pair<const char*, Type> types[] = {{"Start", Type::Start},
                                                  {"WindowUpdateEx", Type::WindowUpdate},
                                                  {"WindowUpdateRectsEx", Type::WindowUpdateRects},
                                                  {"ResetWindows", Type::ResetWindows},
                                                  {"Broadcast", Type::Broadcast},
                                                  {"WindowSetAnimation", Type::WindowSetAnimation},
                                                  {"InputEvent", Type::InputEvent},
                                                  {"ZelKeyboardLanguage", Type::ZelKeyboardLanguage},
                                                  {"GameMasterTitleOverride", Type::GameMasterTitleOverride},
                                                  {"GameInitialInfoComplete", Type::GameInitialInfoComplete},
                                                  {"KeyboardEvent", Type::KeyboardEvent},
                                                  {"ReleaseBuffer", Type::ReleaseBuffer}};
    for (const auto& [name, type] : types) {
        for (const Case& c : catalogue()) {
            if (std::string(c.name) == name) {
                EXPECT_EQ(Message(c.build())->type(), type) << name;
            }
        }
    }
    const std::string record(204, '\x7f');
    Message telemetry = throughBlock(ipc().createMessage(Type::TelemetryRecord, record.data(), record.size()));
    EXPECT_EQ(uint32_t(telemetry->type()), 288u);
    EXPECT_EQ(bytesOf(telemetry->data(), telemetry->size()), record);
}

TEST(ZelIPCCatalogue, BlocksMatchAPythonEncoder) {
    // Twenty messages with every kind of field, encoded from the catalogue's tables.
    const auto python = Quarn::Test::RunPython(R"PY(
import struct
def block(t, payload): return (struct.pack('<II', t, len(payload)) + payload).hex()
def text(s): b = s.encode('utf-8'); return struct.pack('<I', len(b)) + b
def rects(rs): return struct.pack('<I', len(rs)) + b''.join(struct.pack('<qqqq', *r) for r in rs)
out = [
  block(1, struct.pack('<6I', 1, 2, 3, 4, 800, 600)),
  block(2, struct.pack('<IBBBBhhHHIIQ', 7, 1, 0, 1, 200, -5, 9, 640, 480, 0x1F | 0x800, 77, 123456789012) + b'pixels'),
  block(2, struct.pack('<IBBBBhhHHqiIIQ', 7, 1, 0, 1, 200, -5, 9, 640, 480, 4096, 1000, 0x13, 5, 6)),
  block(3, struct.pack('<I', 3) + rects([(1, 2, 3, 4), (-1, -2, -3, -4)]) + b'abc'),
  block(3, struct.pack('<I', 3) + rects([(-1, -2, -3, -4)]) + struct.pack('<qi', 192, 64)),
  block(6, struct.pack('<I', 9)),
  block(7, b''),
  block(9, text('https://example.invalid/\u00fc')),
  block(13, struct.pack('<4I', 3, 1, 2, 3)),
  block(15, struct.pack('<BiiiiBBBiBiB', 1, 1, -2, 3, -4, 0, 1, 0, 5, 1, -6, 0) + text('live')),
  block(23, struct.pack('<3I', 4, 1, 9) + bytes(range(172))),
  block(256, struct.pack('<iiiiiffQ', 10, 10, -20, 3, -4, 1.5, 0.25, 987654321)),
  block(260, struct.pack('<BHH', 1, 1280, 720)),
  block(261, struct.pack('<q', -1234567890123)),
  block(262, struct.pack('<BB', 1, 0) + struct.pack('<IB', 1, 0) + text('bc')),
  block(268, struct.pack('<BQII', 1, 1 << 40, 3, 4) + 'hi'.encode('utf-16-le')),
  block(279, 'Spiel \u2013 Titel'.encode('utf-16-le')),
  block(286, struct.pack('<3I', 9, 100, 200)),
  block(287, bytes([0, 255, 1, 254])),
  block(512, struct.pack('<iqq', 2, 192, 262144)),
]
print('\n'.join(out))
)PY");
    ASSERT_TRUE(python.ok()) << python.err;
    const std::vector<std::string> expected = Quarn::Test::Lines(python.out);
    const std::vector<std::string> ours = {
            blockHex(ipc().createMsgStart(1, 2, 3, 4, 800, 600)),
            blockHex(ipc().createMsgWindowUpdate(7, true, false, true, 200, -5, 9, 640, 480, 0x1F, 77, 123456789012ull,
                                                 kImage.data(), kImage.size())),
            blockHex(ipc().createMsgWindowUpdateEx(7, true, false, true, 200, -5, 9, 640, 480, 4096, 1000, 0x13, 5, 6)),
            blockHex(ipc().createMsgWindowUpdateRects(3, kRects, "abc", 3)),
            blockHex(ipc().createMsgWindowUpdateRectsEx(3, {kRects[1]}, 192, 64)),
            blockHex(ipc().createMsgSetCursor(ZelIPC::CursorSizeWE)),
            blockHex(ipc().createMsgStop()),
            blockHex(ipc().createMsgOpenBrowser("https://example.invalid/\xC3\xBC")),
            blockHex(ipc().createMsgResetWindows({1, 2, 3})),
            blockHex(ipc().createMsgBroadcast(true, 1, -2, 3, -4, false, true, false, 5, true, -6, false, "live")),
            blockHex(ipc().createMsgWindowSetAnimation(4, 1, 9, kRecord.data(), kRecord.size())),
            blockHex(ipc().createMsgInputEvent({ZelIPC::MouseWheel, 10, -20, 3, -4}, 1.5f, 0.25f, 987654321)),
            blockHex(ipc().createMsgZelFocus(true, 1280, 720)),
            blockHex(ipc().createMsgZelKeyboardLanguage(-1234567890123ll)),
            blockHex(ipc().createMsgBroadcastStatus(true, false, "", "bc")),
            blockHex(ipc().createMsgBroadcastStats(true, 1ull << 40, 3, 4, u"hi", 4)),
            blockHex(ipc().createMsgGameTitle(kTitleBytes.data(), kTitleBytes.size())),
            blockHex(ipc().createMsgFrameConsumed(9, 100, 200)),
            blockHex(ipc().createMsgKeyboardEvent("\x00\xFF\x01\xFE", 4)),
            blockHex(ipc().createMsgReleaseBuffer(2, 192, 262144)),
    };
    ASSERT_EQ(expected.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], expected[i]) << "message " << i + 1;
}

TEST(ZelIPCCatalogue, WindowIdListsStopAt253) {
    Message full(ipc().createMsgResetWindows(std::vector<uint32_t>(253, 7)));
    EXPECT_EQ(full->size(), 1016u);
    EXPECT_EQ(full->blockSize(), 1024u);
    std::vector<uint32_t> ids;
    ASSERT_TRUE(ipc().parseMsgResetWindows(full.get(), ids));
    EXPECT_EQ(ids, std::vector<uint32_t>(253, 7));

    Message over(ipc().createMsgResetWindows(std::vector<uint32_t>(254, 7)));
    EXPECT_EQ(Quarn::Test::ToHex(over->data(), over->size()), "00000000");
    ids.clear();
    ASSERT_TRUE(ipc().parseMsgResetWindows(over.get(), ids));
    EXPECT_TRUE(ids.empty());
}

TEST(ZelIPCCatalogue, BroadcastStatusWritesEmptyTextsAsOneZeroByte) {
    Message status(ipc().createMsgBroadcastStatus(true, false, "", ""));
    EXPECT_EQ(Quarn::Test::ToHex(status->data(), status->size()),
              "0100"
              "0100000000"
              "0100000000");
    bool a = false, b = true;
    std::string t1 = "x", t2 = "y";
    ASSERT_TRUE(ipc().parseMsgBroadcastStatus(status.get(), a, b, t1, t2));
    EXPECT_EQ(std::tie(a, b, t1, t2), std::make_tuple(true, false, std::string(1, '\0'), std::string(1, '\0')));
    // The plain text messages write an empty text as count 0.
    Message url(ipc().createMsgOpenBrowser(""));
    EXPECT_EQ(Quarn::Test::ToHex(url->data(), url->size()), "00000000");
}

// WindowUpdate's fixed fields: id, three bools, alpha, x, y, width, height.
std::string windowFields() {
    return Quarn::Test::FromHexString(
            "07000000"
            "010001"
            "c8"
            "fbff"
            "0900"
            "8002"
            "e001");
}

TEST(ZelIPCCatalogue, WindowUpdateWithoutFrameInfoTakesTheRestAsImage) {
    const std::string payload = windowFields() + Quarn::Test::FromHexString("1f000000") + "0123456789abcdef";
    Message message(ipc().createMessage(Type::WindowUpdate, payload.data(), payload.size()));
    uint32_t id = 0, flags = 0, frame = kU32;
    bool a = false, b = false, c = false;
    uint8_t alpha = 0;
    int16_t x = 0, y = 0;
    uint16_t w = 0, h = 0;
    uint64_t time = kU64, size = 0;
    const uint8_t* image = nullptr;
    ASSERT_TRUE(
            ipc().parseMsgWindowUpdate(message.get(), id, a, b, c, alpha, x, y, w, h, flags, frame, time, image, size));
    EXPECT_EQ(std::tie(id, flags, frame, time, x, w),
              std::make_tuple(7u, 0x1Fu, 0u, uint64_t(0), int16_t(-5), uint16_t(640)));
    EXPECT_EQ(bytesOf(image, size), "0123456789abcdef");

    // With the bit but fewer than 12 bytes after the flags: no frame info, the bytes are image.
    const std::string shortInfo = windowFields() + Quarn::Test::FromHexString("1f080000") + "tail";
    Message second(ipc().createMessage(Type::WindowUpdate, shortInfo.data(), shortInfo.size()));
    frame = kU32;
    time = kU64;
    ASSERT_TRUE(
            ipc().parseMsgWindowUpdate(second.get(), id, a, b, c, alpha, x, y, w, h, flags, frame, time, image, size));
    EXPECT_EQ(std::tie(flags, frame, time), std::make_tuple(0x1Fu, 0u, uint64_t(0)));
    EXPECT_EQ(bytesOf(image, size), "tail");
}

TEST(ZelIPCCatalogue, WindowUpdateExEndingAfterItsFlagsHasNoFrameInfo) {
    Message full(ipc().createMsgWindowUpdateEx(7, true, false, true, 200, -5, 9, 640, 480, 4096, 1000, 0x13, 5, 6));
    const std::string payload(reinterpret_cast<const char*>(full->data()), full->size() - 12);
    Message message(ipc().createMessage(Type::WindowUpdate, payload.data(), payload.size()));
    uint32_t id = 0, flags = 0, frame = kU32;
    bool a = false, b = false, c = false;
    uint8_t alpha = 0;
    int16_t x = 0, y = 0;
    uint16_t w = 0, h = 0;
    int64_t offset = 0;
    int32_t size = 0;
    uint64_t time = kU64;
    ASSERT_TRUE(ipc().parseMsgWindowUpdateEx(message.get(), id, a, b, c, alpha, x, y, w, h, offset, size, flags, frame,
                                             time));
    EXPECT_EQ(std::tie(offset, size, flags, frame, time), std::make_tuple(int64_t(4096), 1000, 0x13u, 0u, uint64_t(0)));
}

TEST(ZelIPCCatalogue, ShortPayloadsKeepTheCallersValues) {
    // FrameConsumed: 8 bytes are not enough, and its outputs are zeroed first.
    Message consumed(ipc().createMessage(Type::FrameConsumed, "\x01\x00\x00\x00\x02\x00\x00\x00", 8));
    uint32_t frame = kU32, delay = kU32, processing = kU32;
    ASSERT_TRUE(ipc().parseMsgFrameConsumed(consumed.get(), frame, delay, processing));
    EXPECT_EQ(std::tie(frame, delay, processing), std::make_tuple(0u, 0u, 0u));

    // Start with 10 bytes: two whole fields, the low half of the third, the rest as they were.
    Message start(ipc().createMessage(Type::Start, "\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00", 10));
    uint32_t a = kU32, b = kU32, c = kU32, d = kU32, w = kU32, h = kU32;
    ASSERT_TRUE(ipc().parseMsgStart(start.get(), a, b, c, d, w, h));
    EXPECT_EQ(std::tie(a, b, c, d, w, h), std::make_tuple(1u, 2u, 0x5A5A0003u, kU32, kU32, kU32));

    // A text parser of an empty payload: count 0, empty text.
    Message url(ipc().createMessage(Type::OpenBrowser, nullptr, 0));
    std::string out = "x";
    EXPECT_TRUE(ipc().parseMsgOpenBrowser(url.get(), out));
    EXPECT_EQ(out, "");
    // Empty game texts give null.
    Message title(ipc().createMessage(Type::GameTitle, nullptr, 0));
    const uint8_t* text = kNoPointer;
    uint64_t bytes = kU64;
    EXPECT_TRUE(ipc().parseMsgGameTitle(title.get(), text, bytes));
    EXPECT_EQ(std::tie(text, bytes), std::make_tuple(static_cast<const uint8_t*>(nullptr), uint64_t(0)));
}

TEST(ZelIPCCatalogue, CountsThePayloadCannotHoldAreRefused) {
    // 1000 rectangles claimed in a 40-byte payload.
    std::string payload = Quarn::Test::FromHexString(
                                  "03000000"
                                  "e8030000") +
                          std::string(32, '\1');
    for (const Type type : {Type::WindowUpdateRects}) {
        Message message(ipc().createMessage(type, payload.data(), payload.size()));
        uint32_t id = kU32;
        std::vector<ZelRECT> rects(2);
        const uint8_t* image = kNoPointer;
        uint64_t size = kU64;
        EXPECT_FALSE(ipc().parseMsgWindowUpdateRects(message.get(), id, rects, image, size));
        EXPECT_EQ(std::tie(id, image, size), std::make_tuple(kU32, kNoPointer, kU64));
        EXPECT_EQ(rects.size(), 2u);
        int64_t offset = kI64;
        int32_t imageSize = kI32;
        EXPECT_FALSE(ipc().parseMsgWindowUpdateRectsEx(message.get(), id, rects, offset, imageSize));
        EXPECT_EQ(std::tie(id, offset, imageSize), std::make_tuple(kU32, kI64, kI32));
        EXPECT_EQ(rects.size(), 2u);
    }
    // One rectangle in those 40 bytes fits.
    payload[4] = 1;
    payload[5] = 0;
    Message one(ipc().createMessage(Type::WindowUpdateRects, payload.data(), payload.size()));
    std::vector<ZelRECT> rects;
    uint32_t id = 0;
    const uint8_t* image = nullptr;
    uint64_t size = 0;
    EXPECT_TRUE(ipc().parseMsgWindowUpdateRects(one.get(), id, rects, image, size));
    EXPECT_EQ(rects.size(), 1u);

    // Window ids and texts.
    const std::string ids = Quarn::Test::FromHexString(
            "ffffffff"
            "01000000");
    Message reset(ipc().createMessage(Type::ResetWindows, ids.data(), ids.size()));
    std::vector<uint32_t> list = {9};
    EXPECT_FALSE(ipc().parseMsgResetWindows(reset.get(), list));
    EXPECT_EQ(list, std::vector<uint32_t>{9});

    const std::string status = Quarn::Test::FromHexString(
            "0101"
            "01000000"
            "61"
            "05000000"
            "6263");
    Message statusMessage(ipc().createMessage(Type::BroadcastStatus, status.data(), status.size()));
    bool f1 = false, f2 = false;
    std::string t1 = "keep", t2 = "keep";
    EXPECT_FALSE(ipc().parseMsgBroadcastStatus(statusMessage.get(), f1, f2, t1, t2));
    EXPECT_EQ(std::tie(f1, f2, t1, t2), std::make_tuple(false, false, std::string("keep"), std::string("keep")));

    const std::string url = Quarn::Test::FromHexString("09000000") + "short";
    Message urlMessage(ipc().createMessage(Type::BroadcastUserName, url.data(), url.size()));
    std::string name = "keep";
    EXPECT_FALSE(ipc().parseMsgBroadcastUserName(urlMessage.get(), name));
    EXPECT_EQ(name, "");
}

TEST(ZelIPCCatalogue, BlocksHoldAtMost1016PayloadBytes) {
    const std::string bytes(1017, 'k');
    Message largest(ipc().createMsgKeyboardEvent(bytes.data(), 1016));
    std::vector<uint8_t> block(1024);
    ASSERT_TRUE(largest->toBlock(block.data(), block.size()));
    EXPECT_EQ(largest->blockSize(), 1024u);
    EXPECT_TRUE(ZelIPCMessage::IsWholeBlock(block.data(), 1024));
    EXPECT_FALSE(largest->toBlock(block.data(), 1023));

    Message over(ipc().createMsgKeyboardEvent(bytes.data(), 1017));
    std::vector<uint8_t> bigger(2048, 0xEE);
    EXPECT_FALSE(over->toBlock(bigger.data(), bigger.size()));
    EXPECT_EQ(bigger[0], 0xEE) << "nothing written";

    // A header claiming more than a block holds, or than was received.
    const std::string claims1017 = Quarn::Test::FromHexString(
                                           "1f010000"
                                           "f9030000") +
                                   std::string(1017, 'k');
    EXPECT_FALSE(ZelIPCMessage::IsWholeBlock(claims1017.data(), claims1017.size()));
    EXPECT_FALSE(ZelIPCMessage::IsWholeBlock(block.data(), 7));
    EXPECT_FALSE(ZelIPCMessage::IsWholeBlock(nullptr, 8));
}

TEST(ZelIPCCatalogue, ReadStopsAtTheEndOfThePayload) {
    ZelIPCMessage message(Type::KeyboardEvent, "abc", 3);
    message.add(nullptr, 5);
    message.add("d", 0);
    EXPECT_EQ(message.size(), 3u);
    char out[6] = "-----";
    EXPECT_EQ(message.read(out, 2), 2u);
    EXPECT_EQ(message.read(out + 2, 4), 1u);
    EXPECT_EQ(message.read(out + 3, 4), 0u);
    EXPECT_STREQ(out, "abc--");
    EXPECT_EQ(message.cursor(), 3u);
}

TEST(ZelIPCCatalogue, RandomPayloadsToEveryParser) {
    std::vector<Type> types;
    for (const Case& c : catalogue()) types.push_back(Message(c.build())->type());
    std::mt19937 random(20240601);
    for (int round = 0; round < 100000; ++round) {
        // Short payloads half the time, and many zero bytes, so that counts are often small.
        const size_t length = random() % (round % 2 == 0 ? 49 : 1017);
        std::vector<uint8_t> payload(length);
        for (uint8_t& byte : payload) byte = random() % 2 == 0 ? 0 : uint8_t(random());
        for (size_t i = 0; i < catalogue().size(); ++i) {
            // Exactly the payload's bytes, so a read past them meets AddressSanitizer.
            Message message(ipc().createMessage(types[i], payload.data(), payload.size()));
            catalogue()[i].parse(message.get(), Expect::Bounds);
        }
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(ZelIPCCatalogue, WideTextsToUtf8) {
    EXPECT_EQ(ZelIPC::wstringToString(L"Spiel \u2013 \U0001F3AE"), "Spiel \xE2\x80\x93 \xF0\x9F\x8E\xAE");
    EXPECT_EQ(ZelIPC::wstringToString(L""), "");
    EXPECT_EQ(ZelIPC::getQuarnPemxPortOrDefault(L"1234", nullptr), 0);
    EXPECT_EQ(ZelIPC::instance(), ZelIPC::instance());
}

}  // namespace
