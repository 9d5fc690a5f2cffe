// Window images through the image bin: quarn-zel-host sends 10,000 of them to its probe game,
// the queue keeps only the newest image of a window while the host's thread is busy, an empty
// image travels as offset 0 and size 0, and an update that cannot be sent does not hold the ring.

#include "ZelHostSupport.h"

#include <zeltool/Output.h>

#include <ZelIPC.h>
#include <ZelIPCClient.h>
#include <ZelIPCServer.h>

#include <atomic>
#include <iostream>
#include <map>
#include <set>

namespace ZelHostTest {
namespace {

struct Image {
    std::string window, bytes, sha;
};

// frame -> what one side printed for it.
std::map<std::string, Image> imagesOf(Process& process, const std::string& prefix) {
    std::map<std::string, Image> images;
    for (const std::string& line : process.lines()) {
        if (line.rfind(prefix, 0) != 0) continue;
        images[FieldOf(line, "frame")] =
                Image{FieldOf(line, "window"), FieldOf(line, "bytes"), FieldOf(line, "sha256")};
    }
    return images;
}

TEST(ZelHostImages, TenThousandForThreeWindowsArriveWholeAndAllComeBack) {
    Environment environment;
    Process host(HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(GameCommand());
    ASSERT_TRUE(game.waitFor("^game: start true$")) << game.said();
    ASSERT_TRUE(host.waitFor("^host: connect ")) << host.said();

    host.send("images 10000");
    const auto summary = host.waitFor("^host: images id=[0-9]+ ", 0, nullptr, 1800s);
    ASSERT_TRUE(summary) << host.said().substr(0, 4000);
    EXPECT_EQ(FieldOf(*summary, "sent"), "10000") << *summary;
    EXPECT_EQ(FieldOf(*summary, "full"), "0") << "the bin never filled: " << *summary;
    const auto bin = host.waitFor("^host: bin id=[0-9]+ ");
    ASSERT_TRUE(bin);
    EXPECT_EQ(FieldOf(*bin, "outstanding"), "0") << "every entry came back: " << *bin;

    const auto sent = imagesOf(host, "host: image ");
    const auto got = imagesOf(game, "game: image ");
    ASSERT_EQ(sent.size(), 10000u);
    // Updates of one window still queued are replaced by the newest, so the game misses some (how
    // many depends on the machine's load); the last one of each window always arrives.
    std::cout << "the game got " << got.size() << " of 10000 images\n";
    std::set<std::string> windows;
    for (const auto& [frame, image] : got) {
        const auto it = sent.find(frame);
        ASSERT_NE(it, sent.end()) << "frame " << frame;
        EXPECT_EQ(image.window, it->second.window) << "frame " << frame;
        EXPECT_EQ(image.bytes, "262144") << "frame " << frame;
        EXPECT_EQ(image.sha, it->second.sha) << "frame " << frame;
        windows.insert(image.window);
    }
    EXPECT_EQ(windows, (std::set<std::string>{"1", "2", "3"}));
    for (const char* last : {"9998", "9999", "10000"}) EXPECT_EQ(got.count(last), 1u) << last;
    EXPECT_EQ(host.countMatching("ReleaseBuffer"), 0u) << "the connection applies them; no handler sees one";
}

TEST(ZelHostImages, AnEmptyImageIsOffsetZeroAndSizeZero) {
    Environment environment;
    Process host(HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(GameCommand());
    ASSERT_TRUE(game.waitFor("^game: start true$")) << game.said();
    ASSERT_TRUE(host.waitFor("^host: connect ")) << host.said();
    ASSERT_TRUE(host.ask("update 4 0", "^host: update .* bytes=0 sent=true$")) << host.said();
    const auto image = game.waitFor("^game: image window=4 ");
    ASSERT_TRUE(image) << game.said();
    EXPECT_EQ(FieldOf(*image, "bytes"), "0");
    EXPECT_EQ(FieldOf(*image, "offset"), "0");
    EXPECT_EQ(FieldOf(*image, "sha256"), "-");
    EXPECT_TRUE(host.waitFor("FrameConsumed frame=" + FieldOf(*image, "frame") + " ")) << host.said();
}

// The host's end in this process, whose thread the test can hold inside the handler: a
// ScreenSize from the game keeps it there until release().
class HoldingHost : public ZelIPCHandler {
public:
    void handleConnect(ZelIPCConnection* connection) override {
        std::lock_guard lock(mMutex);
        mConnection = connection;
        mChanged.notify_all();
    }
    void handleDisconnect(ZelIPCConnection*, void*) override {
        std::lock_guard lock(mMutex);
        mConnection = nullptr;
    }
    bool handleIPCMessage(ZelIPCConnection*, std::shared_ptr<ZelIPCMessage> message, void*) override {
        std::unique_lock lock(mMutex);
        if (message->type() == ZelIPC::MessageType::ScreenSize) {
            const int hold = ++mHeld;
            mChanged.notify_all();
            mChanged.wait(lock, [&] { return mReleased >= hold || mOpen; });
        }
        return false;
    }
    ZelIPCConnection* waitConnected() {
        std::unique_lock lock(mMutex);
        mChanged.wait_for(lock, kBound, [&] { return mConnection != nullptr; });
        return mConnection;
    }
    // Waits for a hold that release() has not ended yet: the thread may still be leaving the last one.
    bool waitHolding() {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kBound, [&] { return mHeld > mReleased; });
    }
    void release() {
        std::lock_guard lock(mMutex);
        mReleased = mHeld;
        mChanged.notify_all();
    }
    // Holds nothing from now on, so that a test that stops early can stop its server.
    void releaseAll() {
        std::lock_guard lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    ZelIPCConnection* mConnection = nullptr;
    int mHeld = 0;
    int mReleased = 0;
    bool mOpen = false;
};

// Declared after the server, so that it lets the host's thread go before the server stops.
struct ReleaseAtEnd {
    HoldingHost& host;
    ~ReleaseAtEnd() { host.releaseAll(); }
};

std::shared_ptr<ZelIPCMessage> windowUpdate(uint32_t window, uint32_t frame, const std::vector<uint8_t>& image,
                                            uint16_t side) {
    return std::shared_ptr<ZelIPCMessage>(
            ZelIPC::instance()->createMsgWindowUpdate(window, true, false, false, 0xFF, 0, 0, side, side, 0x1F, frame,
                                                      ZelTool::NowUs(), image.data(), image.size()));
}

TEST(ZelHostImages, UpdatesQueuedWhileTheHostIsBusyLeaveTheNewestImage) {
    Environment environment;
    HoldingHost handler;
    ZelIPCServer server(ZelIPC::kOverlayServiceName, ZelIPC::kOverlayImageBinSize, nullptr, nullptr);
    server.setHandler(&handler);
    ASSERT_TRUE(server.start());
    ReleaseAtEnd releaseAtEnd{handler};
    Process game(GameCommand());
    ASSERT_TRUE(game.waitFor("^game: start true$")) << game.said();
    ZelIPCConnection* connection = handler.waitConnected();
    ASSERT_NE(connection, nullptr);

    // The same size reuses the entry in place; another size takes a new one and skips the old.
    const struct { uint16_t first, second; } cases[] = {{256, 256}, {256, 128}};
    uint32_t frame = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        const size_t from = game.count();
        ASSERT_TRUE(game.ask("screen 1 1", "^game: screen sent=true$"));
        ASSERT_TRUE(handler.waitHolding());
        const auto first = ZelTool::MakeImage(c.first, c.first, frame);
        const auto second = ZelTool::MakeImage(c.second, c.second, frame + 1);
        ASSERT_TRUE(connection->send(windowUpdate(7, frame, first, c.first)));
        ASSERT_TRUE(connection->send(windowUpdate(7, frame + 1, second, c.second)));
        EXPECT_EQ(connection->queuedMessages(), 1u);
        EXPECT_EQ(connection->outstandingImages(), 1);
        handler.release();

        const auto image = game.waitFor("^game: image window=7 ", from);
        ASSERT_TRUE(image) << game.said();
        EXPECT_EQ(FieldOf(*image, "frame"), std::to_string(frame + 1));
        EXPECT_EQ(FieldOf(*image, "sha256"), ZelTool::Sha256Hex(second.data(), second.size()));
        // Its FrameConsumed follows its release on the same socket.
        ASSERT_TRUE(game.ask("screen 2 2", "^game: screen sent=true$"));
        ASSERT_TRUE(handler.waitHolding());
        EXPECT_EQ(connection->outstandingImages(), 0);
        handler.release();
        EXPECT_EQ(game.countMatching("^game: image window=7 frame=" + std::to_string(frame) + " "), 0u);
        frame += 2;
    }
    game.kill();
    server.stop();
}

TEST(ZelIPCServerStop, DeletesItsConnectionsWithoutReportingThem) {
    Environment environment;
    struct Counter : ZelIPCHandler {
        std::atomic<int> connects{0}, disconnects{0};
        void handleConnect(ZelIPCConnection*) override { ++connects; }
        void handleDisconnect(ZelIPCConnection*, void*) override { ++disconnects; }
        bool handleIPCMessage(ZelIPCConnection*, std::shared_ptr<ZelIPCMessage>, void*) override { return false; }
    } counter;
    auto server =
            std::make_unique<ZelIPCServer>(ZelIPC::kOverlayServiceName, ZelIPC::kOverlayImageBinSize, nullptr, nullptr);
    server->setHandler(&counter);
    ASSERT_TRUE(server->start());
    EXPECT_FALSE(server->start()) << "it runs already";
    Process game(GameCommand());
    ASSERT_TRUE(game.waitFor("^game: start true$")) << game.said();
    for (auto end = std::chrono::steady_clock::now() + kBound;
         counter.connects == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(counter.connects, 1);
    server.reset();
    EXPECT_EQ(counter.disconnects, 0);
    EXPECT_TRUE(game.ask("check", "^game: check false$")) << "the game sees the host's end";
}

// Games that do not read: once the socket to the game is full a send fails and its message is
// dropped; the image it named must not keep the ring waiting. The host's thread is the test's
// here (the accept-only loop ends once the game is in).
TEST(ZelIPCConnectionDrops, AnImageNeverSentIsPassedOver) {
    Environment environment;
    HoldingHost handler;
    ZelIPCServer server(ZelIPC::kOverlayServiceName, 1 << 20, nullptr, nullptr);
    server.setHandler(&handler);
    ASSERT_TRUE(server.start(true));
    std::unique_ptr<ZelIPCClient> game(
            ZelIPC::instance()->createClient(ZelIPC::kOverlayServiceName, 1 << 20, nullptr, nullptr));
    ASSERT_TRUE(game->start());
    ZelIPCConnection* host = handler.waitConnected();
    ASSERT_NE(host, nullptr);

    int sent = 0;
    for (; sent < 100000; ++sent) {
        ASSERT_TRUE(host->send(std::shared_ptr<ZelIPCMessage>(ZelIPC::instance()->createMsgSetZelMode(true))));
        if (!host->processWrite()) break;
    }
    ASSERT_LT(sent, 100000) << "the game's socket never filled";
    const auto image = ZelTool::MakeImage(16, 16, 1);
    ASSERT_TRUE(host->send(windowUpdate(3, 1, image, 16)));
    EXPECT_EQ(host->outstandingImages(), 1);
    EXPECT_FALSE(host->processWrite());
    EXPECT_EQ(host->outstandingImages(), 0) << "passed over at once";
    EXPECT_EQ(host->queuedMessages(), 0u);

    struct Counter : ZelIPCHandler {
        int modes = 0, images = 0;
        void handleDisconnect(ZelIPCConnection*, void*) override {}
        bool handleIPCMessage(ZelIPCConnection*, std::shared_ptr<ZelIPCMessage> message, void*) override {
            if (message->type() == ZelIPC::MessageType::SetZelMode) ++modes;
            if (message->type() == ZelIPC::MessageType::WindowUpdate) ++images;
            return false;
        }
    } counter;
    game->mHandler = &counter;
    game->processMessages(nullptr);
    EXPECT_EQ(counter.modes, sent);
    EXPECT_EQ(counter.images, 0);
    game.reset();
    server.stop();
}

}  // namespace
}  // namespace ZelHostTest
