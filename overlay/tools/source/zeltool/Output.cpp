/*
 * Collects the helpers that both ends of the tool need: locked line output, a stop request,
 * reproducible test images with their digests, UTF-16 conversion, monotonic time and the text form
 * of a message. A stop signal sets a flag and writes to a pipe, so a loop may either ask for the
 * flag or poll the descriptor; InstallStopHandlers has to run before either means anything.
 * Describe picks the parser by message type and builds one line without printing it, which leaves
 * the caller free to add a prefix and pass the whole to Say. The state shared between threads is
 * the output mutex, the stop flag and the pipe.
 */
#include <zeltool/Output.h>

#include <ZelIPC.h>

#include <quarn/stdc/StringConvert.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

namespace ZelTool {

namespace {

// Held for a whole line including its flush, so lines from the server's thread and the main thread
// can't mix.
std::mutex gOutput;
std::atomic<bool> gStop{false};
// Read end, then write end. -1 means there is no pipe: onStop then skips the write and the flag
// alone carries the request.
int gStopPipe[2] = {-1, -1};

// Runs in signal context, so it keeps to an atomic store and write(); taking gOutput or using
// stdio here could deadlock with the interrupted thread. The flag is set before the byte goes out,
// so a poll woken by the pipe already finds StopRequested true.
void onStop(int) {
    gStop.store(true);
    const char byte = 1;
    // The result doesn't matter: the pipe is non-blocking, and if it is full it is readable
    // anyway. The "!" is there because GCC warns about an unused write() result even under a plain
    // void cast.
    if (gStopPipe[1] >= 0) (void)!::write(gStopPipe[1], &byte, 1);
}

std::string flag(bool value) { return value ? "1" : "0"; }

}  // namespace

void Say(const std::string& line) {
    std::lock_guard lock(gOutput);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Standard output is fully buffered when it is a pipe, so without the flush a process waiting
    // for a line would not see it in time.
    std::fflush(stdout);
}

void InstallStopHandlers() {
    // The pipe comes before the handlers, so the first signal can already use it. A repeated call
    // keeps the existing pipe; after a failure both ends are -1, an entry poll ignores.
    if (gStopPipe[0] < 0 && ::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) gStopPipe[0] = gStopPipe[1] = -1;
    // Zeroed, so sa_flags lacks SA_RESTART: a blocking read or poll interrupted by the signal
    // returns EINTR and its loop gets to check the stop request.
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return gStop.load(); }

int StopDescriptor() { return gStopPipe[0]; }

// Equal arguments give equal bytes, so an image can be checked by its digest alone.
std::vector<uint8_t> MakeImage(uint32_t width, uint32_t height, uint64_t seed) {
    // Widened before multiplying: 65536 x 65536 in 32 bits would wrap to 0.
    std::vector<uint8_t> image(size_t(width) * height * 4);
    // The added 1 gives seed 0 a state of 1; xorshift would never leave 0.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    uint8_t* pixel = image.data();
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x, pixel += 4) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // A gradient the seed shifts, with some noise: B, G, R, A.
            pixel[0] = uint8_t(x + seed);
            // Blue takes the seed's low byte and green the next one, both wrapping at 256. With
            // seed 0x0102 the pixel at (0, 0) has blue 2 and green 1, and its right neighbour has
            // blue 3.
            pixel[1] = uint8_t(y + (seed >> 8));
            pixel[2] = uint8_t(state);
            pixel[3] = 0xFF;
        }
    }
    return image;
}

// Gives 64 lower-case digits, two for each of the 32 bytes, high half first: 0xA5 becomes "a5". A
// failed digest gives "error", which can't be mistaken for one.
std::string Sha256Hex(const void* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) return "error";
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

std::string Utf16Text(const uint8_t* text, uint64_t byteCount) {
    if (text == nullptr || byteCount == 0) return "";
    // Whole units only: of 5 bytes the last is dropped. Copying also avoids reading char16_t
    // through a pointer that may not be aligned.
    std::vector<char16_t> units(byteCount / 2);
    std::memcpy(units.data(), text, units.size() * 2);
    // One UTF-16 unit needs at most 3 bytes of UTF-8 (a surrogate pair needs 4 for its two units),
    // plus the terminator, so the text can't be cut short.
    std::string out(units.size() * 3 + 1, '\0');
    const int length = Quarn::StdC::Strlcpy(out.data(), units.data(), out.size(), units.size());
    if (length < 0) return "?";
    out.resize(size_t(length));
    return out;
}

std::vector<uint8_t> ToUtf16(const std::string& text) {
    // UTF-8 never has fewer bytes than its UTF-16 form has units, so the byte count plus a
    // terminator is enough.
    std::vector<char16_t> units(text.size() + 1);
    const int length = Quarn::StdC::Strlcpy(units.data(), text.c_str(), units.size(), text.size());
    if (length < 0) return {};
    // The terminator stays out: "Probe" gives 10 bytes in the machine's byte order. Text that
    // can't be converted gives the same empty result as empty text.
    std::vector<uint8_t> bytes(size_t(length) * 2);
    std::memcpy(bytes.data(), units.data(), bytes.size());
    return bytes;
}

uint64_t NowMs() { return NowUs() / 1000; }

uint64_t NowUs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Rounds down: 1 s and 500999 ns give 1000500 us, which NowMs turns into 1000.
    return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

// The tests match many of these lines up to their end, so a field renamed, reordered or appended
// here breaks their patterns.
std::string Describe(ZelIPCMessage& message) {
    using Type = ZelIPC::MessageType;
    ZelIPC* ipc = ZelIPC::instance();
    std::ostringstream out;
    // Messages with a single text differ only in their parser, passed as a member pointer. The
    // count is in bytes, as Utf16Text expects.
    const auto text = [&](const char* name, bool (ZelIPC::*parse)(ZelIPCMessage*, const uint8_t*&, uint64_t&)) {
        const uint8_t* bytes = nullptr;
        uint64_t count = 0;
        (ipc->*parse)(&message, bytes, count);
        out << name << " text=" << Utf16Text(bytes, count);
    };
    const auto boolean = [&](const char* name, bool (ZelIPC::*parse)(ZelIPCMessage*, bool&)) {
        bool value = false;
        (ipc->*parse)(&message, value);
        out << name << " on=" << flag(value);
    };
    // Scratch for the 32-bit fields, whose meaning changes with each case. They start at 0 because
    // the parsers' results are not looked at.
    uint32_t u1 = 0, u2 = 0, u3 = 0, u4 = 0, u5 = 0, u6 = 0;
    switch (message.type()) {
    case Type::Start:
        ipc->parseMsgStart(&message, u1, u2, u3, u4, u5, u6);
        out << "Start hotkey=" << u1 << "+" << u2 << " second=" << u3 << "+" << u4 << " minimum=" << u5 << "x" << u6;
        break;
    case Type::WindowUpdate: {
        bool a = false, b = false, c = false;
        uint8_t alpha = 0;
        int16_t x = 0, y = 0;
        uint16_t width = 0, height = 0;
        int64_t offset = 0;
        int32_t size = 0;
        uint64_t time = 0;
        ipc->parseMsgWindowUpdateEx(&message, u1, a, b, c, alpha, x, y, width, height, offset, size, u2, u3, time);
        // The three flags print as one group, so true, false, true reads abc=101. alpha is cast
        // because a uint8_t would print as a character, and std::dec undoes the sticky std::hex,
        // or the frame id and time would come out in hexadecimal.
        out << "WindowUpdateEx window=" << u1 << " abc=" << flag(a) << flag(b) << flag(c) << " alpha=" << int(alpha)
            << " at=" << x << "," << y << " size=" << width << "x" << height << " offset=" << offset
            << " bytes=" << size << " flags=0x" << std::hex << u2 << std::dec << " frame=" << u3 << " time=" << time;
        break;
    }
    case Type::WindowUpdateRects: {
        std::vector<ZelRECT> rects;
        int64_t offset = 0;
        int32_t size = 0;
        ipc->parseMsgWindowUpdateRectsEx(&message, u1, rects, offset, size);
        out << "WindowUpdateRectsEx window=" << u1 << " rects=" << rects.size() << " offset=" << offset
            << " bytes=" << size;
        break;
    }
    case Type::ChangingHotkey: boolean("ChangingHotkey", &ZelIPC::parseMsgChangingHotkey); break;
    case Type::SetHotkey:
        ipc->parseMsgSetHotkey(&message, u1, u2, u3, u4);
        out << "SetHotkey hotkey=" << u1 << "+" << u2 << " second=" << u3 << "+" << u4;
        break;
    case Type::SetCursor: {
        ZelIPC::CursorType cursor = ZelIPC::CursorDefault;
        ipc->parseMsgSetCursor(&message, cursor);
        out << "SetCursor cursor=" << uint32_t(cursor);
        break;
    }
    case Type::Stop: out << "Stop"; break;
    case Type::SetZelMode: boolean("SetZelMode", &ZelIPC::parseMsgSetZelMode); break;
    case Type::OpenBrowser: {
        std::string url;
        ipc->parseMsgOpenBrowser(&message, url);
        out << "OpenBrowser url=" << url;
        break;
    }
    case Type::NewWindow:
        ipc->parseMsgNewWindow(&message, u1, u2);
        out << "NewWindow window=" << u1 << " value=" << u2;
        break;
    case Type::MoveWindow:
        ipc->parseMsgMoveWindow(&message, u1, u2);
        out << "MoveWindow window=" << u1 << " target=" << u2;
        break;
    case Type::CloseWindow:
        ipc->parseMsgCloseWindow(&message, u1);
        out << "CloseWindow window=" << u1;
        break;
    case Type::ResetWindows: {
        std::vector<uint32_t> ids;
        ipc->parseMsgResetWindows(&message, ids);
        out << "ResetWindows windows=" << ids.size();
        break;
    }
    case Type::IsPinning: boolean("IsPinning", &ZelIPC::parseMsgIsPinning); break;
    case Type::LoggingEnabled: boolean("LoggingEnabled", &ZelIPC::parseMsgLoggingEnabled); break;
    case Type::WindowSetAnimation: {
        const uint8_t* record = nullptr;
        uint64_t size = 0;
        ipc->parseMsgWindowSetAnimation(&message, u1, u2, u3, record, size);
        // Only the record's length is shown, not its content.
        out << "WindowSetAnimation window=" << u1 << " version=" << u2 << " context=" << u3 << " record=" << size;
        break;
    }
    case Type::InputEvent: {
        ZelIPC::InputEvent event;
        float scaleX = 0, scaleY = 0;
        uint64_t time = 0;
        ipc->parseMsgInputEvent(&message, event, scaleX, scaleY, time);
        out << "InputEvent type=" << int(event.type) << " at=" << event.x << "," << event.y << " data=" << event.data1
            << "," << event.data2 << " scale=" << scaleX << "," << scaleY << " time=" << time;
        break;
    }
    case Type::ScreenSize: {
        uint16_t width = 0, height = 0;
        ipc->parseMsgScreenSize(&message, width, height);
        out << "ScreenSize size=" << width << "x" << height;
        break;
    }
    case Type::Reset: {
        uint16_t width = 0, height = 0;
        ipc->parseMsgReset(&message, width, height);
        out << "Reset size=" << width << "x" << height;
        break;
    }
    case Type::ZelMode: boolean("ZelMode", &ZelIPC::parseMsgZelMode); break;
    case Type::ZelFocus: {
        bool focused = false;
        uint16_t width = 0, height = 0;
        ipc->parseMsgZelFocus(&message, focused, width, height);
        out << "ZelFocus on=" << flag(focused) << " size=" << width << "x" << height;
        break;
    }
    case Type::ZelKeyboardLanguage: {
        int64_t layout = 0;
        ipc->parseMsgZelKeyboardLanguage(&message, layout);
        out << "ZelKeyboardLanguage layout=" << layout;
        break;
    }
    case Type::GameStats: {
        int32_t first = 0, second = 0;
        ipc->parseMsgGameStats(&message, first, second);
        out << "GameStats values=" << first << "," << second;
        break;
    }
    case Type::TogglePins: boolean("TogglePins", &ZelIPC::parseMsgTogglePins); break;
    case Type::UserZelOpenAttemptIgnored: out << "UserZelOpenAttemptIgnored"; break;
    case Type::ZelEnableInfoWindow: boolean("ZelEnableInfoWindow", &ZelIPC::parseMsgZelEnableInfoWindow); break;
    case Type::GameRequestInfo: out << "GameRequestInfo"; break;
    case Type::GameRequestInfoComplete: out << "GameRequestInfoComplete"; break;
    case Type::GameProductId: text("GameProductId", &ZelIPC::parseMsgGameProductId); break;
    case Type::GameAchievementSetId: text("GameAchievementSetId", &ZelIPC::parseMsgGameAchievementSetId); break;
    case Type::GameExecutablePath: text("GameExecutablePath", &ZelIPC::parseMsgGameExecutablePath); break;
    case Type::GameTitle: text("GameTitle", &ZelIPC::parseMsgGameTitle); break;
    case Type::GameDefaultURL: text("GameDefaultURL", &ZelIPC::parseMsgGameDefaultURL); break;
    case Type::GameMasterTitle: text("GameMasterTitle", &ZelIPC::parseMsgGameMasterTitle); break;
    case Type::GameMasterTitleOverride:
        text("GameMasterTitleOverride", &ZelIPC::parseMsgGameMasterTitleOverride);
        break;
    case Type::GameInitialInfoComplete: out << "GameInitialInfoComplete"; break;
    case Type::FrameConsumed:
        ipc->parseMsgFrameConsumed(&message, u1, u2, u3);
        out << "FrameConsumed frame=" << u1 << " delay=" << u2 << " processing=" << u3;
        break;
    case Type::KeyboardEvent:
        // The payload is not decoded; only its sizes are printed.
        out << "KeyboardEvent bytes=" << message.size() << " block=" << message.blockSize();
        break;
    case Type::ReleaseBuffer: {
        int32_t id = 0;
        int64_t offset = 0, size = 0;
        ipc->parseMsgReleaseBuffer(&message, id, offset, size);
        out << "ReleaseBuffer window=" << id << " offset=" << offset << " bytes=" << size;
        break;
    }
    // A type without a case above still gets a line, with its number in place of a name.
    default: out << "type=" << uint32_t(message.type()) << " bytes=" << message.size(); break;
    }
    return out.str();
}

}  // namespace ZelTool
