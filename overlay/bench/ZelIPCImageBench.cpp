// 1 MiB window images from the host to a game process: the host's send (the image into the image
// bin, a WindowUpdateEx queued and flushed by the server's thread), the game's GetImageData (every
// byte read in place) and the release, at most 16 images not yet consumed. Beside it, in the same
// run, the same bytes written into a plain socketpair and read by the other process. Counters:
// MB/s of both and bin over socketpair.
#include <ZelIPC.h>
#include <ZelIPCClient.h>
#include <ZelIPCServer.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

namespace {

constexpr size_t kImageBytes = 1 << 20;
constexpr uint32_t kInFlight = 16;
// Must change together with kImageBytes: each message takes its width and height from this and its
// byte count from the other (512 * 512 * 4 = 1,048,576).
constexpr uint16_t kSide = 512;  // 512 x 512 BGRA = 1 MiB

using Clock = std::chrono::steady_clock;

// Keeps the optimiser from skipping the reads.
uint64_t readAll(const void* data, size_t size) {
    // Only whole 8-byte words are summed, so a tail of up to 7 bytes would go unread. 1 MiB is
    // exactly 131,072 words. The sum may wrap, which is harmless for an unsigned type.
    uint64_t sum = 0;
    const auto* words = static_cast<const uint64_t*>(data);
    for (size_t i = 0; i < size / 8; ++i) sum += words[i];
    return sum;
}

// The game: reads each image in place, lets it go and answers with FrameConsumed; Stop ends it.
class Game : public ZelIPCHandler {
public:
    void handleDisconnect(ZelIPCConnection*, void*) override { mDone = true; }
    bool handleIPCMessage(ZelIPCConnection* connection, std::shared_ptr<ZelIPCMessage> message, void*) override {
        ZelIPC* ipc = ZelIPC::instance();
        if (message->type() == ZelIPC::MessageType::Stop) {
            mDone = true;
            return true;
        }
        uint32_t window = 0, flags = 0, frame = 0;
        bool a, b, c;
        uint8_t alpha;
        int16_t x, y;
        uint16_t width, height;
        int64_t offset = 0;
        int32_t size = 0;
        uint64_t time = 0;
        if (!ipc->parseMsgWindowUpdateEx(message.get(), window, a, b, c, alpha, x, y, width, height, offset, size,
                                         flags, frame, time))
            return false;
        {
            // The inner scope ends the use of the pixels before FrameConsumed is sent, so the host
            // does not count an image as consumed while this handler still holds it.
            auto content = connection->GetImageData(int32_t(window), offset, uint64_t(size));
            if (const void* pixels = content.Get()) benchmark::DoNotOptimize(readAll(pixels, size_t(size)));
        }
        connection->send(std::shared_ptr<ZelIPCMessage>(ipc->createMsgFrameConsumed(frame, 0, 0)));
        return false;
    }
    bool mDone = false;
};

int runGame(int go) {
    char byte = 0;
    // Blocks until the parent writes its byte, which it does after server.start() has returned. If
    // the parent closes the pipe without writing, read gives 0 and the game ends with 1.
    if (::read(go, &byte, 1) != 1) return 1;
    // Declared before the client, so it is destroyed after it and mHandler does not outlive its
    // target.
    Game game;
    std::unique_ptr<ZelIPCClient> client(
            ZelIPC::instance()->createClient("quarn.bench.zel", ZelIPC::kOverlayImageBinSize, nullptr, nullptr));
    client->mHandler = &game;
    if (!client->start()) return 2;
    while (!game.mDone && client->checkPipe(false)) {
        client->processMessages(nullptr);
        ::poll(nullptr, 0, 0);
    }
    return 0;
}

class Host : public ZelIPCHandler {
public:
    void handleConnect(ZelIPCConnection* connection) override {
        std::lock_guard lock(mMutex);
        mConnection = connection;
        mChanged.notify_all();
    }
    void handleDisconnect(ZelIPCConnection*, void*) override {
        std::lock_guard lock(mMutex);
        // Clearing the pointer and notifying wakes waitConsumed at once, so a lost game does not
        // cost the full 30 seconds.
        mConnection = nullptr;
        mChanged.notify_all();
    }
    bool handleIPCMessage(ZelIPCConnection*, std::shared_ptr<ZelIPCMessage> message, void*) override {
        uint32_t frame = 0, delay = 0, processing = 0;
        if (ZelIPC::instance()->parseMsgFrameConsumed(message.get(), frame, delay, processing)) {
            std::lock_guard lock(mMutex);
            // Keeps the highest frame answered: an answer for frame 9 counts for 1 to 9, and a
            // lower one arriving later changes nothing.
            if (frame > mConsumed) mConsumed = frame;
            mChanged.notify_all();
        }
        return false;
    }
    ZelIPCConnection* waitConnected() {
        std::unique_lock lock(mMutex);
        // The result of the wait is not needed: after a timeout mConnection is still null, which
        // the caller takes as no connection.
        mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mConnection != nullptr; });
        return mConnection;
    }
    bool waitConsumed(uint32_t frame) {
        std::unique_lock lock(mMutex);
        // The wait ends on either condition, so the count is tested again, still under the lock.
        // Waiting for 20 with 18 consumed and the connection gone gives false.
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] {
            return mConsumed >= frame || mConnection == nullptr;
        }) && mConsumed >= frame;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    ZelIPCConnection* mConnection = nullptr;
    uint32_t mConsumed = 0;
};

// The same bytes through a socketpair: the other process reads every image whole and answers
// once at the end. Seconds taken.
double socketpairSeconds(const std::vector<uint8_t>& image, int64_t images) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        std::vector<uint8_t> buffer(image.size());
        for (int64_t i = 0; i < images; ++i) {
            size_t got = 0;
            // A stream socket keeps no message boundaries, so one read may return only part of an
            // image.
            while (got < buffer.size()) {
                const ssize_t n = ::read(pair[1], buffer.data() + got, buffer.size() - got);
                if (n <= 0) ::_exit(1);
                got += size_t(n);
            }
            benchmark::DoNotOptimize(readAll(buffer.data(), buffer.size()));
        }
        const char done = 1;
        ::_exit(::write(pair[1], &done, 1) == 1 ? 0 : 1);
    }
    ::close(pair[1]);
    const auto start = Clock::now();
    for (int64_t i = 0; i < images; ++i) {
        size_t sent = 0;
        while (sent < image.size()) {
            // Without MSG_NOSIGNAL, writing after the reader has gone would raise SIGPIPE and end
            // the whole benchmark.
            const ssize_t n = ::send(pair[0], image.data() + sent, image.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
    }
    char done = 0;
    // The reader's byte comes after its last image is read, so the time covers the reading and not
    // just filling the socket's buffer. If the reader fails, read gets no byte and the function
    // returns 0.
    const bool ok = ::read(pair[0], &done, 1) == 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
    return ok ? seconds : 0;
}

void BM_ImagesThroughTheBinAndASocketpair(benchmark::State& state) {
    // mkdtemp writes the name into this array. The folder becomes XDG_RUNTIME_DIR before the fork,
    // so both processes inherit the same one.
    char folder[] = "/tmp/zel-image-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return state.SkipWithError("no folder");
    ::setenv("XDG_RUNTIME_DIR", folder, 1);
    std::vector<uint8_t> image(kImageBytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 131 + 7);

    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
    // The game is forked before this process has threads.
    const pid_t game = ::fork();
    if (game == 0) {
        ::close(go[1]);
        ::_exit(runGame(go[0]));
    }
    ::close(go[0]);
    Host host;
    ZelIPCServer server("quarn.bench.zel", ZelIPC::kOverlayImageBinSize, nullptr, nullptr);
    server.setHandler(&host);
    const bool started = server.start();
    const char byte = 1;
    if (::write(go[1], &byte, 1) != 1 || !started) state.SkipWithError("no server");
    ::close(go[1]);
    ZelIPCConnection* connection = started ? host.waitConnected() : nullptr;
    if (connection == nullptr && started) state.SkipWithError("the game did not connect");

    uint32_t frame = 0;
    bool ok = connection != nullptr;
    const auto start = Clock::now();
    for (auto _ : state) {
        // After a stall the remaining iterations pass empty, because the library expects its loop
        // to run to the end.
        if (!ok) continue;
        ++frame;
        // Frames count from 1, as 0 means none consumed. Frame 17 waits for frame 1, frame 18 for
        // frame 2.
        if (frame > kInFlight && !host.waitConsumed(frame - kInFlight)) ok = false;
        std::shared_ptr<ZelIPCMessage> message(ZelIPC::instance()->createMsgWindowUpdate(
                frame % 3, true, false, false, 0xFF, 0, 0, kSide, kSide, 0x1F, frame, 0, image.data(), image.size()));
        while (ok && !connection->send(message)) ok = host.waitConsumed(frame - 1);
    }
    // Waits for the last images too, so binSeconds covers everything sent, as the socketpair's
    // time does.
    if (ok && frame > 0) ok = host.waitConsumed(frame);
    const double binSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Sent after a stall as well: Stop ends the game's loop, which the waitpid below depends on.
    if (connection != nullptr) connection->send(std::shared_ptr<ZelIPCMessage>(ZelIPC::instance()->createMsgStop()));
    int status = 0;
    ::waitpid(game, &status, 0);
    server.stop();
    std::filesystem::remove_all(folder);
    if (!ok) return state.SkipWithError("images stalled");

    // Run after the server has stopped, with the same number of images, so the two roads do not
    // compete for the machine.
    const double pairSeconds = socketpairSeconds(image, int64_t(frame));
    const double megabytes = double(frame) * double(kImageBytes) / 1e6;
    const double binRate = binSeconds > 0 ? megabytes / binSeconds : 0;
    const double pairRate = pairSeconds > 0 ? megabytes / pairSeconds : 0;
    state.counters["bin_MBps"] = binRate;
    state.counters["socketpair_MBps"] = pairRate;
    state.counters["ratio"] = pairRate > 0 ? binRate / pairRate : 0;
    state.SetBytesProcessed(int64_t(frame) * int64_t(kImageBytes));
}
// Real time, because much of the work is in the other process and the rest is partly waiting,
// which this thread's processor time would leave out.
BENCHMARK(BM_ImagesThroughTheBinAndASocketpair)->UseRealTime()->MinTime(2.0);

}  // namespace
