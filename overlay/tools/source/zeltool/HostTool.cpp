/*
 * Plays the host end of a game overlay channel: it accepts games, sends them windows, images and
 * game texts, and prints each step through Say. RunHost sets up stop handling and logging, then
 * Host::run loops on the main thread until a stop, a quit or the end of the commands. Connection
 * handlers arrive on the server's thread and only record state, mGames and mDue under mMutex, or
 * answer on the spot; the main thread picks that state up and does the longer sending. Image flow
 * is paced by the FrameConsumed answers, which the handler stores and waitConsumed waits for.
 * Telemetry has its own server and sink and shares nothing with the games.
 */
#include <zeltool/HostTool.h>

#include <zeltool/Output.h>

#include <ZelIPC.h>
#include <ZelIPCConnection.h>
#include <ZelIPCMessage.h>
#include <ZelIPCProxyHost.h>
#include <ZelIPCServer.h>

#include <logger/ZelLogger.h>

#include <ambrel/mac/MachPort.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace ZelTool {

namespace {

using Type = ZelIPC::MessageType;

// Images sent and not yet consumed, at most; and how long no progress is tolerated.
constexpr uint32_t kInFlight = 32;
constexpr uint64_t kStallMs = 30000;
// The least time between two attempts to start behind the relay; keepRelay is called on every turn
// of the main loop, so it needs this brake.
constexpr uint64_t kRelayRetryMs = 1000;
constexpr uint32_t kAnimationRecordSize = 172;

// The host's game texts, sent to every game and given back by it for GameRequestInfo.
const char* const kGameTexts[][2] = {
        {"GameProductId", "QRN-PROBE-0001"},
        {"GameAchievementSetId", "QRN_PROBE_ACH"},
        {"GameExecutablePath", "/opt/probe/game"},
        {"GameDefaultURL", "https://127.0.0.1/probe"},
        {"GameTitle", "Probe Game"},
        {"GameMasterTitle", "Probe"},
        {"GameMasterTitleOverride", "Probe (Linux)"},
};

// index is a row of kGameTexts, so the cases must stay in the order of that table; row 6 falls to
// the default. The message comes back as a raw pointer that the caller must own, and both callers
// wrap it in a shared_ptr at once.
ZelIPCMessage* gameText(int index, const std::vector<uint8_t>& text) {
    ZelIPC* ipc = ZelIPC::instance();
    switch (index) {
    case 0: return ipc->createMsgGameProductId(text.data(), text.size());
    case 1: return ipc->createMsgGameAchievementSetId(text.data(), text.size());
    case 2: return ipc->createMsgGameExecutablePath(text.data(), text.size());
    case 3: return ipc->createMsgGameDefaultURL(text.data(), text.size());
    case 4: return ipc->createMsgGameTitle(text.data(), text.size());
    case 5: return ipc->createMsgGameMasterTitle(text.data(), text.size());
    default: return ipc->createMsgGameMasterTitleOverride(text.data(), text.size());
    }
}

// Reads an unsigned little-endian number of width bytes, 8 at most, from the highest byte down, so
// neither alignment nor the machine's byte order matters. The bytes 34 12 with width 2 give 0x12
// first, then 0x1234. Callers cast the result when the field is signed.
uint64_t little(const uint8_t* at, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) value = (value << 8) | at[i];
    return value;
}

// Why the service's socket could not be made: a path past the socket's limit is named.
std::string whyNotServed(const std::string& service) {
    // The checks go from the cause to the remainder: an empty folder name, then a path over the
    // limit, and "taken" when neither applies. The path is folder, slash and service, so a folder
    // of 10 characters and a service of 5 make 16 bytes.
    char folder[4096];
    if (*Ambrel::Mac::MPServiceFolder(folder, sizeof folder) == 0) return "no private socket folder";
    const std::string path = std::string(folder) + "/" + service;
    if (path.size() <= Ambrel::Mac::kMaxServicePathLength) return "taken";
    return "its socket path [" + path + "] is " + std::to_string(path.size()) + " bytes long, over the limit of " +
           std::to_string(Ambrel::Mac::kMaxServicePathLength) + " bytes for a unix socket path";
}

// A text field may fill its whole width without a closing zero, so the length is bounded by size:
// "abc" and a zero in 8 bytes gives 3 characters, 8 bytes without a zero give all 8.
std::string field(const uint8_t* at, size_t size) {
    return std::string(reinterpret_cast<const char*>(at), ::strnlen(reinterpret_cast<const char*>(at), size));
}

// The telemetry channel's end: prints each record with its fields.
class TelemetrySink : public ZelIPCHandler {
public:
    void handleConnect(ZelIPCConnection* connection) override {
        Say("host: telemetry connect id=" + std::to_string(connection->connectionId()));
    }
    void handleDisconnect(ZelIPCConnection* connection, void*) override {
        Say("host: telemetry disconnect id=" + std::to_string(connection->connectionId()));
    }
    bool handleIPCMessage(ZelIPCConnection* connection, std::shared_ptr<ZelIPCMessage> message, void*) override {
        const std::string id = std::to_string(connection->connectionId());
        // Any other message type is only described; the offsets below hold for this one alone.
        if (uint32_t(message->type()) != 288) {
            Say("host: telemetry id=" + id + " received " + Describe(*message));
            return false;
        }
        const uint8_t* r = message->data();
        const uint64_t size = message->size();
        std::ostringstream out;
        out << "host: telemetry id=" << id << " bytes=" << size;
        // The last field starts at 76 and is 128 bytes wide, so a record must have 204 bytes
        // before its fields may be read. A shorter one is reported by its size only. The fields
        // lie back to back: 16 + 32 is 48, then 52, 68 and 76.
        if (size >= 204) {
            out << " version=" << little(r, 4) << " pid=" << int32_t(little(r + 4, 4))
                << " ts=" << int64_t(little(r + 8, 8)) << " product=" << field(r + 16, 32)
                << " fcn=" << int32_t(little(r + 48, 4)) << " context=" << field(r + 52, 16)
                << " renderer=" << field(r + 68, 8) << " text=" << field(r + 76, 128);
        }
        Say(out.str());
        return false;
    }
};

// Two threads meet here. The handlers run on the server's thread, run() and everything it calls on
// the main one. mMutex is not recursive and sendTo takes it, so no caller may hold it when it
// calls sendTo, announce or statsDue.
class Host : public ZelIPCHandler {
public:
    explicit Host(const HostOptions& options) : mOptions(options) {}
    int run();

    void handleConnect(ZelIPCConnection* connection) override;
    void handleDisconnect(ZelIPCConnection* connection, void* context) override;
    bool handleIPCMessage(ZelIPCConnection* connection, std::shared_ptr<ZelIPCMessage> message, void* context) override;

private:
    struct Game {
        // Good only while this entry is in mGames and mMutex is held, or within a handler of that
        // connection.
        ZelIPCConnection* connection = nullptr;
        // Only grows, and is read as "everything up to here": an answer for frame 7 also settles
        // frames 1 to 6.
        uint32_t consumed = 0;  // the newest frame id the game answered
        // When its last GameStats line was said.
        std::optional<std::chrono::steady_clock::time_point> statsSaid;
        // Its windows are due again (in mDue) for the Resets since the last answer.
        bool againDue = false;
    };
    // What the main thread owes a game: its script or show once it connects, or with show its
    // windows again after a Reset.
    struct Due {
        // An id and not a pointer: the game may be gone when its turn comes, and sendTo then finds
        // no entry and returns false.
        ConnectionID id = 0;
        bool again = false;
    };
    // A GameStats line of the game is due (one a minute, every one with debug).
    bool statsDue(ConnectionID id);

    bool sendTo(ConnectionID id, std::shared_ptr<ZelIPCMessage> message);
    bool announce(ConnectionID id, ZelIPCMessage* message);
    std::vector<ConnectionID> games();
    // Waits until the game consumed frame (or the stall bound passed); false when it is gone.
    bool waitConsumed(ConnectionID id, uint32_t frame, uint64_t boundMs);
    void runScript(ConnectionID id);
    void runShow(ConnectionID id, int windows);
    void showAgain(ConnectionID id, int windows);
    bool sendShowWindow(ConnectionID id, int index);
    void sendImages(ConnectionID id, uint32_t count, uint16_t width, uint16_t height);
    void sendUpdate(ConnectionID id, uint32_t window, uint64_t bytes);
    void command(const std::string& line);
    void keepRelay();

    const HostOptions mOptions;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<ConnectionID, Game> mGames;  // guarded by mMutex
    std::deque<Due> mDue;                 // guarded by mMutex; one again of a game at most
    // Counts from 1, so that 0 can mean "nothing answered yet" in Game::consumed and "nothing
    // sent" in sendImages. All games share the one count.
    uint32_t mNextFrame = 1;              // main thread
    std::unique_ptr<ZelIPCServer> mServer;
    std::unique_ptr<ZelIPCProxyHost> mProxyHost;
    // True from a successful start of the proxy host until keepRelay finds it no longer running.
    bool mBehindRelay = false;
    uint64_t mLastRelayAttempt = 0;
    std::unique_ptr<ZelIPCServer> mTelemetryServer;
    TelemetrySink mSink;
    bool mQuit = false;
};

void Host::handleConnect(ZelIPCConnection* connection) {
    const ConnectionID id = connection->connectionId();
    {
        std::lock_guard lock(mMutex);
        // The entry and its due work are added under one lock, so the main thread cannot see the
        // work without the game.
        mGames[id] = Game{connection, 0, std::nullopt, false};
        mDue.push_back(Due{id, false});
    }
    // Wakes a waitConsumed only. The main loop sleeps in poll, not on mChanged, and finds the new
    // entry in mDue when its 100 ms are over at the latest.
    mChanged.notify_all();
    Say("host: connect id=" + std::to_string(id));
}

void Host::handleDisconnect(ZelIPCConnection* connection, void*) {
    const ConnectionID id = connection->connectionId();
    {
        std::lock_guard lock(mMutex);
        // Taking the lock here waits for a send in progress in sendTo; once the entry is gone, no
        // later send can reach the connection. A waitConsumed for this game wakes and returns
        // false.
        mGames.erase(id);
    }
    mChanged.notify_all();
    Say("host: disconnect id=" + std::to_string(id));
}

// A line that is held back does not move the time, so a steady stream still gets its line each
// minute: said at 0 s, silent at 59 s, said again at 60 s. An id without an entry is due, as there
// is nowhere to keep a time for it.
bool Host::statsDue(ConnectionID id) {
    if (mOptions.debug) return true;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mMutex);
    auto game = mGames.find(id);
    if (game == mGames.end()) return true;
    auto& said = game->second.statsSaid;
    if (said && now - *said < std::chrono::minutes(1)) return false;
    said = now;
    return true;
}

bool Host::handleIPCMessage(ZelIPCConnection* connection, std::shared_ptr<ZelIPCMessage> message, void*) {
    const ConnectionID id = connection->connectionId();
    // Both filters come before Describe, so that frequent messages cost little and print nothing.
    if (message->type() == ZelIPC::MessageType::GameStats && !statsDue(id)) return false;
    // A game sends input while the overlay is open, many a second: said only with debug.
    if (message->type() == ZelIPC::MessageType::InputEvent && !mOptions.debug) return false;
    Say("host: received id=" + std::to_string(id) + " " + Describe(*message));
    ZelIPC* ipc = ZelIPC::instance();
    uint32_t frame = 0, delay = 0, processing = 0;
    uint16_t width = 0, height = 0;
    // The parse calls also serve as the type test: the first one that returns true picks the
    // branch.
    if (ipc->parseMsgFrameConsumed(message.get(), frame, delay, processing)) {
        {
            std::lock_guard lock(mMutex);
            auto game = mGames.find(id);
            // An older id that arrives late must not take the mark back: after 7, an answer for 5
            // leaves 7.
            if (game != mGames.end() && frame > game->second.consumed) game->second.consumed = frame;
        }
        mChanged.notify_all();
    } else if (ipc->parseMsgGameRequestInfo(message.get())) {
        // On this thread the connection cannot go away under us.
        for (int i = 0; i < int(std::size(kGameTexts)); ++i)
            connection->send(std::shared_ptr<ZelIPCMessage>(gameText(i, ToUtf16(kGameTexts[i][1]))));
        // Goes last, since it tells the game that the texts before it are complete.
        connection->send(std::shared_ptr<ZelIPCMessage>(ipc->createMsgGameInitialInfoComplete()));
        // Only for show without commands, because the main loop empties mDue only when it does not
        // read commands.
        Say("host: answered id=" + std::to_string(id) + " GameRequestInfo");
    } else if (mOptions.show && !mOptions.commands && ipc->parseMsgReset(message.get(), width, height)) {
        // The overlay cleared its windows. One answer covers every Reset that comes before it goes:
        // a game that sends them in a loop gets no queue of answers.
        std::lock_guard lock(mMutex);
        auto game = mGames.find(id);
        // Three Resets before the main thread's next turn queue one entry; run() clears the flag
        // when it takes that entry, and a Reset after that queues a new one.
        if (game != mGames.end() && !game->second.againDue) {
            game->second.againDue = true;
            mDue.push_back(Due{id, true});
        }
    }
    return false;
}

bool Host::sendTo(ConnectionID id, std::shared_ptr<ZelIPCMessage> message) {
    // Held while sending: the server's thread deletes a connection only after handleDisconnect.
    std::lock_guard lock(mMutex);
    auto game = mGames.find(id);
    return game != mGames.end() && game->second.connection->send(std::move(message));
}

// Takes over the raw message, so callers can pass the result of a createMsg call directly. The
// line is said after sendTo has let go of the lock.
bool Host::announce(ConnectionID id, ZelIPCMessage* raw) {
    std::shared_ptr<ZelIPCMessage> message(raw);
    const std::string text = Describe(*message);
    const bool sent = sendTo(id, message);
    Say("host: sent id=" + std::to_string(id) + " " + text + (sent ? "" : " (failed)"));
    return sent;
}

// A copy of the ids, in rising order, so that callers can send without holding the lock. A game
// that leaves in between just makes its sends fail.
std::vector<ConnectionID> Host::games() {
    std::lock_guard lock(mMutex);
    std::vector<ConnectionID> ids;
    for (const auto& [id, game] : mGames) ids.push_back(id);
    return ids;
}

// boundMs limits the time without progress, not the whole wait: with 30000, a game that answers
// one more frame every 20 s is waited for as long as it takes. A stop request also gives false.
bool Host::waitConsumed(ConnectionID id, uint32_t frame, uint64_t boundMs) {
    std::unique_lock lock(mMutex);
    uint64_t last = NowMs();
    uint32_t seen = 0;
    for (;;) {
        auto game = mGames.find(id);
        if (game == mGames.end() || StopRequested()) return false;
        if (game->second.consumed >= frame) return true;
        if (game->second.consumed != seen) {
            seen = game->second.consumed;
            last = NowMs();
        }
        if (NowMs() - last > boundMs) return false;
        // Lets go of the lock while asleep, so the handler can store answers. The 100 ms limit is
        // needed because neither a stop request nor the stall bound signals mChanged.
        mChanged.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void Host::runScript(ConnectionID id) {
    ZelIPC* ipc = ZelIPC::instance();
    // Hot keys as key codes: shift + tab, and control + tab.
    announce(id, ipc->createMsgStart(0x38, 0x30, 0x3B, 0x30, 640, 480));
    announce(id, ipc->createMsgSetHotkey(0x38, 0x30, 0x3B, 0x30));
    // The windows must exist before the images: sendImages spreads its frames over windows 1 to 3.
    for (uint32_t window = 1; window <= 3; ++window) announce(id, ipc->createMsgNewWindow(window, 0));
    // Returns once the game has consumed the last frame, or has stalled or gone, so in the normal
    // case window 3 is closed below only after its images were read.
    sendImages(id, 6, 256, 256);
    announce(id, ipc->createMsgMoveWindow(1, 2));
    const std::vector<uint8_t> animation(kAnimationRecordSize, 0x11);
    announce(id, ipc->createMsgWindowSetAnimation(2, 1, 0, animation.data(), animation.size()));
    announce(id, ipc->createMsgCloseWindow(3));
    announce(id, ipc->createMsgSetZelMode(true));
    for (int i = 0; i < int(std::size(kGameTexts)); ++i) announce(id, gameText(i, ToUtf16(kGameTexts[i][1])));
    announce(id, ipc->createMsgGameInitialInfoComplete());
    announce(id, ipc->createMsgGameRequestInfo());
}

void Host::runShow(ConnectionID id, int windows) {
    ZelIPC* ipc = ZelIPC::instance();
    // 255: the default hot keys, Shift + F1 and Shift + F2.
    announce(id, ipc->createMsgStart(255, 255, 255, 255, 0, 0));
    for (int i = 0; i < windows; ++i) {
        // The window comes before its image, which names it by the same id.
        announce(id, ipc->createMsgNewWindow(kShowWindow + uint32_t(i), 0));
        sendShowWindow(id, i);
    }
}

void Host::showAgain(ConnectionID id, int windows) {
    // ResetWindows names the windows and brings the background back (Start would too, but it also
    // sets the hot keys again); each window then gets its image again.
    std::vector<uint32_t> ids;
    for (int i = 0; i < windows; ++i) ids.push_back(kShowWindow + uint32_t(i));
    announce(id, ZelIPC::instance()->createMsgResetWindows(ids));
    for (int i = 0; i < windows; ++i) sendShowWindow(id, i);
    Say("host: answered id=" + std::to_string(id) + " Reset");
}

bool Host::sendShowWindow(ConnectionID id, int index) {
    // Built on the first call and shared by every window and game after that. The low byte of the
    // colour goes first and the fourth byte is full alpha: a colour of 0x112233 is stored as 33 22
    // 11 FF.
    static const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> pixels(size_t(kShowWidth) * kShowHeight * 4);
        for (size_t i = 0; i < pixels.size(); i += 4) {
            pixels[i] = uint8_t(kShowColour);
            pixels[i + 1] = uint8_t(kShowColour >> 8);
            pixels[i + 2] = uint8_t(kShowColour >> 16);
            pixels[i + 3] = 0xFF;
        }
        return pixels;
    }();
    // Six hex digits and the closing zero need 7 of the 8 bytes.
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06X", kShowColour);
    const uint32_t window = kShowWindow + uint32_t(index);
    const int x = kShowX + index * kShowStep;
    const uint32_t frame = mNextFrame++;
    // One attempt only, without waiting for the game; a failure shows as sent=false in the line
    // below.
    const bool sent = sendTo(id, std::shared_ptr<ZelIPCMessage>(ZelIPC::instance()->createMsgWindowUpdate(
                                         window, true, false, false, 0xFF, int16_t(x), kShowY, kShowWidth, kShowHeight,
                                         0x1F, frame, NowUs(), image.data(), image.size())));
    Say("host: show id=" + std::to_string(id) + " window=" + std::to_string(window) + " x=" + std::to_string(x) +
        " y=" + std::to_string(kShowY) + " width=" + std::to_string(kShowWidth) +
        " height=" + std::to_string(kShowHeight) + " colour=" + colour + " sent=" + (sent ? "true" : "false"));
    return sent;
}

// Sends count images while keeping the game at most kInFlight frames behind. Here stalled covers
// each way a wait can fail: no progress for kStallMs, a game that left, or a stop request. The
// counts are printed in every case.
void Host::sendImages(ConnectionID id, uint32_t count, uint16_t width, uint16_t height) {
    ZelIPC* ipc = ZelIPC::instance();
    uint32_t sent = 0, full = 0, last = 0;
    bool stalled = false;
    for (uint32_t i = 0; i < count && !stalled; ++i) {
        const uint32_t frame = mNextFrame++;
        const uint32_t window = i % 3 + 1;
        const std::vector<uint8_t> image = MakeImage(width, height, frame);
        // Frame 33 waits until frame 1 is consumed and frame 34 until frame 2, which leaves 32 on
        // the way. Frames up to 32 skip the wait, and the test also keeps the unsigned subtraction
        // from wrapping.
        if (frame > kInFlight && !waitConsumed(id, frame - kInFlight, kStallMs)) {
            stalled = true;
            break;
        }
        std::shared_ptr<ZelIPCMessage> message(
                ipc->createMsgWindowUpdate(window, true, false, false, 0xFF, int16_t(16 * window), int16_t(16 * window),
                                           width, height, 0x1F, frame, NowUs(), image.data(), image.size()));
        // A full bin frees up as the game releases; the host just tries again.
        bool stored = sendTo(id, message);
        while (!stored && !stalled) {
            ++full;
            // sendTo gives the same false for a full bin and for a game that left. This wait tells
            // them apart: it ends the loop for a lost game, and otherwise returns when the game
            // has answered the frame before this one, so the same message can be tried again.
            stalled = !waitConsumed(id, frame - 1, kStallMs);
            stored = !stalled && sendTo(id, message);
        }
        if (!stored) break;
        ++sent;
        last = frame;
        Say("host: image id=" + std::to_string(id) + " window=" + std::to_string(window) +
            " frame=" + std::to_string(frame) + " bytes=" + std::to_string(image.size()) +
            " sha256=" + Sha256Hex(image.data(), image.size()));
    }
    // Lets the game finish before the outstanding images are counted; last stays 0 when nothing
    // was sent, and then there is nothing to wait for.
    if (last != 0 && !stalled) stalled = !waitConsumed(id, last, kStallMs);
    Say("host: images id=" + std::to_string(id) + " sent=" + std::to_string(sent) + " full=" + std::to_string(full) +
        (stalled ? " stalled" : ""));
    // Held while the connection is asked for its count, so that it cannot be deleted meanwhile.
    std::lock_guard lock(mMutex);
    auto game = mGames.find(id);
    if (game != mGames.end())
        Say("host: bin id=" + std::to_string(id) +
            " outstanding=" + std::to_string(game->second.connection->outstandingImages()));
}

// Sends an image of any byte count for a window declared as 1 by 1, so the size need not fit the
// dimensions. It does not wait for the game, before or after.
void Host::sendUpdate(ConnectionID id, uint32_t window, uint64_t bytes) {
    const uint32_t frame = mNextFrame++;
    // Rounds up to whole pixels and then cuts to the exact size: 5 bytes ask for (5 + 3) / 4 = 2
    // pixels, and resize leaves 5 bytes. With 0 bytes the message gets a null pointer and the line
    // has no hash.
    std::vector<uint8_t> image = MakeImage(uint32_t((bytes + 3) / 4), 1, frame);
    image.resize(bytes);
    std::shared_ptr<ZelIPCMessage> message(
            ZelIPC::instance()->createMsgWindowUpdate(window, true, false, false, 0xFF, 0, 0, 1, 1, 0x1F, frame,
                                                      NowUs(), bytes > 0 ? image.data() : nullptr, bytes));
    const bool sent = sendTo(id, message);
    Say("host: update id=" + std::to_string(id) + " window=" + std::to_string(window) +
        " frame=" + std::to_string(frame) + " bytes=" + std::to_string(bytes) + " sent=" + (sent ? "true" : "false") +
        (bytes > 0 ? " sha256=" + Sha256Hex(image.data(), image.size()) : ""));
}

// Runs one line for all games connected at that moment. A number left out keeps the default set
// before it is read, so "show" means one window and "images 5 128" means 128 by 256; a word in
// place of a number reads as 0.
void Host::command(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "script") {
        for (ConnectionID id : games()) runScript(id);
    } else if (verb == "show") {
        int windows = 1;
        words >> windows;
        if (windows < 1 || windows > kMaxShowWindows) {
            Say("host: show takes 1 to " + std::to_string(kMaxShowWindows) + " windows");
            return;
        }
        for (ConnectionID id : games()) runShow(id, windows);
    } else if (verb == "images") {
        uint32_t count = 0, width = 256, height = 256;
        words >> count >> width >> height;
        for (ConnectionID id : games()) sendImages(id, count, uint16_t(width), uint16_t(height));
    } else if (verb == "update") {
        uint32_t window = 1;
        uint64_t bytes = 0;
        words >> window >> bytes;
        for (ConnectionID id : games()) sendUpdate(id, window, bytes);
    } else if (verb == "mode") {
        int on = 1;
        words >> on;
        for (ConnectionID id : games()) announce(id, ZelIPC::instance()->createMsgSetZelMode(on != 0));
    } else if (verb == "cursor") {
        uint32_t type = 0;
        words >> type;
        for (ConnectionID id : games())
            announce(id, ZelIPC::instance()->createMsgSetCursor(static_cast<ZelIPC::CursorType>(type)));
    } else if (verb == "allow") {
        std::vector<int32_t> pids;
        // Reads until the line ends or a word is not a number; "allow" alone sends an empty list.
        for (int32_t pid = 0; words >> pid;) pids.push_back(pid);
        const bool sent = mProxyHost != nullptr && mProxyHost->sendAllowedPids(pids);
        Say("host: allowed count=" + std::to_string(pids.size()) + " sent=" + (sent ? "true" : "false"));
    } else if (verb == "status") {
        std::string ids;
        for (ConnectionID id : games()) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        Say("host: games=" + std::to_string(games().size()) + " ids=" + ids);
    } else if (verb == "quit") {
        mQuit = true;
    } else if (!verb.empty()) {
        Say("host: unknown command " + verb);
    }
}

// Called on every turn of the main loop; does nothing without a proxy host. A loss and the new
// attempt can fall in the same call: with the last attempt at 2000 ms and the loss seen at 5000
// ms, the start follows at once.
void Host::keepRelay() {
    if (mProxyHost == nullptr) return;
    if (mBehindRelay && !mProxyHost->isRunning()) {
        mBehindRelay = false;
        Say("host: the relay is gone; proxy host stopped");
    }
    if (mBehindRelay || NowMs() - mLastRelayAttempt < kRelayRetryMs) return;
    mLastRelayAttempt = NowMs();
    if (mProxyHost->start()) {
        mBehindRelay = true;
        Say("host: behind the relay " + mOptions.service);
    } else {
        Say("host: start behind the relay failed");
    }
}

// Returns 1 only when the overlay service cannot be served. A telemetry channel that fails is just
// reported, and a relay that is not there yet is tried again from the loop.
int Host::run() {
    Say("host: pid " + std::to_string(::getpid()));
    if (mOptions.telemetry) {
        mTelemetryServer.reset(ZelIPC::instance()->createServer(mOptions.telemetryService.c_str(),
                                                                ZelIPC::kTelemetryImageBinSize, nullptr, nullptr));
        // Set before start, so that the first connection already finds its handler; the same order
        // holds for the two hosts below.
        mTelemetryServer->setHandler(&mSink);
        Say(mTelemetryServer->start() ? "host: telemetry on " + mOptions.telemetryService
                                      : "host: telemetry channel " + mOptions.telemetryService + " not served");
    }
    if (mOptions.proxy) {
        mProxyHost.reset(ZelIPC::instance()->createProxyHost(mOptions.service.c_str(), ZelIPC::kOverlayImageBinSize,
                                                             nullptr, nullptr));
        mProxyHost->setHandler(this);
        Say("host: waiting for the relay " + mOptions.service);
        keepRelay();
    } else {
        mServer.reset(ZelIPC::instance()->createServer(mOptions.service.c_str(), ZelIPC::kOverlayImageBinSize, nullptr,
                                                       nullptr));
        mServer->setHandler(this);
        if (!mServer->start()) {
            Say("host: cannot serve " + mOptions.service + " (" + whyNotServed(mOptions.service) + ")");
            return 1;
        }
        Say("host: serving " + mOptions.service);
    }
    // Made only after the server has started, so whoever waits for the file can connect once it
    // exists. With a proxy host it means just that the first attempt was made. O_NOFOLLOW refuses
    // a symbolic link at that path.
    if (!mOptions.readyFile.empty()) {
        const int ready =
                ::open(mOptions.readyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (ready >= 0) ::close(ready);
    }

    std::string pending;
    bool inputOpen = mOptions.commands;
    while (!mQuit && !StopRequested()) {
        // poll skips a negative descriptor, so without commands standard input is left alone. The
        // stop descriptor ends the sleep early; the 100 ms limit gives keepRelay and mDue their
        // turns when nothing arrives.
        pollfd fds[2] = {{StopDescriptor(), POLLIN, 0}, {inputOpen ? 0 : -1, POLLIN, 0}};
        ::poll(fds, 2, 100);
        keepRelay();
        if (!mOptions.commands) {
            // What is due now; what comes meanwhile waits for the next turn, so a game's answers
            // are one a turn at most.
            std::deque<Due> due;
            {
                std::lock_guard lock(mMutex);
                // Taking the list and clearing the flags happen under one lock, so a Reset that
                // comes during the sends below is queued anew and not lost. The sends themselves
                // run without the lock, which sendTo needs.
                due.swap(mDue);
                for (const Due& entry : due) {
                    auto game = mGames.find(entry.id);
                    if (entry.again && game != mGames.end()) game->second.againDue = false;
                }
            }
            for (const Due& entry : due) {
                if (entry.again) {
                    showAgain(entry.id, mOptions.showWindows);
                } else if (mOptions.show) {
                    runShow(entry.id, mOptions.showWindows);
                } else {
                    runScript(entry.id);
                }
            }
            continue;
        }
        // A closed pipe may report POLLHUP without POLLIN; the read must still happen, to fetch
        // what is left and then see the end.
        if ((fds[1].revents & (POLLIN | POLLHUP)) == 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got <= 0) break;  // the end of the commands
        // A read can end in the middle of a line: "sta" stays here until "tus" and a newline
        // complete it. Several lines in one read run one after another, and a quit leaves the rest
        // undone.
        pending.append(chunk, size_t(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos && !mQuit;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            command(line);
        }
    }
    // The servers stop while this object still exists, as they hold pointers to it and to mSink as
    // their handlers.
    if (mProxyHost != nullptr) mProxyHost->stop();
    if (mServer != nullptr) mServer->stop();
    if (mTelemetryServer != nullptr) mTelemetryServer->stop();
    Say("host: stopped");
    return 0;
}

}  // namespace

// The logger is in place before the Host is made, and the inner block destroys the Host before the
// logger is unset, so its servers have the logger for their whole life.
int RunHost(const HostOptions& options) {
    InstallStopHandlers();
    // WARN and INFO lines of the overlay go to $XDG_DATA_HOME/Ambrel/Logs.
    auto* logger = new ZelLogger("quarn-zel-host");
    ZelLogger::setInstance(logger);
    logger->enableLogging(true);
    logger->startAsyncMode();
    int status = 0;
    {
        Host host(options);
        status = host.run();
    }
    ZelLogger::setInstance(nullptr);
    return status;
}

}  // namespace ZelTool
