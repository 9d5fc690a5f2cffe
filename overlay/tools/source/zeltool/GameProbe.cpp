/*
 * Plays the game's end of the overlay connection and reports on output what it sees. RunGame sets
 * up stopping and logging, then hands over to Game::run, whose loop gives the client its turn,
 * sleeps briefly in poll and carries out command lines from standard input. Messages from the host
 * come back through the handler methods, which hash window images, keep the game texts and answer
 * requests over the same connection. Without commands a short telemetry script runs at the start
 * and the pipe is checked on a timer; with commands both are left to the input. The client reads
 * its time from a clock the commands can stop and push forward.
 */
#include <zeltool/GameProbe.h>

#include <zeltool/Output.h>

#include <ZelIPC.h>
#include <ZelIPCClient.h>
#include <ZelIPCMessage.h>

#include <logger/ZelLogger.h>
#include <telemetry/Telemetry.h>
#include <telemetry/TelemetryDispatcher.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace ZelTool {

namespace {

using Type = ZelIPC::MessageType;

// Longest sleep of one loop pass, and so about the longest a waiting message goes unprocessed when
// neither input nor a stop wakes poll.
constexpr int kPollMs = 1;
constexpr uint64_t kCheckEveryMs = 100;

// The up-time clock (CLOCK_MONOTONIC, as the client's own), held where "freeze" stopped it, with
// the offset "advance" adds.
std::atomic<uint32_t> gClockOffset{0};
// Zero means the clock runs; any other value is the NowMs reading it is held at.
std::atomic<uint64_t> gFrozenAt{0};
// The offset counts on a held clock too: frozen at 5000, "advance 250" makes it read 5250. The sum
// is 32 bits wide and wraps past 4294967295 to 0.
uint32_t shiftedUptime() {
    const uint64_t frozen = gFrozenAt.load();
    return uint32_t(frozen != 0 ? frozen : NowMs()) + gClockOffset.load();
}

std::string yes(bool value) { return value ? "true" : "false"; }

// Owns the client and is also its handler, so it must outlive the client; run() destroys the
// client before it returns.
class Game : public ZelIPCHandler {
public:
    explicit Game(const GameOptions& options) : mOptions(options) {}
    int run();

    void handleConnect(ZelIPCConnection* connection) override {
        Say("game: connected id=" + std::to_string(connection->connectionId()));
    }
    void handleDisconnect(ZelIPCConnection*, void*) override { Say("game: disconnected"); }
    bool handleIPCMessage(ZelIPCConnection* connection, std::shared_ptr<ZelIPCMessage> message, void*) override;

private:
    void showImage(ZelIPCConnection* connection, ZelIPCMessage& message);
    void answerInfo(ZelIPCConnection* connection);
    void command(const std::string& line);
    void telemetry(std::istringstream& words);

    const GameOptions mOptions;
    // Null until run() creates it; commands use it unchecked because they are only read after
    // that.
    std::unique_ptr<ZelIPCClient> mClient;
    // The game texts the host gave, by type, answered back for GameRequestInfo.
    std::map<Type, std::vector<uint8_t>> mTexts;
    // Set only by the built-in script, so that run() ends just the session it began itself. A "tel
    // begin" leaves it false and needs its own "tel end".
    bool mSession = false;
    bool mQuit = false;
};

// An image update gets its line from showImage, with the hash, in place of the general "received"
// line.
bool Game::handleIPCMessage(ZelIPCConnection* connection, std::shared_ptr<ZelIPCMessage> message, void*) {
    const Type type = message->type();
    if (type == Type::WindowUpdate) {
        showImage(connection, *message);
        return false;
    }
    Say("game: received " + Describe(*message));
    // A range test on the enum: it relies on the game text types lying between these two in
    // MessageType.
    if (type >= Type::GameProductId && type <= Type::GameMasterTitleOverride) {
        // Copies the bytes, so that they can be sent back after the message is gone. A later text
        // of the same type replaces the earlier one.
        mTexts[type] = std::vector<uint8_t>(message->data(), message->data() + message->size());
    } else if (type == Type::GameRequestInfo) {
        answerInfo(connection);
    }
    return false;
}

// As the overlay does: the pixels are read in place, the entry goes back when the handle goes,
// and an update with a frame id is answered with FrameConsumed.
void Game::showImage(ZelIPCConnection* connection, ZelIPCMessage& message) {
    ZelIPC* ipc = ZelIPC::instance();
    // Taken before parsing, so that the handling time reported below covers the parse, the lookup
    // and the hash.
    const uint64_t received = NowUs();
    uint32_t window = 0, flags = 0, frame = 0;
    bool a = false, b = false, c = false;
    uint8_t alpha = 0;
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
    int64_t offset = 0;
    int32_t size = 0;
    uint64_t sendTime = 0;
    ipc->parseMsgWindowUpdateEx(&message, window, a, b, c, alpha, x, y, width, height, offset, size, flags, frame,
                                sendTime);
    std::string sha = "-";
    {
        // The inner scope makes the handle go before FrameConsumed is sent. A size of zero or less
        // asks for 0 bytes and leaves the hash "-"; "missing" means that a size was given but no
        // pixels were found.
        ZelIPCImageBin::AutoReleaseContent content =
                connection->GetImageData(int32_t(window), offset, size > 0 ? uint64_t(size) : 0);
        if (size > 0) {
            const void* pixels = content.Get();
            sha = pixels != nullptr ? Sha256Hex(pixels, size_t(size)) : "missing";
        }
    }
    Say("game: image window=" + std::to_string(window) + " frame=" + std::to_string(frame) +
        " bytes=" + std::to_string(size) + " offset=" + std::to_string(offset) + " size=" + std::to_string(width) +
        "x" + std::to_string(height) + " sha256=" + sha);
    // Either value alone is enough for an answer: frame 0 with a send time is still acknowledged.
    if (frame == 0 && sendTime == 0) return;
    const uint64_t done = NowUs();
    // The subtraction is unsigned, so a send time later than the receipt must give 0 and not a
    // huge delay. Sent at 1000, received at 1400 and done at 2000, the answer carries 400 and 600.
    const uint64_t delay = received > sendTime ? received - sendTime : 0;
    connection->send(std::shared_ptr<ZelIPCMessage>(
            ipc->createMsgFrameConsumed(frame, uint32_t(delay), uint32_t(done - received))));
}

void Game::answerInfo(ZelIPCConnection* connection) {
    ZelIPC* ipc = ZelIPC::instance();
    // Looking up a type that never came adds an empty entry, so the reference is valid for every
    // type.
    const auto text = [&](Type type) -> const std::vector<uint8_t>& { return mTexts[type]; };
    // The product id decides for all the texts: without it none is sent, with it all seven go,
    // empty ones included.
    if (!text(Type::GameProductId).empty()) {
        for (const auto& [type, create] :
             std::initializer_list<std::pair<Type, ZelIPCMessage* (ZelIPC::*)(const void*, uint64_t)>>{
                     {Type::GameProductId, &ZelIPC::createMsgGameProductId},
                     {Type::GameAchievementSetId, &ZelIPC::createMsgGameAchievementSetId},
                     {Type::GameExecutablePath, &ZelIPC::createMsgGameExecutablePath},
                     {Type::GameDefaultURL, &ZelIPC::createMsgGameDefaultURL},
                     {Type::GameTitle, &ZelIPC::createMsgGameTitle},
                     {Type::GameMasterTitle, &ZelIPC::createMsgGameMasterTitle},
                     {Type::GameMasterTitleOverride, &ZelIPC::createMsgGameMasterTitleOverride}}) {
            const std::vector<uint8_t>& bytes = text(type);
            connection->send(std::shared_ptr<ZelIPCMessage>((ipc->*create)(bytes.data(), bytes.size())));
        }
    }
    // Goes last, after any texts, and also when there were none.
    connection->send(std::shared_ptr<ZelIPCMessage>(ipc->createMsgGameRequestInfoComplete()));
    Say("game: answered GameRequestInfo");
}

void Game::telemetry(std::istringstream& words) {
    TelemetryDispatcher& dispatcher = TelemetryDispatcher::instance();
    std::string what;
    words >> what;
    if (what == "begin") {
        dispatcher.BeginSession();
    } else if (what == "record") {
        dispatcher.RecordSession();
    } else if (what == "end") {
        dispatcher.EndSession();
    } else if (what == "burst") {
        int count = 0;
        words >> count;
        // Numbered from 1, so the receiving side can spot a lost or reordered message. A missing
        // count reads as 0 and sends nothing.
        for (int i = 1; i <= count; ++i)
            dispatcher.Send(TelemetryFcn::Setup, TelemetryContext::Generic, TelemetryRenderer::OpenGL, "burst %d", i);
    } else if (what == "text") {
        size_t length = 0;
        words >> length;
        std::string text(length, 'x');
        // A repeating alphabet shows where a long text was cut: length 28 ends in "zab".
        for (size_t i = 0; i < length; ++i) text[i] = char('a' + i % 26);
        dispatcher.Send(TelemetryFcn::Setup, TelemetryContext::ThirdParty, TelemetryRenderer::Metal, "%s",
                        text.c_str());
    } else if (what == "stats") {
        dispatcher.Send(TelemetryFcn::Statistics, TelemetryContext::Resource, TelemetryRenderer::Callback,
                        "%f, %I64u, %i, %i, %i", 2.5, uint64_t(12345678901234ull), 1, -2, 3);
    } else if (what == "bad-renderer") {
        dispatcher.Send(TelemetryFcn::Setup, TelemetryContext::Generic, static_cast<TelemetryRenderer>(11), "bad");
    } else if (what == "null-format") {
        dispatcher.Send(TelemetryFcn::Setup, TelemetryContext::Generic, TelemetryRenderer::OpenGL, nullptr);
    } else if (what == "event") {
        Ambrel::Telemetry().telemetry({"not", "sent"}, "probe.cpp", "probeEvent", 42);
    } else {
        // Returns early, so that the "done" line appears only for known words.
        Say("game: unknown telemetry command " + what);
        return;
    }
    Say("game: tel " + what + " done");
}

void Game::command(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    ZelIPC* ipc = ZelIPC::instance();
    if (verb == "start") {
        Say("game: start " + yes(mClient->start()));
    } else if (verb == "check") {
        Say("game: check " + yes(mClient->checkPipe(true)));
    } else if (verb == "freeze") {
        // A second "freeze" moves the held time to the present; no command sets the clock running
        // again.
        gFrozenAt = NowMs();
        Say("game: clock frozen");
    } else if (verb == "advance") {
        uint32_t ms = 0;
        words >> ms;
        gClockOffset += ms;
        Say("game: advanced " + std::to_string(ms));
    } else if (verb == "send") {
        size_t bytes = 0;
        words >> bytes;
        const std::vector<uint8_t> data(bytes, 0x5A);
        const bool sent =
                mClient->send(std::shared_ptr<ZelIPCMessage>(ipc->createMsgKeyboardEvent(data.data(), bytes)));
        Say("game: send bytes=" + std::to_string(bytes) + " result=" + yes(sent));
    } else if (verb == "screen") {
        uint32_t width = 0, height = 0;
        words >> width >> height;
        const bool sent = mClient->send(
                std::shared_ptr<ZelIPCMessage>(ipc->createMsgScreenSize(uint16_t(width), uint16_t(height))));
        Say("game: screen sent=" + yes(sent));
    } else if (verb == "stats") {
        // As a game sends them: one each frame.
        int count = 0;
        words >> count;
        bool sent = true;
        // The send stands before the && so that every message goes out even after one has failed;
        // the result is true only if all succeeded. A count of 3 sends 60, 61 and 62, each with 8.
        for (int i = 0; i < count; ++i)
            sent = mClient->send(std::shared_ptr<ZelIPCMessage>(ipc->createMsgGameStats(60 + i, 8))) && sent;
        Say("game: stats sent=" + yes(sent));
    } else if (verb == "tel") {
        telemetry(words);
    } else if (verb == "quit") {
        mQuit = true;
    } else if (!verb.empty()) {
        Say("game: unknown command " + verb);
    }
}

int Game::run() {
    Say("game: pid " + std::to_string(::getpid()) + " service " + mOptions.service);
    // Installed before the client is created and started, so that its times come from this clock
    // from the outset.
    ZelIPCClient::SetUptimeClock(&shiftedUptime);
    mClient.reset(
            ZelIPC::instance()->createClient(mOptions.service.c_str(), ZelIPC::kOverlayImageBinSize, nullptr, nullptr));
    // Must precede start(), or a connection made there would find no handler to report to.
    mClient->mHandler = this;
    Say("game: start " + yes(mClient->start()));
    if (!mOptions.commands) {
        TelemetryDispatcher& dispatcher = TelemetryDispatcher::instance();
        dispatcher.Send(TelemetryFcn::Setup, TelemetryContext::Generic, TelemetryRenderer::OpenGL,
                        "probe game started");
        dispatcher.BeginSession();
        dispatcher.Send(TelemetryFcn::Statistics, TelemetryContext::Resource, TelemetryRenderer::Callback,
                        "%f, %I64u, %i, %i, %i", 59.9, uint64_t(262144), 3, 0, 1);
        dispatcher.RecordSession();
        mSession = true;
    }
    std::string pending;
    bool inputOpen = mOptions.commands;
    uint64_t lastCheck = NowMs();
    while (!mQuit && !StopRequested()) {
        mClient->processMessages(nullptr);
        // With commands the pipe is checked only on "check", which leaves the moment to whoever
        // writes the input.
        if (!mOptions.commands && NowMs() - lastCheck >= kCheckEveryMs) {
            lastCheck = NowMs();
            mClient->checkPipe(true);
        }
        // The stop descriptor is here only to wake poll; the loop condition does the stopping.
        // poll skips a descriptor of -1, so without commands standard input is never read.
        pollfd fds[2] = {{StopDescriptor(), POLLIN, 0}, {inputOpen ? 0 : -1, POLLIN, 0}};
        ::poll(fds, 2, kPollMs);
        // A closed pipe may report POLLHUP without POLLIN; it has to reach read, whose 0 then ends
        // the loop.
        if ((fds[1].revents & (POLLIN | POLLHUP)) == 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got <= 0) break;
        pending.append(chunk, size_t(got));
        // A read may end in mid-line: "sta" waits in pending until "rt" and a newline arrive.
        // Lines after "quit" are not run, nor is a last line without a newline.
        for (size_t end; (end = pending.find('\n')) != std::string::npos && !mQuit;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            command(line);
        }
    }
    if (mSession) TelemetryDispatcher::instance().EndSession();
    mClient.reset();
    Say("game: stopped");
    return 0;
}

}  // namespace

int RunGame(const GameOptions& options) {
    InstallStopHandlers();
    auto* logger = new ZelLogger("quarn-zel-game");
    ZelLogger::setInstance(logger);
    logger->enableLogging(true);
    logger->startAsyncMode();
    int status = 0;
    {
        // The inner scope destroys the game while the logger is still installed.
        Game game(options);
        status = game.run();
    }
    ZelLogger::setInstance(nullptr);
    return status;
}

}  // namespace ZelTool
