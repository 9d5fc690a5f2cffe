// A connection that has no peer delivers nothing, and says so.

#include <ZelIPC.h>
#include <ZelIPCConnection.h>
#include <ZelIPCMessage.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(ZelIPCConnectionSend, WithoutAPeerEverySendFails) {
    ZelIPCConnection connection("quarn.test.unconnected", 4096);
    ZelIPC& ipc = *ZelIPC::instance();
    const uint8_t pixel[4] = {1, 2, 3, 4};
    const std::shared_ptr<ZelIPCMessage> messages[] = {
            std::shared_ptr<ZelIPCMessage>(ipc.createMsgZelMode(true)),
            std::shared_ptr<ZelIPCMessage>(
                    ipc.createMsgWindowUpdate(2, true, false, false, 0xFF, 0, 0, 1, 1, 0x1F, 1, 0, pixel, 4)),
    };
    for (const auto& message : messages) EXPECT_FALSE(connection.send(message)) << int(message->type());
    // A stop (the peer gone) leaves it the same.
    connection.stop(nullptr);
    EXPECT_FALSE(connection.send(messages[0]));
}

}  // namespace
