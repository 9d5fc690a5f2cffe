// Which client messages the service hands on to the per-user agent: its own always, a client's
// only from root or the console user.

#include <vel/apps/backgroundService/AgentRequestFilter.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/VersionMessages.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/ipc/IpcSender.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using vel::LogSeverity;
using vel::domain::messages::application::LaunchAppInfo;
using vel::services::ipc::IpcSender;

// Runs each row through mayForwardToAgent and checks both the verdict and the log: a forwarded
// message must leave no line, a dropped one exactly one warning that names the uid.
TEST(AgentRequestFilter, OnlyRootOrTheConsoleUserReachTheAgent) {
    vel::foundation::testing::RecordingServices services;
    struct Row {
        std::optional<IpcSender> sender;  // none: the service's own message
        std::optional<uint32_t> console;
        bool forwarded;
        std::string uid;  // as the dropping line names it
    };
    const auto peer = [](uint32_t uid) { return IpcSender{1, 1, true, uid, 42, "QuarnDesktop"}; };
    // Root passes even without a console user, while 65533 is dropped both when the console user
    // is 65534 and when there is none. The last row has uid 0 but false in its third field: that
    // must not count as root, and the log has to say "unknown".
    const Row rows[] = {
            {std::nullopt, std::nullopt, true, ""},
            {peer(0), std::nullopt, true, ""},
            {peer(65534), 65534u, true, ""},
            {peer(65533), 65534u, false, "65533"},
            {peer(65533), std::nullopt, false, "65533"},
            {IpcSender{1, 2, false, 0, 0, "x"}, 65534u, false, "unknown"},
    };
    for (const auto& row : rows) {
        // The logger is shared by all rows, so lines of an earlier row would spoil the counts.
        services.logger.clear();
        const auto message = std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<LaunchAppInfo>>(
                LaunchAppInfo{});
        // Declared outside the if so that the sender stays attached to the message until the end
        // of the row; a row without a sender leaves it empty.
        std::optional<vel::services::ipc::senders::SenderMark> mark;
        if (row.sender) mark.emplace(message.get(), *row.sender);
        EXPECT_EQ(vel::apps::mayForwardToAgent(message, "vel::domain::messages::application::LaunchAppInfo",
                                               [&] { return row.console; }),
                  row.forwarded)
                << row.uid;
        const auto lines = services.logger.lines();
        if (row.forwarded) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Has to be an ASSERT, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, LogSeverity::WARN);
        EXPECT_EQ(lines[0].message,
                  "Dropped [vel::domain::messages::application::LaunchAppInfo] from IPC client of "
                  "uid [" +
                          row.uid + "]: not the agent's user");
    }
}

}  // namespace
